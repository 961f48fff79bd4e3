// The configuration records of tarnnt's COM ports: a record built from what
// resource discovery found, and the list the records are checked into
// (overlapping ranges, conflicting status registers, one interrupt described
// two ways, a card slot taken twice), grouped by shared interrupt and
// multiport status register.
#include "port/nt4/serial_config.h"

#include <cstring>
#include <string>

#include "controller/core/outside.h"
#include "port/nt4/nt4_driver.h"
#include "port/nt4/resources.h"
#include "port/serial/serial_multiport.h"
#include "port/serial/serial_utils.h"

using serialutil::free_string;
using serialutil::overlap;
using serialutil::reaches_end;
using serialutil::set_string;

namespace {

// Goes into the record's ClockRate, which SerialInitializeController first passes to valid_clock
// and later to SerialSupportedBauds.
constexpr ULONG kClockRate = 1843200;
// The length that the overlap checks, the mapping and the resource report all work with: a port at
// 0x3F8 claims 0x3F8 to 0x3FE.
constexpr ULONG kControllerSpan = 7;
constexpr ULONG kLinkBufferBytes = 514;  // 512 usable

// ----------------------------------------------------------------- ranges

bool same_bus(const SerialPortConfig* a, const SerialPortConfig* b) {
    // Equal addresses on different buses or in different address spaces do not collide, so ranges
    // and interrupts are compared only between records for which this holds.
    return a->InterfaceType == b->InterfaceType && a->AddressSpace == b->AddressSpace &&
           a->BusNumber == b->BusNumber;
}

// The records of a list, linked through the given field.
template <typename F>
void for_each_in(PLIST_ENTRY head, std::size_t link_offset, F f) {
    // The list is circular and ends at its own head, so an empty one makes no call. The next link
    // is read before f runs, which lets f unlink or free the record it is given.
    for (PLIST_ENTRY e = head->Flink; e != head;) {
        PLIST_ENTRY next = e->Flink;
        f(reinterpret_cast<SerialPortConfig*>(reinterpret_cast<char*>(e) - link_offset));
        e = next;
    }
}

// Every record of the configuration list: each top-level record, the
// records sharing its interrupt, and the records sharing a status register
// with any of those.
template <typename F>
void for_every_record(PLIST_ENTRY list, F f) {
    // A record's SameInterruptStatus is the head of its card's list, so the record itself comes
    // first and then its sharers. The sharers are passed to f directly and are not expanded again.
    const auto with_status_sharers = [&f](SerialPortConfig* c) {
        f(c);
        for_each_in(&c->SameInterruptStatus, offsetof(SerialPortConfig, SameInterruptStatus), f);
    };
    // With top record A, B on A's interrupt and C on B's card, the order is A, A's status sharers,
    // B, C. This meets a record once only because SerialPutInConfigList links it as a member
    // through just one of its three list fields.
    for_each_in(list, offsetof(SerialPortConfig, ConfigList), [&](SerialPortConfig* top) {
        with_status_sharers(top);
        for_each_in(&top->SameInterrupt, offsetof(SerialPortConfig, SameInterrupt), with_status_sharers);
    });
}

// The Windows 2000 build's message codes, passed to the event-log routine,
// which writes nothing in the NT 4.0 builds.
constexpr NTSTATUS kPortTooHigh = nt_status(0xC006001A);
constexpr NTSTATUS kStatusTooHigh = nt_status(0xC006001B);
constexpr NTSTATUS kStatusOverlapsOwnControl = nt_status(0xC006001C);
constexpr NTSTATUS kControlOverlapsControl = nt_status(0xC006001D);
constexpr NTSTATUS kStatusOverlapsControl = nt_status(0xC006001E);
constexpr NTSTATUS kStatusOverlapsStatus = nt_status(0xC006001F);
constexpr NTSTATUS kControlOverlapsStatus = nt_status(0xC0060020);
// Used for two ports of one card that name different interrupts, and also for unrelated records
// that agree on only one of vector and level.
constexpr NTSTATUS kMultiportInterruptsDiffer = nt_status(0xC0060021);
// Also covers two ports of one card that disagree on Indexed.
constexpr NTSTATUS kSamePortIndex = nt_status(0xC0060017);
constexpr NTSTATUS kPortIndexZero = nt_status(0xC0060014);
constexpr NTSTATUS kPortIndexTooHigh = nt_status(0xC0060015);

// SerialLogError: no event-log entry in the NT 4.0 builds.
void SerialLogError(PDRIVER_OBJECT, NTSTATUS) {}

}  // namespace

