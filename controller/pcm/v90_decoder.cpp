// V.90 downstream decoder: six symbols per data frame, the magnitude bits
// by mixed-radix decoding over the six moduli, the sign bits (with the
// inverse of the shaping sign coding when one redundant sign bit is used),
// bit packing, descrambling and hand-over to the deframers.
#include <algorithm>

#include "controller/pcm/constellation.h"
#include "controller/core/reset.h"
#include "controller/pcm/pcm_decoder.h"
#include "controller/pcm/pcm_intake.h"
#include "controller/pcm/v90.h"

namespace modem {

std::uint16_t Vpcm_M_Level[6];
std::uint64_t vpcmModulus[6];
std::uint8_t num_sign_bits;
std::uint8_t vpcm_rx_K_size;
std::uint16_t old_K_bytes_num;
std::uint8_t stored_K_bytes[6];
std::uint32_t vpcm_D_low_bits;
std::uint32_t vpcm_D_high_bits;
std::uint8_t vpcm_prev_sign[6];
std::uint8_t ppj1_5;

namespace {

// Sign patterns of the shaping coder, by row, for positions 0-5.
constexpr std::uint8_t kSignPattern[4][6] = {
    {0, 0, 0, 0, 0, 0},
    {1, 1, 1, 1, 1, 1},
    {1, 0, 1, 0, 1, 0},
    {0, 1, 0, 1, 0, 1},
};

// Room for the bits of one more frame (at most 42 bits, 6 octets) with margin.
constexpr std::uint16_t kFrameOctets = 8;

// Set by the set-up: the first symbols of the PDM ring have yet to be put
// in their frame. The DSP's data mode need not begin on a frame boundary;
// the phase of the first block (RBS_tick_rx) is the frame position of its
// first symbol.
bool vpcm_find_frame;

std::uint16_t decode_frame(const std::uint8_t* frame, std::uint8_t* out) {
    return pack_vpcm_bits(vpcm_RxSymbolBitProc(frame), out);
}

// The descrambler, one received bit at a time: the register holds the last
// 23 received bits, the oldest in bit 0.
std::uint32_t descramble_bits(std::uint32_t in, int nbits) {
    std::uint32_t out = 0;
    for (int i = 0; i < nbits; ++i) {
        std::uint32_t b = (in >> i) & 1u;
        std::uint32_t o = b ^ (descramLong & 1u) ^ ((descramLong >> 5) & 1u);
        out |= o << i;
        descramLong = (descramLong >> 1) | (b << 22);
    }
    return out;
}

}  // namespace

void dp_init_vpcm_decoder() {
    old_K_bytes_num = 0;
    std::fill(std::begin(stored_K_bytes), std::end(stored_K_bytes), 0);
    std::fill(std::begin(vpcm_prev_sign), std::end(vpcm_prev_sign), 0);
    ppj1_5 = 0;
    auto sr = static_cast<std::uint16_t>(cpcpt_value[718]);
    vpcm_rx_K_size = static_cast<std::uint8_t>(VpcmRate + sr + 14);
    num_sign_bits = static_cast<std::uint8_t>(6 - sr);
    vpcmModulus[0] = 1;
    for (int i = 1; i < 6; ++i) vpcmModulus[i] = vpcmModulus[i - 1] * Vpcm_M_Level[i - 1];
    lo_demap_data = 0;
    lo_bit_ctr = 0;
    descramLong = 0x1B2;
    vpcm_find_frame = true;
}

void dp_vpcm_decoder() {
    std::uint16_t n = io_pdm_read(dp_sh_buffer, DP_PCM_WORK_SIZE);
    if (n == 0) return;
    const std::uint8_t* symbols = dp_sh_buffer;
    if (vpcm_find_frame) {
        // The symbols before the first frame start finish a frame begun
        // before data mode: they are not decoded.
        vpcm_find_frame = false;
        auto skip = static_cast<std::uint16_t>((6 - RBS_tick_rx.load() % 6) % 6);
        if (skip > n) skip = n;
        symbols += skip;
        n = static_cast<std::uint16_t>(n - skip);
    }
    std::uint16_t b = dp_demod_cnv(symbols, n, dp_desc_buffer);
    for (std::uint16_t i = 0; i + 1 < b; i += 2) {
        auto word = static_cast<std::uint16_t>(dp_desc_buffer[i] | (dp_desc_buffer[i + 1] << 8));
        word = descramword_pcm(word);
        dp_desc_buffer[i] = static_cast<std::uint8_t>(word);
        dp_desc_buffer[i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    if (b % 2 != 0) dp_desc_buffer[b - 1] = descrambyte_pcm(dp_desc_buffer[b - 1]);
    if (b > 0) io_pdm_background(dp_desc_buffer, b);
}

std::uint16_t dp_demod_cnv(const std::uint8_t* symbols, std::uint16_t n, std::uint8_t* out) {
    std::uint16_t b = 0;
    // The output buffer holds DP_PCM_WORK_SIZE octets; a frame is only
    // decoded while there is room for all of its bits.
    auto room = [&b] { return b + kFrameOctets <= DP_PCM_WORK_SIZE; };
    if (old_K_bytes_num > 5) old_K_bytes_num = 0;
    if (old_K_bytes_num != 0) {
        std::uint16_t need = static_cast<std::uint16_t>(6 - old_K_bytes_num);
        if (n < need) {
            std::copy(symbols, symbols + n, stored_K_bytes + old_K_bytes_num);
            old_K_bytes_num = static_cast<std::uint16_t>(old_K_bytes_num + n);
            return 0;
        }
        std::copy(symbols, symbols + need, stored_K_bytes + old_K_bytes_num);
        symbols += need;
        n = static_cast<std::uint16_t>(n - need);
        if (room()) b = static_cast<std::uint16_t>(b + decode_frame(stored_K_bytes, out + b));
    }
    old_K_bytes_num = static_cast<std::uint16_t>(n % 6);
    for (std::uint16_t f = 0; f < n / 6; ++f) {
        if (room()) b = static_cast<std::uint16_t>(b + decode_frame(symbols + 6 * f, out + b));
    }
    std::copy(symbols + n - old_K_bytes_num, symbols + n, stored_K_bytes);
    return b;
}

std::uint8_t vpcm_RxSymbolBitProc(const std::uint8_t* y) {
    std::uint64_t d = 0;
    std::uint8_t s[6];
    for (int i = 0; i < 6; ++i) {
        d += static_cast<std::uint64_t>(y[i] & 0x7F) * vpcmModulus[i];
        s[i] = static_cast<std::uint8_t>(y[i] >> 7);
    }
    vpcm_D_low_bits = static_cast<std::uint32_t>(d);
    vpcm_D_high_bits = static_cast<std::uint32_t>(d >> 32);

    std::uint8_t field = 0;
    if (num_sign_bits == 6) {
        field = static_cast<std::uint8_t>(s[0] ^ vpcm_prev_sign[5]);
        for (int k = 1; k < 6; ++k) field = static_cast<std::uint8_t>(field | ((s[k] ^ s[k - 1]) << k));
        vpcm_prev_sign[5] = s[5];
    } else if (num_sign_bits == 5) {
        int row = 2 * vpcm_prev_sign[0] + s[0];
        std::uint8_t t[6];
        for (int j = 0; j < 6; ++j) {
            t[j] = static_cast<std::uint8_t>(s[j] ^ vpcm_prev_sign[j] ^ kSignPattern[row][j]);
            vpcm_prev_sign[j] = s[j];
        }
        std::uint8_t u1 = t[1] ^ ppj1_5;
        std::uint8_t u3 = t[3] ^ t[1];
        std::uint8_t u5 = t[5] ^ t[3];
        ppj1_5 = t[5];
        field = static_cast<std::uint8_t>(u1 | (t[2] << 1) | (u3 << 2) | (t[4] << 3) | (u5 << 4));
    }
    return field;
}

std::uint16_t pack_vpcm_bits(std::uint8_t sign_field, std::uint8_t* out) {
    std::uint16_t b = pack_KQ_bits(num_sign_bits, sign_field, out);
    std::uint8_t k = vpcm_rx_K_size;
    b = static_cast<std::uint16_t>(b + pack_KQ_bits(k < 32 ? k : 32, vpcm_D_low_bits, out + b));
    if (k > 32) b = static_cast<std::uint16_t>(b + pack_KQ_bits(static_cast<std::uint8_t>(k - 32), vpcm_D_high_bits, out + b));
    return b;
}

std::uint16_t descramword_pcm(std::uint16_t word) { return static_cast<std::uint16_t>(descramble_bits(word, 16)); }

std::uint8_t descrambyte_pcm(std::uint8_t byte) { return static_cast<std::uint8_t>(descramble_bits(byte, 8)); }

// Every global of this file back to its value at program start.
void v90_decoder_reset_globals() {
    reset_value(Vpcm_M_Level);
    reset_value(vpcmModulus);
    reset_value(num_sign_bits);
    reset_value(vpcm_rx_K_size);
    reset_value(old_K_bytes_num);
    reset_value(stored_K_bytes);
    reset_value(vpcm_D_low_bits);
    reset_value(vpcm_D_high_bits);
    reset_value(vpcm_prev_sign);
    reset_value(ppj1_5);
    reset_value(vpcm_find_frame);
}

}  // namespace modem
