// PCM intake of the 56K receive modes (K56flex and V.90): the PDM ring that
// the DSP interrupt fills with symbol bytes 16 at a time, the pieces both
// host decoders share (work buffers, bit packer), and the two software
// deframers that turn the decoded, descrambled octets into DCE receive-ring
// entries.
//
// A symbol byte: bit 7 the sign, bits 0-6 the level index in the slicer
// table in use; 8000 of them a second.
#pragma once

#include <atomic>
#include <cstdint>

namespace modem {

// ------------------------------------------------------------ PDM ring

inline constexpr std::uint16_t PDM_BLOCK = 16;
inline constexpr std::uint16_t PDM_RING_SIZE = 1200;  // 75 blocks

// The ring. The interrupt alone moves the write pointer, the decoders alone
// the read pointer; empty when they are equal. A block that would reach the
// unread data is dropped and counted in io_pdm_rx_lost, so at most 74
// blocks are ever unread.
extern std::uint8_t io_pdm_rx_buffer[PDM_RING_SIZE];
extern std::uint8_t* io_pdm_rx_sptr;
extern std::uint8_t* io_pdm_rx_eptr;
extern std::atomic<std::uint8_t*> io_pdm_rx_wptr;
extern std::atomic<std::uint8_t*> io_pdm_rx_rptr;
extern std::atomic<std::uint32_t> io_pdm_rx_lost;  // blocks dropped for want of room

// Robbed-bit frame phase: set at io_init_pdm so that the next accepted block
// starts a new phase count; the phase (0-5) of that block's first symbol.
extern std::atomic<std::uint16_t> init_RBS_tick_flag;
extern std::atomic<std::uint8_t> RBS_tick_rx;

// Empties the ring, restarts the phase count and the deframers. Called when
// host decoding begins, before the decoder is set up.
void io_init_pdm();

// Interrupt side: takes one block of 16 symbols from the dual port in the
// 56K and V.90 receive modes.
void io_dual_port_rx();

// Decoder side: copies every unread symbol (at most max) into out, advancing
// the read pointer; returns the number copied.
std::uint16_t io_pdm_read(std::uint8_t* out, std::uint16_t max);

// ------------------------------------------- shared by both decoders

inline constexpr std::uint16_t DP_PCM_BUFFER_SIZE = 1216;
extern std::uint8_t dp_sh_buffer[DP_PCM_BUFFER_SIZE];    // symbols of one pass
extern std::uint8_t dp_desc_buffer[DP_PCM_BUFFER_SIZE];  // decoded octets of one pass

// Bit packer: the partial output byte and the number of bits in it (0-7),
// and the descrambler register (the last 23 received bits, oldest in bit 0).
extern std::uint8_t lo_demap_data;
extern std::uint8_t lo_bit_ctr;
extern std::uint32_t descramLong;

// Appends the nbits (0-32) low bits of value to the output bit stream, least
// significant bit first, bytes filling from bit 0; completes the partial
// byte first and keeps the remainder in it. Returns the whole bytes written
// at out.
std::uint16_t pack_KQ_bits(std::uint8_t nbits, std::uint32_t value, std::uint8_t* out);

// ------------------------------------------------------------ deframers

// Deframer state.
extern std::uint16_t io_start_bit;
extern std::uint8_t io_rx_cur_byte;
extern std::uint8_t io_rx_ones_cnt;
extern std::uint8_t io_rx_sof;
extern std::uint8_t io_rx_byte_cnt;
extern std::uint8_t io_rx_byte1;
extern std::uint8_t io_rx_byte2;
extern std::uint8_t io_rx_byte3;
// 1 once an octet of the current HDLC frame found the DCE receive ring
// full: the rest of the frame is discarded and its end reported bad.
extern std::uint8_t io_rx_frame_lost;

// Hands n decoded octets to the deframer of the current idle fill: HDLC
// when DpIdleFillChar is 0x7E, start-stop otherwise.
void io_pdm_background(const std::uint8_t* data, std::uint16_t n);
// Bit-level HDLC receiver with FCS check; octets least significant bit first.
void io_rx_hdlc(const std::uint8_t* data, std::uint16_t n);
// Bit-level start-stop receiver.
void io_rx_async(const std::uint8_t* data, std::uint16_t n);

}  // namespace modem