// ------------------------------------------------------------- records

SerialPortConfig* SerialAllocateConfig(PCWSTR directory, PCWSTR nt_name, PCWSTR link) {
    auto* c = static_cast<SerialPortConfig*>(ExAllocatePool(PagedPool, sizeof(SerialPortConfig)));
    if (c == nullptr) return nullptr;
    // Zeroing comes before anything that can fail: a failed allocation then leaves the later names
    // as empty strings, and SerialFreeConfig can be given the half-built record.
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    // Each link starts out pointing to itself, which for_each_in reads as an empty list. A record
    // never linked anywhere can therefore still be walked as a head.
    InitializeListHead(&c->ConfigList);
    InitializeListHead(&c->SameInterrupt);
    InitializeListHead(&c->SameInterruptStatus);
    if (!set_string(&c->ObjectDirectory, directory) || !set_string(&c->NtNameForPort, nt_name) ||
        !set_string(&c->SymbolicLinkName, link)) {
        SerialFreeConfig(c);
        return nullptr;
    }
    return c;
}

// Does not unlink the record, so it must be off every list that will still be walked. Names
// already moved to a port by take_string are empty here and stay with the port.
void SerialFreeConfig(SerialPortConfig* c) {
    if (c == nullptr) return;
    free_string(&c->ObjectDirectory);
    free_string(&c->NtNameForPort);
    free_string(&c->SymbolicLinkName);
    ExFreePool(c);
}

NTSTATUS SerialItemCallBack(PVOID context, PUNICODE_STRING, INTERFACE_TYPE, ULONG, PKEY_VALUE_FULL_INFORMATION*,
                            CONFIGURATION_TYPE, ULONG, PKEY_VALUE_FULL_INFORMATION*, CONFIGURATION_TYPE, ULONG,
                            PKEY_VALUE_FULL_INFORMATION*) {
    *static_cast<BOOLEAN*>(context) = TRUE;
    // Being called at all is the answer, so the bus data is ignored.
    return STATUS_SUCCESS;
}

namespace {

// With no controller or peripheral type given, the query stops at the bus itself. Its status is
// not needed: without a matching bus the callout does not run and found stays FALSE.
bool bus_exists(INTERFACE_TYPE type, ULONG bus) {
    BOOLEAN found = FALSE;
    IoQueryDeviceDescription(&type, &bus, nullptr, nullptr, nullptr, nullptr, SerialItemCallBack, &found);
    return found != FALSE;
}

}  // namespace

