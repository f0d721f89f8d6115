#include "crc16.h"

#include <array>

namespace modbus {
namespace {

// T(i) of the reflected polynomial 0xA001; the low byte of T forms the
// "high-order" table of the Modbus serial line standard, the high byte the other.
constexpr std::uint16_t reflected_entry(int i)
{
    std::uint16_t t = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
        t = (t & 1u) ? static_cast<std::uint16_t>((t >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(t >> 1);
    return t;
}

struct Tables {
    std::array<std::uint8_t, 256> hi{};
    std::array<std::uint8_t, 256> lo{};
};

constexpr Tables make_tables()
{
    Tables tables;
    for (int i = 0; i < 256; ++i) {
        const std::uint16_t t = reflected_entry(i);
        tables.hi[i] = static_cast<std::uint8_t>(t & 0xFFu);
        tables.lo[i] = static_cast<std::uint8_t>(t >> 8);
    }
    return tables;
}

constexpr Tables tables = make_tables();
static_assert(tables.hi[1] == 0xC1 && tables.hi[3] == 0x40 && tables.lo[1] == 0xC0 && tables.lo[4] == 0xC3);

} // namespace

std::uint8_t CRC16_table_hi(int index) { return tables.hi[static_cast<std::uint8_t>(index)]; }
std::uint8_t CRC16_table_lo(int index) { return tables.lo[static_cast<std::uint8_t>(index)]; }

void crc16_step(std::uint8_t data, std::uint8_t &hi, std::uint8_t &lo)
{
    const int index = data ^ hi;
    hi = static_cast<std::uint8_t>(lo ^ CRC16_table_hi(index));
    lo = CRC16_table_lo(index);
}

} // namespace modbus
