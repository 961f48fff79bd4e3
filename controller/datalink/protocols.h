// Options shared by the error-control protocols.
#pragma once

#include <cstdint>

namespace modem {

// Cellular-protocol option byte.
extern std::uint8_t ETC_mode;
// LAPM maximum information field in octets.
extern std::uint8_t lapm_n401;

void v8bis_power_up_init();

}  // namespace modem