void SerialGetConfigInfo(PDRIVER_OBJECT driver, PUNICODE_STRING, const SerialServiceValues& v, PLIST_ENTRY head) {
    // Done before anything can fail, so each early return leaves the caller a valid, empty list.
    InitializeListHead(head);
    // The default bus: the first type the system has.
    INTERFACE_TYPE default_type = Isa;
    // The lowest type number wins. A machine with both ISA and PCI stops at t = 1, so PCIBus
    // becomes the default only when no type below it is present; with no match at all Isa stays.
    for (int t = 1; t < 15; ++t) {
        if (bus_exists(static_cast<INTERFACE_TYPE>(t), 0)) {
            default_type = static_cast<INTERFACE_TYPE>(t);
            break;
        }
    }
    // Ends up as the port's InterruptShareable, which selects the share disposition in the
    // resource report.
    const ULONG system_wide_share = default_type == MicroChannel || default_type == PCIBus ? 1 : 0;

    // The symbolic-link name from the COM port's DOS name.
    auto* link = static_cast<PWSTR>(ExAllocatePool(PagedPool, kLinkBufferBytes));
    if (link == nullptr) return;
    std::memset(link, 0, kLinkBufferBytes);
    std::size_t n = 0;
    // Two bounds apply: the 32 characters of DosName, and 514 / 2 - 1 = 256 characters of the
    // buffer. The buffer was zeroed, so the copy is terminated without a further write.
    while (n < std::size(OurPort.DosName) && OurPort.DosName[n] != 0 && n < kLinkBufferBytes / 2 - 1) {
        link[n] = OurPort.DosName[n];
        ++n;
    }
    const auto type = static_cast<INTERFACE_TYPE>(OurPort.InterfaceType);
    // A port needs an address, an interrupt and a name. A bus type other than the default must be
    // below 15 and present; the range test comes first so that no larger type reaches the query.
    // MicroChannel interrupts are level-sensitive, so a latched one is refused there.
    const bool refused = OurPort.PortAddress == 0 || modem::Irq == 0 || n == 0 ||
                         (type != default_type && (type >= 15 || !bus_exists(type, 0))) ||
                         (type == MicroChannel && OurPort.InterruptMode == 1);
    if (!refused) {
        SerialPortConfig* c = SerialAllocateConfig(u"DosDevices", kDeviceSubKey, link);
        if (c != nullptr) {
            // InterruptStatus, BusNumber and PortIndex keep their zeros: the modem's port is on
            // bus 0 and is not treated as a multiport card's port, so the slot and status-register
            // checks do not apply to it.
            c->Controller.QuadPart = OurPort.PortAddress;
            c->SpanOfController = kControllerSpan;
            c->SpanOfInterruptStatus = 1;
            c->ClockRate = kClockRate;
            c->AddressSpace = 1;
            c->ForceFifoEnable = v.ForceFifoEnable;
            c->RxFIFO = v.RxFIFO;
            c->TxFIFO = v.TxFIFO;
            c->PermitShare = v.PermitShare;
            c->PermitSystemWideShare = system_wide_share;
            c->LogFifo = v.LogFifo;
            c->InterruptMode = OurPort.InterruptMode;
            c->InterfaceType = type;
            c->OriginalVector = modem::Irq;
            c->OriginalIrql = modem::Irq;
            // On TRUE the list owns the record; on FALSE it is linked nowhere and is freed here.
            if (!SerialPutInConfigList(driver, head, c, FALSE)) SerialFreeConfig(c);
        }
    }
    // The record holds its own copy of the name, so the buffer goes whether or not a record was
    // made.
    ExFreePool(link);
}

