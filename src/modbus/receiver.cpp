#include "receiver.h"

#include "crc16.h"
#include "register_decoder.h"
#include "requests.h"
#include "text_number.h"

namespace modbus {
namespace {
// A server answers an exception with the request's function code plus this.
constexpr std::uint8_t exception_flag = 0x80;
} // namespace

void ModbusReceiver::CRC16_calc() { crc16_step(crc_data, crc_hi, crc_lo); }

void ModbusReceiver::fold()
{
    crc_data = rx_byte;
    CRC16_calc();
}

void ModbusReceiver::report(FrameVerdict verdict, std::uint8_t exception_code)
{
    FrameReport r;
    r.verdict = verdict;
    r.address = rx_address;
    r.function = rx_function;
    r.byte_count = rx_byte_count;
    r.expected_crc[0] = crc_hi;
    r.expected_crc[1] = crc_lo;
    r.got_crc[0] = rx_crc_first;
    r.got_crc[1] = rx_byte;
    r.bytes = bytes_since_idle_ - candidate_start_;
    r.exception_code = exception_code;
    if (verdict == FrameVerdict::before_first_idle)
        r.bytes = bytes_since_idle_;
    observer->frame_verdict(r);
}

void ModbusReceiver::idle_tick()
{
    if (observer) {
        if (exception_pending_)
            report(FrameVerdict::exception_reply); // the code never came
        if (rx_state == rx_startup && bytes_since_idle_ > 0)
            report(FrameVerdict::before_first_idle);
        else if (rx_state >= rx_wait_function && rx_state <= rx_wait_crc_second)
            report(FrameVerdict::cut_by_idle_tick);
    }
    exception_pending_ = false;
    bytes_since_idle_ = 0;
    candidate_start_ = 0;
    rx_state = rx_wait_address;
}

void ModbusReceiver::Modbus_receive_byte()
{
    ++bytes_since_idle_;
    if (observer && exception_pending_) {
        exception_pending_ = false;
        report(FrameVerdict::exception_reply, rx_byte);
    }
    switch (rx_state) {
    case rx_wait_address:
        rx_address = rx_byte;
        if (device_address && device_address() == static_cast<double>(rx_address)) {
            crc_hi = crc_start;
            crc_lo = crc_start;
            fold();
            candidate_start_ = bytes_since_idle_ - 1;
            rx_state = rx_wait_function;
        } else if (observer && bytes_since_idle_ == 1) {
            // Only the byte that follows the silence is surely an address.
            candidate_start_ = 0;
            report(FrameVerdict::other_address);
        }
        break;
    case rx_wait_function:
        rx_function = rx_byte;
        if (rx_byte == function_read_holding_registers) {
            fold();
            rx_state = rx_wait_byte_count;
        } else {
            crc_hi = crc_start;
            crc_lo = crc_start;
            rx_state = rx_wait_address;
            if (observer) {
                if (rx_function & exception_flag)
                    exception_pending_ = true;
                else
                    report(FrameVerdict::other_function);
            }
        }
        break;
    case rx_wait_byte_count:
        rx_byte_count = rx_byte;
        rx_reg_index = 0;
        fold();
        // Indices 0..R with R = N/2 rounded half to even: always room for the
        // max(1, ceil(N/2)) registers that the length test below lets in.
        rx_regs.assign(static_cast<std::size_t>(round_half_even(rx_byte_count / 2.0)) + 1, 0);
        rx_state = rx_wait_register_high;
        break;
    case rx_wait_register_high:
        rx_regs[rx_reg_index] = rx_byte * 256;
        fold();
        rx_state = rx_wait_register_low;
        break;
    case rx_wait_register_low:
        rx_regs[rx_reg_index] += rx_byte;
        fold();
        ++rx_reg_index;
        rx_state = rx_reg_index >= rx_byte_count / 2.0 ? rx_wait_crc_first : rx_wait_register_high;
        break;
    case rx_wait_crc_first:
        rx_crc_first = rx_byte;
        rx_state = rx_wait_crc_second;
        break;
    case rx_wait_crc_second:
        // Good or not, the frame ends here: noise that runs on after a frame
        // must not be read as its CRC, and a repeated last byte is no second frame.
        rx_state = rx_wait_idle;
        if (rx_crc_first == crc_hi && rx_byte == crc_lo) {
            if (observer)
                report(rx_byte_count < 2 * decoded_register_count ? FrameVerdict::too_short : FrameVerdict::decoded);
            if (frame_received)
                frame_received();
        } else if (observer) {
            report(FrameVerdict::crc_mismatch);
        }
        break;
    case rx_wait_idle:
        break;
    default:
        break;
    }
}

} // namespace modbus
