// Kernel stand-in: bus interface types, the hardware description's
// configuration types and the resource records of the configuration manager,
// laid out as the platform lays them out on its 32-bit processor (records
// packed to four bytes). Drivers and the stand-in build and read these records
// byte by byte at the offsets the layout fixes.
#pragma once

#include <cstddef>

#include "platform/nt/ntdef.h"

enum INTERFACE_TYPE : LONG {
    InterfaceTypeUndefined = -1,
    Internal,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    MaximumInterfaceType
};

// Kinds of entries in the hardware description
// (\Registry\Machine\Hardware\Description\System).
enum CONFIGURATION_TYPE : LONG {
    ArcSystem,
    CentralProcessor,
    FloatingPointProcessor,
    PrimaryIcache,
    PrimaryDcache,
    SecondaryIcache,
    SecondaryDcache,
    SecondaryCache,
    EisaAdapter,
    TcAdapter,
    ScsiAdapter,
    DtiAdapter,
    MultiFunctionAdapter,
    DiskController,
    TapeController,
    CdromController,
    WormController,
    SerialController,
    NetworkController,
    DisplayController,
    ParallelController,
    PointerController,
    KeyboardController,
    AudioController,
    OtherController,
    DiskPeripheral,
    FloppyDiskPeripheral,
    TapePeripheral,
    ModemPeripheral,
    MonitorPeripheral,
    PrinterPeripheral,
    PointerPeripheral,
    KeyboardPeripheral,
    TerminalPeripheral,
    OtherPeripheral,
    LinePeripheral,
    NetworkPeripheral,
    SystemMemory,
    MaximumType
};

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

// Resource types, share dispositions and flags of a partial descriptor.
inline constexpr UCHAR CmResourceTypeNull = 0;
inline constexpr UCHAR CmResourceTypePort = 1;
inline constexpr UCHAR CmResourceTypeInterrupt = 2;
inline constexpr UCHAR CmResourceTypeMemory = 3;
inline constexpr UCHAR CmResourceTypeDma = 4;
inline constexpr UCHAR CmResourceTypeDeviceSpecific = 5;

inline constexpr UCHAR CmResourceShareUndetermined = 0;
inline constexpr UCHAR CmResourceShareDeviceExclusive = 1;
inline constexpr UCHAR CmResourceShareDriverExclusive = 2;
inline constexpr UCHAR CmResourceShareShared = 3;

inline constexpr USHORT CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0;
inline constexpr USHORT CM_RESOURCE_INTERRUPT_LATCHED = 1;
inline constexpr USHORT CM_RESOURCE_MEMORY_READ_WRITE = 0;
inline constexpr USHORT CM_RESOURCE_PORT_MEMORY = 0;
inline constexpr USHORT CM_RESOURCE_PORT_IO = 1;

#pragma pack(push, 4)
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic, Port, Memory;
        struct {
            ULONG Level;
            ULONG Vector;
            ULONG Affinity;
        } Interrupt;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
};

struct CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};

struct CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};

struct CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};

// Device-specific data of a serial controller in the hardware description.
struct CM_SERIAL_DEVICE_DATA {
    USHORT Version;
    USHORT Revision;
    ULONG BaudClock;
};
#pragma pack(pop)

using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;
using PCM_FULL_RESOURCE_DESCRIPTOR = CM_FULL_RESOURCE_DESCRIPTOR*;

static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u) == 4);
static_assert(sizeof(CM_PARTIAL_RESOURCE_LIST) == 24);
static_assert(offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) == 8);
static_assert(sizeof(CM_FULL_RESOURCE_DESCRIPTOR) == 32);
static_assert(offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) == 8);
static_assert(offsetof(CM_RESOURCE_LIST, List) == 4);
static_assert(sizeof(CM_SERIAL_DEVICE_DATA) == 8);

// Byte offsets that follow from the layout: a full descriptor's partial count
// and first partial descriptor, and the fields inside a partial descriptor.
inline constexpr ULONG CM_FULL_COUNT_OFFSET = 12;
inline constexpr ULONG CM_FULL_PARTIALS_OFFSET = 16;
inline constexpr ULONG CM_PARTIAL_SIZE = 16;
inline constexpr ULONG CM_PARTIAL_START_OFFSET = 4;     // port and memory start (8 bytes)
inline constexpr ULONG CM_PARTIAL_LENGTH_OFFSET = 12;   // port and memory length
inline constexpr ULONG CM_PARTIAL_LEVEL_OFFSET = 4;     // interrupt level
inline constexpr ULONG CM_PARTIAL_VECTOR_OFFSET = 8;    // interrupt vector
inline constexpr ULONG CM_PARTIAL_AFFINITY_OFFSET = 12; // interrupt affinity
inline constexpr ULONG CM_PARTIAL_DATA_SIZE_OFFSET = 4; // device-specific data size
