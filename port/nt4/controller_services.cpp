// The services the NT 4.0 port layer gives the modem controller.
#include "controller/core/outside.h"
#include "platform/nt/ntkern.h"
#include "port/nt4/modem_timer.h"

UCHAR VMODEM_Timer_Active = 1;

namespace modem {

std::uint64_t os_tick_count() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<std::uint64_t>(ticks.QuadPart);
}

std::uint32_t os_time_increment() { return KeQueryTimeIncrement(); }

// Whoever runs the periodic tick looks at VMODEM_Timer_Active before each
// pass: a stopped tick resumes at the first wake-up.
std::uint8_t x_sleep_mode() {
    VMODEM_Timer_Active = 0;
    return 1;
}

void x_wakeup() { VMODEM_Timer_Active = 1; }

}  // namespace modem
