// Connection control: data modes, the DSP's idle and on-hook commands.
#pragma once

#include <cstdint>

namespace modem {

// 0 when the connection is not V.34, else the DSP's V.34 rate set.
extern std::uint16_t V34Mode;

// DSP idle: command 0x13 and the idle value of DSP RAM 0xF20.
void dp_modem_idle_cmd();

}  // namespace modem
