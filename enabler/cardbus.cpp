/*
 * Finds a PCI-to-CardBus bridge with an acceptable card, switches its socket on, and later routes
 * the card's interrupt, opens bridge windows and puts the bridge back. CBFindCard drives the
 * bring-up: CBFindSocket, CBSocketStatus, CBSocketOn if needed, CBGetInfo, the accept callback,
 * then CBSocketEnable. The SocketRecord carries the state between calls: status mainly tells how
 * the socket was found, flags tells which windows were opened here and how the interrupt runs.
 * CBSocketOff relies on both, and on the control registers saved by CBSocketStatus, so the status
 * call must come before any change to the bridge.
 */
#include "enabler/cardbus.h"

#include "enabler/adapter.h"
#include "enabler/cis.h"
#include "enabler/pci_access.h"
#include "platform/nt/hal.h"

namespace kelmen {

namespace {

// Bridge configuration registers.
constexpr UCHAR kCommand = 0x04;
constexpr UCHAR kCacheLine = 0x0C;
constexpr UCHAR kLatency = 0x0D;
constexpr UCHAR kSocketBase = 0x10;
constexpr UCHAR kCardBus = 0x19;
constexpr UCHAR kSubordinateBus = 0x1A;
constexpr UCHAR kCardBusLatency = 0x1B;
constexpr UCHAR kWindowBase = 0x1C;   // + 8 i
constexpr UCHAR kWindowLimit = 0x20;  // + 8 i
constexpr UCHAR kInterruptLine = 0x3C;
constexpr UCHAR kInterruptPin = 0x3D;
constexpr UCHAR kBridgeControl = 0x3E;
constexpr UCHAR kLegacyBase = 0x44;
constexpr UCHAR kTiCardControl = 0x91;
constexpr UCHAR kTiDeviceControl = 0x92;
constexpr UCHAR kTavrelControl = 0xA1;
constexpr UCHAR kB106Control = 0xA8;

constexpr USHORT kBridgeReset = 0x0040;
constexpr USHORT kBridgeIsaInterrupts = 0x0080;
constexpr USHORT kBridgePrefetch0 = 0x0100;
constexpr USHORT kBridgeWritePosting = 0x0400;

// Card function registers.
constexpr UCHAR kCisPointer = 0x28;
constexpr UCHAR kRomBase = 0x30;

// Two detect bits that read 0 when a card is fully seated, so a nonzero result means no usable
// card.
constexpr UCHAR kPresentCardDetect = 0x06;
constexpr UCHAR kPresentPowerCycle = 0x08;
constexpr UCHAR kPresentCardBus = 0x20;
constexpr UCHAR kVcc33 = 0x30;

// With 4096 delay units per poll the wait ends after 2,048,000 units; the extra 61440 for Ricoh
// bridges raises that to 500 x 65536 = 32,768,000.
constexpr int kPowerPolls = 500;

bool is_ti(const SocketRecord* s) { return s->bridge_vendor_id == BRIDGE_VENDOR_TI; }
bool is_ricoh(const SocketRecord* s) { return s->bridge_vendor_id == BRIDGE_VENDOR_RICOH; }
bool is_tavrel(const SocketRecord* s) {
    return s->bridge_vendor_id == BRIDGE_VENDOR_TAVREL && s->bridge_device_id == BRIDGE_DEVICE_TAVREL;
}

// CBSocketOn does not set the status bit when it numbers the bus itself, so this stays false
// afterwards and CBSocketOff knows it must clear the numbers again.
bool buses_preset(const SocketRecord* s) {
    return (s->status & SOCKET_STATUS_BUS_ASSIGNED) || (s->flags & SOCKET_FLAG_BUSES_PRESET);
}

// A base above its limit makes an empty range, so the bridge forwards nothing through it. The
// pairs lie 8 bytes apart: window 2 has its base at 0x2C and its limit at 0x30.
void close_window(USHORT bridge, int i) {
    PCIWriteCfgDWord(bridge, static_cast<UCHAR>(kWindowBase + 8 * i), 0xFFFFFFFF);
    PCIWriteCfgDWord(bridge, static_cast<UCHAR>(kWindowLimit + 8 * i), 0);
}

// Opens the first free one of the pair of bridge windows from `first` (0
// memory, 2 I/O); its number, or -1 when both are taken.
int open_window(SocketRecord* s, int first, ULONG base, ULONG limit) {
    for (int i = first; i < first + 2; ++i) {
        const auto flag = static_cast<USHORT>(SOCKET_FLAG_WINDOW0 << i);
        // Free means that the record's own flag is clear; the window registers are not consulted.
        if (s->flags & flag) continue;
        PCIWriteCfgDWord(s->bridge_location, static_cast<UCHAR>(kWindowBase + 8 * i), base);
        PCIWriteCfgDWord(s->bridge_location, static_cast<UCHAR>(kWindowLimit + 8 * i), limit);
        s->flags |= flag;
        return i;
    }
    return -1;
}

// Closes the windows first..last that this driver opened.
void close_opened_windows(SocketRecord* s, int first, int last) {
    for (int i = first; i <= last; ++i) {
        const auto flag = static_cast<USHORT>(SOCKET_FLAG_WINDOW0 << i);
        // Clearing the flag along with the window makes a second call harmless and lets
        // open_window hand the window out again.
        if (s->flags & flag) {
            close_window(s->bridge_location, i);
            s->flags &= static_cast<USHORT>(~flag);
        }
    }
}

// The bridge windows (SOCKET_STATUS_WINDOW0_USED << i) that one of the
// function's base-address registers falls in. A register or window at
// address 0 is not programmed and counts for nothing.
USHORT windows_used_by(const SocketRecord* s, USHORT function) {
    // A vendor id of 0xFFFF means that no function answers at this location.
    if (PCIReadCfgWord(function, 0) == 0xFFFF) return 0;
    USHORT used = 0;
    for (UCHAR reg = 0x10; reg <= 0x24; reg = static_cast<UCHAR>(reg + 4)) {
        const ULONG bar = PCIReadCfgDWord(function, reg);
        if (bar == 0xFFFFFFFF) continue;
        // Bit 0 of a base-address register tells I/O from memory. The low type bits, two for I/O
        // and four for memory, are not part of the address and are masked off.
        const bool io = bar & 1;
        const ULONG address = bar & (io ? ~3u : ~0xFu);
        if (address == 0) continue;
        for (int i = io ? 2 : 0; i < (io ? 4 : 2); ++i) {
            // Windows work in steps of 4 bytes for I/O and 4 KB for memory, so the limit covers
            // its whole last step. Memory base and limit both 0x55B84000 span 0x55B84000 to
            // 0x55B84FFF, and a register reading 0x55B84008 falls inside.
            const ULONG granule = io ? 3u : 0xFFFu;
            const ULONG base = PCIReadCfgDWord(s->bridge_location, static_cast<UCHAR>(kWindowBase + 8 * i)) & ~granule;
            const ULONG limit = PCIReadCfgDWord(s->bridge_location, static_cast<UCHAR>(kWindowLimit + 8 * i)) | granule;
            // A window shut by close_window becomes base 0xFFFFF000 and limit 0xFFF for memory,
            // which the base <= limit test rejects.
            if (base != 0 && base <= limit && address >= base && address <= limit) {
                used = static_cast<USHORT>(used | SOCKET_STATUS_WINDOW0_USED << i);
            }
        }
    }
    return used;
}

// Bits are cleared before they are set, so a bit named in both masks ends up set. The other bits
// keep their value.
void set_bridge_control(USHORT bridge, USHORT set, USHORT clear) {
    const USHORT bc = PCIReadCfgWord(bridge, kBridgeControl);
    PCIWriteCfgWord(bridge, kBridgeControl, static_cast<USHORT>((bc & ~clear) | set));
}

// Polls present state until the card reports its power good.
bool wait_power_good(SocketRecord* s, ULONG window, UCHAR* mapped, ULONG extra_us, ULONG poll_us) {
    // The delay comes before each read, so even an immediate success costs one interval. Without a
    // mapped window CBSReg answers 0 and the loop runs to its end and fails.
    for (int i = 0; i < kPowerPolls; ++i) {
        if (extra_us != 0) SysDelay(extra_us);
        SysDelay(poll_us);
        if (CBSReg(s, CB_PRESENT_STATE, -1, window, mapped) & kPresentPowerCycle) return true;
    }
    return false;
}

}  // namespace

// Borrows the configured window for one byte access: the socket base register is pointed at it,
// the byte is moved, and the old setting is restored. Two calls for the same bridge must not
// overlap, because the second would save the first one's temporary values and put those back.
UCHAR CBSReg(SocketRecord* socket, USHORT offset, int value, ULONG window, UCHAR* mapped) {
    // The 0 answered here looks like a register that reads 0. For present state this means no
    // CardBus card and no good power, so callers fail in an orderly way.
    if (mapped == nullptr || offset >= CB_WINDOW_LENGTH) return 0;
    const USHORT b = socket->bridge_location;
    const ULONG limit0 = PCIReadCfgDWord(b, kWindowLimit);
    const ULONG limit1 = PCIReadCfgDWord(b, kWindowLimit + 8);
    const ULONG legacy = PCIReadCfgDWord(b, kLegacyBase);
    const ULONG base = PCIReadCfgDWord(b, kSocketBase);
    // Both memory windows and the legacy base are parked first, since one of them may cover the
    // same address and would compete with the socket registers for the access.
    PCIWriteCfgDWord(b, kWindowLimit, 0);
    PCIWriteCfgDWord(b, kWindowLimit + 8, 0);
    PCIWriteCfgDWord(b, kLegacyBase, 0);
    PCIWriteCfgDWord(b, kSocketBase, window);
    // Turns on I/O, memory and bus mastering; without memory decoding the bridge would not answer
    // the access. Unlike the other registers, the command register is not restored.
    PCIWriteCfgWord(b, kCommand, 7);
    UCHAR result = 0;
    if (value < 0) {
        result = READ_REGISTER_UCHAR(mapped + offset);
    } else {
        WRITE_REGISTER_UCHAR(mapped + offset, static_cast<UCHAR>(value));
    }
    // The socket base moves away before the memory windows get their limits back, so the two do
    // not overlap at the window address.
    PCIWriteCfgDWord(b, kSocketBase, base);
    PCIWriteCfgDWord(b, kLegacyBase, legacy);
    PCIWriteCfgDWord(b, kWindowLimit + 8, limit1);
    PCIWriteCfgDWord(b, kWindowLimit, limit0);
    return result;
}

// Picks the bridge by its index among the devices of the CardBus class, 0 to 3. The ids stored
// here decide the vendor-specific steps in the other functions, so this must succeed before any of
// them runs. On failure the record is left as it was.
CbmStatus CBFindSocket(SocketRecord* socket, USHORT number) {
    if (number > 3) return CB_NO_SUCH_SOCKET;
    if ((socket->options & SOCKET_OPT_CHECK_BIOS) && PCIBIOSPresent() != CBM_SUCCESS) return PCI_NO_BIOS;
    USHORT location;
    const CbmStatus st = PCIFindClassCode(CARDBUS_BRIDGE_CLASS, number, &location);
    if (st != CBM_SUCCESS) return st;
    socket->bridge_location = location;
    socket->bridge_vendor_id = PCIReadCfgWord(location, 0);
    socket->bridge_device_id = PCIReadCfgWord(location, 2);
    return CBM_SUCCESS;
}

// Takes a snapshot of the bridge before the driver changes it. The saved bridge control and TI
// registers are what CBSocketOff writes back, so calling this again after the socket was set up
// would replace the original values.
void CBSocketStatus(SocketRecord* socket, ULONG window, UCHAR* mapped) {
    const USHORT b = socket->bridge_location;
    // A plain assignment: bits from an earlier socket are dropped here, and the lines below only
    // add to the result.
    socket->status = PCIReadCfgWord(b, kCommand) & SOCKET_STATUS_COMMAND;
    socket->secondary_bus = PCIReadCfgByte(b, kCardBus);
    // Both 0 and 0xFF count as unassigned, for the bus number here and for the interrupt line
    // below.
    if (socket->secondary_bus != 0 && socket->secondary_bus != 0xFF) socket->status |= SOCKET_STATUS_BUS_ASSIGNED;
    const UCHAR line = PCIReadCfgByte(b, kInterruptLine);
    if (line != 0 && line != 0xFF) socket->status |= SOCKET_STATUS_LINE_ASSIGNED;
    socket->bridge_control = PCIReadCfgWord(b, kBridgeControl);
    socket->legacy_base = PCIReadCfgDWord(b, kLegacyBase) & ~1u;
    if (is_ti(socket)) {
        socket->card_control = PCIReadCfgByte(b, kTiCardControl);
        socket->device_control = PCIReadCfgByte(b, kTiDeviceControl);
    }
    SysDelay(2 * 4096);
    const UCHAR present = CBSReg(socket, CB_PRESENT_STATE, -1, window, mapped);
    const UCHAR control = CBSReg(socket, CB_SOCKET_CONTROL, -1, window, mapped);
    if (!(present & kPresentCardDetect) && (present & kPresentCardBus)) socket->status |= SOCKET_STATUS_CARDBUS_CARD;
    if ((control & kVcc33) == kVcc33) socket->status |= SOCKET_STATUS_POWERED;
    if (socket->bridge_control & kBridgeReset) socket->status |= SOCKET_STATUS_IN_RESET;
    // This call also sets or clears SOCKET_FLAG_PCI_INTERRUPT, which CBSocketOff reads later.
    socket->interrupt_line = CBGetInterrupt(socket, window, mapped);
    // Only a card that already had power can have programmed address registers, so an unpowered
    // socket is left with no window marked as used.
    if (socket->status & SOCKET_STATUS_POWERED) {
        for (UCHAR function = 0; function <= 6; ++function) {
            socket->status |= windows_used_by(socket, PciLocation(socket->secondary_bus, 0, function));
        }
    }
}

// Powers the socket at 3.3 V, releases the card from reset and makes sure its bus has a number, so
// that the card can be reached through configuration space. CB_NO_POWER is the only failure.
CbmStatus CBSocketOn(SocketRecord* socket, ULONG window, UCHAR* mapped) {
    const USHORT b = socket->bridge_location;
    if (is_ti(socket)) PCIWriteCfgByte(b, kTiDeviceControl, PCIReadCfgByte(b, kTiDeviceControl) | 0x30);
    SysDelay(2 * 4096);
    CBSReg(socket, CB_SOCKET_CONTROL, kVcc33, window, mapped);
    SysDelay(5000);
    if (!wait_power_good(socket, window, mapped, is_ricoh(socket) ? 61440 : 0, 4096)) {
        // A socket whose power never came good is not left switched on.
        if (!(socket->status & SOCKET_STATUS_POWERED)) CBSReg(socket, CB_SOCKET_CONTROL, 0, window, mapped);
        return CB_NO_POWER;
    }
    // Reset is released only once power is good, so the card starts on a stable supply.
    set_bridge_control(b, 0, kBridgeReset);
    if (!buses_preset(socket)) {
        UCHAR mechanism;
        UCHAR major;
        UCHAR minor;
        UCHAR last_bus = 0;
        PCIGetInfo(&mechanism, &major, &minor, &last_bus);
        // The new bus goes behind the last one reported: with last_bus 2 the card's bus becomes 3.
        // Using the same number as the subordinate bus limits the bridge to that single bus. If
        // PCIGetInfo stores nothing, last_bus stays 0 and bus 1 is used.
        socket->secondary_bus = static_cast<UCHAR>(last_bus + 1);
        PCIWriteCfgByte(b, kCardBus, socket->secondary_bus);
        PCIWriteCfgByte(b, kSubordinateBus, socket->secondary_bus);
    } else {
        socket->options &= ~SOCKET_OPT_ASSIGN_BUSES;
    }
    // Gives the card time to come out of reset before its configuration registers are first read.
    SysDelay(150000);
    return CBM_SUCCESS;
}

CbmStatus CBSocketReset(SocketRecord* socket, ULONG window, UCHAR* mapped) {
    // A card that was powered and had windows in use when the status was taken belongs to a
    // running set-up, and a reset would wipe its registers.
    if ((socket->status & SOCKET_STATUS_POWERED) && (socket->status & SOCKET_STATUS_WINDOWS_USED)) {
        return CBM_SUCCESS;
    }
    if (CBSReg(socket, CB_PRESENT_STATE, -1, window, mapped) & kPresentCardDetect) return CBM_SUCCESS;
    const USHORT b = socket->bridge_location;
    CbmStatus st = CBM_SUCCESS;
    // Ricoh bridges get a reset pulse only; the others also have the card's power cycled while
    // reset is held.
    if (is_ricoh(socket)) {
        set_bridge_control(b, kBridgeReset, 0);
        SysDelay(1000);
        set_bridge_control(b, 0, kBridgeReset);
        SysDelay(15000);
    } else {
        set_bridge_control(b, kBridgeReset, 0);
        CBSReg(socket, CB_SOCKET_CONTROL, 0, window, mapped);
        SysDelay(10000);
        CBSReg(socket, CB_SOCKET_CONTROL, kVcc33, window, mapped);
        // A failure is only noted: reset is still released and the final delay still runs before
        // CB_NO_POWER is returned.
        if (!wait_power_good(socket, window, mapped, 0, 10000)) st = CB_NO_POWER;
        set_bridge_control(b, 0, kBridgeReset);
    }
    SysDelay(150000);
    return st;
}

// Undoes the set-up as far as the socket's earlier state allows. Power is cut only if the socket
// was found without it, and only windows opened by this driver are closed.
CbmStatus CBSocketOff(SocketRecord* socket, USHORT /*card*/, ULONG window, UCHAR* mapped) {
    const USHORT b = socket->bridge_location;
    if (!(socket->status & SOCKET_STATUS_POWERED)) CBSReg(socket, CB_SOCKET_CONTROL, 0, window, mapped);
    close_opened_windows(socket, 0, 3);
    // When keep holds, the bus numbers and interrupt line stay, and bridge control returns exactly
    // as CBSocketStatus read it.
    const bool keep = !(socket->flags & SOCKET_FLAG_KEEP_POWER) && (socket->status & SOCKET_STATUS_POWERED) &&
                      (socket->status & SOCKET_STATUS_WINDOWS_USED);
    if (!keep) {
        // Changing the saved value, not the register, makes the write of bridge_control below
        // leave the card in reset.
        socket->bridge_control |= kBridgeReset;
        CBSReg(socket, CB_EXCA_INTERRUPT, 0, window, mapped);
        if (!buses_preset(socket)) {
            PCIWriteCfgByte(b, kCardBus, 0);
            PCIWriteCfgByte(b, kSubordinateBus, 0);
        }
        if (!(socket->flags & SOCKET_FLAG_PCI_INTERRUPT)) PCIWriteCfgByte(b, kInterruptLine, 0xFF);
    }
    // Writing the saved word also drops the interrupt routing, prefetch and write posting bits
    // that other functions set since the snapshot.
    PCIWriteCfgWord(b, kBridgeControl, socket->bridge_control);
    if (is_ti(socket)) {
        PCIWriteCfgByte(b, kTiCardControl, socket->card_control);
        PCIWriteCfgByte(b, kTiDeviceControl, socket->device_control);
    }
    return CBM_SUCCESS;
}

void CBSocketEnable(SocketRecord* socket) {
    const USHORT b = socket->bridge_location;
    PCIWriteCfgWord(b, kCommand, 7);
    if (socket->latency != 0) PCIWriteCfgByte(b, kLatency, socket->latency);
    if (socket->cardbus_latency != 0) PCIWriteCfgByte(b, kCardBusLatency, socket->cardbus_latency);
    // Option bits 12 to 15 land in bits 2 to 5 of the cache line size, which counts 32-bit words.
    // The default options 0x261E give 9 after the shift and 8 after the mask, thus 32 bytes.
    PCIWriteCfgByte(b, kCacheLine, static_cast<UCHAR>((socket->options >> 10) & 0x3C));
    if (is_tavrel(socket)) {
        PCIWriteCfgByte(b, kTavrelControl, PCIReadCfgByte(b, kTavrelControl) | 0x0C);
    } else if (socket->options & SOCKET_OPT_WRITE_POSTING) {
        set_bridge_control(b, kBridgeWritePosting, 0);
    }
    // Closes what no card function used at status time, without touching the flags. It must
    // therefore run before CBOpenMemory or CBOpenIO, or their windows would be shut while still
    // marked as open.
    for (int i = 0; i < 4; ++i) {
        if (!(socket->status & (SOCKET_STATUS_WINDOW0_USED << i))) close_window(b, i);
    }
}

BOOLEAN CBCardEnabled(SocketRecord* socket, USHORT card) { return windows_used_by(socket, card) != 0; }

UCHAR CBGetInterrupt(SocketRecord* socket, ULONG window, UCHAR* mapped) {
    const UCHAR exca = CBSReg(socket, CB_EXCA_INTERRUPT, -1, window, mapped) & 0x0F;
    const UCHAR line = PCIReadCfgByte(socket->bridge_location, kInterruptLine);
    if (exca == line || (PCIReadCfgWord(socket->bridge_location, kBridgeControl) & kBridgeIsaInterrupts)) {
        socket->flags &= static_cast<USHORT>(~SOCKET_FLAG_PCI_INTERRUPT);
        return exca;
    }
    socket->flags |= SOCKET_FLAG_PCI_INTERRUPT;
    return line;
}

// Routes the card through the bridge's PCI interrupt pin. If the line register already holds the
// wanted number, the routing call is skipped.
CbmStatus CBSetInterrupt(SocketRecord* socket, UCHAR interrupt) {
    const USHORT b = socket->bridge_location;
    set_bridge_control(b, 0, kBridgeIsaInterrupts);
    if (PCIReadCfgByte(b, kInterruptLine) != interrupt) {
        const UCHAR pin = PCIReadCfgByte(b, kInterruptPin);
        // The PCI BIOS numbers the pins INTA to INTD as 0x0A to 0x0D, while the pin register holds
        // 1 to 4; pin 1 becomes 10. On failure the line register keeps its old value.
        const CbmStatus st = PCISetHardwareInterrupt(b, static_cast<UCHAR>(pin + 9), interrupt);
        if (st != CBM_SUCCESS) return st;
        socket->status |= SOCKET_STATUS_LINE_ASSIGNED;
        PCIWriteCfgByte(b, kInterruptLine, interrupt);
    }
    if (is_ti(socket)) PCIWriteCfgByte(b, kTiCardControl, PCIReadCfgByte(b, kTiCardControl) | 0x30);
    return CBM_SUCCESS;
}

CbmStatus CBSetISAInterrupt(SocketRecord* socket, UCHAR interrupt, ULONG window, UCHAR* mapped) {
    const USHORT b = socket->bridge_location;
    if (is_ti(socket)) {
        PCIWriteCfgByte(b, kTiCardControl, PCIReadCfgByte(b, kTiCardControl) & 0xCF);
        const UCHAR dc = PCIReadCfgByte(b, kTiDeviceControl);
        // An interrupt mode already selected in these two bits is kept; only an empty field is
        // filled in.
        if ((dc & 0x06) == 0) PCIWriteCfgByte(b, kTiDeviceControl, dc | 0x02);
    }
    if (socket->bridge_vendor_id == BRIDGE_VENDOR_10B8 && socket->bridge_device_id == BRIDGE_DEVICE_B106) {
        PCIWriteCfgByte(b, kB106Control, PCIReadCfgByte(b, kB106Control) | 2);
    }
    // Interrupt 11 is written as 0x2B; CBGetInterrupt masks with 0x0F and gets 11 back.
    CBSReg(socket, CB_EXCA_INTERRUPT, interrupt | 0x20, window, mapped);
    set_bridge_control(b, kBridgeIsaInterrupts, 0);
    // With the same number in the line register, CBGetInterrupt recognises the ISA routing by the
    // match as well.
    PCIWriteCfgByte(b, kInterruptLine, interrupt);
    socket->flags &= static_cast<USHORT>(~SOCKET_FLAG_PCI_INTERRUPT);
    return CBM_SUCCESS;
}

CbmStatus CBOpenMemory(SocketRecord* socket, ULONG base, ULONG limit) {
    const int i = open_window(socket, 0, base, limit);
    if (i < 0) return CB_WINDOW_IN_USE;
    const USHORT b = socket->bridge_location;
    // Each memory window has its own prefetch bit: 0x0100 for window 0, 0x0200 for window 1.
    const auto prefetch = static_cast<USHORT>(kBridgePrefetch0 << i);
    if (socket->options & SOCKET_OPT_PREFETCH) {
        set_bridge_control(b, prefetch, 0);
    } else {
        set_bridge_control(b, 0, prefetch);
    }
    // Memory decoding is switched on last, when the window already has its final range.
    PCIWriteCfgWord(b, kCommand, PCIReadCfgWord(b, kCommand) | 2);
    return CBM_SUCCESS;
}

// Closes both memory windows if opened here. CBGetInfo ends with this call, so it has to run
// before a lasting memory window is opened.
void CBCloseMemory(SocketRecord* socket) { close_opened_windows(socket, 0, 1); }

CbmStatus CBOpenIO(SocketRecord* socket, ULONG base, ULONG limit) {
    if (open_window(socket, 2, base, limit) < 0) return CB_NO_IO_WINDOW;
    const USHORT b = socket->bridge_location;
    PCIWriteCfgWord(b, kCommand, PCIReadCfgWord(b, kCommand) | 1);
    return CBM_SUCCESS;
}

// Reads the card's identity from its expansion ROM by mapping the ROM at the configured window for
// a short time. Success does not prove that an identity was read: it is also returned when the
// option is off or the CIS lies elsewhere.
CbmStatus CBGetInfo(SocketRecord* socket, CardRecord* card, ULONG window, UCHAR* mapped) {
    if (!(socket->options & SOCKET_OPT_READ_CIS)) return CBM_SUCCESS;
    // The identity read belongs to this function alone.
    *card->cis = CisIdentity{};
    const USHORT f = card->location;
    ULONG pointer = PCIReadCfgDWord(f, kCisPointer);
    if ((pointer & 7) != 7) return CBM_SUCCESS;  // the CIS is not in the expansion ROM
    if (is_ricoh(socket)) {
        // Adds up to 150 x 61440 = 9,216,000 delay units, and the same wait follows once the ROM
        // is mapped.
        for (int i = 0; i < 150; ++i) SysDelay(61440);
    }
    PCIWriteCfgWord(f, 0x04, PCIReadCfgWord(f, 0x04) | 2);
    pointer = PCIReadCfgDWord(f, kCisPointer);
    if (pointer == 0xFFFFFFFF) return CB_NO_CIS;
    // Bit 0 enables the ROM decoder. Card and bridge window must both use the physical address
    // behind mapped, or the reads would not reach the ROM.
    PCIWriteCfgDWord(f, kRomBase, window | 1);
    CbmStatus st = CBOpenMemory(socket, window, window + CB_WINDOW_LENGTH - 1);
    if (st != CBM_SUCCESS) {
        PCIWriteCfgDWord(f, kRomBase, 0);
        return st;
    }
    if (is_ricoh(socket)) {
        for (int i = 0; i < 150; ++i) SysDelay(61440);
    }
    CisIdentity* id = card->cis;
    const CisWindow w{mapped, CB_WINDOW_LENGTH};
    // Drops the space code in the low three bits and the image number in the top four: 0x00000107
    // gives offset 0x100. An offset of 4096 or more is outside the window and ends in CB_NO_CIS.
    const ULONG start = pointer & 0x0FFFFFF8;
    if (mapped == nullptr || start >= w.length ||
        CISReadManfIDRev(0, w, start, &id->manufacturer_id, &id->card_id) != 1) {
        st = CB_NO_CIS;
    } else {
        CISReadBrevonType(0, w, start, &id->maker_type);
        // The remaining fields are optional: the readers' results are ignored, and a missing tuple
        // leaves the value set by the reset above.
        if (id->maker_type != 0xFF) {
            CISReadBrevonModel(0, w, start, id->model);
            CISReadSerialNumber(0, w, start, id->serial_number);
            CISReadNodeAddress(0, w, start, id->node_address);
            CISReadManfDate(0, w, start, id->manufacture_date, id->manufacture_time);
        }
    }
    // Both outcomes pass here, so the ROM stops decoding and the address is free again for the
    // socket registers or the card's memory.
    PCIWriteCfgDWord(f, kRomBase, 0);
    CBCloseMemory(socket);
    return st;
}

// Tries up to four bridges and functions 0 to 6 behind each, and stops at the first card the
// callback accepts. That socket stays on, with socket and card describing it; both records are
// reused for every candidate, so after a failure they may hold leftovers.
CbmStatus CBFindCard(SocketRecord* socket, CardRecord* card, ULONG window, UCHAR* mapped, CBAcceptCallback accept,
                     PVOID context) {
    bool refused = false;
    bool cis_failed = false;
    for (USHORT number = 0; number <= 3; ++number) {
        const CbmStatus found = CBFindSocket(socket, number);
        if (found != CBM_SUCCESS) {
            if (number == 0) return found;  // no bridge at all
            break;
        }
        CBSocketStatus(socket, window, mapped);
        if (!(socket->status & SOCKET_STATUS_CARDBUS_CARD)) continue;
        // A powered socket without a CardBus bus number is switched on again
        // too, which numbers the bus: until then device 0 of bus 0 would be
        // taken for the card's.
        if (!(socket->status & SOCKET_STATUS_POWERED) || (socket->status & SOCKET_STATUS_IN_RESET) ||
            !buses_preset(socket)) {
            const CbmStatus st = CBSocketOn(socket, window, mapped);
            if (st != CBM_SUCCESS) return st;
        }
        for (UCHAR function = 0; function <= 6; ++function) {
            const USHORT location = PciLocation(socket->secondary_bus, 0, function);
            // A function already reachable through a bridge window is in use by someone else, so
            // the whole search ends instead of disturbing it.
            if (CBCardEnabled(socket, location)) return CB_WINDOW_IN_USE;
            USHORT vendor = PCIReadCfgWord(location, 0);
            if (vendor == 0xFFFF) {
                // An empty answer may come from the wrong configuration access method, so the read
                // is repeated once after selecting method 1.
                PCISetAccessMethod(1);
                vendor = PCIReadCfgWord(location, 0);
            }
            if (vendor == 0xFFFF) continue;
            card->socket_number = number;
            card->location = location;
            card->vendor_id = vendor;
            card->device_id = PCIReadCfgWord(location, 2);
            // An unreadable CIS rules out this function only. The failure is remembered for the
            // final result while the search goes on.
            if (CBGetInfo(socket, card, window, mapped) != CBM_SUCCESS) {
                cis_failed = true;
                continue;
            }
            if (accept(card, context)) {
                CBSocketEnable(socket);
                return CBM_SUCCESS;
            }
            refused = true;
        }
        // status still shows the state before CBSocketOn, so this switches off just those sockets
        // that were powered for the search.
        if (!(socket->status & SOCKET_STATUS_POWERED)) CBSocketOff(socket, card->location, window, mapped);
    }
    // The most specific reason wins: an unreadable CIS comes before a refused card, and that
    // before no card at all.
    if (cis_failed) return CB_NO_CIS;
    return refused ? CB_CARD_REFUSED : CB_NO_CARD;
}

// The card argument is not needed, as AdapterAccept works from the adapter record. The cast is
// unchecked, so CBFindCard must be given that record as its context.
BOOLEAN CBAcceptCard(CardRecord* /*card*/, PVOID adapter) {
    return AdapterAccept(static_cast<AdapterRecord*>(adapter));
}

}  // namespace kelmen
