// The configuration records of tarnnt's COM ports and the devices made from
// them: the list with its conflict checks, the ports that share one
// interrupt and the multiport cards, the port device over its UART (the
// emulated one on the modem's port), the resource report, the names, and
// the connection of the interrupts with the modem's start.
#include "port/nt4/serial_config.h"

#include <cstring>
#include <string>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "controller/datapump/dsp.h"
#include "port/nt4/laptop_power.h"
#include "port/nt4/resources.h"
#include "port/nt4/nt4_driver.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_multiport.h"
#include "port/serial/serial_private.h"
#include "port/serial/serial_utils.h"

using serialutil::free_string;
using serialutil::overlap;
using serialutil::reaches_end;
using serialutil::rx_trigger;
using serialutil::set_string;
using serialutil::text_of;
using serialutil::tx_fifo_amount;
using serialutil::valid_clock;

namespace {

constexpr ULONG kClockRate = 1843200;
constexpr ULONG kControllerSpan = 7;
constexpr ULONG kLinkBufferBytes = 514;  // 512 usable

// --------------------------------------------------------------- strings

// Takes over a record's name buffer.
void take_string(UNICODE_STRING* to, UNICODE_STRING* from) {
    *to = *from;
    *from = UNICODE_STRING{};
}

// ----------------------------------------------------------------- ranges

bool same_bus(const SerialPortConfig* a, const SerialPortConfig* b) {
    return a->InterfaceType == b->InterfaceType && a->AddressSpace == b->AddressSpace &&
           a->BusNumber == b->BusNumber;
}

bool has_status(const SerialPortConfig* c) { return c->InterruptStatus.QuadPart != 0; }

// The records of a list, linked through the given field.
template <typename F>
void for_each_in(PLIST_ENTRY head, std::size_t link_offset, F f) {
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
    const auto with_status_sharers = [&f](SerialPortConfig* c) {
        f(c);
        for_each_in(&c->SameInterruptStatus, offsetof(SerialPortConfig, SameInterruptStatus), f);
    };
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
constexpr NTSTATUS kMultiportInterruptsDiffer = nt_status(0xC0060021);
constexpr NTSTATUS kSamePortIndex = nt_status(0xC0060017);
constexpr NTSTATUS kPortIndexZero = nt_status(0xC0060014);
constexpr NTSTATUS kPortIndexTooHigh = nt_status(0xC0060015);

// SerialLogError: no event-log entry in the NT 4.0 builds.
void SerialLogError(PDRIVER_OBJECT, NTSTATUS) {}

// ----------------------------------------------------------- the device

// The probe of the port's UART: a register file that answers the same
// through the interrupt-enable and divisor-latch views is no UART.
BOOLEAN SerialDoesPortExist(SerialPortExtension* x, BOOLEAN force_fifo) {
    const UCHAR lcr = SerialReadReg(x, uart::LCR);
    SerialWriteReg(x, uart::LCR, lcr & ~uart::LCR_DLAB);
    const UCHAR ier = SerialReadReg(x, uart::IER);
    KIRQL old;
    KeRaiseIrql(30, &old);  // POWER_LEVEL
    SerialWriteReg(x, uart::IER, uart::IER_ALL);
    const USHORT a = static_cast<USHORT>(SerialReadReg(x, uart::IER) << 8 | SerialReadReg(x, uart::RBR));
    SerialWriteReg(x, uart::LCR, lcr | uart::LCR_DLAB);
    const USHORT b = static_cast<USHORT>(SerialReadReg(x, uart::DLM) << 8 | SerialReadReg(x, uart::DLL));
    SerialWriteReg(x, uart::LCR, lcr & ~uart::LCR_DLAB);
    SerialWriteReg(x, uart::LCR, lcr);
    SerialWriteReg(x, uart::IER, ier);
    KeLowerIrql(old);
    if (a == b) return FALSE;
    SerialWriteReg(x, uart::IER, 0);
    SerialWriteReg(x, uart::MCR, x->Jensen ? uart::MCR_OUT2 : 0);
    SerialWriteReg(x, uart::FCR, uart::FCR_ENABLE);
    if (SerialReadReg(x, uart::IIR) & uart::IIR_FIFOS_ENABLED) {
        x->FifoPresent = TRUE;
        SerialWriteReg(x, uart::FCR, 0);
        SerialReadReg(x, uart::RBR);
        SerialWriteReg(x, uart::FCR, static_cast<UCHAR>(x->RxFifoTrigger | uart::FCR_TX_RESET | uart::FCR_RX_RESET |
                                                        uart::FCR_ENABLE));
    }
    if (!(force_fifo && x->FifoPresent)) {
        x->FifoPresent = FALSE;
        SerialWriteReg(x, uart::FCR, 0);
    }
    if (x->InterruptStatus != nullptr) WRITE_PORT_UCHAR(x->InterruptStatus, 0xFF);
    return TRUE;
}

// The resource report: the port's range, the interrupt, and the card's
// eight ports (the modem's port) or the status register (another port with
// one).
void SerialReportResourcesDevice(SerialPortExtension* x, BOOLEAN* conflict) {
    *conflict = FALSE;
    const bool third = x->ModemPort || x->InterruptStatus != nullptr;
    const ULONG count = third ? 3 : 2;
    const ULONG size = sizeof(CM_RESOURCE_LIST) + (count - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<CM_RESOURCE_LIST*>(ExAllocatePool(PagedPool, size));
    if (list == nullptr) return;
    std::memset(list, 0, size);
    list->Count = 1;
    CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
    full.InterfaceType = x->InterfaceType;
    full.BusNumber = x->BusNumber;
    full.PartialResourceList.Version = 1;
    full.PartialResourceList.Revision = 1;
    full.PartialResourceList.Count = count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR* d = full.PartialResourceList.PartialDescriptors;
    d[0].Type = CmResourceTypePort;
    d[0].ShareDisposition = CmResourceShareDeviceExclusive;
    d[0].Flags = static_cast<USHORT>(x->AddressSpace);
    d[0].u.Port.Start = x->OriginalController;
    d[0].u.Port.Length = x->SpanOfController;
    if (x->ModemPort && !modem::ArdeskFlag && (modem::x_dsp_vorn || PCI_Ostrin)) x->InterruptShareable = TRUE;
    d[1].Type = CmResourceTypeInterrupt;
    d[1].ShareDisposition = x->InterruptShareable ? CmResourceShareShared : CmResourceShareDriverExclusive;
    d[1].Flags = x->InterruptMode == 1 ? CM_RESOURCE_INTERRUPT_LATCHED : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d[1].u.Interrupt.Level = x->OriginalIrql;
    d[1].u.Interrupt.Vector = x->OriginalVector;
    if (x->ModemPort) {
        d[2].Type = CmResourceTypePort;
        d[2].ShareDisposition = CmResourceShareDeviceExclusive;
        d[2].Flags = CM_RESOURCE_PORT_IO;
        d[2].u.Port.Start = x->CardIoBase;
        d[2].u.Port.Length = 8;
    } else if (third) {
        d[2].Type = CmResourceTypePort;
        d[2].ShareDisposition = CmResourceShareDriverExclusive;
        d[2].Flags = static_cast<USHORT>(x->AddressSpace);
        d[2].u.Port.Start = x->OriginalInterruptStatus;
        d[2].u.Port.Length = x->SpanOfInterruptStatus;
    }
    UNICODE_STRING cls;
    RtlInitUnicodeString(&cls, u"LOADED SERIAL DRIVER RESOURCES");
    IoReportResourceUsage(&cls, x->DeviceObject->DriverObject, nullptr, 0, x->DeviceObject, list, size, FALSE,
                          conflict);
    ExFreePool(list);
}

std::u16string link_path(const SerialPortExtension* x) {
    return u"\\" + std::u16string(text_of(x->ObjectDirectory)) + u"\\" + std::u16string(text_of(x->SymbolicLinkName));
}

void SerialSetupExternalNaming(SerialPortExtension* x) {
    std::u16string link = link_path(x);
    UNICODE_STRING l{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    if (!NT_SUCCESS(IoCreateSymbolicLink(&l, &x->DeviceName))) return;
    x->CreatedSymbolicLink = TRUE;
    std::u16string nt_name(text_of(x->NtNameForPort));
    std::u16string value(text_of(x->SymbolicLinkName));
    RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", nt_name.c_str(), REG_SZ, value.data(),
                          static_cast<ULONG>((value.size() + 1) * sizeof(WCHAR)));
}

void SerialCleanupExternalNaming(SerialPortExtension* x) {
    if (!x->CreatedSymbolicLink || x->SymbolicLinkName.Buffer == nullptr) return;
    std::u16string link = link_path(x);
    UNICODE_STRING l{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    IoDeleteSymbolicLink(&l);
    std::u16string nt_name(text_of(x->NtNameForPort));
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", nt_name.c_str());
    x->CreatedSymbolicLink = FALSE;
}

// Another port of the driver still connected through this interrupt object.
bool interrupt_still_used(const SerialPortExtension* x) {
    for (PDEVICE_OBJECT d = x->DeviceObject->DriverObject->DeviceObject; d != nullptr; d = d->NextDevice) {
        const SerialPortExtension* other = serial_extension(d);
        if (other != x && SerialIsComPort(other) && other->Interrupt == x->Interrupt) return true;
    }
    return false;
}

// A card's port other than its root has no interrupt routine of its own:
// its slot is found through the card's table on its interrupt object.
void leave_card(SerialPortExtension* x) {
    if (!x->PortOnAMultiportCard || x->PortIndex < 1 || x->PortIndex > SERIAL_MAX_PORTS_INDEXED) return;
    const ULONG slot = x->PortIndex - 1;
    PLIST_ENTRY e = &x->CommonInterruptObject;
    do {
        SerialPortExtension* y = CONTAINING_RECORD(e, SerialPortExtension, CommonInterruptObject);
        SerialMultiportTable* t = y == x ? nullptr : SerialMultiportTableOf(y);
        if (t != nullptr && t->Extensions[slot] == x) {
            t->Extensions[slot] = nullptr;
            t->UsablePortMask = static_cast<UCHAR>(t->UsablePortMask & ~(1u << slot));
            return;
        }
        e = e->Flink;
    } while (e != &x->CommonInterruptObject);
}

void SerialCleanupDevice(SerialPortExtension* x) {
    leave_card(x);
    SerialMultiportTable* emptied = SerialRemoveFromIsrLists(x);
    if (emptied != nullptr) ExFreePool(emptied);
    if (x->Interrupt != nullptr) {
        if (!interrupt_still_used(x)) IoDisconnectInterrupt(static_cast<PKINTERRUPT>(x->Interrupt));
        x->Interrupt = nullptr;
    }
    if (x->CIsrSw != nullptr) {
        ExFreePool(x->CIsrSw);
        x->CIsrSw = nullptr;
    }
    SerialStopPortTimersAndDpcs(x);
    if (x->ModemPort) {
        KeCancelTimer(&x->Dudad.ModemTimer);
        KeRemoveQueueDpc(&x->Dudad.ModemTickDpc);
        KeRemoveQueueDpc(&x->Dudad.WakeupDpc);
        ReleaseEEPROMAndThread(x);
    }
    SerialCleanupExternalNaming(x);
    free_string(&x->DeviceName);
    free_string(&x->ObjectDirectory);
    free_string(&x->NtNameForPort);
    free_string(&x->SymbolicLinkName);
    if (x->InterruptReadBuffer != nullptr) {
        ExFreePool(x->InterruptReadBuffer);
        x->InterruptReadBuffer = nullptr;
    }
    if (x->UnMapRegisters && x->Controller != nullptr) MmUnmapIoSpace(x->Controller, x->SpanOfController);
    if (x->UnMapStatus && x->InterruptStatus != nullptr) MmUnmapIoSpace(x->InterruptStatus, x->SpanOfInterruptStatus);
    x->UnMapRegisters = FALSE;
    x->UnMapStatus = FALSE;
}

// Puts a port (with the ports of its card, when it is a card's root) on
// the first port's interrupt object.
void join_common(SerialPortExtension* first, SerialPortExtension* x) {
    while (!IsListEmpty(&x->CommonInterruptObject)) {
        PLIST_ENTRY e = RemoveHeadList(&x->CommonInterruptObject);
        InsertTailList(&first->CommonInterruptObject, e);
    }
    InsertTailList(&first->CommonInterruptObject, &x->CommonInterruptObject);
}

// The records linked to a head through the given field, taken off it.
std::size_t take_records(PLIST_ENTRY head, std::size_t link_offset, SerialPortConfig** out, std::size_t room) {
    std::size_t n = 0;
    while (!IsListEmpty(head)) {
        PLIST_ENTRY e = RemoveHeadList(head);
        InitializeListHead(e);
        auto* c = reinterpret_cast<SerialPortConfig*>(reinterpret_cast<char*>(e) - link_offset);
        if (n < room) out[n++] = c;
        else SerialFreeConfig(c);  // more than any card holds
    }
    return n;
}

constexpr std::size_t kMaxRecords = 64;

}  // namespace

// ------------------------------------------------------------- records

SerialPortConfig* SerialAllocateConfig(PCWSTR directory, PCWSTR nt_name, PCWSTR link) {
    auto* c = static_cast<SerialPortConfig*>(ExAllocatePool(PagedPool, sizeof(SerialPortConfig)));
    if (c == nullptr) return nullptr;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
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
    return STATUS_SUCCESS;
}

namespace {

bool bus_exists(INTERFACE_TYPE type, ULONG bus) {
    BOOLEAN found = FALSE;
    IoQueryDeviceDescription(&type, &bus, nullptr, nullptr, nullptr, nullptr, SerialItemCallBack, &found);
    return found != FALSE;
}

}  // namespace

void SerialGetConfigInfo(PDRIVER_OBJECT driver, PUNICODE_STRING, const SerialServiceValues& v, PLIST_ENTRY head) {
    InitializeListHead(head);
    // The default bus: the first type the system has.
    INTERFACE_TYPE default_type = Isa;
    for (int t = 1; t < 15; ++t) {
        if (bus_exists(static_cast<INTERFACE_TYPE>(t), 0)) {
            default_type = static_cast<INTERFACE_TYPE>(t);
            break;
        }
    }
    const ULONG system_wide_share = default_type == MicroChannel || default_type == PCIBus ? 1 : 0;

    // The symbolic-link name from the COM port's DOS name.
    auto* link = static_cast<PWSTR>(ExAllocatePool(PagedPool, kLinkBufferBytes));
    if (link == nullptr) return;
    std::memset(link, 0, kLinkBufferBytes);
    std::size_t n = 0;
    while (n < std::size(OurPort.DosName) && OurPort.DosName[n] != 0 && n < kLinkBufferBytes / 2 - 1) {
        link[n] = OurPort.DosName[n];
        ++n;
    }
    const auto type = static_cast<INTERFACE_TYPE>(OurPort.InterfaceType);
    const bool refused = OurPort.PortAddress == 0 || modem::Irq == 0 || n == 0 ||
                         (type != default_type && (type >= 15 || !bus_exists(type, 0))) ||
                         (type == MicroChannel && OurPort.InterruptMode == 1);
    if (!refused) {
        SerialPortConfig* c = SerialAllocateConfig(u"DosDevices", kDeviceSubKey, link);
        if (c != nullptr) {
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
            if (!SerialPutInConfigList(driver, head, c, FALSE)) SerialFreeConfig(c);
        }
    }
    ExFreePool(link);
}

BOOLEAN SerialPutInConfigList(PDRIVER_OBJECT driver, PLIST_ENTRY list, SerialPortConfig* n, BOOLEAN) {
    // The record on its own.
    if (reaches_end(n->Controller, n->SpanOfController)) {
        SerialLogError(driver, kPortTooHigh);
        return FALSE;
    }
    if (has_status(n)) {
        // A card's port names its slot: 1 up to the card's size.
        if (n->PortIndex == 0) {
            SerialLogError(driver, kPortIndexZero);
            return FALSE;
        }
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
    SerialPortConfig* status_owner = nullptr;
    for_every_record(list, [&](SerialPortConfig* old) {
        if (refusal != STATUS_SUCCESS || !same_bus(n, old)) return;
        if (overlap(n->Controller, n->SpanOfController, old->Controller, old->SpanOfController)) {
            refusal = kControlOverlapsControl;
        } else if (has_status(n) && overlap(n->InterruptStatus, n->SpanOfInterruptStatus, old->Controller,
                                            old->SpanOfController)) {
            refusal = kStatusOverlapsControl;
        } else if (has_status(old) && overlap(n->Controller, n->SpanOfController, old->InterruptStatus,
                                              old->SpanOfInterruptStatus)) {
            refusal = kControlOverlapsStatus;
        } else if (has_status(n) && has_status(old)) {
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
                    status_owner = old;
                }
            }
        }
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
        return TRUE;
    }
    // Sharing the interrupt of a top-level record.
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
        SerialPortConfig* top = CONTAINING_RECORD(e, SerialPortConfig, ConfigList);
        if (same_bus(n, top) && top->OriginalVector == n->OriginalVector && top->OriginalIrql == n->OriginalIrql) {
            InsertTailList(&top->SameInterrupt, &n->SameInterrupt);
            return TRUE;
        }
    }
    InsertTailList(list, &n->ConfigList);
    return TRUE;
}

// ----------------------------------------------------------- the device

PVOID SerialGetMappedAddress(INTERFACE_TYPE type, ULONG bus, PHYSICAL_ADDRESS address, ULONG length, ULONG space,
                             BOOLEAN* mapped) {
    *mapped = FALSE;
    PHYSICAL_ADDRESS translated{};
    ULONG translated_space = space;
    if (!HalTranslateBusAddress(type, bus, address, &translated_space, &translated)) return nullptr;
    if (translated_space == 0) {
        PVOID p = MmMapIoSpace(translated, length, MmNonCached);
        *mapped = p != nullptr ? TRUE : FALSE;
        return p;
    }
    return port_address<UCHAR>(static_cast<std::uint32_t>(translated.QuadPart));
}

NTSTATUS SerialInitializeController(PDRIVER_OBJECT driver, SerialPortConfig* c, BOOLEAN map_status,
                                    SerialPortExtension** out) {
    *out = nullptr;
    // The kernel debugger's port is not ours to take.
    if (KdComPortInUse != nullptr &&
        KdComPortInUse == port_address<UCHAR>(static_cast<std::uint32_t>(c->Controller.QuadPart))) {
        SerialFreeConfig(c);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::u16string name = u"\\Device\\" + std::u16string(text_of(c->NtNameForPort));
    UNICODE_STRING device_name{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                               name.data()};
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(SerialPortExtension), &device_name, FILE_DEVICE_SERIAL_PORT, 0,
                                   TRUE, &device))) {
        SerialFreeConfig(c);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* x = serial_extension(device);
    std::memset(static_cast<void*>(x), 0, sizeof *x);
    const bool modem_port = c->Controller.QuadPart == modem::ComAddress;
    if (modem_port) {
        x->ModemPort = 1;
        QvSerialFoundPort = 1;
    }
    x->Jensen = c->Jensen;
    SerialInitializePortRecord(x, device);
    set_string(&x->DeviceName, name);

    bool reported = false;
    const auto fail = [&](NTSTATUS status) {
        if (reported) SerialUnReportResourcesDevice(x);
        SerialCleanupDevice(x);
        IoDeleteDevice(device);
        SerialFreeConfig(c);
        return status;
    };
    if (!valid_clock(c->ClockRate)) return fail(STATUS_SERIAL_NO_DEVICE_INITED);
    x->ClockRate = c->ClockRate;
    device->Flags |= DO_BUFFERED_IO;

    BOOLEAN unmap = FALSE;
    x->Controller = static_cast<PUCHAR>(SerialGetMappedAddress(c->InterfaceType, c->BusNumber, c->Controller,
                                                               c->SpanOfController, c->AddressSpace, &unmap));
    x->UnMapRegisters = unmap;
    if (modem_port) {
        x->MappedCardBase = port_address<UCHAR>(DudadAddress);
        modem::BaseAddress = DudadAddress;
        x->CardIoBase.QuadPart = DudadAddress;
    }
    if (x->Controller == nullptr) return fail(STATUS_NONE_MAPPED);
    if (map_status && has_status(c)) {
        x->InterruptStatus = static_cast<PUCHAR>(SerialGetMappedAddress(
            c->InterfaceType, c->BusNumber, c->InterruptStatus, c->SpanOfInterruptStatus, c->AddressSpace, &unmap));
        x->UnMapStatus = unmap;
        if (x->InterruptStatus == nullptr) return fail(STATUS_NONE_MAPPED);
    }

    x->AddressSpace = c->AddressSpace;
    x->OriginalController = c->Controller;
    x->OriginalInterruptStatus = c->InterruptStatus;
    x->SpanOfController = c->SpanOfController;
    x->SpanOfInterruptStatus = c->SpanOfInterruptStatus;
    x->InterfaceType = c->InterfaceType;
    x->BusNumber = c->BusNumber;
    x->InterruptMode = c->InterruptMode;
    x->InterruptShareable = c->PermitSystemWideShare != 0;
    if (modem_port) c->OriginalIrql = c->OriginalVector = modem::Irq;
    x->OriginalVector = c->OriginalVector;
    x->OriginalIrql = c->OriginalIrql;
    x->PortIndex = c->PortIndex;
    x->Indexed = static_cast<UCHAR>(c->Indexed != 0);
    x->MaskInverted = c->MaskInverted;
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    x->Vector = HalGetInterruptVector(x->InterfaceType, x->BusNumber, x->OriginalIrql, x->OriginalVector, &irql,
                                      &affinity);
    x->Irql = irql;
    x->ProcessorAffinity = affinity;
    x->PermitShare = c->PermitShare;
    if (modem_port) SMPFlag = x->ProcessorAffinity != 1 ? 1 : 0;

    BOOLEAN conflict = FALSE;
    SerialReportResourcesDevice(x, &conflict);
    reported = true;
    if (conflict) return fail(STATUS_INSUFFICIENT_RESOURCES);
    x->RxFifoTrigger = rx_trigger(c->RxFIFO);
    x->TxFifoAmount = tx_fifo_amount(c->TxFIFO);
    if (c->DisablePort != 0 || !SerialDoesPortExist(x, c->ForceFifoEnable != 0)) return fail(STATUS_NO_SUCH_DEVICE);
    x->SpecialChars.XonChar = 0x11;
    x->SpecialChars.XoffChar = 0x13;
    x->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    x->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    x->LineControl = uart::LCR_DATA_7 | uart::LCR_PARITY_EVEN;
    x->ValidDataMask = 0x7F;
    x->CurrentBaud = 1200;
    x->SupportedBauds = SerialSupportedBauds(x->ClockRate);
    x->DeviceIsOpened = FALSE;
    take_string(&x->ObjectDirectory, &c->ObjectDirectory);
    take_string(&x->NtNameForPort, &c->NtNameForPort);
    take_string(&x->SymbolicLinkName, &c->SymbolicLinkName);
    SerialSetupExternalNaming(x);
    x->ShortIntervalAmount.QuadPart = -1;
    x->LongIntervalAmount.QuadPart = -10'000'000;
    x->CutOverAmount.QuadPart = 200'000'000;
    SerialFreeConfig(c);
    *out = x;
    return STATUS_SUCCESS;
}

NTSTATUS SerialInitializeOneController(PDRIVER_OBJECT driver, SerialPortConfig* c, BOOLEAN map_status,
                                       SerialPortExtension** out) {
    const NTSTATUS status = SerialInitializeController(driver, c, map_status, out);
    if (!NT_SUCCESS(status)) return status;
    SerialPortExtension* x = *out;
    // The modem's port is served by the modem tick; its interrupt is the
    // DSP's.
    x->OurIsr = x->ModemPort ? DudadInterruptServiceRoutine : SerialISR;
    x->OurIsrContext = x;
    return STATUS_SUCCESS;
}

NTSTATUS SerialInitializeRootMultiPort(PDRIVER_OBJECT driver, SerialPortConfig* c, SerialPortExtension** out) {
    *out = nullptr;
    SerialPortConfig* records[kMaxRecords];
    records[0] = c;
    const std::size_t count = 1 + take_records(&c->SameInterruptStatus, offsetof(SerialPortConfig, SameInterruptStatus),
                                               records + 1, kMaxRecords - 1);
    SerialPortExtension* root = nullptr;
    SerialPortExtension* ports[kMaxRecords];
    std::size_t made = 0;
    for (std::size_t i = 0; i < count; ++i) {
        SerialPortExtension* x = nullptr;
        // The root maps the card's status register.
        if (!NT_SUCCESS(SerialInitializeController(driver, records[i], root == nullptr ? TRUE : FALSE, &x))) continue;
        x->PortOnAMultiportCard = TRUE;
        if (root == nullptr) root = x;
        else InsertTailList(&root->CommonInterruptObject, &x->CommonInterruptObject);
        ports[made++] = x;
    }
    if (root == nullptr) return STATUS_UNSUCCESSFUL;
    if (made == 1) {
        root->OurIsr = root->ModemPort ? DudadInterruptServiceRoutine : SerialISR;
        root->OurIsrContext = root;
        *out = root;
        return STATUS_SUCCESS;
    }
    auto* table = static_cast<SerialMultiportTable*>(ExAllocatePool(NonPagedPool, sizeof(SerialMultiportTable)));
    if (table == nullptr) {
        for (std::size_t i = made; i-- > 0;) SerialDeletePort(ports[i]);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(static_cast<void*>(table), 0, sizeof *table);
    table->InterruptStatus = root->InterruptStatus;
    for (std::size_t i = 0; i < made; ++i) {
        SerialPlaceOnCard(table, ports[i]);
        ports[i]->OurIsr = nullptr;
        ports[i]->OurIsrContext = nullptr;
    }
    root->OurIsr = root->Indexed ? SerialIndexedMultiportIsr : SerialBitMappedMultiportIsr;
    root->OurIsrContext = table;
    *out = root;
    return STATUS_SUCCESS;
}

void SerialInitializeRootInterrupt(PDRIVER_OBJECT driver, SerialPortConfig* c) {
    SerialPortConfig* records[kMaxRecords];
    records[0] = c;
    const std::size_t count =
        1 + take_records(&c->SameInterrupt, offsetof(SerialPortConfig, SameInterrupt), records + 1, kMaxRecords - 1);
    const bool micro_channel = c->InterfaceType == MicroChannel;
    SerialPortExtension* first = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        SerialPortConfig* r = records[i];
        SerialPortExtension* x = nullptr;
        const bool card = !IsListEmpty(&r->SameInterruptStatus) || has_status(r);
        const NTSTATUS status =
            card ? SerialInitializeRootMultiPort(driver, r, &x) : SerialInitializeOneController(driver, r, FALSE, &x);
        // Each MicroChannel port has an interrupt of its own.
        if (!NT_SUCCESS(status) || micro_channel) continue;
        if (!SerialAllocateSharingRecord(x)) {
            // A port that cannot be put on the sharer list cannot share.
            SerialDeletePort(x);
            continue;
        }
        x->CIsrSw->IsrFunc = x->OurIsr;
        x->CIsrSw->Context = x->OurIsrContext;
        if (first == nullptr) {
            first = x;
            continue;
        }
        // A second port: the interrupt walks the sharers from now on.
        if (IsListEmpty(&first->TopLevelSharers)) SerialAddToSharerList(first, first);
        SerialAddToSharerList(first, x);
        x->OurIsr = nullptr;  // connected through the first port
        x->OurIsrContext = nullptr;
        join_common(first, x);
    }
}

// ---------------------------------------------------------- interrupts

void SerialUnReportResourcesDevice(SerialPortExtension* x) {
    CM_RESOURCE_LIST empty{};
    empty.Count = 1;
    empty.List[0].InterfaceType = x->InterfaceType;
    empty.List[0].BusNumber = x->BusNumber;
    BOOLEAN conflict;
    UNICODE_STRING cls;
    RtlInitUnicodeString(&cls, u"LOADED SERIAL DRIVER RESOURCES");
    IoReportResourceUsage(&cls, x->DeviceObject->DriverObject, nullptr, 0, x->DeviceObject, &empty,
                          sizeof(ULONG) + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                              offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors),
                          FALSE, &conflict);
}

