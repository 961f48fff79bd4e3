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
std::uint8_t x_dsp_vorn;
std::uint8_t brevon_BrevonBoardType = 0xE0;
std::uint8_t brevon_data_fax_only = 1;
std::uint8_t brevon_use_pme_for_NT4;
std::uint8_t brevon_pme_bios_actions = 1;
std::uint8_t brevon_pme_use_d3cold = 1;
std::uint16_t brevon_pci_vendor_id;
std::uint16_t brevon_pci_device_id;
std::uint16_t brevon_pci_subvendor_id;
std::uint16_t brevon_pci_subdevice_id;
std::uint8_t VlmFlag;
std::uint8_t ArdeskFlag;

void x_init_international() {}
void x_init_international_default() {}

std::uint8_t ll_get_k56_codec_type(std::uint8_t) { return 0; }
std::uint8_t ll_load_modem_options() { return 0; }

}  // namespace modem