// Nothing is linked until every check has passed, so a refused record can be freed at once and the
// list is unchanged.
BOOLEAN SerialPutInConfigList(PDRIVER_OBJECT driver, PLIST_ENTRY list, SerialPortConfig* n, BOOLEAN) {
    // The record on its own.
    if (reaches_end(n->Controller, n->SpanOfController)) {
        SerialLogError(driver, kPortTooHigh);
        return FALSE;
    }
    // A status address of zero means no card, and the slot and status range are then not looked
    // at.
    if (SerialHasInterruptStatus(n)) {
        // A card's port names its slot: 1 up to the card's size.
        if (n->PortIndex == 0) {
            SerialLogError(driver, kPortIndexZero);
            return FALSE;
        }
        // The upper limit depends on how the card reports its ports, so Indexed must be set before
        // the record is checked. Slots are later used as PortIndex - 1.
        if (n->PortIndex > (n->Indexed ? SERIAL_MAX_PORTS_INDEXED : SERIAL_MAX_PORTS_NONINDEXED)) {
            SerialLogError(driver, kPortIndexTooHigh);
            return FALSE;
        }
        if (reaches_end(n->InterruptStatus, n->SpanOfInterruptStatus)) {
            SerialLogError(driver, kStatusTooHigh);
            return FALSE;
        }
        if (overlap(n->InterruptStatus, n->SpanOfInterruptStatus, n->Controller, n->SpanOfController)) {
            SerialLogError(driver, kStatusOverlapsOwnControl);
            return FALSE;
        }
    }
    // Against every record already taken.
    NTSTATUS refusal = STATUS_SUCCESS;
    // Stays null unless an accepted record names exactly the same status register.
    SerialPortConfig* status_owner = nullptr;
    // The walk cannot be broken off, so once a refusal is set the remaining records are skipped
    // and the first reason found is the one reported.
    for_every_record(list, [&](SerialPortConfig* old) {
        if (refusal != STATUS_SUCCESS || !same_bus(n, old)) return;
        if (overlap(n->Controller, n->SpanOfController, old->Controller, old->SpanOfController)) {
            refusal = kControlOverlapsControl;
        } else if (SerialHasInterruptStatus(n) && overlap(n->InterruptStatus, n->SpanOfInterruptStatus, old->Controller,
                                            old->SpanOfController)) {
            refusal = kStatusOverlapsControl;
        } else if (SerialHasInterruptStatus(old) && overlap(n->Controller, n->SpanOfController, old->InterruptStatus,
                                              old->SpanOfInterruptStatus)) {
            refusal = kControlOverlapsStatus;
        } else if (SerialHasInterruptStatus(n) && SerialHasInterruptStatus(old)) {
            // The same start and the same length mean one card with a shared register; any other
            // overlap is a conflict.
            const bool same = n->InterruptStatus.QuadPart == old->InterruptStatus.QuadPart &&
                              n->SpanOfInterruptStatus == old->SpanOfInterruptStatus;
            if (!same && overlap(n->InterruptStatus, n->SpanOfInterruptStatus, old->InterruptStatus,
                                 old->SpanOfInterruptStatus)) {
                refusal = kStatusOverlapsStatus;
            } else if (same) {
                // Two ports of one card: one interrupt, one kind of card,
                // two slots.
                if (n->OriginalVector != old->OriginalVector || n->OriginalIrql != old->OriginalIrql) {
                    refusal = kMultiportInterruptsDiffer;
                } else if (n->PortIndex == old->PortIndex || n->Indexed != old->Indexed) {
                    refusal = kSamePortIndex;
                } else if (status_owner == nullptr) {
                    // Only the first match is kept, but the walk goes on because a later port of
                    // the card may already hold the new record's slot.
                    status_owner = old;
                }
            }
        }
        // Vector and level must both match or both differ. Vector 10 with level 10 against vector
        // 10 with level 9 gives true != false and is refused; 10/10 against 5/5 gives false !=
        // false and passes.
        if (refusal == STATUS_SUCCESS && (n->OriginalVector == old->OriginalVector) !=
                                             (n->OriginalIrql == old->OriginalIrql)) {
            // One interrupt, two descriptions of it.
            refusal = kMultiportInterruptsDiffer;
        }
    });
    if (refusal != STATUS_SUCCESS) {
        SerialLogError(driver, refusal);
        return FALSE;
    }
    if (status_owner != nullptr) {
        // On the card of the record that first named the status register
        // (the one whose status list is the card's).
        for_every_record(list, [&](SerialPortConfig* old) {
            if (old == status_owner) return;
            for_each_in(&old->SameInterruptStatus, offsetof(SerialPortConfig, SameInterruptStatus),
                        [&](SerialPortConfig* member) {
                            if (member == status_owner) status_owner = old;
                        });
        });
        InsertTailList(&status_owner->SameInterruptStatus, &n->SameInterruptStatus);
        // The new record is not also put into ConfigList or SameInterrupt. It is reached through
        // its card, whose interrupt was found equal above.
        return TRUE;
    }
    // Sharing the interrupt of a top-level record.
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
        SerialPortConfig* top = CONTAINING_RECORD(e, SerialPortConfig, ConfigList);
        // With a top record on interrupt 5, a second record on 5 joins its SameInterrupt list,
        // while one on 7 goes on to become a top record itself. A record that brings its own
        // status register keeps its status list and can still head a card from here.
        if (same_bus(n, top) && top->OriginalVector == n->OriginalVector && top->OriginalIrql == n->OriginalIrql) {
            InsertTailList(&top->SameInterrupt, &n->SameInterrupt);
            return TRUE;
        }
    }
    // First record on this interrupt, so later ones will be compared with it as a top-level
    // record.
    InsertTailList(list, &n->ConfigList);
    return TRUE;
}