void SerialDeletePort(SerialPortExtension* x) {
    SerialUnReportResourcesDevice(x);
    SerialCleanupDevice(x);
    IoDeleteDevice(x->DeviceObject);
}

namespace {

// The ports on the interrupt object of x (x first, then its common list).
std::size_t ports_on_interrupt(SerialPortExtension* x, SerialPortExtension** out, std::size_t room) {
    std::size_t n = 0;
    out[n++] = x;
    for (PLIST_ENTRY e = x->CommonInterruptObject.Flink; e != &x->CommonInterruptObject && n < room; e = e->Flink) {
        out[n++] = CONTAINING_RECORD(e, SerialPortExtension, CommonInterruptObject);
    }
    return n;
}

// Gives the interrupt object to every port on it and counts them as serial
// ports; with no interrupt object, deletes them all.
void SerialPropagateDeleteSharers(SerialPortExtension* x, PULONG count, PKINTERRUPT interrupt) {
    SerialPortExtension* ports[kMaxRecords];
    const std::size_t n = ports_on_interrupt(x, ports, kMaxRecords);
    if (interrupt == nullptr) {
        for (std::size_t i = n; i-- > 0;) SerialDeletePort(ports[i]);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        ports[i]->Interrupt = interrupt;
        if (count != nullptr) ++*count;
    }
}

// The modem's start once its interrupt is connected. The recorded status.
NTSTATUS start_modem(PDRIVER_OBJECT driver, SerialPortExtension* x, SerialPortExtension* root,
                     PUNICODE_STRING registry_path, bool* failed) {
    *failed = false;
    NTSTATUS recorded = STATUS_SUCCESS;
    nt4::set_serial_isr([](PVOID extension) { return QvSerialISR(static_cast<SerialPortExtension*>(extension)); });
    SetUpEEPROM(x->DeviceObject, registry_path);
    if (!DudadInit() && !SMPFlag) {
        SerialUnReportResourcesDevice(x);
        *failed = true;
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    FinishCountryHandOver();
    if (!SetUpWakeup(x->DeviceObject, registry_path)) {
        SerialUnReportResourcesDevice(x);
        recorded = STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    if (SMPFlag) {
        // The DSP interrupt is bound to processor 0 on a multiprocessor: the
        // interrupt is disconnected and connected again for processor 0 only
        // (first the one, then the other: an interrupt that may not be shared
        // cannot be connected twice). Refused, it is connected as it was, so
        // the ports keep an interrupt; the refusal is the recorded status.
        const KINTERRUPT_MODE mode = root->InterruptMode == 1 ? Latched : LevelSensitive;
        IoDisconnectInterrupt(static_cast<PKINTERRUPT>(root->Interrupt));
        root->Interrupt = nullptr;
        PKINTERRUPT again = nullptr;
        recorded = IoConnectInterrupt(&again, root->OurIsr, root->OurIsrContext, nullptr, root->Vector, root->Irql,
                                      root->Irql, mode, root->InterruptShareable, 1, FALSE);
        if (NT_SUCCESS(recorded)) {
            root->ProcessorAffinity = 1;
            x->ProcessorAffinity = 1;
        } else if (!NT_SUCCESS(IoConnectInterrupt(&again, root->OurIsr, root->OurIsrContext, nullptr, root->Vector,
                                                  root->Irql, root->Irql, mode, root->InterruptShareable,
                                                  root->ProcessorAffinity, FALSE))) {
            again = nullptr;
        }
        root->Interrupt = again;
        if (again == nullptr) {
            // No interrupt at all: the port fails as one whose connection
            // was refused.
            SerialUnReportResourcesDevice(x);
            *failed = true;
            return recorded;
        }
    }
    if (NT_SUCCESS(recorded)) APM_Register(driver, 1);
    if (NT_SUCCESS(IoRegisterShutdownNotification(x->DeviceObject))) x->ShutdownRegistered = 1;
    return recorded;
}

}  // namespace

void SerialConnectInterrupts(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    // Each pass connects (or deletes) one port and starts again from the
    // newest device; every pass settles a port, so the devices bound it.
    for (int guard = 0; guard < 256; ++guard) {
        SerialPortExtension* x = nullptr;
        for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
            SerialPortExtension* e = serial_extension(d);
            if (SerialIsComPort(e) && e->Interrupt == nullptr && e->OurIsr != nullptr) {
                x = e;
                break;
            }
        }
        if (x == nullptr) break;
        PKINTERRUPT interrupt = nullptr;
        NTSTATUS status = IoConnectInterrupt(&interrupt, x->OurIsr, x->OurIsrContext, nullptr, x->Vector, x->Irql,
                                             x->Irql, x->InterruptMode == 1 ? Latched : LevelSensitive,
                                             x->InterruptShareable, x->ProcessorAffinity, FALSE);
        if (!NT_SUCCESS(status)) {
            SerialPropagateDeleteSharers(x, nullptr, nullptr);
            continue;
        }
        x->Interrupt = interrupt;
        // The modem's port: on the interrupt itself or among its sharers.
        SerialPortExtension* ports[kMaxRecords];
        const std::size_t n = ports_on_interrupt(x, ports, kMaxRecords);
        SerialPortExtension* modem_port = nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            if (ports[i]->ModemPort) modem_port = ports[i];
        }
        if (modem_port != nullptr) {
            bool failed = false;
            start_modem(driver, modem_port, x, registry_path, &failed);
            if (failed) {
                SerialPropagateDeleteSharers(x, nullptr, nullptr);
                continue;
            }
        }
        SerialPropagateDeleteSharers(x, &IoGetConfigurationInformation()->SerialCount,
                                     static_cast<PKINTERRUPT>(x->Interrupt));
    }
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
        SerialPortExtension* x = serial_extension(d);
        if (!SerialIsComPort(x)) continue;
        if (x->ModemPort) SerialResetCardPort(x);
        SerialPortAtRest(x);
    }
}
