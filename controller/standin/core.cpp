// Stand-ins: board profile, country parameter sets and the EEPROM image are
// not built yet: North America (country index 25, T.35 code 0xB5) and no
// stored profile.
#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/eeprom.h"

namespace modem {

std::uint16_t brevon_dspMseFac;
std::uint8_t brevon_default_mirsol_country = 25;
std::uint8_t brevon_default_t35_country = 0xB5;
std::uint8_t brevon_T35_Id;
std::uint8_t x_dsp_vorn3;
std::uint8_t x_dsp_vorn = 1;
std::uint16_t brevon_BrevonSubDeviceID;

void x_init_international() {}
void x_init_international_default() {}

std::uint8_t ll_get_k56_codec_type(std::uint8_t) { return 0; }
std::uint8_t ll_load_modem_options() { return 0; }
// No stored diagnostics.
void ll_save_diagnostics() {}
void ll_load_diagnostics() {}

// Nothing is kept: saving and storing succeed, loading finds nothing.
std::uint8_t ll_save_modem_options() { return 1; }
std::uint8_t load_number(std::uint16_t, char* buffer) {
    buffer[0] = '\0';
    return 0;
}
std::uint8_t store_number(std::uint16_t, const char*) { return 1; }

}  // namespace modem
