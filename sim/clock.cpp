#include "sim/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace sim {

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<std::uint64_t> g_virtual_ticks{0};
std::atomic<std::uint64_t> g_read_quantum{1};

const std::chrono::steady_clock::time_point g_boot = std::chrono::steady_clock::now();

std::uint64_t real_ticks() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - g_boot)
                  .count();
    return static_cast<std::uint64_t>(ns) / (kTickLength * 100ULL);
}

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
