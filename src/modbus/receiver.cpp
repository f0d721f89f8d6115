#include "receiver.h"

#include "crc16.h"
#include "requests.h"
#include "text_number.h"

namespace modbus {

void ModbusReceiver::CRC16_calc() { crc16_step(crc_data, crc_hi, crc_lo); }

void ModbusReceiver::fold()
{
    crc_data = rx_byte;
    CRC16_calc();
}

void ModbusReceiver::Modbus_receive_byte()
{
    switch (rx_state) {
    case rx_wait_address:
        rx_address = rx_byte;
        if (device_address && device_address() == static_cast<double>(rx_address)) {
            crc_hi = crc_start;
            crc_lo = crc_start;
            fold();
            rx_state = rx_wait_function;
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
        if (rx_crc_first == crc_hi && rx_byte == crc_lo && frame_received)
            frame_received();
        break;
    case rx_wait_idle:
        break;
    default:
        break;
    }
}

} // namespace modbus
