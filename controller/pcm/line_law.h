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

}  // namespace modem
