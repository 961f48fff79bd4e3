// V.90 constellation design: digital loss, line law and robbed bits from the
// DSP's learned levels, and the training and data-mode constellations.
#pragma once

#include <cstdint>

namespace modem {

inline constexpr std::int32_t Q14 = 16384;
inline constexpr std::int32_t Q24 = 16777216;

// Rows 0-5: learned level of each code index at frame positions 0-5 (gain
// corrected once the gain is known); row 6: per-code spread.
extern std::int32_t lrnTbl[7][128];
// Decision interval of the line's law each learned level falls in.
extern std::int32_t lrnTbli[7][128];
extern std::int32_t ll_para[40];        // line-analysis parameters
extern std::int32_t cpcpt_value[736];   // constellation-parameter record
extern std::uint8_t digloss_detect_ok;

// Training design and load; failure through fail.
void dp_download_cpt();
// Data-mode design and load; 1 on success.
std::uint8_t dp_download_cp();

// Steps of the design, open to the tests.
void GetGain();
void GetLrnTblIndex();
void AltRbsInit();
// 1 when a design was accepted.
std::uint8_t VpcmDesFrmConsTbl(std::int32_t noise_distance);
void GetMdist();
std::int32_t MaxLevel();
// Index of the first of n ascending entries not below value (n when value
// exceeds the last).
std::int32_t UpLevel(std::int32_t value, const std::int32_t* table, std::int32_t n);
// 6 when the levels look like a 6 dB pad on a network that the 0 dB search
// also accepts, else 0.
std::int32_t DetAMuMix6dB();

}  // namespace modem
