// Stand-in for the K56flex decoder's share of the PCM receive path: the work
// buffers, the descrambler register and the bit packer both decoders use.
#include "controller/pcm/pcm_decoder.h"

namespace modem {

std::uint8_t dp_sh_buffer[DP_PCM_WORK_SIZE];
std::uint8_t dp_desc_buffer[DP_PCM_WORK_SIZE];
std::uint8_t lo_demap_data;
std::uint8_t lo_bit_ctr;
std::uint32_t descramLong;

std::uint16_t pack_KQ_bits(std::uint8_t nbits, std::uint32_t value, std::uint8_t* out) {
    std::uint16_t written = 0;
    for (std::uint8_t i = 0; i < nbits && i < 32; ++i) {
        lo_demap_data = static_cast<std::uint8_t>(lo_demap_data | (((value >> i) & 1u) << lo_bit_ctr));
        if (++lo_bit_ctr == 8) {
            out[written++] = lo_demap_data;
            lo_demap_data = 0;
            lo_bit_ctr = 0;
        }
    }
    return written;
}

}  // namespace modem
