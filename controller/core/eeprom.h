// The profile, stored numbers and diagnostics in the EEPROM image.
#pragma once

#include <cstdint>

namespace modem {

std::uint8_t ll_get_k56_codec_type(std::uint8_t country);
std::uint8_t ll_load_modem_options();

// The diagnostics record of the last call: stored at hang-up, loaded by the
// reports (loading keeps the record's saved flag).
void ll_save_diagnostics();
void ll_load_diagnostics();

}  // namespace modem
