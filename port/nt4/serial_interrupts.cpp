// The ports of one interrupt and of one multiport card made from their
// records, and the connection of the interrupts: one connection per
// interrupt, given to all its sharers, with the modem's start on the
// modem's port.
#include "port/nt4/serial_config.h"

#include <cstring>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "controller/datapump/dsp.h"
#include "port/nt4/laptop_power.h"
#include "port/nt4/nt4_driver.h"
#include "port/nt4/resources.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_multiport.h"
#include "port/serial/serial_private.h"
#include "port/serial/serial_trace.h"
#include "port/serial/serial_utils.h"

namespace {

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
        const bool card = !IsListEmpty(&r->SameInterruptStatus) || SerialHasInterruptStatus(r);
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
    nt4::set_serial_isr(SerialModemTickIsr);
    SetUpEEPROM(x->DeviceObject, registry_path);
    const BOOLEAN started = DudadInit();
    SerialTrace(SERIAL_TRACE_PNP, "modem start: DudadInit answered %s",
                started ? "TRUE" : SMPFlag ? "FALSE, ignored on a multiprocessor" : "FALSE");
    if (!started && !SMPFlag) {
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
        SerialTrace(SERIAL_TRACE_PNP, "interrupt level %lu, vector %lu: connect status 0x%08lX%s",
                    static_cast<unsigned long>(x->OriginalIrql), static_cast<unsigned long>(x->Vector),
                    static_cast<unsigned long>(static_cast<ULONG>(status)),
                    NT_SUCCESS(status) ? "" : ", its ports deleted");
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
            const NTSTATUS recorded = start_modem(driver, modem_port, x, registry_path, &failed);
            SerialTrace(SERIAL_TRACE_PNP, "modem start: status 0x%08lX%s",
                        static_cast<unsigned long>(static_cast<ULONG>(recorded)),
                        failed ? ", its port and the port's sharers deleted" : "");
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
