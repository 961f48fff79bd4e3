// The board profile derived from the card's PCI identifiers.
#pragma once

#include <cstdint>

namespace modem {

// The identifiers as read, and the effective subsystem identifier that
// selects the profile.
extern std::uint16_t brevon_pci_vendor_id;
extern std::uint16_t brevon_pci_device_id;
extern std::uint16_t brevon_pci_subvendor_id;
extern std::uint16_t brevon_pci_subdevice_id;
extern std::uint16_t brevon_BrevonSubDeviceID;

// Board type 0xE0-0xE7; 0xE0 and 0xE5 have a transformer line interface,
// the others a phase II one.
extern std::uint8_t brevon_BrevonBoardType;
extern std::uint8_t x_dsp_vorn;   // 1: first revision of the newer DSP chip
extern std::uint8_t x_dsp_vorn3;  // 0, 3 or 4: third revision; 4 the second codec variant
extern std::uint8_t brevon_data_fax_only;
extern std::uint8_t brevon_data_fax_tam;
extern std::uint8_t brevon_disable_tel_answ_mach;
extern std::uint8_t x_hbsp;

extern std::uint8_t brevon_default_mirsol_country;  // country index
extern std::uint8_t brevon_default_t35_country;     // T.35 code
extern std::uint8_t brevon_default_t35_country_if_not_supported;
extern std::uint8_t brevon_support_all_countries_by_default;
extern std::uint8_t brevon_read_enabled_countries_from_registry;
extern std::uint8_t brevon_use_dialing_properties;
extern std::uint8_t brevon_show_message_for_unsupported_country;
extern std::uint8_t brevon_show_unsupported_message_every_time;
extern std::uint8_t brevon_show_message_for_digital_line;

// Power-management event options.
extern std::uint8_t brevon_use_pme;
extern std::uint8_t brevon_use_pme_for_NT4;
extern std::uint8_t brevon_use_pme_for_WDM;
extern std::uint8_t brevon_pme_bios_actions;
extern std::uint8_t brevon_pme_use_d3cold;
extern std::uint8_t brevon_kill_ring_osc;

extern std::uint32_t brevon_dspMseFac;

// T.35 code of the current country.
extern std::uint8_t brevon_T35_Id;

// Sets the board profile from the card's identifiers; result 0.
std::uint8_t ll_set_pci_id(std::uint16_t device, std::uint16_t vendor, std::uint16_t subsystem,
                           std::uint16_t subsystem_vendor);
void ll_brevon_set_pci_id(std::uint16_t device, std::uint16_t vendor, std::uint16_t subsystem,
                          std::uint16_t subsystem_vendor);
// Clears the bit that mutes the modem's audio path in a laptop's CardBus
// controller, where one is present.
void TavrelSound_Enable();
// Boards identified by their Plug-and-Play hardware id's vendor prefix.
extern std::uint8_t VlmFlag;
extern std::uint8_t ArdeskFlag;

}  // namespace modem
