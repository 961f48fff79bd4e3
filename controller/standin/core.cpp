// Stand-ins: board profile, country parameter sets and the EEPROM image are
// not built yet: a board of type 0xE0 for North America (country index 25,
// T.35 code 0xB5) and no stored profile.
#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/eeprom.h"

namespace modem {

std::uint16_t brevon_dspMseFac;
std::uint8_t brevon_default_mirsol_country = 25;
std::uint8_t brevon_default_t35_country = 0xB5;
std::uint8_t brevon_T35_Id;
std::uint8_t x_dsp_vorn3;
std::uint16_t brevon_BrevonSubDeviceID;
std::uint8_t brevon_BrevonBoardType = 0xE0;
std::uint8_t brevon_default_t35_country_if_not_supported = 0xB5;
std::uint8_t brevon_support_all_countries_by_default = 1;
std::uint8_t brevon_read_enabled_countries_from_registry;
std::uint8_t brevon_use_dialing_properties;
std::uint8_t brevon_show_message_for_unsupported_country;
std::uint8_t brevon_show_unsupported_message_every_time;

void x_init_international() {}
void x_init_international_default() {}
void ll_init_tx_india() {}

std::uint8_t ll_load_modem_options() { return 0; }

}  // namespace modem
