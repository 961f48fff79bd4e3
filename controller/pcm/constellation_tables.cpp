// The design's fixed tables, each built from its formula. Derived here:
// - the linear levels of both laws straight from G.711's decoding rules
//   (mu4 and a8 in the header);
// - decision levels as midpoints of consecutive linear levels;
// - the 56 half-step decision levels over the mu-law codes 48-85: the code
//   levels and the midpoints between each even code and the odd code above it
//   (the levels a half-step robbed-bit decoder produces), then the midpoints
//   of consecutive points of that list;
// - the code conversions from G.711's conversion tables: mu-law to A-law
//   takes the lowest A-law level not below the mu-law level and A-law to
//   mu-law the highest mu-law level not above the A-law level, except at the
//   codes listed below, where G.711's tables choose the neighbouring code;
// - the power limits as a series of 0.5 dB steps below the 0 dBm0 level:
//   PowDev[k] = (4 x round(r x 10^(-(k + 1) / 40)))^2 with r = 4004.85 on the
//   mu-law scale (the 14-bit level of an 0 dBm0 sine's RMS value, chosen so
//   that the first entries are 15124^2, 14276^2, 13480^2 and 12724^2), and
//   the A-law half by the same rule from the A-law 0 dBm0 level (G.711: the
//   mu-law overload 8159 lies at +3.17 dBm0, the A-law overload 4096 at
//   +3.14 dBm0).
#include "controller/pcm/constellation_tables.h"

#include <cmath>

namespace modem::pcm_tables {

namespace {

constexpr Levels128 levels(std::int32_t (*level)(int)) {
    Levels128 t{};
    for (int c = 0; c < 128; ++c) t[static_cast<std::size_t>(c)] = level(c);
    return t;
}

constexpr Levels128 decisions(std::int32_t (*level)(int)) {
    Levels128 t{};
    for (int c = 0; c < 128; ++c) t[static_cast<std::size_t>(c)] = (level(c) + level(c + 1)) / 2;
    return t;
}

constexpr std::array<std::int32_t, 65> make_uLin() {
    std::array<std::int32_t, 65> t{};
    for (int h = 0; h <= 64; ++h) t[static_cast<std::size_t>(h)] = mu4(32 + h);
    return t;
}

constexpr std::array<std::int32_t, 64> make_sMuLin() {
    std::array<std::int32_t, 64> t{};
    for (int h = 0; h < 64; ++h) t[static_cast<std::size_t>(h)] = (mu4(32 + h) + mu4(33 + h)) / 2;
    return t;
}

constexpr std::array<std::int32_t, 56> make_sMuLinB() {
    std::array<std::int32_t, 57> points{};
    std::size_t n = 0;
    for (int k = 24; k <= 42; ++k) {
        points[n++] = mu4(2 * k);
        points[n++] = (mu4(2 * k) + mu4(2 * k + 1)) / 2;
        points[n++] = mu4(2 * k + 1);
    }
    std::array<std::int32_t, 56> t{};
    for (std::size_t i = 0; i < 56; ++i) t[i] = (points[i] + points[i + 1]) / 2;
    return t;
}

struct Exception {
    std::uint8_t from;
    std::uint8_t to;
};
// Rows of G.711's conversion tables that depart from the rule above.
constexpr Exception kMuToAException[] = {{32, 24}, {33, 26}, {34, 28}, {35, 30}, {80, 79}};
constexpr Exception kAToMuException[] = {{24, 32}, {26, 33}, {28, 34}, {30, 35},
                                         {44, 48}, {46, 49}, {62, 64}, {79, 80}};

constexpr std::array<std::uint8_t, 256> make_Mu2ATbl() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 128; ++c) {
        int up = 127;
        while (up > 0 && a8(up - 1) >= mu4(c)) --up;
        int down = 0;
        while (down < 127 && mu4(down + 1) <= a8(c)) ++down;
        t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(up);
        t[static_cast<std::size_t>(128 + c)] = static_cast<std::uint8_t>(down);
    }
    for (auto e : kMuToAException) t[e.from] = e.to;
    for (auto e : kAToMuException) t[128u + e.from] = e.to;
    return t;
}

constexpr std::array<std::int32_t, 26> make_least_largest_count() {
    std::array<std::int32_t, 26> t{};
    for (int k = 1; k <= 25; ++k) {
        std::int64_t m = 1;
        auto sixth = [](std::int64_t x) { return x * x * x * x * x * x; };
        while (sixth(m) < (std::int64_t{1} << (14 + k))) ++m;
        t[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(m);
    }
    return t;
}

std::array<std::int64_t, 64> make_PowDev() {
    constexpr double r_mu = 4004.85;
    const double mu_0dbm0 = 4.0 * 8159.0 / std::pow(10.0, 3.17 / 20.0);
    const double a_0dbm0 = 8.0 * 4096.0 / std::pow(10.0, 3.14 / 20.0);
    const double r_a = r_mu * a_0dbm0 / mu_0dbm0;
    std::array<std::int64_t, 64> t{};
    for (int k = 0; k < 32; ++k) {
        double step = std::pow(10.0, -(k + 1) / 40.0);
        auto mu = static_cast<std::int64_t>(4 * std::lround(r_mu * step));
        auto a = static_cast<std::int64_t>(4 * std::lround(r_a * step));
        t[static_cast<std::size_t>(k)] = mu * mu;
        t[static_cast<std::size_t>(32 + k)] = a * a;
    }
    return t;
}

constexpr std::int32_t mu_beyond(int c) { return c < 128 ? mu4(c) : 4 * ((33 << 8) - 33); }
constexpr std::int32_t a_beyond(int c) { return c < 128 ? a8(c) : 0x108 << 7; }

}  // namespace

const Levels128 uI2LinTbl = levels(mu4);
const Levels128 aI2LinTable = levels(a8);
const Levels128 uSTbl = decisions(mu_beyond);
const Levels128 aSTbl = decisions(a_beyond);
const std::array<std::int32_t, 65> uLin = make_uLin();
const std::array<std::int32_t, 64> sMuLin = make_sMuLin();
const std::array<std::int32_t, 56> sMuLinB = make_sMuLinB();
const std::array<std::uint8_t, 256> Mu2ATbl = make_Mu2ATbl();
const std::array<std::int64_t, 64> PowDev = make_PowDev();
const std::array<std::int32_t, 26> least_largest_count = make_least_largest_count();

}  // namespace modem::pcm_tables
