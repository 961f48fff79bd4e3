// The port device of a configuration record: created over its UART (the
// emulated one on the modem's port), the UART probed and its FIFO set up,
// the resources reported, the DOS name and SERIALCOMM value made; its
// cleanup and deletion.
#include "port/nt4/serial_config.h"

#include <cstring>
#include <string>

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

using serialutil::free_string;
using serialutil::rx_trigger;
using serialutil::set_string;
using serialutil::text_of;
using serialutil::tx_fifo_amount;
using serialutil::valid_clock;

namespace {

// Takes over a record's name buffer.
void take_string(UNICODE_STRING* to, UNICODE_STRING* from) {
    *to = *from;
    *from = UNICODE_STRING{};
}


// The probe of the port's UART: a register file that answers the same
// through the interrupt-enable and divisor-latch views is no UART.
BOOLEAN SerialDoesPortExist(SerialPortExtension* x, BOOLEAN force_fifo) {
    // Offset 1 is the interrupt-enable register only while the divisor-latch bit is clear, so that
    // bit is cleared before IER is saved. Both old values are put back before the verdict.
    const UCHAR lcr = SerialReadReg(x, uart::LCR);
    SerialWriteReg(x, uart::LCR, lcr & ~uart::LCR_DLAB);
    const UCHAR ier = SerialReadReg(x, uart::IER);
    KIRQL old;
    // Keeps device interrupts off this processor while the UART has all its interrupt sources
    // enabled and its registers switched to the divisor view. No interrupt routine is connected
    // for this port yet.
    KeRaiseIrql(30, &old);  // POWER_LEVEL
    SerialWriteReg(x, uart::IER, uart::IER_ALL);
    // First view: IER in the high byte, the receive buffer in the low byte. The second, b, reads
    // the same two offsets with the divisor latch open. Where nothing answers and every read gives
    // 0xFF, both are 0xFFFF and the port is refused.
    const USHORT a = static_cast<USHORT>(SerialReadReg(x, uart::IER) << 8 | SerialReadReg(x, uart::RBR));
    SerialWriteReg(x, uart::LCR, lcr | uart::LCR_DLAB);
    const USHORT b = static_cast<USHORT>(SerialReadReg(x, uart::DLM) << 8 | SerialReadReg(x, uart::DLL));
    SerialWriteReg(x, uart::LCR, lcr & ~uart::LCR_DLAB);
    SerialWriteReg(x, uart::LCR, lcr);
    SerialWriteReg(x, uart::IER, ier);
    KeLowerIrql(old);
    if (a == b) return FALSE;
    // From here the port is accepted and is left quiet: no interrupt source enabled, and the
    // modem-control outputs off except OUT2 on a port that must keep it.
    SerialWriteReg(x, uart::IER, 0);
    SerialWriteReg(x, uart::MCR, x->Jensen ? uart::MCR_OUT2 : 0);
    // A UART with working FIFOs reports them in IIR once they are enabled; an older one ignores
    // the write and leaves those bits clear.
    SerialWriteReg(x, uart::FCR, uart::FCR_ENABLE);
    if (SerialReadReg(x, uart::IIR) & uart::IIR_FIFOS_ENABLED) {
        x->FifoPresent = TRUE;
        // The FIFO is switched off and the receive buffer read before it is enabled again with
        // both sides reset, so no old byte stays. RxFifoTrigger must already be set, which is why
        // the caller fills it in before the probe.
        SerialWriteReg(x, uart::FCR, 0);
        SerialReadReg(x, uart::RBR);
        SerialWriteReg(x, uart::FCR, static_cast<UCHAR>(x->RxFifoTrigger | uart::FCR_TX_RESET | uart::FCR_RX_RESET |
                                                        uart::FCR_ENABLE));
    }
    // The FIFO stays on only when the service values ask for it and the UART has one. In the other
    // cases the flag and the hardware are both turned off, so that they agree.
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
    // CM_RESOURCE_LIST already contains one partial descriptor, so only count - 1 are added: two
    // more for the modem's port, one more for a plain port.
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
    // Must come before the interrupt descriptor is filled in, since it can change the share
    // disposition chosen there. The flag also stays set on the port after the report.
    if (x->ModemPort && !modem::ArdeskFlag && (modem::x_dsp_vorn || PCI_Ostrin)) x->InterruptShareable = TRUE;
    d[1].Type = CmResourceTypeInterrupt;
    // Driver-exclusive still lets several ports of this driver use the line; only other drivers
    // are kept off.
    d[1].ShareDisposition = x->InterruptShareable ? CmResourceShareShared : CmResourceShareDriverExclusive;
    d[1].Flags = x->InterruptMode == 1 ? CM_RESOURCE_INTERRUPT_LATCHED : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    // These are the bus's own level and vector, not the system values that HalGetInterruptVector
    // gave for x->Irql and x->Vector.
    d[1].u.Interrupt.Level = x->OriginalIrql;
    d[1].u.Interrupt.Vector = x->OriginalVector;
    if (x->ModemPort) {
        d[2].Type = CmResourceTypePort;
        d[2].ShareDisposition = CmResourceShareDeviceExclusive;
        d[2].Flags = CM_RESOURCE_PORT_IO;
        // CardIoBase has to be filled in before the report; SerialInitializeController does so
        // right after mapping the UART.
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
    // Reported for this device only, with no driver-wide list. Overriding is off, so a clash comes
    // back in *conflict and the caller gives the port up.
    IoReportResourceUsage(&cls, x->DeviceObject->DriverObject, nullptr, 0, x->DeviceObject, list, size, FALSE,
                          conflict);
    ExFreePool(list);
}

// With directory DosDevices and link name COM3 the result is \DosDevices\COM3. Creation and
// deletion both build the path here, so they name the same link as long as the two strings are
// unchanged.
std::u16string link_path(const SerialPortExtension* x) {
    return u"\\" + std::u16string(text_of(x->ObjectDirectory)) + u"\\" + std::u16string(text_of(x->SymbolicLinkName));
}

void SerialSetupExternalNaming(SerialPortExtension* x) {
    std::u16string link = link_path(x);
    // The UNICODE_STRING only borrows the characters of link, which must live until the call is
    // over. Its lengths are in bytes and leave out the terminator.
    UNICODE_STRING l{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    // A port whose link cannot be made still exists under its device name. CreatedSymbolicLink
    // then stays FALSE, no SERIALCOMM value is written, and cleanup has nothing to undo.
    if (!NT_SUCCESS(IoCreateSymbolicLink(&l, &x->DeviceName))) return;
    x->CreatedSymbolicLink = TRUE;
    std::u16string nt_name(text_of(x->NtNameForPort));
    std::u16string value(text_of(x->SymbolicLinkName));
    // The value is named after the NT device and holds the DOS name. A REG_SZ counts its
    // terminator, so COM3 is written as (4 + 1) * 2 = 10 bytes.
    RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", nt_name.c_str(), REG_SZ, value.data(),
                          static_cast<ULONG>((value.size() + 1) * sizeof(WCHAR)));
}

void SerialCleanupExternalNaming(SerialPortExtension* x) {
    // Needs the port's names, so it must run before they are freed. The flag is cleared at the
    // end, which makes a second call do nothing.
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
    // Sharers of one interrupt hold the same interrupt object, so comparing the pointers is
    // enough. The caller makes sure x->Interrupt is not null; otherwise every unconnected port
    // would match.
    for (PDEVICE_OBJECT d = x->DeviceObject->DriverObject->DeviceObject; d != nullptr; d = d->NextDevice) {
        const SerialPortExtension* other = serial_extension(d);
        if (other != x && SerialIsComPort(other) && other->Interrupt == x->Interrupt) return true;
    }
    return false;
}

// A card's port other than its root has no interrupt routine of its own:
// its slot is found through the card's table on its interrupt object.
void leave_card(SerialPortExtension* x) {
    // Ports off a card, or with a slot number outside 1 to the table's size, have no entry to
    // remove. This also keeps the index below within the table.
    if (!x->PortOnAMultiportCard || x->PortIndex < 1 || x->PortIndex > SERIAL_MAX_PORTS_INDEXED) return;
    const ULONG slot = x->PortIndex - 1;
    PLIST_ENTRY e = &x->CommonInterruptObject;
    // The ring is entered at the port's own link, hence the test at the end: a port alone on it is
    // looked at once, and its own table is skipped.
    do {
        SerialPortExtension* y = CONTAINING_RECORD(e, SerialPortExtension, CommonInterruptObject);
        SerialMultiportTable* t = y == x ? nullptr : SerialMultiportTableOf(y);
        // Several cards can be on one interrupt and each may use the same slot number, so an entry
        // is cleared only if it really points to this port.
        if (t != nullptr && t->Extensions[slot] == x) {
            t->Extensions[slot] = nullptr;
            // The mask must follow the table. For PortIndex 3 the slot is 2 and bit 0x04 is
            // cleared, turning a mask of 0x07 into 0x03.
            t->UsablePortMask = static_cast<UCHAR>(t->UsablePortMask & ~(1u << slot));
            return;
        }
        e = e->Flink;
    } while (e != &x->CommonInterruptObject);
}

// Serves both a finished port and one abandoned half-way by SerialInitializeController. The
// extension was zeroed at the start, so whatever was never set up is null or FALSE here and is
// passed over.
void SerialCleanupDevice(SerialPortExtension* x) {
    if (x->ModemPort) {
        // The modem tick first, while its interrupt is still there: a pass
        // already running on another processor ends before anything it
        // uses goes.
        KeCancelTimer(&x->Dudad.ModemTimer);
        // The timer is cancelled first so that it cannot queue the tick again. Then queued DPCs
        // are taken out, and last comes the wait for a pass that has already begun, which removing
        // a DPC does not stop.
        KeRemoveQueueDpc(&x->Dudad.ModemTickDpc);
        KeRemoveQueueDpc(&x->Dudad.WakeupDpc);
        DudadWaitForPass();
        ReleaseEEPROMAndThread(x);
    }
    // leave_card finds the card through the CommonInterruptObject ring, so it goes before the port
    // is taken out of the interrupt lists.
    leave_card(x);
    SerialMultiportTable* emptied = SerialRemoveFromIsrLists(x);
    // The list removal may hand back a multiport table, and freeing it is this routine's task.
    if (emptied != nullptr) ExFreePool(emptied);
    if (x->Interrupt != nullptr) {
        // The interrupt object is shared, so only its last port disconnects it; the others merely
        // drop their pointer. That pointer must still be set while the other ports are compared
        // with it.
        if (!interrupt_still_used(x)) IoDisconnectInterrupt(static_cast<PKINTERRUPT>(x->Interrupt));
        x->Interrupt = nullptr;
    }
    if (x->CIsrSw != nullptr) {
        ExFreePool(x->CIsrSw);
        x->CIsrSw = nullptr;
    }
    // Timers and DPCs are stopped before the names and the read buffer they could still reach are
    // freed.
    SerialStopPortTimersAndDpcs(x);
    // Builds the link path from ObjectDirectory and SymbolicLinkName, so it has to precede the
    // free_string calls.
    SerialCleanupExternalNaming(x);
    free_string(&x->DeviceName);
    // These three are still empty if creation failed before take_string; the record then owns the
    // names and frees them itself.
    free_string(&x->ObjectDirectory);
    free_string(&x->NtNameForPort);
    free_string(&x->SymbolicLinkName);
    if (x->InterruptReadBuffer != nullptr) {
        ExFreePool(x->InterruptReadBuffer);
        x->InterruptReadBuffer = nullptr;
    }
    // Only registers reached through memory were mapped. For I/O ports the flag is FALSE and there
    // is nothing to undo.
    if (x->UnMapRegisters && x->Controller != nullptr) MmUnmapIoSpace(x->Controller, x->SpanOfController);
    if (x->UnMapStatus && x->InterruptStatus != nullptr) MmUnmapIoSpace(x->InterruptStatus, x->SpanOfInterruptStatus);
    x->UnMapRegisters = FALSE;
    x->UnMapStatus = FALSE;
}

}  // namespace


// Returns a pointer the register access can use, either a mapping or a port number in pointer
// form. Null means the bus address could not be translated or the memory could not be mapped, and
// *mapped is then FALSE.
PVOID SerialGetMappedAddress(INTERFACE_TYPE type, ULONG bus, PHYSICAL_ADDRESS address, ULONG length, ULONG space,
                             BOOLEAN* mapped) {
    *mapped = FALSE;
    PHYSICAL_ADDRESS translated{};
    // Passed both ways: the requested space goes in and the one the processor must use comes out.
    // An I/O address on the bus can come back as memory, so the branch below tests this copy and
    // not the argument.
    ULONG translated_space = space;
    if (!HalTranslateBusAddress(type, bus, address, &translated_space, &translated)) return nullptr;
    if (translated_space == 0) {
        PVOID p = MmMapIoSpace(translated, length, MmNonCached);
        *mapped = p != nullptr ? TRUE : FALSE;
        return p;
    }
    // A port address needs no mapping and so no unmapping; its number simply becomes the pointer.
    return port_address<UCHAR>(static_cast<std::uint32_t>(translated.QuadPart));
}

NTSTATUS SerialInitializeController(PDRIVER_OBJECT driver, SerialPortConfig* c, BOOLEAN map_status,
                                    SerialPortExtension** out) {
    *out = nullptr;
    // The kernel debugger's port is not ours to take.
    if (KdComPortInUse != nullptr &&
        KdComPortInUse == port_address<UCHAR>(static_cast<std::uint32_t>(c->Controller.QuadPart))) {
        // The record is used up on every path, success or failure, so the caller must not touch it
        // after the call.
        SerialFreeConfig(c);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::u16string name = u"\\Device\\" + std::u16string(text_of(c->NtNameForPort));
    // Borrows the characters of name, which stays alive to the end of the routine; the port keeps
    // its own string through set_string.
    UNICODE_STRING device_name{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                               name.data()};
    PDEVICE_OBJECT device = nullptr;
    // The TRUE makes the device exclusive, so only one handle can be open at a time. The port
    // extension lives inside the device object and disappears with it.
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(SerialPortExtension), &device_name, FILE_DEVICE_SERIAL_PORT, 0,
                                   TRUE, &device))) {
        SerialFreeConfig(c);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* x = serial_extension(device);
    // Every later failure goes through SerialCleanupDevice, which decides by null pointers and
    // zero flags what has to be undone.
    std::memset(static_cast<void*>(x), 0, sizeof *x);
    // The modem's port is recognised by its address alone. The comparison settles which interrupt,
    // resources and interrupt routine the port gets.
    const bool modem_port = c->Controller.QuadPart == modem::ComAddress;
    if (modem_port) {
        x->ModemPort = 1;
        QvSerialFoundPort = 1;
    }
    x->Jensen = c->Jensen;
    SerialInitializePortRecord(x, device);
    set_string(&x->DeviceName, name);

    bool reported = false;
    // The one way out once the device exists. The trace still reads the record, the resources are
    // withdrawn while the device is there, the cleanup works inside the extension, and only then
    // are the device and the record freed.
    const auto fail = [&](NTSTATUS status) {
        SerialTrace(SERIAL_TRACE_PNP, "port at 0x%llX not created: status 0x%08lX",
                    static_cast<unsigned long long>(c->Controller.QuadPart),
                    static_cast<unsigned long>(static_cast<ULONG>(status)));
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
    // The result is tested only further down, after the mapping flag and the card's addresses are
    // stored; no register is touched in between.
    x->Controller = static_cast<PUCHAR>(SerialGetMappedAddress(c->InterfaceType, c->BusNumber, c->Controller,
                                                               c->SpanOfController, c->AddressSpace, &unmap));
    x->UnMapRegisters = unmap;
    if (modem_port) {
        x->MappedCardBase = port_address<UCHAR>(DudadAddress);
        modem::BaseAddress = DudadAddress;
        x->CardIoBase.QuadPart = DudadAddress;
    }
    if (x->Controller == nullptr) return fail(STATUS_NONE_MAPPED);
    // Without map_status the port's InterruptStatus stays null even when the record names one, and
    // the resource report then leaves the register out.
    if (map_status && SerialHasInterruptStatus(c)) {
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
    // May still be raised to TRUE for the modem's port when the resources are reported.
    x->InterruptShareable = c->PermitSystemWideShare != 0;
    // The modem's interrupt is read again here and replaces whatever the record carried, so the
    // vector lookup and the report both use the current one.
    if (modem_port) c->OriginalIrql = c->OriginalVector = modem::Irq;
    x->OriginalVector = c->OriginalVector;
    x->OriginalIrql = c->OriginalIrql;
    x->PortIndex = c->PortIndex;
    x->Indexed = static_cast<UCHAR>(c->Indexed != 0);
    x->MaskInverted = c->MaskInverted;
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    // Turns the bus's level and vector into the system vector, the IRQL and the set of processors
    // that can take the interrupt. The originals are kept beside them for the report.
    x->Vector = HalGetInterruptVector(x->InterfaceType, x->BusNumber, x->OriginalIrql, x->OriginalVector, &irql,
                                      &affinity);
    x->Irql = irql;
    x->ProcessorAffinity = affinity;
    x->PermitShare = c->PermitShare;
    // Affinity is a bit mask of processors: 0x1 means the first one alone and gives 0, while 0x3
    // means two processors and gives 1.
    if (modem_port) SMPFlag = x->ProcessorAffinity != 1 ? 1 : 0;

    BOOLEAN conflict = FALSE;
    // Comes before the probe, so the UART's registers are not touched if another driver already
    // claims the range or the interrupt.
    SerialReportResourcesDevice(x, &conflict);
    // Set before the conflict is looked at, so that a refused claim is withdrawn too.
    reported = true;
    if (conflict) return fail(STATUS_INSUFFICIENT_RESOURCES);
    // Needed by the probe, which writes the trigger level into the FIFO control register.
    x->RxFifoTrigger = rx_trigger(c->RxFIFO);
    x->TxFifoAmount = tx_fifo_amount(c->TxFIFO);
    // A disabled port is refused without being probed, since the first test already decides.
    if (c->DisablePort != 0 || !SerialDoesPortExist(x, c->ForceFifoEnable != 0)) return fail(STATUS_NO_SUCH_DEVICE);
    // The standard XON and XOFF characters, DC1 and DC3.
    x->SpecialChars.XonChar = 0x11;
    x->SpecialChars.XoffChar = 0x13;
    x->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    x->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    // The starting line setting is seven data bits with even parity, and the mask matches it: 0x7F
    // covers the seven data bits, so 0xC1 becomes 0x41.
    x->LineControl = uart::LCR_DATA_7 | uart::LCR_PARITY_EVEN;
    x->ValidDataMask = 0x7F;
    x->CurrentBaud = 1200;
    x->SupportedBauds = SerialSupportedBauds(x->ClockRate);
    x->DeviceIsOpened = FALSE;
    // The names move without being copied and leave empty strings in the record, so freeing the
    // record below does not free them. No failure path follows, so they have one owner at all
    // times.
    take_string(&x->ObjectDirectory, &c->ObjectDirectory);
    take_string(&x->NtNameForPort, &c->NtNameForPort);
    take_string(&x->SymbolicLinkName, &c->SymbolicLinkName);
    SerialSetupExternalNaming(x);
    // NT counts time in units of 100 ns, and a negative timer value is relative to now: -1 is the
    // shortest wait and -10,000,000 is one second. The positive 200,000,000 amounts to 20 seconds.
    x->ShortIntervalAmount.QuadPart = -1;
    x->LongIntervalAmount.QuadPart = -10'000'000;
    x->CutOverAmount.QuadPart = 200'000'000;
    SerialTrace(SERIAL_TRACE_PNP, "port created: %s at 0x%llX, level %lu, vector %lu",
                modem_port ? "the modem's" : "a serial port", static_cast<unsigned long long>(c->Controller.QuadPart),
                static_cast<unsigned long>(x->OriginalIrql), static_cast<unsigned long>(x->Vector));
    // Last use of the record: the trace above still reads its address.
    SerialFreeConfig(c);
    *out = x;
    return STATUS_SUCCESS;
}

NTSTATUS SerialInitializeOneController(PDRIVER_OBJECT driver, SerialPortConfig* c, BOOLEAN map_status,
                                       SerialPortExtension** out) {
    const NTSTATUS status = SerialInitializeController(driver, c, map_status, out);
    // The record is already freed and *out is null at this point, so there is nothing to clean up.
    if (!NT_SUCCESS(status)) return status;
    SerialPortExtension* x = *out;
    // The modem's port is served by the modem tick; its interrupt is the
    // DSP's.
    x->OurIsr = x->ModemPort ? DudadInterruptServiceRoutine : SerialISR;
    x->OurIsrContext = x;
    return STATUS_SUCCESS;
}

void SerialUnReportResourcesDevice(SerialPortExtension* x) {
    CM_RESOURCE_LIST empty{};
    // One full descriptor with no partial descriptors is an empty claim. Reported for the same
    // device, it replaces the earlier list and so gives the resources back.
    empty.Count = 1;
    empty.List[0].InterfaceType = x->InterfaceType;
    empty.List[0].BusNumber = x->BusNumber;
    BOOLEAN conflict;
    UNICODE_STRING cls;
    RtlInitUnicodeString(&cls, u"LOADED SERIAL DRIVER RESOURCES");
    // The size ends where the first partial descriptor would begin, in agreement with the count of
    // zero.
    IoReportResourceUsage(&cls, x->DeviceObject->DriverObject, nullptr, 0, x->DeviceObject, &empty,
                          sizeof(ULONG) + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                              offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors),
                          FALSE, &conflict);
}

// The order is fixed: withdrawing needs the device object, cleanup needs the extension, and
// IoDeleteDevice releases both, so x must not be used afterwards.
void SerialDeletePort(SerialPortExtension* x) {
    SerialUnReportResourcesDevice(x);
    SerialCleanupDevice(x);
    IoDeleteDevice(x->DeviceObject);
}
