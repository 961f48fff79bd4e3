// The system tick count over the simulated machine's clock.
#include <chrono>

#include "platform/nt/ntkern.h"
#include "sim/clock.h"

// Serves tick-count queries and stalls from the simulated clock, polling the hardware first in
// both. Tick counts pass through unscaled, so both tick lengths must agree.
static_assert(ntsim::kTimeIncrement == sim::kTickLength);

namespace {

KSYSTEM_TIME g_tick_count{};

// Publishes a new tick count in the order the kernel writes it.
void publish(std::uint64_t ticks) {
    // The reader goes the opposite way, High1Time first and High2Time last, so a half-written
    // count shows as unequal halves and is read again.
    g_tick_count.High2Time = static_cast<LONG>(ticks >> 32);
    g_tick_count.LowPart = static_cast<ULONG>(ticks);
    g_tick_count.High1Time = static_cast<LONG>(ticks >> 32);
}

}  // namespace

void KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    sim::hardware_poll();
    publish(sim::clock_read_ticks());
    LONG high;
    ULONG low;
    do {
        high = g_tick_count.High1Time;
        low = g_tick_count.LowPart;
    } while (high != g_tick_count.High2Time);
    // Going through ULONG keeps a negative high half from sign-extending.
    CurrentCount->QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<ULONG>(high)) << 32) | low);
}

ULONG KeQueryTimeIncrement() { return ntsim::kTimeIncrement; }

void KeStallExecutionProcessor(ULONG MicroSeconds) {
    sim::hardware_poll();
    constexpr std::uint64_t kMicrosecondsPerTick = ntsim::kTimeIncrement / 10;
    if (sim::clock_is_virtual()) {
        static std::uint64_t carried_us = 0;
        // Stalls shorter than a tick add up across calls: if a tick were 1000 us, two stalls of
        // 600 would add 0 ticks, then 1, and carry 200.
        carried_us += MicroSeconds;
        sim::clock_add_ticks(carried_us / kMicrosecondsPerTick);
        carried_us %= kMicrosecondsPerTick;
        return;
    }
    // On real time the call spins, without yielding the processor.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < end) {
    }
}

namespace ntsim {

void clock_use_virtual(bool on) { sim::clock_use_virtual(on); }
bool clock_is_virtual() { return sim::clock_is_virtual(); }
void clock_set_ms(std::uint64_t ms) { sim::clock_set_ticks(ms * sim::kTicksPerMs); }
void clock_set_read_quantum(std::uint64_t ticks) { sim::clock_set_read_quantum(ticks); }

}  // namespace ntsim
