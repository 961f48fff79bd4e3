// V.90 constellation design: digital loss, line law and robbed bits from the
// DSP's learned levels, and the training and data-mode constellations.
#pragma once

#include <cstdint>

namespace modem {

inline constexpr std::int32_t Q14 = 16384;
inline constexpr std::int32_t Q24 = 16777216;

extern std::int32_t ll_para[40];        // line-analysis parameters
extern std::int32_t cpcpt_value[736];   // constellation-parameter record
extern std::uint8_t digloss_detect_ok;

// Training design and load; failure through fail.
void dp_download_cpt();
// Data-mode design and load; 1 on success.
std::uint8_t dp_download_cp();

}  // namespace modem
