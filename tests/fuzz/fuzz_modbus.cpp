// libFuzzer target for the protocol core. The first byte of an input picks
// what it exercises:
//   0  the receiver, fed as the window's receive tick feeds it: then one
//      byte for the number in the address box, then chunks, each a length
//      byte and that many bytes taken in one receive tick; length 0 is an
//      idle tick. With bit 2 of the first byte set, the line trace's
//      observer watches it too;
//   1  the register decoder and the display texts, on registers made of
//      byte pairs;
//   2  the text rules, on the rest as a text;
//   3  the write requests: a send kind, then the value as a text.
// Anything that is not a clean run aborts, so the sanitizers and libFuzzer
// report it.

#include "crc16.h"
#include "receiver.h"
#include "receiver_observer.h"
#include "register_decoder.h"
#include "requests.h"
#include "text_number.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Bitwise, independent of the table method the receiver uses.
std::uint16_t reference_crc(const std::uint8_t *bytes, std::size_t size)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

void decode_and_show(const std::vector<std::int32_t> &regs)
{
    modbus::DriveRegisters drive;
    if (!modbus::decode_registers(regs, drive))
        return;
    for (const std::string &text : modbus::display_texts(drive))
        require(!text.empty());
    require(modbus::status_code_for(regs[modbus::reg_status]) >= 0);
}

// A decoded frame must be the bytes just taken: address, function 3, byte
// count, the registers read, and a CRC that fits them in the last two bytes.
void check_decoded_frame(const modbus::ModbusReceiver &rx, const std::vector<std::uint8_t> &segment)
{
    const std::size_t registers = std::max<std::size_t>(1, (std::size_t(rx.rx_byte_count) + 1) / 2);
    const std::size_t size = 3 + 2 * registers + 2;
    require(segment.size() >= size);
    const std::uint8_t *frame = segment.data() + segment.size() - size;
    require(frame[1] == modbus::function_read_holding_registers);
    require(frame[2] == rx.rx_byte_count);
    const std::uint16_t crc = reference_crc(frame, size - 2);
    require(frame[size - 2] == (crc & 0xFF) && frame[size - 1] == (crc >> 8));
    for (std::size_t k = 0; k < registers; ++k)
        require(rx.rx_regs[k] == frame[3 + 2 * k] * 256 + frame[4 + 2 * k]);
}

// Every verdict covers bytes taken since the last idle tick, and every
// frame handed on is reported as one.
struct VerdictCheck : modbus::ReceiverObserver
{
    const std::vector<std::uint8_t> *segment = nullptr;
    int handed_on = 0;
    void frame_verdict(const modbus::FrameReport &report) override
    {
        require(report.bytes <= segment->size());
        require(!modbus::describe(report).empty());
        if (report.verdict == modbus::FrameVerdict::decoded || report.verdict == modbus::FrameVerdict::too_short)
            ++handed_on;
    }
};

void fuzz_receiver(const std::uint8_t *data, std::size_t size, bool observed)
{
    if (size < 1)
        return;
    const double address = data[0];
    modbus::ModbusReceiver rx;
    rx.device_address = [address] { return address; };
    // Bytes since the last idle tick: the most a decoded frame can span.
    std::vector<std::uint8_t> segment;
    VerdictCheck verdicts;
    verdicts.segment = &segment;
    if (observed)
        rx.observer = &verdicts;
    int frames = 0;
    bool frame_since_idle = false;
    rx.frame_received = [&] {
        // A frame ends at its CRC; only an idle tick starts the next.
        require(!frame_since_idle);
        frame_since_idle = true;
        ++frames;
        require(rx.rx_address == address);
        check_decoded_frame(rx, segment);
        decode_and_show(rx.rx_regs);
    };
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t length = data[pos++];
        const std::size_t chunk = std::min(length, size - pos);
        if (chunk == 0) {
            rx.idle_tick();
            segment.clear();
            frame_since_idle = false;
            continue;
        }
        for (std::size_t i = 0; i < chunk; ++i) {
            rx.rx_byte = data[pos + i];
            segment.push_back(rx.rx_byte);
            rx.Modbus_receive_byte();
            require(rx.rx_state >= modbus::ModbusReceiver::rx_startup
                    && rx.rx_state <= modbus::ModbusReceiver::rx_wait_idle);
        }
        pos += chunk;
    }
    require(!observed || verdicts.handed_on == frames);
}

void fuzz_decoder(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::int32_t> regs;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        regs.push_back(data[i] * 256 + data[i + 1]);
    decode_and_show(regs);
}

void fuzz_text(std::string_view text)
{
    const double leading = modbus::leading_number(text);
    require(!std::isnan(leading));
    if (const auto whole = modbus::whole_number(text)) {
        require(std::isfinite(*whole));
        require(*whole == leading);
    }
    const double rounded = modbus::round_half_even(leading);
    require(std::isinf(leading) || std::fabs(rounded - leading) <= 0.5);
    if (const auto label = modbus::label_value(text))
        require(double(*label) == rounded);
    if (const auto address = modbus::target_address(leading))
        require(double(*address) == rounded);
}

void fuzz_request(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return;
    const int kind = data[0] % (modbus::send_kind_count + 1);
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    const double number = modbus::leading_number(text);
    const auto request = modbus::write_request(kind, number);
    if (!request)
        return;
    require(kind < modbus::send_kind_count);
    if (request->function == modbus::function_write_single_register) {
        const auto v = modbus::rounded_in_range(number, -32768, 65535);
        require(v.has_value());
        require(request->payload[2] == ((*v >> 8) & 0xFF) && request->payload[3] == (*v & 0xFF));
    }
    require(request->new_address.has_value() == (request->function == modbus::function_new_address));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0] % 4) {
    case 0:
        fuzz_receiver(data + 1, size - 1, data[0] & 4);
        break;
    case 1:
        fuzz_decoder(data + 1, size - 1);
        break;
    case 2:
        fuzz_text(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
        break;
    case 3:
        fuzz_request(data + 1, size - 1);
        break;
    }
    return 0;
}
