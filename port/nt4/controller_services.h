// State the NT 4.0 port layer keeps for the services it gives the controller.
#pragma once

#include <cstdint>
#include <vector>

// The live EEPROM image and the request to write it back.
inline constexpr int EEPROM_SIZE = 750;
extern std::uint8_t eeprom_buff[EEPROM_SIZE];
extern std::uint8_t EEPromUpdateFlag;

// The last message number handed to the message program, and every number
// handed over, in order. Signalling the program itself is not built yet.
extern std::uint32_t QvMsgParam;
std::vector<std::uint32_t>& msg_applet_log();
