// libFuzzer target for the protocol core. The first byte of an input picks
// what it exercises:
//   0  the receiver, fed as the window's receive side feeds it: then one
//      byte for the number in the address box, then chunks, each a length
//      byte and that many bytes taken in one read; length 0 is a quiet line,
//      length 254 the port closing and opening again, and length 255 a
//      request sent, its 8 bytes following. With bit 2
//      of the first byte set, each verdict is also described as the trace
//      would;
//   1  the register decoder and the display texts, on registers made of
//      byte pairs;
//   2  the text rules, on the rest as a text;
//   3  the write requests: a send kind, then the value as a text;
// A first byte of 0xFF picks Modbus TCP's framer instead: an 8-byte request,
// then chunks as for the receiver (a length byte and that many bytes in one
// read; length 0 the gateway falling quiet, 255 the next request).
// Anything that is not a clean run aborts, so the sanitizers and libFuzzer
// report it.

#include "crc16.h"
#include "mbap_framer.h"
#include "receiver.h"
#include "frame_verdict.h"
#include "register_decoder.h"
#include "requests.h"
#include "text_number.h"

#include <algorithm>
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

// A decoded frame must be bytes the line brought: address, function 3, byte
// count, the registers read, and a CRC that fits them.
void check_decoded_frame(const modbus::FrameReport &r, double address, const std::vector<std::uint8_t> &line)
{
    require(r.address == address);
    const std::size_t registers = std::max<std::size_t>(1, (std::size_t(r.byte_count) + 1) / 2);
    require(r.bytes == 3 + 2 * registers + 2);
    require(r.registers.size() > registers - 1);
    std::vector<std::uint8_t> frame = {r.address, modbus::function_read_holding_registers,
                                       static_cast<std::uint8_t>(r.byte_count)};
    for (std::size_t k = 0; k < registers; ++k) {
        frame.push_back(static_cast<std::uint8_t>(r.registers[k] >> 8));
        frame.push_back(static_cast<std::uint8_t>(r.registers[k] & 0xFF));
    }
    const std::uint16_t crc = reference_crc(frame.data(), frame.size());
    frame.push_back(crc & 0xFF);
    frame.push_back(crc >> 8);
    require(std::search(line.begin(), line.end(), frame.begin(), frame.end()) != line.end());
}

void fuzz_receiver(const std::uint8_t *data, std::size_t size, bool described)
{
    if (size < 1)
        return;
    const double address = data[0];
    modbus::ModbusReceiver rx;
    rx.set_device_address(address);
    std::vector<std::uint8_t> line;
    std::size_t fed = 0;
    std::size_t judged = 0;
    const auto take = [&](const modbus::ModbusReceiver::Reports &reports) {
        for (const modbus::FrameReport &r : reports) {
            judged += r.bytes;
            if (described)
                require(!modbus::describe(r).empty());
            if (r.verdict == modbus::FrameVerdict::decoded || r.verdict == modbus::FrameVerdict::too_short) {
                check_decoded_frame(r, address, line);
                // Decoded only when it carried every register the decoder shows.
                require((r.verdict == modbus::FrameVerdict::decoded) == (r.byte_count >= 2 * modbus::register_count));
                decode_and_show(r.registers);
            }
            if (r.verdict == modbus::FrameVerdict::request_echo)
                require(r.bytes == modbus::ModbusReceiver::write_length);
        }
        (void)rx.reply_awaited();
        (void)rx.answer_on_its_way();
        require(!rx.holds_bytes() || rx.bytes_due() >= 1 || rx.rx_state == modbus::ModbusReceiver::rx_startup);
    };
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t length = data[pos++];
        if (length == 0) {
            take(rx.line_quiet());
            continue;
        }
        if (length == 254) {
            // The port closes, and opens again: the receiver starts afresh.
            take(rx.line_closed());
            rx.reset();
            continue;
        }
        if (length == 255) {
            const std::size_t n = std::min<std::size_t>(8, size - pos);
            take(rx.request_sent(data + pos, n));
            pos += n;
            continue;
        }
        const std::size_t chunk = std::min(length, size - pos);
        if (rx.rx_state != modbus::ModbusReceiver::rx_startup)
            line.insert(line.end(), data + pos, data + pos + chunk);
        fed += chunk;
        take(rx.receive(data + pos, chunk));
        pos += chunk;
    }
    take(rx.line_quiet());
    take(rx.line_quiet());
    require(!rx.holds_bytes());
    require(judged == fed);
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
    const double leading = numbers::leading_number(text);
    require(!std::isnan(leading));
    if (const auto whole = numbers::whole_number(text)) {
        require(std::isfinite(*whole));
        require(*whole == leading);
    }
    const double rounded = numbers::round_half_even(leading);
    require(std::isinf(leading) || std::fabs(rounded - leading) <= 0.5);
    if (const auto label = numbers::label_value(text))
        require(double(*label) == rounded);
    const numbers::BoxNumber box = numbers::box_number(text);
    if (box.holds == numbers::BoxNumber::Holds::number)
        require(box.value == leading);
    if (const auto address = modbus::box_address(text).address) {
        require(box.holds == numbers::BoxNumber::Holds::number && box.whole);
        require(double(*address) == leading);
    }
}

void fuzz_request(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return;
    const int kind = data[0] % (modbus::send_kind_count + 1);
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    const double number = numbers::leading_number(text);
    const auto request = modbus::write_request(kind, number);
    if (!request)
        return;
    require(kind < modbus::send_kind_count);
    if (request->function == modbus::function_write_single_register) {
        const auto v = numbers::rounded_in_range(number, -32768, 65535);
        require(v.has_value());
        require(request->payload[2] == ((*v >> 8) & 0xFF) && request->payload[3] == (*v & 0xFF));
    }
    require(request->new_address.has_value() == (request->function == modbus::function_new_address));
}

// A reply the framer hands on is an RTU frame whose CRC holds.
void fuzz_mbap(const std::uint8_t *data, std::size_t size)
{
    modbus::MbapFramer framer;
    const auto check = [](const modbus::MbapEvent &e) {
        if (e.kind != modbus::MbapEvent::Kind::reply)
            return;
        require(e.frame.size() >= 4);
        std::uint8_t hi = modbus::crc_start, lo = modbus::crc_start;
        for (std::size_t i = 0; i + 2 < e.frame.size(); ++i)
            modbus::crc16_step(e.frame[i], hi, lo);
        require(e.frame[e.frame.size() - 2] == hi && e.frame[e.frame.size() - 1] == lo);
    };
    std::size_t at = 0;
    const auto request = [&] {
        if (size - at < 8)
            return false;
        const auto sent = framer.request(data + at, 8);
        if (sent.given_up)
            check(*sent.given_up);
        at += 8;
        return true;
    };
    if (!request())
        return;
    while (at < size) {
        const std::size_t length = data[at++];
        if (length == 0) {
            if (const auto e = framer.give_up())
                check(*e);
            continue;
        }
        if (length == 255) {
            if (!request())
                return;
            continue;
        }
        const std::size_t n = std::min(length, size - at);
        for (const auto &e : framer.take(data + at, n))
            check(e);
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] == 0xFF) {
        fuzz_mbap(data + 1, size - 1);
        return 0;
    }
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
