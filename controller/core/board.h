// The board profile derived from the card's PCI identifiers.
#pragma once

#include <cstdint>

namespace modem {

extern std::uint16_t brevon_dspMseFac;
extern std::uint8_t brevon_default_mirsol_country;  // country index
extern std::uint8_t brevon_default_t35_country;     // T.35 code
extern std::uint8_t brevon_T35_Id;
extern std::uint8_t x_dsp_vorn3;
extern std::uint8_t x_dsp_vorn;
extern std::uint8_t brevon_BrevonBoardType;  // 0xE0-0xE7
extern std::uint8_t brevon_data_fax_only;
extern std::uint8_t brevon_use_pme_for_NT4;
extern std::uint8_t brevon_pme_bios_actions;
extern std::uint8_t brevon_pme_use_d3cold;
extern std::uint16_t brevon_pci_vendor_id;
extern std::uint16_t brevon_pci_device_id;
extern std::uint16_t brevon_pci_subvendor_id;
extern std::uint16_t brevon_pci_subdevice_id;
// Boards identified by their Plug-and-Play hardware id's vendor prefix.
extern std::uint8_t VlmFlag;
extern std::uint8_t ArdeskFlag;

}  // namespace modem
