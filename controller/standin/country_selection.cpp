// Stand-ins: country selection is not built yet.
#include "controller/core/country.h"

namespace modem {

std::uint8_t brevon_ok_to_write_eeprom;
std::uint32_t brevon_write_eeprom_counter;

}  // namespace modem
