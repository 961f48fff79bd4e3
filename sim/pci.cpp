/*
 * Simulates PCI configuration space and the two port mechanisms that reach it. Port accesses are
 * turned into bus, device, function and offset, then go through pci_read and pci_write, which
 * callers may also use directly. An attached model answers ahead of a plain register array at the
 * same address; with neither, reads return all ones and writes are only logged. Call pci_reset
 * first to put the ports on the I/O bus, since attaching or adding functions does not map them.
 */
#include "sim/pci.h"

#include <map>

#include "sim/bus.h"

namespace sim {

namespace {

// Packs the address so that key >> 8 gives the bus back: bus 1, device 2, function 3 becomes
// 0x113. Out-of-range parts are masked, so device 32 lands on device 0.
int key_of(int bus, int device, int function) { return (bus & 0xFF) << 8 | (device & 0x1F) << 3 | (function & 7); }

std::map<int, PciConfig> g_functions;
std::map<int, PciFunctionModel*> g_models;
int g_bus_count = 1;

PciFunctionModel* model_at(int bus, int device, int function) {
    auto it = g_models.find(key_of(bus, device, function));
    return it == g_models.end() ? nullptr : it->second;
}

// Configuration mechanism #2's window: ports 0xC000-0xCFFF while the key of
// the enable register is non-zero.
class Mechanism2Window : public IoDevice {
public:
    std::uint32_t io_read(std::uint16_t port, int width) override;
    void io_write(std::uint16_t port, std::uint32_t value, int width) override;
};

// Configuration mechanism #1: the address register at 0xCF8 (dword access
// only) and the data window at 0xCFC-0xCFF.
class Mechanism1 : public IoDevice {
public:
    // The byte-wide registers must be tested before the general address-port case, which answers
    // all ones to anything but a dword. Data reads need bit 31 of the address register set.
    std::uint32_t io_read(std::uint16_t port, int width) override {
        if (port == kPciConfigAddressPort && width == 1) return enable_;
        if (port == kPciConfigForwardPort && width == 1) return forward_;
        if (port == kPciConfigAddressPort) return width == 4 ? address_ : 0xFFFFFFFFu;
        if (port < kPciConfigDataPort || !(address_ & 0x80000000u)) return 0xFFFFFFFFu;
        // Bytes of the access beyond port 0xCFF are not in the window and
        // float high, as pci_read leaves them.
        return pci_read(bus(), device(), function(), reg() + (port - kPciConfigDataPort), in_window(port, width));
    }

    void io_write(std::uint16_t port, std::uint32_t value, int width) override {
        if (port == kPciConfigAddressPort && width == 1) {
            set_enable(static_cast<std::uint8_t>(value));
            return;
        }
        if (port == kPciConfigForwardPort && width == 1) {
            forward_ = static_cast<std::uint8_t>(value);
            return;
        }
        // A word write here is swallowed without changing the latched address.
        if (port == kPciConfigAddressPort) {
            if (width == 4) address_ = value;
            return;
        }
        if (port < kPciConfigDataPort || !(address_ & 0x80000000u)) return;
        pci_write(bus(), device(), function(), reg() + (port - kPciConfigDataPort), value, in_window(port, width));
    }

    void reset() {
        address_ = 0;
        forward_ = 0;
        set_enable(0);
    }

    // A mechanism #2 access through the window.
    std::uint32_t window_read(std::uint16_t port, int width) const {
        if (!window_reaches(port)) return 0xFFFFFFFFu;
        // The port carries device and register, while the function comes from bits 1-3 of the
        // enable register and the bus from the forward register. With enable 0xF2, port 0xC123
        // reaches device 1, function 1, offset 0x23.
        return pci_read(forward_, port >> 8 & 0x0F, enable_ >> 1 & 7, port & 0xFF, width);
    }
    void window_write(std::uint16_t port, std::uint32_t value, int width) const {
        if (window_reaches(port)) pci_write(forward_, port >> 8 & 0x0F, enable_ >> 1 & 7, port & 0xFF, value, width);
    }

private:
    static constexpr std::uint16_t kPciConfigForwardPort = 0xCFA;

    void set_enable(std::uint8_t value);
    // The mechanism's own registers sit inside the window's port range.
    static bool window_reaches(std::uint16_t port) { return port < kPciConfigAddressPort || port > 0xCFF; }

    // Clips an access to the bytes left up to port 0xCFF: a dword at 0xCFE has room for 2, so only
    // two bytes reach configuration space.
    static int in_window(std::uint16_t port, int width) {
        int room = kPciConfigDataPort + 4 - port;
        return width < room ? width : room;
    }
    int bus() const { return static_cast<int>(address_ >> 16 & 0xFF); }
    int device() const { return static_cast<int>(address_ >> 11 & 0x1F); }
    int function() const { return static_cast<int>(address_ >> 8 & 7); }
    // The low two bits are dropped because the byte within the dword comes from the data port:
    // address 0x80000810 with port 0xCFE selects device 1, offset 0x12.
    int reg() const { return static_cast<int>(address_ & 0xFC); }

