// V.80 synchronous access options, set by the +ESA and +ITF commands and read
// by the synchronous data path.
#pragma once

#include <cstdint>

#include "controller/datalink/io_task.h"  // V80_Options

namespace modem {

// V80_Options bytes 0-7 are the eight +ESA parameters (99 = not given);
// bytes 8-9 and 10-11 the +ITF off and on thresholds, u16 low byte first.
inline constexpr int V80_ITF_OFF = 8;
inline constexpr int V80_ITF_ON = 10;
inline constexpr std::uint8_t V80_NOT_GIVEN = 99;

// The power-up values of V80_Options.
void v80_default_options();

}  // namespace modem
