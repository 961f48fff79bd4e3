// The routines through which the modem controller reaches the world outside
// it. The port layer that links the controller supplies them (a test may
// supply fakes); the controller makes no other call out.
#pragma once

#include <cstdint>

namespace modem {

// System time: the tick count since system start and the length of one tick
// in 100 ns units.
std::uint64_t os_tick_count();
std::uint32_t os_time_increment();

// The EEPROM image: byte access (addresses of 750 and more read as 0 and are
// not written) and the request to write the image back.
std::uint8_t read_eeprom(std::uint16_t address);
void write_eeprom(std::uint16_t address, std::uint8_t value);
void UpdateEEPROM();

}  // namespace modem
