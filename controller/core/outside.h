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

// The periodic controller tick: x_sleep_mode stops it while the modem is idle
// (returns 1), x_wakeup starts it again; a wake-up while it runs does nothing.
std::uint8_t x_sleep_mode();
void x_wakeup();

}  // namespace modem