    std::uint32_t address_ = 0;
    std::uint8_t enable_ = 0;
    std::uint8_t forward_ = 0;
};

Mechanism1 g_mechanism1;
Mechanism2Window g_mechanism2;

// Stores the whole byte but touches the port map only when the upper four bits turn from zero to
// non-zero or back. Going from 0xF0 to 0xF2 thus selects another function and leaves the window
// mapped.
void Mechanism1::set_enable(std::uint8_t value) {
    const bool was_on = (enable_ & 0xF0) != 0;
    enable_ = value;
    const bool on = (enable_ & 0xF0) != 0;
    if (on == was_on) return;
    io_unmap(&g_mechanism2);
    if (on) {
        io_map(0xC000, 0x1000, &g_mechanism2);
        // The registers at 0xCF8-0xCFF stay where they are.
        io_unmap(this);
        io_map(kPciConfigAddressPort, 8, this);
    }
}

std::uint32_t Mechanism2Window::io_read(std::uint16_t port, int width) {
    return g_mechanism1.window_read(port, width);
}

void Mechanism2Window::io_write(std::uint16_t port, std::uint32_t value, int width) {
    g_mechanism1.window_write(port, value, width);
}

}  // namespace

void pci_reset() {
    g_functions.clear();
    g_models.clear();
    g_bus_count = 1;
    pci_write_log().clear();
    // Clearing the enable register also takes the mechanism #2 window off the I/O bus if it was
    // open.
    g_mechanism1.reset();
    io_unmap(&g_mechanism1);
    io_map(kPciConfigAddressPort, 8, &g_mechanism1);
}

void pci_set_bus_count(int count) { g_bus_count = count < 1 ? 1 : count; }
int pci_bus_count() { return g_bus_count; }
// A bus exists when it is below the count or holds an attached model, so a model on a high bus
// makes that bus visible without raising pci_bus_count.
bool pci_bus_exists(int bus) {
    if (bus >= 0 && bus < g_bus_count) return true;
    for (const auto& [key, model] : g_models) {
        if (key >> 8 == bus) return true;
    }
    return false;
}

void pci_attach(int bus, int device, int function, PciFunctionModel* model) {
    g_models[key_of(bus, device, function)] = model;
}

// Removes the model from every address it was attached at, since one model may serve several
// functions.
void pci_detach(PciFunctionModel* model) {
    std::erase_if(g_models, [model](const auto& entry) { return entry.second == model; });
}

// Adding an address again wipes its registers and reuses the entry. The returned reference stays
// valid while other functions come and go, as std::map does not move its elements, but ends with
// pci_remove_function or pci_reset.
PciConfig& pci_add_function(int bus, int device, int function, std::uint16_t vendor, std::uint16_t device_id) {
    PciConfig& c = g_functions[key_of(bus, device, function)];
    c.fill(0);
    c[0] = static_cast<std::uint8_t>(vendor);
    c[1] = static_cast<std::uint8_t>(vendor >> 8);
    c[2] = static_cast<std::uint8_t>(device_id);
    c[3] = static_cast<std::uint8_t>(device_id >> 8);
    // The count only grows here; removing the function later does not lower it.
    if (bus >= g_bus_count) g_bus_count = bus + 1;
    return c;
}

void pci_remove_function(int bus, int device, int function) { g_functions.erase(key_of(bus, device, function)); }

bool pci_present(int bus, int device, int function) {
    return pci_config(bus, device, function) != nullptr || model_at(bus, device, function) != nullptr;
}

PciConfig* pci_config(int bus, int device, int function) {
    if (!pci_bus_exists(bus)) return nullptr;
    auto it = g_functions.find(key_of(bus, device, function));
    return it == g_functions.end() ? nullptr : &it->second;
}

std::uint32_t pci_read(int bus, int device, int function, int offset, int width) {
    if (PciFunctionModel* m = model_at(bus, device, function)) {
        // Only the bytes inside configuration space are asked of the model. An access that starts
        // two bytes before the end gets n = 2, and the upper half of a dword result is filled with
        // ones.
        const int n = offset + width > kPciConfigSize ? kPciConfigSize - offset : width;
        if (n <= 0) return 0xFFFFFFFFu;
        const std::uint32_t mask = n == 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
        return (m->config_read(offset, n) & mask) | ~mask;
    }
    PciConfig* c = pci_config(bus, device, function);
    // Starting from all ones leaves bytes past the end high; the loop clears and replaces just the
    // bytes that exist, lowest offset in the lowest bits.
    std::uint32_t value = 0xFFFFFFFFu;
    if (c == nullptr) return value;
    for (int i = 0; i < width && offset + i < kPciConfigSize; ++i) {
        value &= ~(0xFFu << (8 * i));
        value |= static_cast<std::uint32_t>((*c)[offset + i]) << (8 * i);
    }
    return value;
}

void pci_write(int bus, int device, int function, int offset, std::uint32_t value, int width) {
    // Logged before the lookup, with the value and width as passed, so writes to absent functions
    // and bytes past the end show up too.
    pci_write_log().push_back(PciWrite{bus, device, function, offset, width, value});
    if (PciFunctionModel* m = model_at(bus, device, function)) {
        const int n = offset + width > kPciConfigSize ? kPciConfigSize - offset : width;
        if (n > 0) m->config_write(offset, n == 4 ? value : value & ((1u << (8 * n)) - 1), n);
        return;
    }
    PciConfig* c = pci_config(bus, device, function);
    if (c == nullptr) return;
    for (int i = 0; i < width && offset + i < kPciConfigSize; ++i) {
        (*c)[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::vector<PciWrite>& pci_write_log() {
    static std::vector<PciWrite> log;
    return log;
}

}  // namespace sim
