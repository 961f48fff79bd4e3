// Mailbox helpers shared by the DSP code: they answer whether the DSP took
// the command, which the public command routines do not report.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace modem {

inline std::uint8_t low_byte(std::uint16_t w) { return static_cast<std::uint8_t>(w); }
inline std::uint8_t high_byte(std::uint16_t w) { return static_cast<std::uint8_t>(w >> 8); }

// True once at least ms milliseconds have passed since the 16-bit stamp.
bool dsp_elapsed(std::uint16_t stamp, std::uint16_t ms);

// One mailbox command: 0x18 to the command status, the parameters into the
// registers from top downwards, the code; then the acknowledge wait.
bool dsp_mailbox(std::uint8_t code, std::uint8_t top, std::initializer_list<std::uint8_t> params);

// Commands that return data are answered by interrupt: waits until a reply
// status arrives or limit_ms have passed since the command's acknowledge
// stamp; true when the status is the one expected.
bool dsp_wait_reply(std::uint8_t expected, std::uint16_t limit_ms);

// DSP RAM write (command 0x01).
bool dsp_ram_write(std::uint16_t address, std::uint16_t value);

}  // namespace modem
