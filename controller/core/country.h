// Country parameter sets and country selection.
#pragma once

#include <cstdint>

namespace modem {

void x_init_international();
void x_init_international_default();
// The India transmit rule: S213 and S184 from S91.
void ll_init_tx_india();

// The deferred write of the country into the EEPROM image.
extern std::uint8_t brevon_ok_to_write_eeprom;
extern std::uint32_t brevon_write_eeprom_counter;

}  // namespace modem
