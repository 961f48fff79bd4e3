// K56flex receive decoder: frames of eight symbols, K bits through the
// eight-ring shell mapping of the level groups, Q bits in the low bits of the
// level indices (one fewer at a robbed-bit position) and the sign bits, then
// the self-synchronising descrambler 1 + x^-5 + x^-23.
#include "controller/core/regs.h"
#include "controller/core/reset.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/pcm/k56flex.h"
#include "controller/pcm/pcm_intake.h"

namespace modem {

std::uint16_t k56b_q;
// One sign bit in every k56b_r symbols is left out of the data: four per frame for 2, two for 4,
// one for 8, and one every second frame for 16.
std::uint16_t k56b_r;
std::uint16_t k56b_K;
std::uint16_t k56b_M;
const std::uint16_t* k56b_ringDeorderPtr;
std::uint16_t RBS_pattern[6];
// Bits a frame must deliver when robbed-bit positions are present; 0 turns the trimming in
// dp_demapper off.
std::uint16_t B_frame_56k;
std::uint16_t k56b_rx_rPatternArray[8];
std::uint32_t g2[K56_SHELL_TABLE];
std::uint32_t g4[K56_SHELL_TABLE];
std::uint32_t z8[K56_SHELL_TABLE];
std::uint32_t k56b_rx_mArray[8];
std::uint32_t k56b_rx_dataK;
std::uint32_t k56b_rx_dataQ;

namespace {

// One pass decodes at most a full ring: 74 blocks, 148 frames of at most
// 31 K bits, 8 sign bits and 24 Q bits, plus a partial byte.
static_assert((PDM_RING_SIZE - PDM_BLOCK) / 8 * (31 + 8 + 24) / 8 + 1 <= DP_PCM_BUFFER_SIZE,
              "a pass's octets fit the output buffer");

// Next free bit in k56b_rx_dataQ, so after the eighth symbol it is also the frame's Q count, at
// most 8 signs + 24 = 32.
std::uint16_t k56b_rx_bitLocation;
// False when the DSP reported a rate index without parameters: the decoder
// then only drains the ring.
bool k56b_ready;

void append_q(std::uint32_t bits, std::uint16_t n) {
    if (n == 0) return;
    k56b_rx_dataQ |= (bits & ((1u << n) - 1)) << k56b_rx_bitLocation;
    k56b_rx_bitLocation = static_cast<std::uint16_t>(k56b_rx_bitLocation + n);
}

void QM_bit_decode(int i, std::uint8_t symbol) {
    if (i == 0) {
        k56b_rx_dataQ = 0;
        k56b_rx_bitLocation = 0;
    }
    std::uint32_t s = symbol >> 7;
    std::uint32_t v = symbol & 0x7F;
    if (k56b_rx_rPatternArray[i] != 1) append_q(s, 1);
    std::uint16_t qb = k56b_q;
    std::uint8_t tick = RBS_tick_rx.load();
    // A robbed position gives one low bit fewer, so Q varies between frames. The tick runs modulo
    // 6 across frames of eight, so each frame starts two positions later than the one before.
    if (RBS_pattern[tick] != 0 && k56b_MP24 > 2 && qb > 0) --qb;
    RBS_tick_rx = static_cast<std::uint8_t>((tick + 1) % 6);
    append_q(v, qb);
    // The modulo keeps a corrupt level inside the M-entry ring list. With 3 low bits and M = 13, v
    // = 93 gives Q bits 5 and group 11.
    k56b_rx_mArray[i] = k56b_ringDeorderPtr[(v >> qb) % k56b_M];
}

std::uint16_t RxSymbolBitProc(const std::uint8_t* frame) {
    for (int i = 0; i < 8; ++i) QM_bit_decode(i, frame[i]);
    return k56b_rx_bitLocation;
}

void ResetFrame() {
    // The pattern starts clear, so the first frame carries all eight signs, the next seven, and so
    // on. This must run after the frame's symbols are decoded.
    if (k56b_r == 16) k56b_rx_rPatternArray[7] ^= 1;
}

// Position of (a, b) among the pairs with the same sum, ordered by a. Past M - 1 the smallest
// possible a is no longer 0: for M = 13, (5, 10) follows (3, 12) and (4, 11), giving 12 - 10 = 2.
std::uint32_t pair_index(std::uint32_t a, std::uint32_t b, std::uint16_t M) { return a + b < M - 1u ? a : (M - 1u) - b; }

// R of one half (four rings): its sum and the index within that sum.
std::uint32_t half_index(const std::uint32_t* c, std::uint16_t M, const std::uint32_t* g2t, std::uint32_t* sum) {
    std::uint32_t A = c[0] + c[1];
    std::uint32_t S4 = A + c[2] + c[3];
    std::uint32_t r = g2t[A] * pair_index(c[2], c[3], M) + pair_index(c[0], c[1], M);
    // Skips the quads with the same total whose first pair has a smaller sum. Rings 1, 0, 0, 0
    // give 2 here plus pair index 1, so 3, the last of the four quads with sum 1.
    for (std::uint32_t k = 0; k < A; ++k) r += g2t[k] * g2t[S4 - k];
    *sum = S4;
    return r;
}

std::uint16_t dp_demapper(const std::uint8_t* symbols, std::uint16_t n, std::uint8_t* out) {
    std::uint16_t bytes = 0;
    for (std::uint16_t f = 0; f + 8 <= n; f = static_cast<std::uint16_t>(f + 8)) {
        std::uint16_t Q = RxSymbolBitProc(symbols + f);
        ShellDemapper(k56b_M, g2, g4, z8, k56b_rx_mArray, &k56b_rx_dataK);
        ResetFrame();
        std::uint16_t d = 0;
        // Brings frames with differing Q to one length by dropping the lowest d bits of K. At rate
        // index 9 with one robbed position B is 46: K = 25 with Q = 22 drops one bit, with Q = 21
        // none.
        if (B_frame_56k != 0 && k56b_K + Q > B_frame_56k) d = static_cast<std::uint16_t>(k56b_K + Q - B_frame_56k);
        if (d > k56b_K) d = k56b_K;
        bytes = static_cast<std::uint16_t>(bytes + pack_KQ_bits(static_cast<std::uint8_t>(k56b_K - d),
                                                                 k56b_rx_dataK >> d, out + bytes));
        bytes = static_cast<std::uint16_t>(bytes + pack_KQ_bits(static_cast<std::uint8_t>(Q), k56b_rx_dataQ, out + bytes));
    }
    return bytes;
}

}  // namespace

// g2t and g4t count the pairs and quads of rings with each sum, and z8t[p] counts the eight-ring
// sets with a sum below p. M must be at least 1, since m - 1 would wrap. Clearing first removes
// counts left by a larger M.
void form_g2_g4_z8(std::uint16_t M, std::uint16_t length, std::uint32_t* g2t, std::uint32_t* g4t, std::uint32_t* z8t) {
    const std::uint32_t m = M;
    for (std::uint32_t p = 0; p < K56_SHELL_TABLE; ++p) g2t[p] = g4t[p] = z8t[p] = 0;
    for (std::uint32_t p = 0; p < m; ++p) g2t[p] = p + 1;
    for (std::uint32_t p = m; p + 1 < 2 * m; ++p) g2t[p] = 2 * m - 1 - p;
    for (std::uint32_t p = 0; p <= 4 * (m - 1); ++p) {
        std::uint32_t sum = 0;
        for (std::uint32_t k = 0; k <= p; ++k) sum += g2t[k] * g2t[p - k];
        g4t[p] = sum;
    }
    for (std::uint32_t p = 0; p <= 8 * (m - 1) && p + 1 < length && p + 1 < K56_SHELL_TABLE; ++p) {
        std::uint32_t sum = 0;
        for (std::uint32_t k = 0; k <= p; ++k) sum += g4t[k] * g4t[p - k];
        z8t[p + 1] = z8t[p] + sum;
    }
}

void ShellDemapper(std::uint16_t M, const std::uint32_t* g2t, const std::uint32_t* g4t, const std::uint32_t* z8t,
                   const std::uint32_t* rings, std::uint32_t* R) {
    std::uint32_t S4a;
    std::uint32_t S4b;
    std::uint32_t R4a = half_index(rings, M, g2t, &S4a);
    std::uint32_t R4b = half_index(rings + 4, M, g2t, &S4b);
    std::uint32_t S8 = S4a + S4b;
    // Inverts the shell mapping by counting the ring sets that come earlier: smaller total first,
    // then smaller first-half sum, then position within the halves. A lone 1 in the first ring
    // gives 1 + 0 + 3, and the loop adds 4, so R = 8.
    std::uint32_t r = z8t[S8] + g4t[S4a] * R4b + R4a;
    for (std::uint32_t k = 0; k < S4a; ++k) r += g4t[k] * g4t[S8 - k];
    *R = r;
}

std::uint8_t descrambyte(std::uint8_t byte) {
    std::uint8_t out = 0;
    std::uint32_t reg = descramLong;
    for (int bit = 0; bit < 8; ++bit) {
        std::uint32_t in = (byte >> bit) & 1u;
        // Bit 22 holds the newest received bit, so bit 18 is five bits back and bit 0 is 23 back.
        // Received bits, not output, enter the register, so a wrong start value is flushed after
        // 23 bits.
        std::uint32_t o = in ^ ((reg >> 18) & 1u) ^ (reg & 1u);
        out = static_cast<std::uint8_t>(out | (o << bit));
        reg = (reg >> 1) | (in << 22);
    }
    descramLong = reg;
    return out;
}

void dp_init_decoder() {
    std::uint8_t rate = k56b_MP24;
    std::uint8_t pad = static_cast<std::uint8_t>(dp_read_dsp_ram(dsp_ram::k56::PAD) & 7);
    if (pad > 2) pad = 1;
    for (int i = 0; i < 6; ++i) RBS_pattern[i] = dp_read_dsp_ram(static_cast<std::uint16_t>(dsp_ram::PCM_RBS + i));
    // Rate indices 14 and 15 have parameters of their own; an index outside
    // 1-15 has none.
    k56b_ready = rate >= 1 && rate <= 15;
    // An unusable rate index falls back to row 0 just to keep the lookups in range; k56b_ready
    // still blocks decoding. The M test below also catches pad and rate pairs without parameters,
    // such as pad 1 at rate index 14.
    int t = k56b_ready ? rate - 1 : 0;
    k56b_q = q_table[t];
    k56b_r = r_table[t];
    k56b_K = k_table[t];
    k56b_M = m_table[t + 16 * pad];
    k56b_ringDeorderPtr = ring_deorder_tbl[t + 16 * pad];
    if (k56b_M == 0 || k56b_ringDeorderPtr == nullptr) k56b_ready = false;

    int c = 0;
    for (std::uint16_t v : RBS_pattern) c += v != 0 ? 1 : 0;
    if (rate < 3 || c == 0 || c == 3) {
        B_frame_56k = 0;
    } else {
        // Five robbed positions are treated as six, and the pattern is rewritten so that
        // QM_bit_decode agrees with the budget. The count then maps 4 to 3 and 6 to 4, each unit
        // costing two bits per frame.
        if (c == 5) {
            for (std::uint16_t& v : RBS_pattern) v = 1;
            c = 6;
        }
        if (c > 2) --c;
        if (c > 4) --c;
        B_frame_56k = static_cast<std::uint16_t>(30 + 2 * (rate - c));
    }
    if (k56b_ready) form_g2_g4_z8(k56b_M, static_cast<std::uint16_t>(8 * k56b_M - 6), g2, g4, z8);

    for (std::uint16_t& v : k56b_rx_rPatternArray) v = 0;
    switch (k56b_r) {
        case 8: k56b_rx_rPatternArray[7] = 1; break;
        case 4: k56b_rx_rPatternArray[3] = k56b_rx_rPatternArray[7] = 1; break;
        case 2:
            k56b_rx_rPatternArray[1] = k56b_rx_rPatternArray[3] = 1;
            k56b_rx_rPatternArray[5] = k56b_rx_rPatternArray[7] = 1;
            break;
        default: break;
    }
    lo_demap_data = 0;
    lo_bit_ctr = 0;
    descramLong = 0x1B2;
}

void dp_decoder() {
    // The read comes before the readiness test so that the ring is emptied even when nothing can
    // be decoded.
    std::uint16_t n = io_pdm_read(dp_sh_buffer, DP_PCM_BUFFER_SIZE);
    if (n == 0 || !k56b_ready) return;
    std::uint16_t bytes = dp_demapper(dp_sh_buffer, n, dp_desc_buffer);
    // Octets must pass in order, because descramLong carries the bit history from one to the next
    // and into the following pass.
    for (std::uint16_t i = 0; i < bytes; ++i) dp_desc_buffer[i] = descrambyte(dp_desc_buffer[i]);
    if (bytes > 0) io_pdm_background(dp_desc_buffer, bytes);
}

// Every global of this file back to its value at program start.
void k56flex_decoder_reset_globals() {
    reset_value(k56b_q);
    reset_value(k56b_r);
    reset_value(k56b_K);
    reset_value(k56b_M);
    reset_value(RBS_pattern);
    reset_value(B_frame_56k);
    reset_value(k56b_rx_rPatternArray);
    reset_value(g2);
    reset_value(g4);
    reset_value(z8);
    reset_value(k56b_rx_mArray);
    reset_value(k56b_rx_dataK);
    reset_value(k56b_rx_dataQ);
    reset_value(k56b_rx_bitLocation);
    reset_value(k56b_ready);
}

}  // namespace modem
