// Kernel stand-in: the basic types and the system-time calls the drivers use.
// Our own small implementation with the kernel's names and documented behaviour.
#pragma once

#include <cstdint>

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using BOOLEAN = std::uint8_t;
using PVOID = void*;
using NTSTATUS = std::int32_t;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// The system tick count as the kernel publishes it: the low word and two
// copies of the high word. The writer stores High2Time, LowPart, High1Time;
// a reader re-reads until High1Time and High2Time agree.
struct KSYSTEM_TIME {
    volatile ULONG LowPart;
    volatile LONG High1Time;
    volatile LONG High2Time;
};

// Ticks since system start.
void KeQueryTickCount(PLARGE_INTEGER CurrentCount);
// Length of one tick in 100 ns units.
ULONG KeQueryTimeIncrement();
// Busy-waits the given number of microseconds. On the virtual clock the wait
// moves the clock instead (parts of a tick are carried to the next call).
void KeStallExecutionProcessor(ULONG MicroSeconds);

// Control of the simulated machine's clock (not kernel calls). Programs run
// the clock on the host's monotonic clock; tests switch it to a virtual clock
// that moves only when the test advances it, plus a small quantum on every
// processor read so that a busy wait on the clock always ends. Moving it runs
// the kernel's timers, DPCs and threads as time passes (ntke.h).
namespace ntsim {

// 100 ns units per tick of the simulated machine (0.1 ms).
inline constexpr ULONG kTimeIncrement = 1000;

void clock_use_virtual(bool on);
bool clock_is_virtual();
// Sets the virtual clock to ms milliseconds since system start (nothing runs).
void clock_set_ms(std::uint64_t ms);
// Ticks added to the virtual clock by every processor read (default 1).
void clock_set_read_quantum(std::uint64_t ticks);
// Moves the clock: every timer that comes due expires in order, its DPC
// runs, and the system threads that become ready run to their next wait,
// before the call returns (called at dispatch level or above, it only moves
// the clock).
void clock_advance_ticks(std::uint64_t ticks);
void clock_advance_ms(std::uint64_t ms);

}  // namespace ntsim
