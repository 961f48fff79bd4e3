// Hardware abstraction layer stand-in: port I/O. Ports are addressed through
// pointers, as the platform passes them; the simulated machine's bus serves
// them.
#pragma once

#include <cstdint>

#include "platform/nt/ntkern.h"
#include "platform/nt/ntresource.h"

using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;

UCHAR READ_PORT_UCHAR(PUCHAR Port);
USHORT READ_PORT_USHORT(PUSHORT Port);
ULONG READ_PORT_ULONG(PULONG Port);
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
void WRITE_PORT_ULONG(PULONG Port, ULONG Value);

// A port number as the pointer the port routines take.
template <typename T>
inline T* port_address(std::uint32_t port) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(port));
}

// Bus data of the hardware abstraction layer: the configuration space of a
// bus slot. Only PCI configuration space is served here.
enum BUS_DATA_TYPE {
    ConfigurationSpaceUndefined = -1,
    Cmos,
    EisaConfiguration,
    Pos,
    CbusConfiguration,
    PCIConfiguration,
    VMEConfiguration,
    NuBusConfiguration,
    PCMCIAConfiguration,
    MPIConfiguration,
    MPSAConfiguration,
    PNPISAConfiguration,
    SgiInternalConfiguration,
    MaximumBusDataType
};

// The slot number of a PCI function: device in bits 0-4, function in bits 5-7.
struct PCI_SLOT_NUMBER {
    union {
        struct {
            ULONG DeviceNumber : 5;
            ULONG FunctionNumber : 3;
            ULONG Reserved : 24;
        } bits;
        ULONG AsULONG;
    } u;
};

inline constexpr USHORT PCI_INVALID_VENDORID = 0xFFFF;

// Reads Length bytes of the slot's configuration space from its start (or
// from Offset). Result: the bytes read; 0 when the bus does not exist; 2 with
// PCI_INVALID_VENDORID in the buffer when the slot is empty.
ULONG HalGetBusData(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer, ULONG Length);
ULONG HalGetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer, ULONG Offset,
                            ULONG Length);
// Writes Length bytes from Offset. Result: the bytes written; 0 when the bus
// does not exist or the slot is empty.
ULONG HalSetBusDataByOffset(BUS_DATA_TYPE BusDataType, ULONG BusNumber, ULONG SlotNumber, PVOID Buffer, ULONG Offset,
                            ULONG Length);

// Translates a bus-relative address into the processor's view. AddressSpace
// is 1 for I/O space and 0 for memory on the way in, and says where the
// translated address lies on the way out. Buses of this machine: PCI and ISA
// bus 0 (and any PCI bus present); I/O space ends at 0xFFFF and memory space
// at 4 GiB. FALSE when the address cannot be reached.
BOOLEAN HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber, PHYSICAL_ADDRESS BusAddress,
                               PULONG AddressSpace, PPHYSICAL_ADDRESS TranslatedAddress);

// Device memory, at an address that MmMapIoSpace answered (ntmm.h).
UCHAR READ_REGISTER_UCHAR(PUCHAR Register);
USHORT READ_REGISTER_USHORT(PUSHORT Register);
ULONG READ_REGISTER_ULONG(PULONG Register);
void WRITE_REGISTER_UCHAR(PUCHAR Register, UCHAR Value);
void WRITE_REGISTER_USHORT(PUSHORT Register, USHORT Value);
void WRITE_REGISTER_ULONG(PULONG Register, ULONG Value);

// The port of the kernel debugger's serial line, or null when it uses none
// (tests set it).
extern PUCHAR KdComPortInUse;
