// State shared by the K56flex and V.90 receive decoders: work buffers, the
// bit packer and the descrambler register.
#pragma once

#include <cstdint>

namespace modem {

inline constexpr int DP_PCM_WORK_SIZE = 1216;
extern std::uint8_t dp_sh_buffer[DP_PCM_WORK_SIZE];   // symbols taken from the PDM ring
extern std::uint8_t dp_desc_buffer[DP_PCM_WORK_SIZE]; // decoded octets

// Partial output octet of the bit packer and the number of bits in it (0-7).
extern std::uint8_t lo_demap_data;
extern std::uint8_t lo_bit_ctr;
extern std::uint32_t descramLong;

// Appends the nbits low bits of value to the output, least significant bit
// first; returns the number of whole octets written at out.
std::uint16_t pack_KQ_bits(std::uint8_t nbits, std::uint32_t value, std::uint8_t* out);

}  // namespace modem
