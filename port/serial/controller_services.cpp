// The services the port layer gives the modem controller in every modem
// driver: the millisecond clock, port I/O to the card, PCI configuration
// access.
#include "controller/core/outside.h"
#include "platform/nt/hal.h"
#include "platform/nt/ntkern.h"

namespace modem {

// Counts clock ticks, not milliseconds. A time is this count times os_time_increment, which is in
// 100 ns units: 150 ticks at an increment of 100000 are 15000000 units, or 1500 ms.
std::uint64_t os_tick_count() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<std::uint64_t>(ticks.QuadPart);
}

std::uint32_t os_time_increment() { return KeQueryTimeIncrement(); }

// The width of the bus access is fixed by the function chosen, not by the value: dp_inp and
// dp_outp move 8 bits, the w pair 16, the d pair 32.
std::uint8_t dp_inp(std::uint16_t port) { return READ_PORT_UCHAR(port_address<UCHAR>(port)); }
void dp_outp(std::uint16_t port, std::uint8_t value) { WRITE_PORT_UCHAR(port_address<UCHAR>(port), value); }
std::uint16_t dp_inpw(std::uint16_t port) { return READ_PORT_USHORT(port_address<USHORT>(port)); }
void dp_outpw(std::uint16_t port, std::uint16_t value) { WRITE_PORT_USHORT(port_address<USHORT>(port), value); }
std::uint32_t inp_d(std::uint16_t port) { return READ_PORT_ULONG(port_address<ULONG>(port)); }
void outp_d(std::uint16_t port, std::uint32_t value) { WRITE_PORT_ULONG(port_address<ULONG>(port), value); }

namespace {

// Numbers outside the range wrap instead of spilling into neighbouring fields: device 33 becomes
// 1, function 9 becomes 1.
ULONG slot_number(std::uint32_t device, std::uint32_t function) {
    PCI_SLOT_NUMBER slot{};
    slot.u.bits.DeviceNumber = device & 0x1F;
    slot.u.bits.FunctionNumber = function & 7;
    return slot.u.AsULONG;
}

}  // namespace

// Answers the number of bytes read, 0 when the bus does not exist.
std::uint32_t os_get_pci_bus_data(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                  std::uint8_t* buffer, std::uint32_t length) {
    return HalGetBusData(PCIConfiguration, bus, slot_number(device, function), buffer, length);
}

std::uint32_t os_get_pci_bus_data_by_offset(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                            std::uint8_t* buffer, std::uint32_t offset, std::uint32_t length) {
    return HalGetBusDataByOffset(PCIConfiguration, bus, slot_number(device, function), buffer, offset, length);
}

std::uint32_t os_set_pci_bus_data_by_offset(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                            const std::uint8_t* buffer, std::uint32_t offset, std::uint32_t length) {
    // The HAL's parameter is not const although a write only reads the buffer, hence the cast.
    return HalSetBusDataByOffset(PCIConfiguration, bus, slot_number(device, function),
                                 const_cast<std::uint8_t*>(buffer), offset, length);
}

// Zero until a search for the card fills it; DudadNonPnpResources takes 0 as no port.
std::uint16_t ComAddress;
std::uint8_t Irq;
std::uint8_t D3Flag;
std::uint8_t NTPortClose;

}  // namespace modem
