// Bus data of the hardware abstraction layer over the simulated machine's PCI
// configuration space.
#include <cstring>

#include "platform/nt/hal.h"
#include "sim/pci.h"

namespace {

// Serves reads and writes of PCI configuration space by passing them to the simulated machine's
// PCI functions. Each call checks the bus, splits the slot number into device and function, checks
// that the function is present and cuts the length at the end of the space. Reads go byte by byte,
// writes in the widest aligned pieces.
struct Slot {
    int device;
    int function;
};

// Device is in the low five bits, function in the next three: 0x2A gives device 10, function 1.
Slot slot_of(ULONG SlotNumber) {
    return Slot{static_cast<int>(SlotNumber & 0x1F), static_cast<int>(SlotNumber >> 5 & 7)};
}

}  // namespace

ULONG HalGetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer, ULONG Offset,
                            ULONG Length) {
    // The bound on BusNumber comes before its cast to int, so a huge value cannot turn negative.
    if (BusDataType != PCIConfiguration || BusNumber > 0xFF || !sim::pci_bus_exists(static_cast<int>(BusNumber))) {
        return 0;
    }
    Slot s = slot_of(SlotNumber);
    auto* out = static_cast<UCHAR*>(Buffer);
    if (!sim::pci_present(static_cast<int>(BusNumber), s.device, s.function)) {
        // A buffer shorter than the vendor id gets only the bytes it has room for.
        ULONG n = Length < 2 ? Length : 2;
        std::memset(out, 0xFF, n);
        return 2;
    }
    if (Offset >= sim::kPciConfigSize) return 0;
    // Comparing with the space left avoids Offset + Length, which could overflow; the check above
    // keeps the subtraction from wrapping.
    ULONG n = Length < sim::kPciConfigSize - Offset ? Length : sim::kPciConfigSize - Offset;
    for (ULONG i = 0; i < n; ++i) {
        out[i] = static_cast<UCHAR>(
            sim::pci_read(static_cast<int>(BusNumber), s.device, s.function, static_cast<int>(Offset + i), 1));
    }
    return n;
}

ULONG HalGetBusData(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer, ULONG Length) {
    return HalGetBusDataByOffset(BusDataType, BusNumber, SlotNumber, Buffer, 0, Length);
}

ULONG HalSetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer, ULONG Offset,
                            ULONG Length) {
    if (BusDataType != PCIConfiguration || BusNumber > 0xFF || !sim::pci_bus_exists(static_cast<int>(BusNumber))) {
        return 0;
    }
    Slot s = slot_of(SlotNumber);
    if (!sim::pci_present(static_cast<int>(BusNumber), s.device, s.function) || Offset >= sim::kPciConfigSize) {
        return 0;
    }
    ULONG n = Length < sim::kPciConfigSize - Offset ? Length : sim::kPciConfigSize - Offset;
    const auto* in = static_cast<const UCHAR*>(Buffer);
    // The HAL writes the range a dword at a time where it can, as the
    // configuration cycles of the bus are made.
    ULONG i = 0;
    while (i < n) {
        ULONG at = Offset + i;
        // Takes the widest access that is aligned and still fits: offset 1 with 7 bytes becomes a
        // byte at 1, a word at 2 and a dword at 4.
        int width = (at % 4 == 0 && n - i >= 4) ? 4 : (at % 2 == 0 && n - i >= 2) ? 2 : 1;
        std::uint32_t value = 0;
        // Lowest address goes into the lowest byte, so bytes 34 12 make 0x1234 whatever the host's
        // byte order.
        for (int k = 0; k < width; ++k) value |= static_cast<std::uint32_t>(in[i + k]) << (8 * k);
        sim::pci_write(static_cast<int>(BusNumber), s.device, s.function, static_cast<int>(at), value, width);
        i += static_cast<ULONG>(width);
    }
    return n;
}
