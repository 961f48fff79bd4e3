#include "platform/nt/ntkern.h"

#include <atomic>
#include <chrono>

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<std::uint64_t> g_virtual_ticks{0};
std::atomic<std::uint64_t> g_read_quantum{1};

const std::chrono::steady_clock::time_point g_boot = std::chrono::steady_clock::now();

KSYSTEM_TIME g_tick_count{};

// Publishes a new tick count in the order the kernel writes it.
void publish(std::uint64_t ticks) {
    g_tick_count.High2Time = static_cast<LONG>(ticks >> 32);
    g_tick_count.LowPart = static_cast<ULONG>(ticks);
    g_tick_count.High1Time = static_cast<LONG>(ticks >> 32);
}

std::uint64_t real_ticks() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - g_boot)
                  .count();
    return static_cast<std::uint64_t>(ns) / (ntsim::kTimeIncrement * 100ULL);
}

std::uint64_t current_ticks() {
    if (g_virtual.load()) {
        return g_virtual_ticks.fetch_add(g_read_quantum.load());
    }
    return real_ticks();
}

}  // namespace

void KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    ntsim::hardware_poll();
    publish(current_ticks());
    LONG high;
    ULONG low;
    do {
        high = g_tick_count.High1Time;
        low = g_tick_count.LowPart;
    } while (high != g_tick_count.High2Time);
    CurrentCount->QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<ULONG>(high)) << 32) | low);
}

ULONG KeQueryTimeIncrement() { return ntsim::kTimeIncrement; }

void KeStallExecutionProcessor(ULONG MicroSeconds) {
    ntsim::hardware_poll();
    constexpr std::uint64_t kMicrosecondsPerTick = ntsim::kTimeIncrement / 10;
    if (g_virtual.load()) {
        static std::uint64_t carried_us = 0;
        carried_us += MicroSeconds;
        g_virtual_ticks.fetch_add(carried_us / kMicrosecondsPerTick);
        carried_us %= kMicrosecondsPerTick;
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
    while (std::chrono::steady_clock::now() < end) {
    }
}

namespace ntsim {

void clock_use_virtual(bool on) { g_virtual.store(on); }
bool clock_is_virtual() { return g_virtual.load(); }
void clock_set_ms(std::uint64_t ms) { g_virtual_ticks.store(ms * 10000ULL / kTimeIncrement); }
void clock_advance_ms(std::uint64_t ms) { g_virtual_ticks.fetch_add(ms * 10000ULL / kTimeIncrement); }
void clock_advance_ticks(std::uint64_t ticks) { g_virtual_ticks.fetch_add(ticks); }
void clock_set_read_quantum(std::uint64_t ticks) { g_read_quantum.store(ticks); }

std::uint64_t device_clock_ticks() { return g_virtual.load() ? g_virtual_ticks.load() : real_ticks(); }

namespace {
void (*g_poll)() = nullptr;
bool g_in_poll = false;
}  // namespace

void set_hardware_poll(void (*poll)()) { g_poll = poll; }

void hardware_poll() {
    if (g_poll == nullptr || g_in_poll) return;
    g_in_poll = true;
    g_poll();
    g_in_poll = false;
}

}  // namespace ntsim
