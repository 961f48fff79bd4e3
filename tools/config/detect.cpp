// Resource detection: the resources every driver claimed, from the registry's
// resource map, struck from the candidate lists of the card's resources.
#include <cstdio>
#include <cstring>

#include "tools/config/kelmset.h"

namespace kelmset {

namespace {

// The candidate lists keep their length, with a claimed entry overwritten by kStruck, while the
// free_ lists are copies rebuilt from what is left.
ResourceLists g_lists;
// Claims pile up here across ParseResources calls until reset_detection() clears them, so the
// order is reset, scan, then BuildFreeResourceLists().
UsedResources g_used;

constexpr const char* kStruck = "FFFFF";
// Room for the header and 50 partial descriptors: 20 + 50 * 16 = 820.
constexpr std::size_t kMaxRawValue = 820;
constexpr std::size_t kFullHeader = 20;  // list count, interface, bus, version, revision, partial count
constexpr std::size_t kPartialSize = 16;
constexpr std::uint32_t kModemIoWindow = 8;           // the emulated 16550's ports
constexpr std::uint32_t kControllerIoWindow = 0x100;  // the card's register window
constexpr std::uint32_t kMemoryWindow = 0x1000;

// Assembles a little-endian value byte by byte, so p needs no alignment. The casts precede the
// shifts to keep a high byte out of an int's sign bit.
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(v));
    return text;
}

void candidates() {
    g_lists = ResourceLists{};
    char text[16];
    // Both bounds are inclusive, which gives 16 memory, 64 modem and 81 controller entries.
    // SelectExisting() repeats these ranges, steps and text formats, so a change here has to be
    // made there too.
    for (std::uint32_t v = 0xD0000; v <= 0xDF000; v += 0x1000) {
        std::snprintf(text, sizeof text, "0x%X", v);
        g_lists.memory.push_back(text);
    }
    for (std::uint32_t v = 0x200; v <= 0x3F8; v += 0x08) {
        std::snprintf(text, sizeof text, "0x%X", v);
        g_lists.modem_io.push_back(text);
    }
    for (std::uint32_t v = 0xA000; v <= 0xF000; v += 0x100) {
        std::snprintf(text, sizeof text, "0x%X", v);
        g_lists.controller_io.push_back(text);
    }
    // Interrupts are decimal text, unlike the hexadecimal lists above, so strike() cannot be used
    // on them.
    for (int v = 3; v <= 15; ++v) g_lists.interrupt.push_back(std::to_string(v));
}

// Treats both ranges as half-open, so neighbours do not collide: 0x3F0 with length 8 ends at 0x3F8
// and is free beside a claim that starts at 0x3F8. The sums are 64-bit so that a range near the
// top of the address space does not wrap.
bool overlaps(std::uint32_t start, std::uint32_t length, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& used) {
    const std::uint64_t end = static_cast<std::uint64_t>(start) + length;
    for (const auto& [used_start, used_length] : used) {
        // A claim of length 0 still occupies its start address.
        const std::uint64_t used_end = static_cast<std::uint64_t>(used_start) + (used_length == 0 ? 1 : used_length);
        if (start < used_end && used_start < end) return true;
    }
    return false;
}

void strike(std::vector<std::string>& list, std::uint32_t window,
            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& used) {
    for (std::string& entry : list) {
        if (entry == kStruck) continue;
        // Base 16 accepts the "0x" prefix. With a window of 0x1000, a claim at 0xD1800 strikes
        // "0xD1000" and leaves "0xD2000".
        std::uint32_t value = static_cast<std::uint32_t>(std::strtoul(entry.c_str(), nullptr, 16));
        if (overlaps(value, window, used)) entry = kStruck;
    }
}

void copy_free(const std::vector<std::string>& list, std::vector<std::string>& free_list) {
    free_list.clear();
    for (const std::string& entry : list)
        if (entry != kStruck) free_list.push_back(entry);
}

}  // namespace

ResourceLists& resource_lists() { return g_lists; }
UsedResources& used_resources() { return g_used; }

void reset_detection() {
    candidates();
    g_used = UsedResources{};
}

