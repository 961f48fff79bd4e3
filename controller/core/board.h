// The board profile derived from the card's PCI identifiers.
#pragma once

#include <cstdint>

namespace modem {

extern std::uint16_t brevon_dspMseFac;
extern std::uint8_t brevon_default_mirsol_country;  // country index
extern std::uint8_t brevon_default_t35_country;     // T.35 code
extern std::uint8_t brevon_T35_Id;
extern std::uint8_t x_dsp_vorn3;

// Board type, effective subsystem identifier and the country options of the
// profile.
extern std::uint16_t brevon_BrevonSubDeviceID;
extern std::uint8_t brevon_BrevonBoardType;
extern std::uint8_t brevon_default_t35_country_if_not_supported;
extern std::uint8_t brevon_support_all_countries_by_default;
extern std::uint8_t brevon_read_enabled_countries_from_registry;
extern std::uint8_t brevon_use_dialing_properties;
extern std::uint8_t brevon_show_message_for_unsupported_country;
extern std::uint8_t brevon_show_unsupported_message_every_time;

}  // namespace modem
