// K56flex fixed data: decoder parameters by rate, constellation-point lists,
// linear level tables, phase-4 training rows and fall-forward thresholds.
//
// Where the design's own values of a row are not available to this build
// (the ring orders other than 60 000 bit/s at 0 dB, the point lists other
// than 32 000 bit/s at 0 dB, the robbed-bit and padded level blocks other
// than their first rows, the training rows other than row 0) the rows hold
// stand-in values of the same shape: ring orders are the identity, point
// lists rise evenly to index 127, padded blocks scale block 0 by the pad.
#include <array>

#include "controller/pcm/k56flex.h"

namespace modem {

const std::uint16_t q_table[16] = {0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 0};
const std::uint16_t r_table[16] = {2, 2, 2, 2, 4, 4, 4, 4, 8, 8, 8, 8, 8, 16, 16, 0};
const std::uint16_t k_table[16] = {28, 30, 24, 26, 26, 28, 30, 24, 25, 27, 29, 31, 25, 27, 29, 0};
const std::uint16_t m_table[48] = {
    13, 15, 9, 11, 11, 13, 15, 9, 10, 11, 13, 16, 9, 11, 13, 0,   // 0 dB
    13, 15, 9, 11, 11, 13, 15, 9, 10, 11, 14, 16, 10, 0, 0, 0,    // 3 dB
    13, 15, 9, 11, 11, 13, 15, 9, 10, 11, 13, 16, 10, 11, 13, 0,  // 6 dB
};

const std::uint16_t Len_0dB[16] = {25, 29, 35, 43, 43, 51, 59, 71, 79, 87, 103, 127, 143, 175, 207, 0};
const std::uint16_t Len_3dB[16] = {25, 29, 35, 43, 43, 51, 59, 71, 79, 87, 103, 127, 143, 175, 207, 0};
const std::uint16_t Len_6dB[16] = {25, 29, 35, 43, 43, 51, 59, 71, 79, 87, 111, 127, 159, 0, 0, 0};

namespace {

constexpr std::uint16_t ring_deorder_60k_0Db[13] = {12, 11, 0, 1, 2, 3, 4, 5, 6, 9, 8, 10, 7};
constexpr std::uint16_t ring_identity[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Built at start-up: the tables they read are extern constants, not
// constant expressions.
std::array<const std::uint16_t*, 48> make_ring_deorder() {
    std::array<const std::uint16_t*, 48> t{};
    for (int e = 0; e < 48; ++e) t[static_cast<std::size_t>(e)] = m_table[e] != 0 ? ring_identity : nullptr;
    t[14] = ring_deorder_60k_0Db;
    return t;
}

// Point lists: n = (L + 1) / 2 magnitude indices, stored as byte pairs with
// the later point first (point k at byte k ^ 1).
constexpr std::uint8_t kConst32k0dB[13] = {24, 44, 54, 63, 68, 73, 78, 81, 84, 87, 90, 93, 96};

std::array<std::array<std::uint8_t, 128>, 48> make_constbl() {
    std::array<std::array<std::uint8_t, 128>, 48> t{};
    const std::uint16_t* lens[3] = {Len_0dB, Len_3dB, Len_6dB};
    for (int row = 0; row < 3; ++row) {
        int last = 0;
        for (int i = 0; i < 16; ++i) {
            int L = lens[row][i];
            if (L == 0) {
                t[static_cast<std::size_t>(16 * row + i)] = t[static_cast<std::size_t>(16 * row + last)];
                continue;
            }
            last = i;
            int n = (L + 1) / 2;
            auto& list = t[static_cast<std::size_t>(16 * row + i)];
            for (int k = 0; k < n; ++k) {
                int point = row == 0 && i == 0 ? kConst32k0dB[k] : 127 - ((n - 1 - k) * 103) / (n - 1);
                list[static_cast<std::size_t>(k ^ 1)] = static_cast<std::uint8_t>(point);
            }
        }
    }
    return t;
}
const std::array<std::array<std::uint8_t, 128>, 48> kConstbl = make_constbl();

std::array<const std::uint8_t*, 48> make_constbl_addr() {
    std::array<const std::uint8_t*, 48> t{};
    for (std::size_t e = 0; e < 48; ++e) t[e] = kConstbl[e].data();
    return t;
}

constexpr std::uint16_t mu_law_times_4(int c) {
    int seg = c >> 4;
    int mant = c & 15;
    return static_cast<std::uint16_t>((((mant << 3) + 0x84) << seg) - 0x84);
}

constexpr std::uint16_t a_law_times_8(int c) {
    int seg = c >> 4;
    int mant = c & 15;
    if (seg == 0) return static_cast<std::uint16_t>((mant << 4) + 8);
    return static_cast<std::uint16_t>(((mant << 4) + 0x108) << (seg - 1));
}

// Block 0 the mu-law levels; for pad code p the nominal block 5p - 2 (block
// 0 for pad 0) and after it the four robbed-bit variants: the even code's
// level, the mean of the pair, the odd code's level, the mean again.
constexpr std::array<std::uint16_t, 23 * 128> make_ulin() {
    std::array<std::uint16_t, 23 * 128> t{};
    constexpr int kPermille[5] = {1000, 708, 501, 708, 794};
    for (int p = 0; p < 5; ++p) {
        int b = p == 0 ? 0 : 5 * p - 2;
        for (int c = 0; c < 128; ++c) {
            t[static_cast<std::size_t>(128 * b + c)] =
                static_cast<std::uint16_t>(mu_law_times_4(c) * kPermille[p] / 1000);
        }
        auto nominal = [&t, b](int c) { return static_cast<int>(t[static_cast<std::size_t>(128 * b + c)]); };
        for (int c = 0; c < 128; ++c) {
            int lo = nominal(c & ~1);
            int hi = nominal(c | 1);
            int v[4] = {lo, (lo + hi) / 2, hi, (lo + hi) / 2};
            for (int k = 0; k < 4; ++k) t[static_cast<std::size_t>(128 * (b + 1 + k) + c)] = static_cast<std::uint16_t>(v[k]);
        }
    }
    return t;
}

constexpr std::array<std::uint16_t, 128> make_alin() {
    std::array<std::uint16_t, 128> t{};
    for (int c = 0; c < 128; ++c) t[static_cast<std::size_t>(c)] = a_law_times_8(c);
    return t;
}


}  // namespace

const std::array<const std::uint16_t*, 48> ring_deorder_tbl = make_ring_deorder();
const std::array<const std::uint8_t*, 48> CONSTBL_ADDR_TBL = make_constbl_addr();
const std::array<std::uint16_t, 23 * 128> uLinTbl = make_ulin();
const std::array<std::uint16_t, 128> aI2LinTbl = make_alin();

const std::array<std::array<std::uint16_t, 14>, 25> wDsp56k_MDataTb = [] {
    std::array<std::array<std::uint16_t, 14>, 25> t{};
    constexpr std::array<std::uint16_t, 14> row0 = {1, 1, 61636, 3900, 1, 1, 1756, 5372, 3, 2, 876, 2620, 4348, 5884};
    for (std::size_t k = 0; k < t.size(); ++k) {
        t[k] = row0;
        t[k][0] = static_cast<std::uint16_t>(k + 1);
    }
    return t;
}();
const std::array<std::uint16_t, 14> wDsp56k_ADataTb = {1, 1, 61504, 4032, 1, 1, 1888, 5504, 3, 2, 1008, 2752, 4480, 6016};

const std::uint16_t dp_56k_thr_table[40] = {
    740, 612, 408, 408, 408, 408, 255, 204, 204, 612, 587, 408, 408, 408, 306, 204, 204, 153, 740, 612,
    408, 408, 408, 408, 255, 204, 204, 612, 651, 408, 408, 408, 331, 204, 204, 140, 0,   0,   0,   0,
};

}  // namespace modem
