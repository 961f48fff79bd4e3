// The services the NT 4.0 port layer gives the modem controller.
#include "controller/core/outside.h"
#include "platform/nt/ntkern.h"

namespace modem {

std::uint64_t os_tick_count() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<std::uint64_t>(ticks.QuadPart);
}

std::uint32_t os_time_increment() { return KeQueryTimeIncrement(); }

}  // namespace modem
