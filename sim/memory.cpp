/*
 * Routes each physical memory access to the first attached device that claims its address, in
 * attach order. Reads and writes both poll the hardware before looking for the device, then trim
 * the value to the access width. Attached devices are held as plain pointers and are not owned
 * here.
 */
#include "sim/memory.h"

#include <algorithm>

#include "sim/clock.h"

namespace sim {

namespace {

std::vector<MemDevice*>& devices() {
    static std::vector<MemDevice*> d;
    return d;
}

bool g_logging = false;

MemDevice* device_at(std::uint64_t address) {
    for (MemDevice* d : devices()) {
        if (d->mem_claims(address)) return d;
    }
    return nullptr;
}

// Width 1 gives 0xFF and width 2 gives 0xFFFF; width 4 is answered apart because shifting a 32-bit
// value by 32 is undefined.
std::uint32_t all_ones(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

}  // namespace

void mem_attach(MemDevice* device) {
    if (std::find(devices().begin(), devices().end(), device) == devices().end()) devices().push_back(device);
}

void mem_detach(MemDevice* device) { std::erase(devices(), device); }
void mem_detach_all() { devices().clear(); }

std::uint32_t mem_read(std::uint64_t address, int width) {
    sim::hardware_poll();
    MemDevice* d = device_at(address);
    std::uint32_t value = d != nullptr ? d->mem_read(address, width) & all_ones(width) : all_ones(width);
    if (g_logging) mem_log().push_back(MemAccess{false, address, width, value});
    return value;
}

void mem_write(std::uint64_t address, std::uint32_t value, int width) {
    sim::hardware_poll();
    value &= all_ones(width);
    // Logged before the device acts, and even when nobody claims the address.
    if (g_logging) mem_log().push_back(MemAccess{true, address, width, value});
    if (MemDevice* d = device_at(address)) d->mem_write(address, value, width);
}

void mem_log_enable(bool on) { g_logging = on; }

std::vector<MemAccess>& mem_log() {
    static std::vector<MemAccess> log;
    return log;
}

}  // namespace sim
