#include "transmitter.h"

#include "crc16.h"

namespace modbus {

void ModbusTransmitter::begin_frame()
{
    crc_send_hi = crc_start;
    crc_send_lo = crc_start;
}

void ModbusTransmitter::send_byte(std::uint8_t byte)
{
    output_(byte);
    crc_send_data = byte;
    CRC16_send_calc();
}

void ModbusTransmitter::send_crc()
{
    output_(crc_send_hi);
    output_(crc_send_lo);
}

void ModbusTransmitter::send_request(const Request &request)
{
    begin_frame();
    for (std::size_t i = 0; i + crc_length < request.size(); ++i)
        send_byte(request.data()[i]);
    send_crc();
}

void ModbusTransmitter::CRC16_send_calc() { crc16_step(crc_send_data, crc_send_hi, crc_send_lo); }

} // namespace modbus
