/*
 * Turns byte, word and dword configuration accesses into aligned dword port cycles or PCIBIOS
 * register calls. The public accessors hand a width to read_part or write_part, which look at
 * PCIAccessMethod on each call: 0 goes through bios_access, other values to hardware_read and
 * hardware_write. The class search and the bus scan run on the same accessors, so their results
 * depend on the method in force; a method other than the default has to be set before they are
 * called.
 */
#include "enabler/pci_access.h"

#include "platform/nt/hal.h"

namespace kelmen {

// Consulted afresh by every access, so a change takes effect with the next one.
USHORT PCIAccessMethod = 1;

namespace {

constexpr USHORT kConfigAddress = 0xCF8;  // mechanism #1 address; mechanism #2 enable
constexpr USHORT kConfigData = 0xCFC;
constexpr USHORT kConfigForward = 0xCFA;  // mechanism #2 bus
constexpr ULONG kAllOnes = 0xFFFFFFFF;

// These undo PciLocation: 0x0123 is bus 1, device 4, function 3.
UCHAR bus_of(USHORT location) { return static_cast<UCHAR>(location >> 8); }
UCHAR device_of(USHORT location) { return static_cast<UCHAR>(location >> 3 & 0x1F); }
UCHAR function_of(USHORT location) { return static_cast<UCHAR>(location & 7); }

// Mechanism #2 reaches devices 0-15 only; its enable register is cleared
// after each access so that ports 0xC000-0xCFFF go back to their devices.
bool mechanism2_select(USHORT location, USHORT* port, UCHAR reg) {
    // Nothing has been written to the ports yet, so a caller that gets false has nothing to
    // release.
    if (device_of(location) > 15) return false;
    OSOutPortByte(kConfigForward, bus_of(location));
    // The nonzero upper nibble turns the mapping on, and the function number sits in bits 3-1.
    // Device 3, function 2 writes 0x14 here, and register 0x3D then lies in the dword at port
    // 0xC33C.
    OSOutPortByte(kConfigAddress, static_cast<UCHAR>(0x10 | function_of(location) << 1));
    *port = static_cast<USHORT>(0xC000 | device_of(location) << 8 | (reg & 0xFC));
    return true;
}

void mechanism2_release() { OSOutPortByte(kConfigAddress, 0); }

ULONG hardware_read(USHORT location, UCHAR reg) {
    if (PCIAccessMethod == 2) {
        USHORT port;
        if (!mechanism2_select(location, &port, reg)) return kAllOnes;
        // The value has to be fetched before the release, because these ports stop being
        // configuration space once the enable register is zero.
        ULONG value = OSInPortDword(port);
        mechanism2_release();
        return value;
    }
    // The address goes out first because it selects the dword that the data port shows. Bit 31
    // enables the configuration cycle; location 0x0123 with register 0x3D gives 0x8001233C.
    OSOutPortDword(kConfigAddress, 0x80000000u | ULONG{location} << 8 | (reg & 0xFC));
    return OSInPortDword(kConfigData);
}

void hardware_write(USHORT location, UCHAR reg, ULONG value) {
    if (PCIAccessMethod == 2) {
        USHORT port;
        if (!mechanism2_select(location, &port, reg)) return;
        OSOutPortDword(port, value);
        mechanism2_release();
        return;
    }
    OSOutPortDword(kConfigAddress, 0x80000000u | ULONG{location} << 8 | (reg & 0xFC));
    OSOutPortDword(kConfigData, value);
}

// A configuration access through the BIOS interface (the value in ecx both
// ways); false when it failed.
bool bios_access(UCHAR function, USHORT location, UCHAR reg, ULONG* value) {
    // Registers not set below stay zero. On failure *value keeps what the caller put there, so
    // read_part tests the result before using it.
    PCIBIOSRegisters in{};
    PCIBIOSRegisters out{};
    in.eax = 0xB100u | function;
    in.ebx = location;
    in.ecx = *value;
    in.edi = reg;
    PCIBIOS(function, &in, &out);
    if (out.carry) return false;
    *value = out.ecx;
    return true;
}

// The read of a part of a dword: width bytes at reg.
ULONG read_part(USHORT location, UCHAR reg, int width) {
    if (PCIAccessMethod == 0) {
        const UCHAR function = width == 1   ? PCIBIOS_READ_CONFIG_BYTE
                               : width == 2 ? PCIBIOS_READ_CONFIG_WORD
                                            : PCIBIOS_READ_CONFIG_DWORD;
        ULONG value = 0;
        return bios_access(function, location, reg, &value) ? value : kAllOnes;
    }
    const ULONG dword = hardware_read(location, reg);
    // The wanted bytes move to the bottom but the higher ones are left in place; the public
    // readers cut them off with their casts. Byte 0x3D is the dword at 0x3C shifted right by 8.
    if (width == 1) return dword >> (8 * (reg & 3));
    // Bit 0 of reg plays no part for a word: the choice is between the lower and upper half of the
    // dword.
    if (width == 2) return (reg & 2) ? dword >> 16 : dword;
    return dword;
}

// The hardware paths write whole dwords, so a byte or word is merged into the dword just read and
// its neighbours go back with the values they had.
CbmStatus write_part(USHORT location, UCHAR reg, ULONG value, int width) {
    if (PCIAccessMethod == 0) {
        const UCHAR function = width == 1   ? PCIBIOS_WRITE_CONFIG_BYTE
                               : width == 2 ? PCIBIOS_WRITE_CONFIG_WORD
                                            : PCIBIOS_WRITE_CONFIG_DWORD;
        return bios_access(function, location, reg, &value) ? CBM_SUCCESS : PCI_BIOS_ACCESS_FAILED;
    }
    if (width == 4) {
        hardware_write(location, reg, value);
        return CBM_SUCCESS;
    }
    // A byte written to 0x3D gets shift 8 and mask 0xFF00; a word at 0x0A gets shift 16 and mask
    // 0xFFFF0000.
    const int shift = width == 1 ? 8 * (reg & 3) : ((reg & 2) ? 16 : 0);
    const ULONG mask = (width == 1 ? 0xFFu : 0xFFFFu) << shift;
    const ULONG dword = hardware_read(location, reg);
    hardware_write(location, reg, (dword & ~mask) | ((value << shift) & mask));
    return CBM_SUCCESS;
}

}  // namespace

UCHAR PCIReadCfgByte(USHORT location, UCHAR reg) { return static_cast<UCHAR>(read_part(location, reg, 1)); }
USHORT PCIReadCfgWord(USHORT location, UCHAR reg) { return static_cast<USHORT>(read_part(location, reg, 2)); }
ULONG PCIReadCfgDWord(USHORT location, UCHAR reg) { return read_part(location, reg, 4); }

CbmStatus PCIWriteCfgByte(USHORT location, UCHAR reg, UCHAR value) { return write_part(location, reg, value, 1); }
CbmStatus PCIWriteCfgWord(USHORT location, UCHAR reg, USHORT value) { return write_part(location, reg, value, 2); }
CbmStatus PCIWriteCfgDWord(USHORT location, UCHAR reg, ULONG value) { return write_part(location, reg, value, 4); }

CbmStatus PCIFindClassCode(ULONG class_code, USHORT index, USHORT* location) {
    if (PCIAccessMethod == 0) {
        PCIBIOSRegisters in{};
        PCIBIOSRegisters out{};
        in.eax = 0xB100u | PCIBIOS_FIND_CLASS_CODE;
        in.ecx = class_code;
        in.esi = index;
        PCIBIOS(PCIBIOS_FIND_CLASS_CODE, &in, &out);
        if (!out.carry) {
            *location = static_cast<USHORT>(out.ebx);
            return CBM_SUCCESS;
        }
    }
    // Dropping the interface byte leaves base class and subclass in the layout of the word at
    // 0x0A: 0x060700 becomes 0x0607.
    const auto wanted = static_cast<USHORT>(class_code >> 8);
    USHORT found = 0;
    for (int bus = 0; bus <= 255; ++bus) {
        for (int device = 0; device <= 31; ++device) {
            for (int function = 0; function <= 7; ++function) {
                const USHORT at = PciLocation(static_cast<UCHAR>(bus), static_cast<UCHAR>(device),
                                              static_cast<UCHAR>(function));
                *location = at;
                // An all-ones vendor and device id means no function answers here, so its class
                // word is not read.
                if (PCIReadCfgDWord(at, 0) == kAllOnes) continue;
                if (PCIReadCfgWord(at, 0x0A) != wanted) continue;
                // Compared before counting, so index 0 returns the first match. Order is by bus,
                // then device, then function.
                if (found == index) return CBM_SUCCESS;
                ++found;
            }
        }
    }
    return PCI_CLASS_NOT_FOUND;
}

CbmStatus PCIBIOSPresent() {
    PCIBIOSRegisters in{};
    PCIBIOSRegisters out{};
    in.eax = 0xB100u | PCIBIOS_PRESENT;
    PCIBIOS(PCIBIOS_PRESENT, &in, &out);
    // The call succeeded only if the status byte is zero, carry is clear and edx holds the
    // signature.
    const UCHAR status = static_cast<UCHAR>(out.eax >> 8);
    return status == 0 && !out.carry && out.edx == PCIBIOS_SIGNATURE ? CBM_SUCCESS : PCI_NO_BIOS;
}

CbmStatus PCIGetInfo(UCHAR* hardware_mechanism, UCHAR* interface_major, UCHAR* interface_minor, UCHAR* last_bus) {
    if (PCIAccessMethod != 0) {
        *hardware_mechanism = static_cast<UCHAR>(PCIAccessMethod);
        *interface_major = 2;
        *interface_minor = 0x10;
        *last_bus = 254;
    } else {
        PCIBIOSRegisters in{};
        PCIBIOSRegisters out{};
        in.eax = 0xB100u | PCIBIOS_PRESENT;
        PCIBIOS(PCIBIOS_PRESENT, &in, &out);
        if (static_cast<UCHAR>(out.eax >> 8) != 0 || out.carry || out.edx != PCIBIOS_SIGNATURE) return PCI_NO_BIOS;
        *hardware_mechanism = static_cast<UCHAR>(out.eax);
        *interface_major = static_cast<UCHAR>(out.ebx >> 8);
        *interface_minor = static_cast<UCHAR>(out.ebx);
        *last_bus = static_cast<UCHAR>(out.ecx);
    }
    // Function 0 of devices 0-30 on each bus.
    for (int bus = 0; bus <= 254; ++bus) {
        // Buses are visited in ascending order, so the last one with an answer stays in *last_bus;
        // if none answers, the value set above remains.
        for (int device = 0; device <= 30; ++device) {
            if (PCIReadCfgDWord(PciLocation(static_cast<UCHAR>(bus), static_cast<UCHAR>(device), 0), 0) != kAllOnes) {
                *last_bus = static_cast<UCHAR>(bus);
                // One answering device is enough for a bus; this leaves the device loop and goes
                // on to the next bus.
                break;
            }
        }
    }
    return CBM_SUCCESS;
}

CbmStatus PCISetHardwareInterrupt(USHORT location, UCHAR pin, UCHAR interrupt) {
    if (PCIAccessMethod != 0) return PCI_NO_INTERRUPT_ROUTING;
    PCIBIOSRegisters in{};
    PCIBIOSRegisters out{};
    in.eax = 0xB100u | PCIBIOS_SET_HARDWARE_INTERRUPT;
    in.ebx = location;
    // The interrupt goes in bits 15-8 and the pin code in bits 7-0: interrupt 11 on pin 0x0A gives
    // 0x0B0A.
    in.ecx = ULONG{interrupt} << 8 | pin;
    PCIBIOS(PCIBIOS_SET_HARDWARE_INTERRUPT, &in, &out);
    // Status 0x81 comes back to the caller as 0x8681.
    if (out.carry) return static_cast<CbmStatus>(PCI_BIOS_CALL_FAILED | (out.eax >> 8 & 0xFF));
    return CBM_SUCCESS;
}

USHORT PCISetAccessMethod(USHORT method) {
    // Values above 2 select the PCIBIOS route. The result is the method now in force, which may
    // differ from the one asked for.
    PCIAccessMethod = method > 2 ? 0 : method;
    return PCIAccessMethod;
}

void PCIBIOS(UCHAR function, const PCIBIOSRegisters* in, PCIBIOSRegisters* out) {
    *out = *in;
    // Registers start as a copy of the input, so the 0xB1 in bits 15-8 must be cleared before a
    // status is put there. A byte read enters with 0xB108 and leaves with 0x8708.
    out->eax &= 0xFFFF00FFu;
    out->carry = FALSE;
    if (function == PCIBIOS_PRESENT) {
        out->edx = PCIBIOS_SIGNATURE;
        return;
    }
    const UCHAR status = function >= PCIBIOS_READ_CONFIG_BYTE && function <= PCIBIOS_WRITE_CONFIG_DWORD ? 0x87 : 0x81;
    out->eax |= ULONG{status} << 8;
    out->carry = TRUE;
}

// Spins on the processor instead of giving it up, so delays should be kept short.
void SysDelay(ULONG microseconds) { KeStallExecutionProcessor(microseconds); }

USHORT SysGetFirstIO() { return 0x100; }

CbmStatus SysGetNextIO(USHORT* base, USHORT length) {
    ULONG next = *base;
    // Starts one length below the first range so that the addition in the loop lands exactly on
    // it: length 8 starts at 0xF8 and yields 0x100.
    if (next < SysGetFirstIO()) next = SysGetFirstIO() - ULONG{length};
    for (;;) {
        // The range that follows must lie inside the 64 KiB of I/O space.
        if (next + 2 * ULONG{length} > 0x10000) return SYS_NO_IO_RANGE;
        next += length;
        // A refused candidate is stepped over by a full length, so later candidates keep the same
        // spacing from the start.
        if (SysCheckIO(static_cast<USHORT>(next), length) == CBM_SUCCESS) break;
    }
    *base = static_cast<USHORT>(next);
    return CBM_SUCCESS;
}

CbmStatus SysCheckIO(USHORT /*base*/, USHORT /*length*/) { return CBM_SUCCESS; }

void OSOutPortDword(USHORT port, ULONG value) { WRITE_PORT_ULONG(port_address<ULONG>(port), value); }
void OSOutPortByte(USHORT port, UCHAR value) { WRITE_PORT_UCHAR(port_address<UCHAR>(port), value); }
ULONG OSInPortDword(USHORT port) { return READ_PORT_ULONG(port_address<ULONG>(port)); }

}  // namespace kelmen
