#include "sim/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace sim {

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<std::uint64_t> g_virtual_ticks{0};
std::atomic<std::uint64_t> g_read_quantum{1};

using Steady = std::chrono::steady_clock;

constexpr std::int64_t kTickNs = kTickLength * 100;

const Steady::time_point g_boot = Steady::now();

std::int64_t since_boot_ns(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t - g_boot).count();
}

#if defined(__x86_64__) || defined(__i386__)

// The machine reads its clock at nearly every port access, and a read of
// the host's monotonic clock costs tens of nanoseconds (more in a virtual
// machine), while a tick is 0.1 ms: most reads find the tick the last one
// found. Where the processor's time-stamp counter runs at a constant rate
// (an invariant TSC), a read looks at the counter first: until it passes
// the point by which the tick last read cannot have ended (half the time
// left in that tick, at the counter's rate measured against the monotonic
// clock since the boot), the tick is that one. Otherwise, and before the
// rate is measured, the monotonic clock is read.
bool invariant_tsc() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
    __get_cpuid(0x80000007u, &a, &b, &c, &d);
    return (d & (1u << 8)) != 0;
}

const bool g_tsc = invariant_tsc();
const std::uint64_t g_boot_tsc = __rdtsc();
// The rate is measured over at least this long.
constexpr std::int64_t kRateSpanNs = 20'000'000;

// The tick a thread last read on the monotonic clock, and the counter span
// from that read during which it still holds.
struct LastRead {
    std::uint64_t tsc = 0;
    std::uint64_t span = 0;
    std::uint64_t ticks = 0;
};
thread_local LastRead t_last;

std::uint64_t real_ticks() {
    if (!g_tsc) return static_cast<std::uint64_t>(since_boot_ns(Steady::now()) / kTickNs);
    const std::uint64_t tsc = __rdtsc();
    // Unsigned: a counter behind the last read's (another processor's) is
    // past the span too.
    if (tsc - t_last.tsc < t_last.span) return t_last.ticks;
    const std::int64_t ns = since_boot_ns(Steady::now());
    t_last.tsc = tsc;
    t_last.ticks = static_cast<std::uint64_t>(ns / kTickNs);
    t_last.span = 0;
    if (ns >= kRateSpanNs && tsc > g_boot_tsc) {
        const double per_ns = static_cast<double>(tsc - g_boot_tsc) / static_cast<double>(ns);
        t_last.span = static_cast<std::uint64_t>(static_cast<double>(kTickNs - ns % kTickNs) * per_ns / 2);
    }
    return t_last.ticks;
}

#else

std::uint64_t real_ticks() { return static_cast<std::uint64_t>(since_boot_ns(Steady::now()) / kTickNs); }

#endif

void (*g_poll)() = nullptr;

std::mutex g_timers_lock;
std::vector<std::pair<void (*)(void*), void*>> g_timers;

}  // namespace

void clock_use_virtual(bool on) { g_virtual.store(on); }
bool clock_is_virtual() { return g_virtual.load(); }

std::uint64_t clock_ticks() { return g_virtual.load() ? g_virtual_ticks.load() : real_ticks(); }

std::uint64_t clock_read_ticks() {
    return g_virtual.load() ? g_virtual_ticks.fetch_add(g_read_quantum.load()) : real_ticks();
}

std::uint64_t clock_real_ticks_at(std::int64_t steady_ns) {
    const Steady::time_point t{std::chrono::nanoseconds(steady_ns)};
    return static_cast<std::uint64_t>(std::max<std::int64_t>(since_boot_ns(t), 0) / kTickNs);
}

void clock_set_ticks(std::uint64_t ticks) { g_virtual_ticks.store(ticks); }
void clock_add_ticks(std::uint64_t ticks) { g_virtual_ticks.fetch_add(ticks); }
void clock_set_read_quantum(std::uint64_t ticks) { g_read_quantum.store(ticks); }

void set_hardware_poll(void (*poll)()) { g_poll = poll; }

void hardware_poll() {
    {
        std::lock_guard<std::mutex> hold(g_timers_lock);
        for (auto& [run, device] : g_timers) run(device);
    }
    if (g_poll != nullptr) g_poll();
}

void device_timer_add(void (*run)(void* device), void* device) {
    std::lock_guard<std::mutex> hold(g_timers_lock);
    g_timers.emplace_back(run, device);
}

void device_timer_remove(void* device) {
    std::lock_guard<std::mutex> hold(g_timers_lock);
    g_timers.erase(std::remove_if(g_timers.begin(), g_timers.end(), [device](const auto& t) { return t.second == device; }),
                   g_timers.end());
}

}  // namespace sim
