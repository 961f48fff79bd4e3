// Fixed tables of the V.90 constellation design. All follow from ITU-T
// G.711 (the mu-law and A-law decoded levels and code conversions) and from
// a handful of design constants; constellation_tables.cpp builds each from
// its formula.
#pragma once

#include <array>
#include <cstdint>

namespace modem::pcm_tables {

// G.711 mu-law decoded magnitude of code index c (0-127, 127 the largest)
// on the 16-bit scale: 4 x (((2m + 33) << s) - 33), s = c >> 4, m = c & 15.
constexpr std::int32_t mu4(int c) { return 4 * (((2 * (c & 15) + 33) << (c >> 4)) - 33); }
// G.711 A-law decoded magnitude of code index c (even-bit inversion removed)
// on the same scale: segment 0 (m << 4) + 8, segment s ((m << 4) + 0x108) << (s - 1).
constexpr std::int32_t a8(int c) {
    return (c >> 4) == 0 ? ((c & 15) << 4) + 8 : (((c & 15) << 4) + 0x108) << ((c >> 4) - 1);
}

using Levels128 = std::array<std::int32_t, 128>;

extern const Levels128 uI2LinTbl;    // mu4(c)
extern const Levels128 aI2LinTable;  // a8(c)
// Decision levels: the midpoint between each level and the next; the last
// one the midpoint towards the level the law's formula gives for code 128.
extern const Levels128 uSTbl;
extern const Levels128 aSTbl;
// uLin[h] = mu4(32 + h), h 0-63 (396 .. 7932); entry 64 = mu4(96) = 8316
// closes the last interval.
extern const std::array<std::int32_t, 65> uLin;
// Midpoints of consecutive uLin entries (412 .. 8124).
extern const std::array<std::int32_t, 64> sMuLin;
// Half-step decision levels over codes 48-85 (940 .. 5308).
extern const std::array<std::int32_t, 56> sMuLinB;
// Code conversion: entries 0-127 mu-law to A-law, 128-255 A-law to mu-law.
extern const std::array<std::uint8_t, 256> Mu2ATbl;
// The A-law to mu-law half of Mu2ATbl.
inline const std::uint8_t* const A2MuTbl = Mu2ATbl.data() + 128;
// Mean power limit per point by transmit-power index: 0-31 mu-law, 32-63
// A-law.
extern const std::array<std::int64_t, 64> PowDev;

// The smallest point count M with M^6 >= 2^(14 + k), k = Sr + rate index 1-25.
extern const std::array<std::int32_t, 26> least_largest_count;

}  // namespace modem::pcm_tables
