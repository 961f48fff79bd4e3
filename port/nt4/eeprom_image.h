// The EEPROM image as the port layer keeps it in memory until the registry
// holds it: the live image the controller reads and writes, and the copy
// taken for writing back at each UpdateEEPROM. For tests and the host
// programs that need to look at or prepare it.
#pragma once

#include <array>
#include <cstdint>

namespace nt4 {

inline constexpr std::uint16_t kEepromSize = 750;

using EepromImage = std::array<std::uint8_t, kEepromSize>;

// Zero-fills the live image and the write-back copy and clears the count, as
// at a start with no stored image.
void eeprom_image_reset();
EepromImage& eeprom_image();
// The copy taken by the last UpdateEEPROM.
const EepromImage& eeprom_written();
std::uint32_t eeprom_update_count();

}  // namespace nt4
