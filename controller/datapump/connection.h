// Connection control: data modes, the DSP's idle and on-hook commands.
#pragma once

#include <cstdint>

namespace modem {

// 1 while a K56flex or V.90 connection runs in its V.34 fallback.
extern std::uint8_t V34Mode;

// DSP idle: command 0x13 and the idle value of DSP RAM 0xF20.
void dp_modem_idle_cmd();

}  // namespace modem