// Returns 1 when the value was read in full or claims nothing, and 0 when it is cut short or holds
// an unknown type. Claims recorded before a 0 stay in g_used.
int ParseResources(const std::uint8_t* list, std::size_t size) {
    if (size < 4 || get32(list) == 0) return 1;  // no full descriptor
    if (size < kFullHeader) return 0;
    // Read as signed, so a count with the top bit set is negative and is taken as no descriptors.
    const std::int32_t count = static_cast<std::int32_t>(get32(list + 16));
    if (count <= 0) return 1;
    // The count comes from the value: only descriptors inside it are read.
    const std::size_t fits = (size - kFullHeader) / kPartialSize;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), fits);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* d = list + kFullHeader + i * kPartialSize;
        const std::uint8_t type = d[0];
        const std::uint32_t start = get32(d + 4);
        switch (type) {
            case 1:  // port
                // The text list and the range list grow under one cap, so their entries stay
                // paired by index.
                if (g_used.ports.size() < kMaxPortStarts) {
                    g_used.ports.push_back(hex(start));
                    g_used.port_ranges.emplace_back(start, get32(d + 12));
                }
                break;
            case 2:  // interrupt: level
                if (g_used.interrupts.size() < kMaxInterrupts) g_used.interrupts.push_back(std::to_string(get32(d + 4)));
                break;
            case 3:  // memory
                if (g_used.memory.size() < kMaxMemoryStarts) {
                    g_used.memory.push_back(hex(start));
                    g_used.memory_ranges.emplace_back(start, get32(d + 12));
                }
                break;
            // These types are accepted without recording anything, while a type outside 1 to 5
            // ends the parse.
            case 4:
            case 5: break;
            default: return 0;
        }
    }
    // A 52-byte value has room for (52 - 20) / 16 = 2 descriptors, so a stated count of 3 gives 0
    // after two are read.
    return n == static_cast<std::size_t>(count) ? 1 : 0;
}

void ScanResourceMap() {
    HKEY map = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\RESOURCEMAP\\", 0, KEY_READ, &map) != ERROR_SUCCESS) return;
    programs::ForEachSubkey(map, [&](const char* class_name) {
        // Claims under these two classes never reach g_used and so strike no candidate.
        if (std::strcmp(class_name, "Hardware Abstraction Layer") == 0 || std::strcmp(class_name, "System Resources") == 0)
            return true;
        HKEY cls = nullptr;
        if (RegOpenKeyEx(map, class_name, 0, KEY_READ, &cls) != ERROR_SUCCESS) return true;
        programs::ForEachSubkey(cls, [&](const char* driver_name) {
            HKEY driver = nullptr;
            if (RegOpenKeyEx(cls, driver_name, 0, KEY_QUERY_VALUE, &driver) != ERROR_SUCCESS) return true;
            for (DWORD v = 0;; ++v) {
                char value_name[256];
                std::uint8_t data[kMaxRawValue];
                // RegEnumValue overwrites both sizes with the actual lengths, so they are set
                // again for every value.
                DWORD vcch = sizeof value_name, size = sizeof data, type = 0;
                LONG status = RegEnumValue(driver, v, value_name, &vcch, nullptr, &type, data, &size);
                if (status == ERROR_NO_MORE_ITEMS) break;
                if (status != ERROR_SUCCESS) continue;  // longer than 820 bytes: skipped
                // The result is not needed: whatever a partly readable value claimed has already
                // been recorded.
                if (std::strstr(value_name, "Raw") != nullptr) ParseResources(data, size);
            }
            RegCloseKey(driver);
            return true;
        });
        RegCloseKey(cls);
        return true;
    });
    RegCloseKey(map);
}

void BuildFreeResourceLists() {
    // Striking has to be finished before the copies below, which take the entries that are not
    // kStruck. Both port lists are tested against the same claims but with their own windows: a
    // port at 0xA010 strikes "0xA000", whose window runs to 0xA0FF.
    strike(g_lists.memory, kMemoryWindow, g_used.memory_ranges);
    strike(g_lists.modem_io, kModemIoWindow, g_used.port_ranges);
    for (std::string& entry : g_lists.interrupt) {
        if (entry == kStruck) continue;
        // The loop runs on after a strike. "FFFFF" then reads as 0, and a used interrupt 0 merely
        // strikes the entry again.
        for (const std::string& used : g_used.interrupts)
            if (std::atoi(entry.c_str()) == std::atoi(used.c_str())) entry = kStruck;
    }
    strike(g_lists.controller_io, kControllerIoWindow, g_used.port_ranges);
    copy_free(g_lists.memory, g_lists.free_memory);
    copy_free(g_lists.modem_io, g_lists.free_modem_io);
    copy_free(g_lists.controller_io, g_lists.free_controller_io);
    copy_free(g_lists.interrupt, g_lists.free_interrupt);
}

}  // namespace kelmset
