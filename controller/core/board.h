// The board profile derived from the card's PCI identifiers.
#pragma once

#include <cstdint>

namespace modem {

extern std::uint16_t brevon_dspMseFac;
extern std::uint8_t brevon_default_mirsol_country;  // country index
extern std::uint8_t brevon_default_t35_country;     // T.35 code
extern std::uint8_t brevon_T35_Id;
extern std::uint8_t x_dsp_vorn3;
extern std::uint8_t x_dsp_vorn;                 // 1: first revision of the newer DSP family
extern std::uint16_t brevon_BrevonSubDeviceID;  // effective PCI subsystem id

}  // namespace modem
