// The lowest layer: PCI configuration space of the bridge and the card, the
// search for functions by class and for the highest bus, the PCI BIOS call
// interface, and the few system services and port accesses of the layers
// above.
#pragma once

#include "enabler/status.h"
#include "platform/nt/ntkern.h"

namespace kelmen {

// A PCI location: bus << 8 | device << 3 | function.
constexpr USHORT PciLocation(UCHAR bus, UCHAR device, UCHAR function) {
    return static_cast<USHORT>(bus << 8 | (device & 0x1F) << 3 | (function & 7));
}

// How configuration space is reached: 1 configuration mechanism #1, 2
// configuration mechanism #2, 0 through PCIBIOS.
extern USHORT PCIAccessMethod;

// Reads answer all ones where no function answers (and when the access
// fails). Writes answer 0, or PCI_BIOS_ACCESS_FAILED when the BIOS interface
// refuses them.
UCHAR PCIReadCfgByte(USHORT location, UCHAR reg);
USHORT PCIReadCfgWord(USHORT location, UCHAR reg);
ULONG PCIReadCfgDWord(USHORT location, UCHAR reg);
CbmStatus PCIWriteCfgByte(USHORT location, UCHAR reg, UCHAR value);
CbmStatus PCIWriteCfgWord(USHORT location, UCHAR reg, USHORT value);
CbmStatus PCIWriteCfgDWord(USHORT location, UCHAR reg, ULONG value);

// The index-th function (from 0) whose base class and subclass are those of
// class_code (the interface byte is not compared). The scan leaves the last
// location it examined in *location.
CbmStatus PCIFindClassCode(ULONG class_code, USHORT index, USHORT* location);
CbmStatus PCIBIOSPresent();
CbmStatus PCIGetInfo(UCHAR* hardware_mechanism, UCHAR* interface_major, UCHAR* interface_minor, UCHAR* last_bus);
// Routes an interrupt pin (BIOS pin code: 0x0A INTA ...) of a function to
// an interrupt; only the BIOS interface can.
CbmStatus PCISetHardwareInterrupt(USHORT location, UCHAR pin, UCHAR interrupt);
USHORT PCISetAccessMethod(USHORT method);

// The registers of a PCI BIOS call (the status is in bits 15-8 of eax).
struct PCIBIOSRegisters {
    ULONG eax;
    ULONG ebx;
    ULONG ecx;
    ULONG edx;
    ULONG esi;
    ULONG edi;
    BOOLEAN carry;
};

inline constexpr UCHAR PCIBIOS_PRESENT = 0x01;
inline constexpr UCHAR PCIBIOS_FIND_CLASS_CODE = 0x03;
inline constexpr UCHAR PCIBIOS_READ_CONFIG_BYTE = 0x08;
inline constexpr UCHAR PCIBIOS_READ_CONFIG_WORD = 0x09;
inline constexpr UCHAR PCIBIOS_READ_CONFIG_DWORD = 0x0A;
inline constexpr UCHAR PCIBIOS_WRITE_CONFIG_BYTE = 0x0B;
inline constexpr UCHAR PCIBIOS_WRITE_CONFIG_WORD = 0x0C;
inline constexpr UCHAR PCIBIOS_WRITE_CONFIG_DWORD = 0x0D;
inline constexpr UCHAR PCIBIOS_SET_HARDWARE_INTERRUPT = 0x0F;
inline constexpr ULONG PCIBIOS_SIGNATURE = 0x20494350;  // "PCI "

// This system's PCI BIOS interface: no BIOS is called. The presence query
// answers the signature; configuration accesses fail with status 0x87 and
// every other function with 0x81 (carry set).
void PCIBIOS(UCHAR function, const PCIBIOSRegisters* in, PCIBIOSRegisters* out);

// System services.
void SysDelay(ULONG microseconds);
USHORT SysGetFirstIO();
// The next I/O range of the given length after *base (from the first one
// offered when *base lies below it).
CbmStatus SysGetNextIO(USHORT* base, USHORT length);
CbmStatus SysCheckIO(USHORT base, USHORT length);

// Port access.
void OSOutPortDword(USHORT port, ULONG value);
void OSOutPortByte(USHORT port, UCHAR value);
ULONG OSInPortDword(USHORT port);

}  // namespace kelmen
