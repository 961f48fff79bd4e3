// PCM intake: symbol bytes from the DSP interrupt into the PDM ring, and the
// deframers of the decoded byte stream.
#pragma once

#include <atomic>
#include <cstdint>

namespace modem {

// The PDM ring: 75 blocks of 16 symbol bytes (sign bit 7, level index bits
// 0-6). The interrupt moves the write pointer once per block; the decoders
// move the read pointer.
inline constexpr int IO_PDM_RX_SIZE = 1200;
extern std::uint8_t io_pdm_rx_buffer[IO_PDM_RX_SIZE];
extern std::uint8_t* io_pdm_rx_sptr;
extern std::uint8_t* io_pdm_rx_eptr;
extern std::atomic<std::uint8_t*> io_pdm_rx_wptr;
extern std::uint8_t* io_pdm_rx_rptr;

// Empties the ring and re-arms the robbed-bit phase check.
void io_init_pdm();

// Interrupt side: takes one dual-port receive transfer in the 56K and V.90
// receive modes.
void io_dual_port_rx();

// Hands n decoded, descrambled octets to the HDLC or start-stop deframer.
void io_pdm_background(const std::uint8_t* data, std::uint16_t n);

}  // namespace modem
