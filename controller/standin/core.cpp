// Board profile, country parameters, EEPROM image and diagnostics are not
// built yet: North America (country index 25, T.35 code 0xB5) and no stored
// profile.
#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/diagnostics.h"
#include "controller/core/eeprom.h"

namespace modem {

std::uint16_t brevon_dspMseFac;
std::uint8_t brevon_default_mirsol_country = 25;
std::uint8_t brevon_default_t35_country = 0xB5;
std::uint8_t brevon_T35_Id;
std::uint8_t x_dsp_vorn3;

void x_init_international() {}
void x_init_international_default() {}
std::uint8_t brevon_ok_to_write_eeprom;
std::uint32_t brevon_write_eeprom_counter;

std::uint8_t ll_get_k56_codec_type(std::uint8_t) { return 0; }
std::uint8_t ll_load_modem_options() { return 0; }

x_status_t x_status;
void at_init_diagnostics() { x_status = x_status_t{}; }
void at_view() {}

}  // namespace modem
