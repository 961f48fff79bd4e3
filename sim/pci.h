// The simulated machine's PCI configuration space: every bus, device and
// function present holds 256 configuration bytes; where nothing is present a
// read answers all ones (vendor 0xFFFF) and a write goes nowhere.
//
// The processor reaches it through configuration mechanism #1: the address
// dword at port 0xCF8 (bit 31 enable, bus in bits 23-16, device in 15-11,
// function in 10-8, dword register in 7-2) and the data at ports 0xCFC-0xCFF,
// where a byte or word access at 0xCFC + k reaches byte k of the selected
// dword; or through configuration mechanism #2: the enable register (byte
// port 0xCF8: key in bits 7-4, function in bits 3-1) and the forward register
// (byte port 0xCFA: the bus); while the key is non-zero, ports 0xC000-0xCFFF
// reach the configuration space of device (port >> 8) & 0x0F at register
// port & 0xFF, and no other device answers them. The HAL's bus-data calls
// reach it directly.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

inline constexpr int kPciConfigSize = 256;
inline constexpr std::uint16_t kPciConfigAddressPort = 0xCF8;
inline constexpr std::uint16_t kPciConfigDataPort = 0xCFC;

using PciConfig = std::array<std::uint8_t, kPciConfigSize>;

// Empties the configuration space, leaves bus 0 as the only bus, clears the
// write log and puts the mechanism #1 ports on the port-I/O bus.
void pci_reset();

// Buses 0 to count - 1 exist (bus 0 always does).
void pci_set_bus_count(int count);
int pci_bus_count();
bool pci_bus_exists(int bus);

// A function whose configuration space a device model serves (a bridge, or a
// card function that appears behind one).
class PciFunctionModel {
public:
    virtual ~PciFunctionModel() = default;
    // offset and width lie within the 256 bytes.
    virtual std::uint32_t config_read(int offset, int width) = 0;
    virtual void config_write(int offset, std::uint32_t value, int width) = 0;
};

// Puts a model at a location (over whatever was there) or takes it away; a
// bus with a model on it exists.
void pci_attach(int bus, int device, int function, PciFunctionModel* model);
void pci_detach(PciFunctionModel* model);

// Places a function with the given identifiers (offsets 0-3) and every other
// byte 0, replacing what was there, and returns its configuration bytes for
// the test to fill.
PciConfig& pci_add_function(int bus, int device, int function, std::uint16_t vendor, std::uint16_t device_id);
void pci_remove_function(int bus, int device, int function);
bool pci_present(int bus, int device, int function);
// The configuration bytes of a present function, or null (also for a model).
PciConfig* pci_config(int bus, int device, int function);

// Configuration accesses (width 1, 2 or 4, little-endian, within the 256
// bytes; an access running past the end is cut there). A read of an absent
// function answers all ones; a write to it is logged and dropped.
std::uint32_t pci_read(int bus, int device, int function, int offset, int width);
void pci_write(int bus, int device, int function, int offset, std::uint32_t value, int width);

struct PciWrite {
    int bus;
    int device;
    int function;
    int offset;
    int width;
    std::uint32_t value;
};

// Every configuration write, whichever way it came.
std::vector<PciWrite>& pci_write_log();

}  // namespace sim
