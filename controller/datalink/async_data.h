// Plain asynchronous data, the break towards the line, the loop tests, the
// V.54 loop-control pattern and the CRC-16 step of the HDLC receivers.
#pragma once

#include <cstdint>

namespace modem {

extern std::uint16_t io_break_length;  // octets of break still to be sent
extern std::uint16_t io_crc;           // running CRC of the HDLC receivers

void io_tx_dte_to_dce_data();
void io_dce_to_dte_data();
void io_tx_dce_to_dte_data();
std::uint8_t io_tx_break();
void io_dte_loopback();
void io_dce_loopback();
void io_tx_v54(std::uint8_t f);
void io_compute_crc(std::uint8_t byte);

}  // namespace modem
