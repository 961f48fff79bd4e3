/*
 * Carries simulated port reads and writes to the device claiming the port, using one table of
 * ranges shared by the whole process. An access first polls the hardware, so device state is
 * current, then checks injected faults before the table is searched. Claims and faults outlast the
 * caller and stay until their own unmap or clear call.
 */
#include "sim/bus.h"

#include <map>
#include <set>

#include "sim/clock.h"

namespace sim {

namespace {

struct Range {
    std::uint16_t base;
    std::uint16_t length;
    IoDevice* device;
};

std::vector<Range>& ranges() {
    static std::vector<Range> r;
    return r;
}

bool g_logging = false;
std::map<std::uint16_t, std::uint32_t> g_read_faults;
std::set<std::uint16_t> g_dropped_writes;

IoDevice* device_at(std::uint16_t port) {
    auto& r = ranges();
    // Searching newest first lets a later claim shadow an earlier one, which shows again once the
    // later is unmapped.
    for (auto it = r.rbegin(); it != r.rend(); ++it) {
        if (port >= it->base && port - it->base < it->length) return it->device;
    }
    return nullptr;
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; width 2 gives
// 0xFFFF.
std::uint32_t all_ones(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

}  // namespace

void io_map(std::uint16_t base, std::uint16_t length, IoDevice* device) {
    ranges().push_back(Range{base, length, device});
}

void io_unmap(IoDevice* device) {
    auto& r = ranges();
    std::erase_if(r, [device](const Range& x) { return x.device == device; });
}

void io_unmap_all() { ranges().clear(); }

std::uint32_t io_read(std::uint16_t port, int width) {
    sim::hardware_poll();
    std::uint32_t value;
    if (auto f = g_read_faults.find(port); f != g_read_faults.end()) {
        // The device is not called, so a faulted read has no side effects on it; the value is not
        // cut to width.
        value = f->second;
    } else if (IoDevice* d = device_at(port)) {
        value = d->io_read(port, width) & all_ones(width);
    } else {
        value = all_ones(width);
    }
    if (g_logging) io_log().push_back(IoAccess{false, port, width, value});
    return value;
}

void io_write(std::uint16_t port, std::uint32_t value, int width) {
    sim::hardware_poll();
    value &= all_ones(width);
    if (g_logging) io_log().push_back(IoAccess{true, port, width, value});
    // Checked after logging, so a lost write still appears in the log.
    if (g_dropped_writes.count(port)) return;
    if (IoDevice* d = device_at(port)) d->io_write(port, value, width);
}

void io_log_enable(bool on) { g_logging = on; }

std::vector<IoAccess>& io_log() {
    static std::vector<IoAccess> log;
    return log;
}

void io_fault_read(std::uint16_t port, std::uint32_t value) { g_read_faults[port] = value; }
void io_fault_drop_writes(std::uint16_t port) { g_dropped_writes.insert(port); }
void io_fault_clear() {
    g_read_faults.clear();
    g_dropped_writes.clear();
}

}  // namespace sim
