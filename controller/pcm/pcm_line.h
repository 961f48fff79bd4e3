// Facts about the digital network that both 56K receivers share.
//
// Countries whose networks the 56K receivers take for mu-law when nothing
// on the line says otherwise. The two receivers were tuned on different
// field lists and keep them: K56flex assumes mu-law for the country indexes
// 16 and 25 when V.8bis carries no law, and the V.90 design's law
// detection asks for a stronger A-law count for 25 and 28 before it calls a
// mu-law-signalled network A-law.
#pragma once

#include <cstdint>

namespace modem {

enum class MuLawCountries : std::uint8_t {
    K56flex,    // 16, 25
    V90Design,  // 25, 28
};

constexpr bool mu_law_country(MuLawCountries set, std::uint8_t country) {
    if (set == MuLawCountries::K56flex) return country == 16 || country == 25;
    return country == 25 || country == 28;
}

// The robbed-bit map of the call diagnostics: for each frame position i
// (0-5) of robbed-bit kind k in 1-4, bit i of byte k - 1. K56flex reports
// the DSP's four kinds; V.90 its design's classes (1, 2 and 4 the classes
// found, 3 alternating; a class of 5 or more, or -1 for an alternating
// position after the half-step one, counts as kind 1 and 3).
inline std::uint32_t robbed_bit_map(const std::int32_t kind[6]) {
    std::uint32_t map = 0;
    for (int i = 0; i < 6; ++i) {
        std::int32_t k = kind[i] >= 5 ? 1 : kind[i] == -1 ? 3 : kind[i];
        if (k >= 1 && k <= 4) map |= 1u << (8 * (k - 1) + i);
    }
    return map;
}

}  // namespace modem
