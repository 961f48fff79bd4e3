// The profile, stored numbers and diagnostics in the EEPROM image.
#pragma once

#include <cstdint>

namespace modem {

std::uint8_t ll_get_k56_codec_type(std::uint8_t country);
std::uint8_t ll_load_modem_options();

}  // namespace modem
