// The profile, stored numbers and diagnostics in the EEPROM image.
#pragma once

#include <cstdint>

namespace modem {

// Address of the 56K receiver's codec law in the image.
inline constexpr std::uint16_t EE_CODEC_TYPE = 746;

std::uint8_t ll_get_k56_codec_type(std::uint8_t country);
std::uint8_t ll_load_modem_options();
std::uint8_t ll_save_modem_options();
std::uint8_t load_number(std::uint16_t n, char* buffer);
std::uint8_t store_number(std::uint16_t n, const char* text);

// The diagnostics record of the last call: stored at hang-up, loaded by the
// reports (loading keeps the record's saved flag).
void ll_save_diagnostics();
void ll_load_diagnostics();

}  // namespace modem
