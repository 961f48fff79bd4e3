// Options shared by the error-control protocols.
#pragma once

#include <cstdint>

namespace modem {

// Cellular-protocol option byte.
extern std::uint8_t ETC_mode;

void v8bis_power_up_init();

}  // namespace modem
