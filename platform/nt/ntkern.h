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

// Control of the simulated system clock (not a kernel call). Programs run the
// clock on the host's monotonic clock; tests switch it to a virtual clock that
// moves only when the test advances it, plus a small quantum on every read so
// that a busy wait on the clock always ends.
namespace ntsim {

// 100 ns units per tick of the simulated machine (0.1 ms).
inline constexpr ULONG kTimeIncrement = 1000;

void clock_use_virtual(bool on);
bool clock_is_virtual();
// Sets the virtual clock to ms milliseconds since system start.
void clock_set_ms(std::uint64_t ms);
void clock_advance_ms(std::uint64_t ms);
void clock_advance_ticks(std::uint64_t ticks);
// Ticks added to the virtual clock by every read (default 1).
void clock_set_read_quantum(std::uint64_t ticks);

// The simulated hardware delivers its pending interrupts through this poll,
// which runs at every port access and every clock read, never nested.
void set_hardware_poll(void (*poll)());
void hardware_poll();

// The clock as device models see it: the current tick count without a poll
// and without the virtual clock's read quantum.
std::uint64_t device_clock_ticks();

// Interrupt dispatch: a service routine connected to a line of the simulated
// machine runs through the hardware poll while the line is asserted, so at
// the next hardware access or clock read and never nested. The routine
// answers whether the interrupt was its own.
using InterruptService = BOOLEAN (*)(PVOID context);
void connect_interrupt(ULONG line, InterruptService service, PVOID context);
void disconnect_interrupt(ULONG line);

}  // namespace ntsim
