// The simulated machine's clock and the hook through which its devices
// deliver interrupts. The clock counts ticks of 0.1 ms since the machine
// started. Programs run it on the host's monotonic clock; tests switch it to
// a virtual clock that moves only when it is moved (and by a small quantum
// at every processor read, so that a busy wait on it always ends).
#pragma once

#include <cstdint>

namespace sim {

// 100 ns units per tick (0.1 ms).
inline constexpr std::uint32_t kTickLength = 1000;
inline constexpr std::uint64_t kTicksPerMs = 10000 / kTickLength;

void clock_use_virtual(bool on);
bool clock_is_virtual();

// The current tick count, as device models see it: no side effect.
std::uint64_t clock_ticks();
// The tick count as the processor reads it: on the virtual clock the read
// then moves the clock by the read quantum.
std::uint64_t clock_read_ticks();
// The tick the real clock shows at a moment of the host's monotonic clock
// (std::chrono::steady_clock's time since its epoch, in nanoseconds).
std::uint64_t clock_real_ticks_at(std::int64_t steady_ns);
// Moves the virtual clock (no effect on the real clock).
void clock_set_ticks(std::uint64_t ticks);
void clock_add_ticks(std::uint64_t ticks);
// Ticks added to the virtual clock by every processor read (default 1).
void clock_set_read_quantum(std::uint64_t ticks);

// The machine delivers its pending interrupts through this hook, which runs
// at every port and memory access and every processor read of the clock. The
// hook (the kernel's interrupt dispatch) keeps its service routines from
// nesting.
void set_hardware_poll(void (*poll)());
void hardware_poll();

// Device models with timed events of their own (a late answer) run them here
// first, at every hardware poll, so that an event falls due while the
// processor only watches the clock.
void device_timer_add(void (*run)(void* device), void* device);
void device_timer_remove(void* device);

}  // namespace sim
