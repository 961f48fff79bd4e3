/*
 * Brings a modem card behind a CardBus bridge into use and takes it out again. Calls pass down
 * through layers, from NIS to NIC to BCS to Adapter, and share one AdapterRecord that holds
 * configuration, option words, state bits and what was learnt about card and bridge. Defaults are
 * filled in first; NICLoad then finds the card, programs its PCI configuration and routes its
 * interrupt. NISOpen, NISResume and NISUnload take the same record as an untyped context. The
 * state bits LOADED, OPENED and RESUMED gate the later steps: a call made too early returns
 * success without doing anything.
 */
#include "enabler/adapter.h"

#include "enabler/cardbus.h"
#include "enabler/pci_access.h"

namespace kelmen {

namespace {

constexpr ULONG SERIAL_CONTROLLER_CLASS = 0x070002;
constexpr USHORT kMakerVendor = 0x115D;
// Bounds the scan in AdapterEnabled, so it ends even if the class lookup keeps succeeding.
constexpr int kSerialControllersLooked = 200;

// The cast is unchecked: a context handed to the NIS calls must be the AdapterRecord itself.
AdapterRecord* adapter_of(PVOID context) { return static_cast<AdapterRecord*>(context); }

// An option counts here if it survives in one word, so switching it off for good means clearing it
// in option_flags and forced_flags alike. A mask of several bits matches when one of them is set.
bool either_word(const AdapterRecord* a, ULONG option) { return ((a->option_flags | a->forced_flags) & option) != 0; }
bool both_words(const AdapterRecord* a, ULONG option) {
    return (a->option_flags & option) != 0 && (a->forced_flags & option) != 0;
}

// The CardBus bridge whose CardBus bus is the card's bus, into the socket
// record; false when there is none. Only an assigned CardBus bus number (not
// 0, not 0xFF) is a bridge's: a card on bus 0 sits behind no CardBus bridge,
// and a bridge with an unassigned number has none behind it.
bool find_bridge_of(AdapterRecord* a) {
    // The location carries the bus number in its high byte: 0x0500 is a card on bus 5.
    const auto card_bus = static_cast<UCHAR>(a->card.location >> 8);
    if (card_bus == 0 || card_bus == 0xFF) return false;
    USHORT at;
    for (USHORT index = 0; PCIFindClassCode(CARDBUS_BRIDGE_CLASS, index, &at) == CBM_SUCCESS; ++index) {
        // Offset 0x19 of a CardBus bridge's configuration space is the number of the bus on its
        // card side, which is what ties the bridge to the card.
        if (PCIReadCfgByte(at, 0x19) != card_bus) continue;
        a->socket.bridge_location = at;
        a->socket.bridge_vendor_id = PCIReadCfgWord(at, 0);
        a->socket.bridge_device_id = PCIReadCfgWord(at, 2);
        return true;
    }
    return false;
}

// Window i has its base at 0x1C + 8 * i and its limit at 0x20 + 8 * i, so window 1 uses 0x24 and
// 0x28. Windows work in 4 KB pages and the limit page is included: base and limit both 0x55B84000
// cover 0x55B84000 to 0x55B84FFF. A base above the limit is a closed window and contains nothing.
bool window_contains(USHORT bridge, int i, ULONG address) {
    const ULONG base = PCIReadCfgDWord(bridge, static_cast<UCHAR>(0x1C + 8 * i)) & ~0xFFFu;
    const ULONG limit = PCIReadCfgDWord(bridge, static_cast<UCHAR>(0x20 + 8 * i)) | 0xFFFu;
    return base <= limit && address >= base && address <= limit;
}

}  // namespace

// ---------------------------------------------------------------- defaults

void NICSetDefaults(AdapterRecord* adapter) {
    adapter->interrupt = 11;
    // Any value other than 0xFFFF is a fixed choice that BCSGetResources keeps.
    adapter->io_base = 0xF500;
    adapter->io_length = 0;
}

void BCSSetDefaults(AdapterRecord* adapter) {
    adapter->memory_window = 0x55B84000;
    adapter->window_length = 4096;
    // With both words full, either_word and both_words agree on every option until a later step
    // clears a bit in one of them.
    adapter->option_flags = 0xFFFFFFFF;
    adapter->forced_flags = 0xFFFFFFFF;
}

void AdapterSetDefaults(AdapterRecord* adapter) { adapter->socket.options = SOCKET_OPTIONS_DEFAULT; }

// Overwrites the configured resources and options, so a caller's own settings go in after this
// call and before NICLoad.
void InitMdmDefaults(AdapterRecord* adapter) {
    NICSetDefaults(adapter);
    BCSSetDefaults(adapter);
    AdapterSetDefaults(adapter);
}

// ------------------------------------------------------------------- NIS

CbmStatus NISOpen(PVOID context) {
    AdapterRecord* a = adapter_of(context);
    // Opening a card that never loaded is not reported as an error; the caller sees success and
    // the state stays as it was.
    if (!(a->state & ADAPTER_STATE_LOADED)) return CBM_SUCCESS;
    const CbmStatus st = NICOpen(a);
    if (st != CBM_SUCCESS) return st;
    return NISResume(context);
}

CbmStatus NISResume(PVOID context) {
    AdapterRecord* a = adapter_of(context);
    if (!(a->state & ADAPTER_STATE_OPENED)) return CBM_SUCCESS;
    const CbmStatus st = NICResume(a);
    if (st != CBM_SUCCESS) return st;
    // Reached also when the adapter was already resumed, because NICResume then returns success at
    // once.
    NICEnableInt(a);
    return CBM_SUCCESS;
}

CbmStatus NISUnload(PVOID context) { return NICUnload(adapter_of(context)); }

void CbmUnitialize(PVOID context) { NISUnload(context); }

// ------------------------------------------------------------------- NIC

CbmStatus NICLoad(AdapterRecord* adapter, PVOID context) {
    // Cleared in both words before BCSLoad, which merges option_flags into forced_flags and would
    // otherwise carry the bit over.
    adapter->option_flags &= ~ADAPTER_OPT_BIT21;
    adapter->forced_flags &= ~ADAPTER_OPT_BIT21;
    const CbmStatus st = BCSLoad(adapter, context);
    if (st != CBM_SUCCESS) {
        // A load can fail after the socket was powered. The unload switches it off again, guided
        // by ADAPTER_POWERED_SOCKET, and the original failure is still what the caller gets.
        NICUnload(adapter);
        return st;
    }
    if (adapter->state & ADAPTER_STATE_LOADED) return NICSetup(adapter);
    return CBM_SUCCESS;
}

CbmStatus NICOpen(AdapterRecord* adapter) {
    if (!(adapter->state & ADAPTER_STATE_LOADED) || (adapter->state & ADAPTER_STATE_OPENED)) return CBM_SUCCESS;
    const CbmStatus st = BCSOpen(adapter);
    if (st != CBM_SUCCESS) return st;
    adapter->state |= ADAPTER_STATE_OPENED;
    return CBM_SUCCESS;
}

// Runs the three steps in order and stops at the first failure. RESUMED is set only after all
// succeed, so a failed resume can be tried again.
CbmStatus NICResume(AdapterRecord* adapter) {
    if (!(adapter->state & ADAPTER_STATE_OPENED) || (adapter->state & ADAPTER_STATE_RESUMED)) return CBM_SUCCESS;
    CbmStatus st = BCSResume(adapter);
    if (st == CBM_SUCCESS) st = NICSetup(adapter);
    if (st == CBM_SUCCESS) st = NICReset(adapter);
    if (st != CBM_SUCCESS) return st;
    adapter->state |= ADAPTER_STATE_RESUMED;
    return CBM_SUCCESS;
}

CbmStatus NICClose(AdapterRecord* adapter) {
    // Makes the call harmless on an adapter that is not open, which the load failure paths rely
    // on.
    if (!(adapter->state & ADAPTER_STATE_OPENED)) return CBM_SUCCESS;
    NICPowerDown(adapter);
    BCSClose(adapter);
    NICSuspend(adapter);
    adapter->state &= ~ADAPTER_STATE_OPENED;
    return CBM_SUCCESS;
}

CbmStatus NICUnload(AdapterRecord* adapter) {
    NICClose(adapter);
    return BCSUnload(adapter);
}

CbmStatus NICSetup(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }
CbmStatus NICPowerDown(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }
CbmStatus NICReset(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }
CbmStatus NICSuspend(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }
CbmStatus NICLoopbackTest(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }
void NICEnableInt(AdapterRecord* /*adapter*/) {}

// ------------------------------------------------------------------- BCS

CbmStatus BCSLoad(AdapterRecord* adapter, PVOID context) {
    adapter->context = context;
    // The merge comes before the next line clears READ_CIS, so forced_flags still remembers that
    // the option was requested.
    adapter->forced_flags |= adapter->option_flags;
    adapter->option_flags &= ~ADAPTER_OPT_READ_CIS;
    // A load starts from no state at all; LOADED returns only in BCSSetup, after every step before
    // it has succeeded.
    adapter->state = 0;
    CbmStatus st = GetMemoryWindow(adapter);
    if (st != CBM_SUCCESS) return st;
    st = AdapterLoad(adapter);
    if (st != CBM_SUCCESS) return st;
    // A card whose interrupt cannot be routed is a failed load.
    const CbmStatus validate = BCSValidateResources(adapter);
    // Runs even when validation failed, but the validation status takes precedence in the result.
    const CbmStatus info = AdapterGetIRQInfo(adapter);
    if (validate != CBM_SUCCESS) return validate;
    if (info != CBM_SUCCESS) return info;
    return BCSSetup(adapter);
}

CbmStatus BCSUnload(AdapterRecord* adapter) { return AdapterUnload(adapter); }

CbmStatus BCSGetResources(AdapterRecord* adapter) {
    // 0xFFFF means no I/O base chosen. A failed search leaves that mark in place because the
    // result goes through a local variable first.
    if (adapter->io_base != 0xFFFF) return CBM_SUCCESS;
    // No I/O base yet: the first range offered.
    USHORT base = 0;
    const CbmStatus st = SysGetNextIO(&base, adapter->io_length);
    if (st != CBM_SUCCESS) return st;
    adapter->io_base = base;
    return CBM_SUCCESS;
}

CbmStatus BCSValidateResources(AdapterRecord* adapter) {
    CbmStatus st = NICLoopbackTest(adapter);
    if (st == CBM_SUCCESS) st = AdapterFirstIRQ(adapter);
    if (st != CBM_SUCCESS) NICClose(adapter);
    return st;
}

CbmStatus BCSSetup(AdapterRecord* adapter) {
    adapter->state |= ADAPTER_STATE_LOADED;
    return CBM_SUCCESS;
}

CbmStatus BCSResume(AdapterRecord* adapter) { return AdapterResume(adapter); }
CbmStatus BCSOpen(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }
CbmStatus BCSClose(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }

CbmStatus GetMemoryWindow(AdapterRecord* adapter) {
    // The configured window stays in use; there is no search for one.
    return adapter->memory_window == 0xFFFFFFFF ? SYS_NO_MEMORY_WINDOW : CBM_SUCCESS;
}

// --------------------------------------------------------------- Adapter

BOOLEAN AdapterEnabled(AdapterRecord* adapter) {
    // Without this option no configured card is looked for, and AdapterLoad goes straight to the
    // socket search.
    if (!(adapter->option_flags & ADAPTER_OPT_INTERRUPTS)) return FALSE;
    for (USHORT index = 0; index < kSerialControllersLooked; ++index) {
        USHORT at;
        if (PCIFindClassCode(SERIAL_CONTROLLER_CLASS, index, &at) != CBM_SUCCESS) break;  // no more of them
        // One match is enough, memory or I/O. An I/O base address register reads with bit 0 set,
        // so a base of 0xF500 is compared as 0xF501.
        if (PCIReadCfgDWord(at, 0x14) == adapter->memory_window ||
            PCIReadCfgDWord(at, 0x10) == (ULONG{adapter->io_base} | 1)) {
            // The card was found already configured, so AdapterReset must not reset its socket and
            // AdapterUnload must not power it off.
            adapter->bus_flags &= static_cast<UCHAR>(~ADAPTER_BEHIND_SOCKET);
            adapter->card.location = at;
            adapter->card.vendor_id = PCIReadCfgWord(at, 0);
            adapter->card.device_id = PCIReadCfgWord(at, 2);
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN AdapterAccept(AdapterRecord* adapter) {
    const USHORT vendor = adapter->card.vendor_id;
    if ((adapter->option_flags & ADAPTER_OPT_MAKER_CIS_ONLY) && vendor == kMakerVendor) {
        return adapter->cis.manufacturer_id == VendorManfID &&
               (adapter->cis.maker_type == 0x1081 || adapter->cis.maker_type == 0x1082);
    }
    return vendor == 0x8086 || vendor == 0x11C1;
}

// Keeps a copy of the resources as configured. AdapterFirstIRQ may later change the interrupt, and
// this copy does not follow.
CbmStatus AdapterOpen(AdapterRecord* adapter) {
    adapter->resource_io_length = adapter->io_length;
    adapter->resource_window_length = adapter->window_length;
    adapter->resource_interrupt = adapter->interrupt;
    return CBM_SUCCESS;
}

CbmStatus AdapterSetup(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }
CbmStatus AdapterResume(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }

CbmStatus AdapterLoad(AdapterRecord* adapter) {
    adapter->card.cis = &adapter->cis;
    // Assumed until AdapterEnabled proves otherwise by clearing the bit.
    adapter->bus_flags |= ADAPTER_BEHIND_SOCKET;
    if (AdapterEnabled(adapter)) {
        if (!AdapterAccept(adapter)) return ADAPTER_CARD_REFUSED;
    } else {
        const CbmStatus st = CBFindCard(&adapter->socket, &adapter->card, adapter->memory_window,
                                        adapter->mapped_window, CBAcceptCard, adapter);
        if (st != CBM_SUCCESS) return st;
        // Set before the steps that can still fail, so that the unload after a failed load knows
        // there is a socket to switch off.
        adapter->power_flags |= ADAPTER_POWERED_SOCKET;
    }
    AdapterOpen(adapter);
    const CbmStatus st = BCSGetResources(adapter);
    if (st != CBM_SUCCESS) return st;
    AdapterSetup(adapter);

    const USHORT f = adapter->card.location;
    adapter->vendor_id = PCIReadCfgWord(f, 0x00);
    adapter->device_id = PCIReadCfgWord(f, 0x02);
    adapter->subsystem_vendor_id = PCIReadCfgWord(f, 0x2C);
    adapter->subsystem_id = PCIReadCfgWord(f, 0x2E);
    const UCHAR revision = PCIReadCfgByte(f, 0x08);
    // The revision byte is split into two digits: 0x41 gives high 4 and low 1.
    adapter->revision_high = static_cast<UCHAR>(revision >> 4);
    adapter->revision_low = revision & 0x0F;

    // The maker's card has I/O at the first base address register and memory at the second; other
    // accepted cards have them the other way round. This must be settled before AdapterReset,
    // which writes through these offsets.
    if (adapter->vendor_id == kMakerVendor) {
        adapter->io_bar = 0x10;
        adapter->memory_bar = 0x14;
    } else {
        adapter->io_bar = 0x14;
        adapter->memory_bar = 0x10;
    }
    adapter->dudad_bar = 0x18;
    if (adapter->socket.bridge_vendor_id == BRIDGE_VENDOR_TAVREL &&
        adapter->socket.bridge_device_id == BRIDGE_DEVICE_TAVREL) {
        adapter->option_flags &= ~ADAPTER_OPT_BIT15;
        adapter->forced_flags &= ~ADAPTER_OPT_BIT15;
    }
    return AdapterReset(adapter);
}

CbmStatus AdapterReset(AdapterRecord* adapter) {
    SocketRecord* s = &adapter->socket;
    const USHORT f = adapter->card.location;
    const ULONG window = adapter->memory_window;
    bool have_bridge = true;
    if (adapter->bus_flags & ADAPTER_BEHIND_SOCKET) {
        CbmStatus st = CBSocketReset(s, window, adapter->mapped_window);
        if (st != CBM_SUCCESS) return st;
        // The low three command bits let the card answer I/O and memory accesses and act as bus
        // master.
        USHORT command = 0x07;
        command = static_cast<USHORT>(command | (s->options & (SOCKET_OPT_CARD_COMMAND_40 | SOCKET_OPT_CARD_COMMAND_100)));
        PCIWriteCfgWord(f, 0x04, command);
        // Both ends are included, so this opens eight ports: 0xF500 to 0xF507 for the default
        // base.
        st = CBOpenIO(s, adapter->io_base, adapter->io_base + 7u);
        if (st != CBM_SUCCESS) return st;
        if (adapter->vendor_id != kMakerVendor) {
            st = CBOpenMemory(s, window, window + 4095);
            if (st != CBM_SUCCESS) return st;
            st = CBOpenIO(s, adapter->dudad_base, adapter->dudad_base + 255);
            if (st != CBM_SUCCESS) return st;
            PCIWriteCfgDWord(f, adapter->memory_bar, window);
            PCIWriteCfgDWord(f, adapter->dudad_bar, adapter->dudad_base);
        }
        PCIWriteCfgDWord(f, adapter->io_bar, adapter->io_base);
        PCIWriteCfgByte(f, 0x3C, static_cast<UCHAR>(adapter->interrupt));
    } else {
        // An already configured card keeps its own registers here; only its bridge is looked up.
        // With no bridge found, the window and latency steps are skipped.
        have_bridge = find_bridge_of(adapter);
        if (have_bridge) {
            const USHORT b = s->bridge_location;
            if (!window_contains(b, 0, window) && !window_contains(b, 1, window)) {
                // Neither window reaches the card's memory, so window 0 is replaced. The same
                // value as base and limit opens exactly one 4 KB page.
                PCIWriteCfgDWord(b, 0x1C, window);
                PCIWriteCfgDWord(b, 0x20, window);
            }
            // Bit 7 of the bridge control register means card interrupts already go to ISA lines.
            // Recording it keeps AdapterFirstIRQ from routing them a second time.
            if (PCIReadCfgWord(b, 0x3E) & 0x80) adapter->interrupt_flags |= ADAPTER_ISA_INTERRUPT;
        }
    }
    if (have_bridge) {
        const USHORT b = s->bridge_location;
        // Latency timers already set by the firmware are kept; only zero is replaced. The card
        // then takes over the bridge's card-side timer, read back after the possible write.
        if (PCIReadCfgByte(b, 0x0D) == 0) PCIWriteCfgByte(b, 0x0D, 32);
        if (PCIReadCfgByte(b, 0x1B) == 0) PCIWriteCfgByte(b, 0x1B, 250);
        PCIWriteCfgByte(f, 0x0D, PCIReadCfgByte(b, 0x1B));
    }
    // Option bits 12 to 15 land in bits 2 to 5 of the cache line size, which counts in 32-bit
    // words. Bit 13 alone, 0x2000, gives 8, a line of 32 bytes.
    PCIWriteCfgByte(f, 0x0C, static_cast<UCHAR>((s->options >> 10) & 0x3C));
    PCIWriteCfgDWord(f, 0x40, 0x40000000);
    return CBM_SUCCESS;
}

// Settles the interrupt number first, then its route. If the socket already uses another usable
// line, that one wins: configured 11 with the socket on 10 becomes 10. The ISA route is added
// unless the flag shows it is in place.
CbmStatus AdapterFirstIRQ(AdapterRecord* adapter) {
    if (!(adapter->option_flags & ADAPTER_OPT_INTERRUPTS)) return CBM_SUCCESS;
    SocketRecord* s = &adapter->socket;
    // Without a known bridge there is nothing to route through.
    if (s->bridge_vendor_id == 0) return CBM_SUCCESS;
    if (either_word(adapter, ADAPTER_OPT_SOCKET_INTERRUPT)) {
        const UCHAR current = CBGetInterrupt(s, adapter->memory_window, adapter->mapped_window);
        // Only an interrupt that the ISA routing below can carry in ExCA's
        // four bits is taken; a line above 15 left by the firmware would
        // reach the card as another interrupt, or as none.
        if (current >= 1 && current <= 15 && current != adapter->interrupt) {
            adapter->interrupt = current;
            // The card's interrupt line tells the modem driver which one.
            if (adapter->bus_flags & ADAPTER_BEHIND_SOCKET) PCIWriteCfgByte(adapter->card.location, 0x3C, current);
        }
        if (s->flags & SOCKET_FLAG_PCI_INTERRUPT) {
            if (CBSetInterrupt(s, static_cast<UCHAR>(adapter->interrupt)) != CBM_SUCCESS) {
                if (either_word(adapter, ADAPTER_OPT_NEXT_INTERRUPT | ADAPTER_OPT_SOCKET_INTERRUPT)) {
                    return AdapterNextIRQ(adapter);
                }
                return ADAPTER_PCI_INTERRUPT;
            }
        }
    }
    if (!(adapter->interrupt_flags & ADAPTER_ISA_INTERRUPT)) {
        const CbmStatus st =
            CBSetISAInterrupt(s, static_cast<UCHAR>(adapter->interrupt), adapter->memory_window, adapter->mapped_window);
        if (st != CBM_SUCCESS) return st;
        adapter->interrupt_flags |= ADAPTER_ISA_INTERRUPT;
    }
    return CBM_SUCCESS;
}

// Falls back from PCI to ISA routing for the same interrupt number. Clearing the option in one
// word makes both_words fail from then on, so a second call returns ADAPTER_NO_INTERRUPT instead
// of trying again.
CbmStatus AdapterNextIRQ(AdapterRecord* adapter) {
    if (!both_words(adapter, ADAPTER_OPT_SOCKET_INTERRUPT)) return ADAPTER_NO_INTERRUPT;
    adapter->option_flags &= ~ADAPTER_OPT_SOCKET_INTERRUPT;
    const CbmStatus st = CBSetISAInterrupt(&adapter->socket, static_cast<UCHAR>(adapter->interrupt),
                                           adapter->memory_window, adapter->mapped_window);
    if (st == CBM_SUCCESS) adapter->interrupt_flags |= ADAPTER_ISA_INTERRUPT;
    return st;
}

CbmStatus AdapterGetIRQInfo(AdapterRecord* /*adapter*/) { return CBM_SUCCESS; }

CbmStatus AdapterUnload(AdapterRecord* adapter) {
    if ((adapter->bus_flags & ADAPTER_BEHIND_SOCKET) && (adapter->power_flags & ADAPTER_POWERED_SOCKET)) {
        CBSocketOff(&adapter->socket, adapter->card.location, adapter->memory_window, adapter->mapped_window);
        // Clearing the flag makes a repeated unload do nothing, so the socket is not switched off
        // twice.
        adapter->power_flags &= static_cast<UCHAR>(~ADAPTER_POWERED_SOCKET);
    }
    return CBM_SUCCESS;
}

}  // namespace kelmen
