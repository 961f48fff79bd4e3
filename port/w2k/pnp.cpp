// The Plug-and-Play device of the Windows 2000 modem driver: add-device and
// device creation, the gating every dispatch routine goes through, the
// requests held while the device stops, the Plug-and-Play requests and the
// removal of the device.
#include <cstring>
#include <string>

#include "platform/nt/ntreg.h"
#include "port/serial/serial_trace.h"
#include "port/w2k/tarnwdm.h"

// Creates and attaches the modem's device object, then steers it through start, stop and removal.
// The dispatch routines here enter by SerialIrpPrologue, which counts the request in PendingIRPCnt
// and lets SerialFilterIrp pass, hold or refuse it by the bits of DevicePNPAccept; forwarding
// through pass_down gives the count back. Stop and remove change those bits, then wait for the
// count to run out before the hardware or the device goes. ModemPortStarted and ModemPortDevice
// record whether a port runs and on which device, and a start is refused while one does.
UCHAR ModemPortStarted = 0;
ULONG SerialDeviceCounter = 0;
PDEVICE_OBJECT ModemPortDevice = nullptr;

namespace {

constexpr const WCHAR* kDeviceNamePrefix = u"\\Device\\zolk4408";
constexpr const WCHAR* kMultiportValue = u"MultiportDevice";
constexpr const WCHAR* kIsaSerialId = u"*PNP0501";
constexpr const WCHAR* kMultiportSerialId = u"*PNP0502";
// "Not enough resources were available for the driver."
constexpr NTSTATUS kEventNoResources = nt_status(0xC0060008);

SerialPortExtension* ext_of(PDEVICE_OBJECT device) {
    return static_cast<SerialPortExtension*>(device->DeviceExtension);
}

// Reuses the current stack location for the lower driver, so no completion routine can be set on
// this path and the request must not be touched afterwards. The count taken by SerialIrpPrologue
// is dropped inside SerialCallLowerDriver; a caller that dropped it again would let a removal
// finish too early.
NTSTATUS pass_down(PIRP irp, SerialPortExtension* x) {
    IoSkipCurrentIrpStackLocation(irp);
    return SerialCallLowerDriver(x, x->LowerDeviceObject, irp);
}

// "MultiportDevice" of the device key; 0 when absent.
ULONG multiport_device(SerialPortExtension* x) {
    ULONG multiport = 0;
    HANDLE key = nullptr;
    if (NT_SUCCESS(IoOpenDeviceRegistryKey(x->Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) {
        // The name's length is given in bytes without the terminator: 15 characters make 30.
        SerialGetRegistryKeyValue(key, kMultiportValue,
                                  static_cast<ULONG>(std::char_traits<char16_t>::length(kMultiportValue) * 2),
                                  &multiport, sizeof multiport);
        ZwClose(key);
    }
    return multiport;
}

// Sends the request down first, because the capabilities are only worth copying once the bus
// driver has filled them in. When the lower drivers fail it, the state map and wake levels in the
// extension stay as they were, and the request ends with the lower status.
NTSTATUS query_capabilities(PIRP irp, SerialPortExtension* x) {
    SerialForwardAndWait(x, irp);
    const NTSTATUS status = irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        const DEVICE_CAPABILITIES* c = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
        // Copies the sleeping states up to shutdown. Unspecified and working are set by hand
        // below, so a working system maps to D0 whatever the bus reports.
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) x->DeviceStateMap[s] = c->DeviceState[s];
        x->DeviceStateMap[PowerSystemUnspecified] = PowerDeviceUnspecified;
        x->DeviceStateMap[PowerSystemWorking] = PowerDeviceD0;
        x->SystemWake = c->SystemWake;
        x->DeviceWake = c->DeviceWake;
        // A device that can wake from some power state while the bus names no system state is
        // taken to wake from the lightest sleep: DeviceWake D2 with SystemWake unspecified gives
        // PowerSystemSleeping1.
        if (x->DeviceWake != PowerDeviceUnspecified && x->SystemWake == PowerSystemUnspecified) {
            x->SystemWake = PowerSystemSleeping1;
        }
    }
    return SerialCompleteNow(x, irp, status, irp->IoStatus.Information);
}

// Edits the requirements list in place after the lower drivers have had their turn, so that the
// interrupt, and on a multiport card the one-port status register, can be assigned to several
// devices at once.
NTSTATUS filter_requirements(PIRP irp, SerialPortExtension* x) {
    SerialForwardAndWait(x, irp);
    // A lower driver that changed the list leaves it in Information. If it failed the request or
    // left nothing there, the list that came in the stack location is used, and that one may be
    // null too.
    auto* list = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(irp->IoStatus.Information);
    if (!NT_SUCCESS(irp->IoStatus.Status) || list == nullptr) {
        list = IoGetCurrentIrpStackLocation(irp)->Parameters.FilterResourceRequirements.IoResourceRequirementList;
    }
    if (list != nullptr) {
        const bool multiport = multiport_device(x) != 0;
        PIO_RESOURCE_LIST alternative = list->List;
        // Alternatives have different numbers of descriptors, so the next one is found with
        // IoNextResourceList and not by indexing List.
        for (ULONG a = 0; a < list->AlternativeLists; ++a, alternative = IoNextResourceList(alternative)) {
            bool interrupt_done = false;
            // Starting as done on an ordinary port keeps a one-port range there exclusive. On a
            // multiport card with ranges of 8, 1 and 1 ports, the first is skipped, the second
            // becomes shared and the third is left alone.
            bool status_port_done = !multiport;
            for (ULONG d = 0; d < alternative->Count; ++d) {
                IO_RESOURCE_DESCRIPTOR& desc = alternative->Descriptors[d];
                if (desc.Type == CmResourceTypeInterrupt && !interrupt_done) {
                    // Whether the interrupt was offered as shared must be noted before the next
                    // line overwrites it; SerialInitController later keeps this TRUE when it works
                    // out the port's own setting.
                    if (desc.ShareDisposition == CmResourceShareShared) x->InterruptShareable = TRUE;
                    desc.ShareDisposition = CmResourceShareShared;
                    interrupt_done = true;
                } else if (desc.Type == CmResourceTypePort && !status_port_done && desc.u.Port.Length == 1) {
                    desc.ShareDisposition = CmResourceShareShared;
                    status_port_done = true;
                }
            }
        }
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    return SerialCompleteNow(x, irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

// Appends the serial port's id to the hardware-id list the request carries
// (a new list when it carries none).
NTSTATUS query_hardware_ids(PIRP irp, SerialPortExtension* x) {
    const WCHAR* id = multiport_device(x) != 0 ? kMultiportSerialId : kIsaSerialId;
    const std::size_t id_chars = std::char_traits<char16_t>::length(id) + 1;
    auto* old = reinterpret_cast<PWSTR>(irp->IoStatus.Information);
    // Walks the strings up to the empty one that ends the list. A list of "A" and "B" gives 4: two
    // letters and their two terminators. A null or empty list gives 0.
    std::size_t old_chars = 0;  // the entries, without the list's final terminator
    if (old != nullptr) {
        while (old[old_chars] != 0) old_chars += std::char_traits<char16_t>::length(old + old_chars) + 1;
    }
    // Room for the old entries, the new id with its terminator, and the list's final terminator.
    // With 4 old characters and the 9 of "*PNP0501" that is (4 + 9 + 1) * 2 = 28 bytes.
    const std::size_t bytes = (old_chars + id_chars + 1) * sizeof(WCHAR);
    auto* list = static_cast<PWSTR>(ExAllocatePool(PagedPool, bytes));
    // The old list has not been touched yet, so on failure it goes back in Information unchanged.
    if (list == nullptr) return SerialCompleteNow(x, irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
    if (old != nullptr) std::memcpy(list, old, old_chars * sizeof(WCHAR));
    std::memcpy(list + old_chars, id, id_chars * sizeof(WCHAR));
    list[old_chars + id_chars] = 0;
    // The request owns the list it carries, so replacing the pointer means freeing the old block
    // here, after its entries were copied.
    if (old != nullptr) ExFreePool(old);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return pass_down(irp, x);
}

// Ends the device for good. The count starts at 1 for the device itself and this request makes it
// 2; passing the request down takes it to 1 and the decrement below to 0, so with nothing else
// inside there is no wait. Otherwise the last SerialIrpEpilogue signals the event.
NTSTATUS remove_device(PDEVICE_OBJECT device, PIRP irp, SerialPortExtension* x) {
    x->DevicePNPAccept |= SERIAL_PNPACCEPT_REMOVING;
    // Every request still inside (queued, current or held) ends now, so the
    // count below can reach zero.
    SerialKillPendingIrps(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    pass_down(irp, x);
    if (InterlockedDecrement(&x->PendingIRPCnt) > 0) {
        KeWaitForSingleObject(&x->PendingIRPEvent, Executive, KernelMode, FALSE, nullptr);
    }
    // Only the running modem's removal ends the modem (a refused second
    // card's stack holds none of it).
    const bool modem_port = device == ModemPortDevice;
    // Whether this was the modem's device has to be settled before this call, which clears
    // ModemPortDevice and deletes the device object; neither the device nor x may be used after
    // it.
    SerialRemoveDevice(device);
    if (modem_port) ModemPortStarted = 0;
    return STATUS_SUCCESS;
}

// The card has gone: nothing reaches it any more. New requests fail, the
// waiting ones end, the interrupt, timer, threads and names go, and the
// modem may start on the next card; the remove after the last close
// finishes the device.
NTSTATUS surprise_removal(PDEVICE_OBJECT device, PIRP irp, SerialPortExtension* x) {
    // The bit is set before the kill, so a request arriving meanwhile is refused instead of
    // joining a queue that has just been emptied. Nothing waits for the count here; the later
    // remove does that.
    x->DevicePNPAccept |= SERIAL_PNPACCEPT_REMOVING;
    SerialKillPendingIrps(device);
    if (x->Flags & SERIAL_FLAGS_STARTED) {
        SerialReleaseResources(x);
        // Clearing the flag keeps SerialRemoveDevice from releasing the same resources a second
        // time.
        x->Flags &= ~SERIAL_FLAGS_STARTED;
    }
    SerialCleanupExternalNaming(x);
    if (device == ModemPortDevice) {
        // ModemPortDevice keeps pointing here until another card starts. If one does, the late
        // remove of this device no longer matches it and leaves the new card's state alone.
        ModemPortStarted = 0;
        ModemControllerStarted = 0;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return pass_down(irp, x);
}

NTSTATUS stop_device(PIRP irp, SerialPortExtension* x) {
    x->Flags |= SERIAL_FLAGS_STOPPED;
    x->PNPState = SERIAL_PNP_STOPPING;
    // STOPPING gives way to STOPPED in one store, so other threads do not see a moment with
    // neither bit set.
    x->DevicePNPAccept = (x->DevicePNPAccept & ~SERIAL_PNPACCEPT_STOPPING) | SERIAL_PNPACCEPT_STOPPED;
    // A wait-wake request armed at an earlier power-down and left when the
    // system woke by other means is counted below, and nothing else ends it
    // while the device stops: it is cancelled, as a close cancels it. The
    // next power-down arms it again.
    if (x->PendingWakeIrp != nullptr) IoCancelIrp(x->PendingWakeIrp);
    // This request's count and the device's own go; what is left are the
    // requests still inside. The device's own count comes back afterwards,
    // so the request goes down without a second epilogue.
    InterlockedDecrement(&x->PendingIRPCnt);
    // On an idle device the count goes 2, 1, 0 and there is no wait. With one request still inside
    // it goes 3, 2, 1, and that request's epilogue brings it to 0 and sets the event.
    if (InterlockedDecrement(&x->PendingIRPCnt) > 0) {
        KeWaitForSingleObject(&x->PendingIRPEvent, Executive, KernelMode, FALSE, nullptr);
    }
    InterlockedIncrement(&x->PendingIRPCnt);
    // The interrupt and registers may be given up only now, after the wait, because a request
    // still inside could be using them.
    if (x->Flags & SERIAL_FLAGS_STARTED) {
        SerialReleaseResources(x);
        x->Flags &= ~SERIAL_FLAGS_STARTED;
    }
    // Opens the gate in SerialPnpDispatch, so the start that follows a stop for rebalancing is not
    // refused.
    ModemPortStarted = 0;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(x->LowerDeviceObject, irp);
}

bool port_open(SerialPortExtension* x) { return x->OpenCount != 0; }

}  // namespace

// ------------------------------------------------------------- gating

NTSTATUS SerialIrpPrologue(PIRP Irp, SerialPortExtension* Extension) {
    // Counted before the state is looked at: a request that gets past the filter is already
    // visible to a stop or remove that waits. The count is held for a refused request as well, so
    // the refusing path has to account for it.
    InterlockedIncrement(&Extension->PendingIRPCnt);
    return SerialFilterIrp(Irp, Extension);
}

// Decides a request's fate and returns STATUS_SUCCESS only when the caller may go on.
// Plug-and-Play requests pass whatever the bits say, since they are what ends a pending stop or
// removal. STATUS_PENDING means the request now sits in StalledIrpQueue and belongs to that queue.
NTSTATUS SerialFilterIrp(PIRP Irp, SerialPortExtension* Extension) {
    // Despite its name the field holds reasons not to accept: zero is the normal state and lets
    // everything through.
    const ULONG accept = Extension->DevicePNPAccept;
    if (accept == 0) return STATUS_SUCCESS;
    const bool pnp = IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_PNP;
    // Tested before STOPPING, so with both bits set a request fails at once and is not held for a
    // device that is going away.
    if ((accept & SERIAL_PNPACCEPT_REMOVING) && !pnp) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        return STATUS_DELETE_PENDING;
    }
    if ((accept & SERIAL_PNPACCEPT_STOPPING) && !pnp) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        // A cancel that came before a cancel routine was set has had nobody to call. Testing under
        // the cancel lock catches it; otherwise the request would be held although its sender had
        // given it up.
        if (Irp->Cancel) {
            IoReleaseCancelSpinLock(irql);
            Irp->IoStatus.Status = STATUS_CANCELLED;
            return STATUS_CANCELLED;
        }
        // The request must be marked before STATUS_PENDING is returned, and before the lock is
        // released, since from then on another thread may complete it.
        IoMarkIrpPending(Irp);
        InsertTailList(&Extension->StalledIrpQueue, &Irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(Irp, SerialCancelStalledIrp);
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    }
    return STATUS_SUCCESS;
}

void SerialIrpEpilogue(SerialPortExtension* Extension) {
    // Reaches zero only after a stop or remove has taken away the device's own count, so the event
    // is not set in ordinary traffic. It is a synchronization event: one wait consumes it and
    // leaves it ready for the next stop.
    if (InterlockedDecrement(&Extension->PendingIRPCnt) == 0) KeSetEvent(&Extension->PendingIRPEvent, 0, FALSE);
}

NTSTATUS SerialCallLowerDriver(SerialPortExtension* Extension, PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    // The request may be completed and freed by the time this returns, so only the extension is
    // touched afterwards. The count still held until the epilogue keeps the extension alive across
    // the call.
    const NTSTATUS status = IofCallDriver(LowerDevice, Irp);
    SerialIrpEpilogue(Extension);
    return status;
}

NTSTATUS SerialPoCallLowerDriver(SerialPortExtension* Extension, PDEVICE_OBJECT LowerDevice, PIRP Irp) {
    // Power requests have to travel by PoCallDriver on this platform, which keeps their order in
    // the device stack; apart from that the steps are those of SerialCallLowerDriver.
    const NTSTATUS status = PoCallDriver(LowerDevice, Irp);
    SerialIrpEpilogue(Extension);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here and hands the request back
// to SerialForwardAndWait, which may then read it and must see to completing it.
NTSTATUS SerialSyncCompletion(PDEVICE_OBJECT /*DeviceObject*/, PIRP /*Irp*/, PVOID Event) {
    KeSetEvent(static_cast<PKEVENT>(Event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request down and returns once the lower drivers have finished with it. The request's
// count is kept, so the caller still owes the completion and the epilogue. It may block, so it has
// to run at passive level.
NTSTATUS SerialForwardAndWait(SerialPortExtension* Extension, PIRP Irp) {
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    // The location is copied, not skipped, because the completion routine needs a location of its
    // own below ours.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SerialSyncCompletion, &done, TRUE, TRUE, TRUE);
    const bool power = IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER;
    NTSTATUS status = power ? PoCallDriver(Extension->LowerDeviceObject, Irp)
                            : IofCallDriver(Extension->LowerDeviceObject, Irp);
    // The event lives on this stack frame, so a pending request must be waited for before
    // returning. The real status is then in the request; STATUS_PENDING only said it was not
    // ready.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}

// ------------------------------------------------------- held requests

void SerialCancelStalledIrp(PDEVICE_OBJECT /*DeviceObject*/, PIRP Irp) {
    SerialTrace(SERIAL_TRACE_QUEUE, "%s cancelled while held", SerialDescribeIrp(Irp).Text);
    // The caller holds the cancel lock on entry, and that lock guards the queue, so the entry is
    // unlinked before it is released. Completion comes after the release because it can run other
    // drivers' code.
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Cancels the held requests one at a time from the tail. Each pass depends on the cancel routine
// unlinking its entry; otherwise the loop would find the same request again.
void SerialKillStalledIrps(PDEVICE_OBJECT DeviceObject) {
    SerialPortExtension* x = ext_of(DeviceObject);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(&x->StalledIrpQueue)) {
        PIRP irp = CONTAINING_RECORD(x->StalledIrpQueue.Blink, IRP, Tail.Overlay.ListEntry);
        if (irp->CancelRoutine == nullptr) IoSetCancelRoutine(irp, SerialCancelStalledIrp);
        SerialCancelHeldIrp(DeviceObject, irp, irql);
        // SerialCancelHeldIrp gives up the lock, so it is taken again before the list is looked
        // at.
        IoAcquireCancelSpinLock(&irql);
    }
    IoReleaseCancelSpinLock(irql);
}

// Sends the held requests through their dispatch routines in the order they came. STOPPING must be
// cleared before the call, or the filter would put each one back on the tail and the loop would
// not end.
void SerialReleaseStalledIrps(SerialPortExtension* Extension) {
    PDEVICE_OBJECT device = Extension->DeviceObject;
    PDRIVER_OBJECT driver = device->DriverObject;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(&Extension->StalledIrpQueue)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&Extension->StalledIrpQueue), IRP, Tail.Overlay.ListEntry);
        // Done while the lock is held: once the entry is off the list, a cancel that still found
        // SerialCancelStalledIrp would unlink it twice.
        IoSetCancelRoutine(irp, nullptr);
        IoReleaseCancelSpinLock(irql);
        // The lock has to be free here, since the dispatch routine goes through the filter, which
        // may take it.
        driver->MajorFunction[IoGetCurrentIrpStackLocation(irp)->MajorFunction](device, irp);
        IoAcquireCancelSpinLock(&irql);
    }
    IoReleaseCancelSpinLock(irql);
}

void SerialKillPendingIrps(PDEVICE_OBJECT DeviceObject) {
    // The queues, the current wait, and a counting XOFF counter and an
    // immediate character held back (as a cleanup ends them), then the
    // requests held over a stop.
    SerialCleanupQueues(DeviceObject);
    SerialKillStalledIrps(DeviceObject);
}

// ------------------------------------------------------ add and create

NTSTATUS SerialAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    // A call without a physical device has no stack to attach to, so it is turned away before
    // anything is created.
    if (PhysicalDeviceObject == nullptr) return STATUS_NO_MORE_ENTRIES;
    // The modem's removal took the diagnostics device with it; a card added
    // to the driver still loaded brings it back for the programs.
    SerialCreateDebugDeviceIfGone(DriverObject);
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status = SerialCreateDevice(DriverObject, &device);
    if (!NT_SUCCESS(status)) return status;
    SerialPortExtension* x = ext_of(device);
    x->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    x->Pdo = PhysicalDeviceObject;
    // DO_BUFFERED_IO has read and write data passed through a system buffer, and DO_POWER_PAGABLE
    // lets power requests arrive at passive level, where waiting is allowed.
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    return STATUS_SUCCESS;
}

// Builds a numbered device name, creates the device and brings its extension to the state before a
// start. On failure both name buffers are freed and NewDeviceObject is not written; on success
// they belong to the extension until SerialRemoveDevice.
NTSTATUS SerialCreateDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* NewDeviceObject) {
    std::u16string text(kDeviceNamePrefix);
    // The number is used up even if creation fails below, so a later device does not meet a name
    // already tried.
    for (char c : std::to_string(SerialDeviceCounter++)) text += static_cast<char16_t>(c);
    // Length leaves out the terminator and the buffers include it: 17 characters give a length of
    // 34 and a buffer of 36 bytes.
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    auto* name = static_cast<PWSTR>(ExAllocatePool(PagedPool, bytes + sizeof(WCHAR)));
    auto* nt_name = static_cast<PWSTR>(ExAllocatePool(PagedPool, bytes + sizeof(WCHAR)));
    if (name == nullptr || nt_name == nullptr) {
        if (name != nullptr) ExFreePool(name);
        if (nt_name != nullptr) ExFreePool(nt_name);
        SerialLogEvent(DriverObject, nullptr, kEventNoResources, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(name, text.c_str(), bytes + sizeof(WCHAR));
    // Two separate copies, because DeviceName and NtNameForPort are freed one by one at removal; a
    // shared buffer would be freed twice.
    std::memcpy(nt_name, text.c_str(), bytes + sizeof(WCHAR));
    UNICODE_STRING device_name{bytes, static_cast<USHORT>(bytes + sizeof(WCHAR)), name};
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(DriverObject, sizeof(SerialPortExtension), &device_name, FILE_DEVICE_SERIAL_PORT,
                                   0, TRUE, &device))) {
        ExFreePool(name);
        ExFreePool(nt_name);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SerialPortExtension* x = ext_of(device);
    std::memset(static_cast<void*>(x), 0, sizeof *x);
    // The device's own count. It keeps PendingIRPCnt from reaching zero between requests; only a
    // stop or a remove takes it away.
    x->PendingIRPCnt = 1;
    // Set explicitly, since the zero left by the memset would mean an unspecified power state.
    x->PowerState = PowerDeviceD0;
    x->DeviceName = device_name;
    x->NtNameForPort = UNICODE_STRING{bytes, static_cast<USHORT>(bytes + sizeof(WCHAR)), nt_name};
    x->DriverObject = DriverObject;
    x->ModemPort = 1;  // the COM port (the diagnostics device is not made here)
    SerialInitializePortRecord(x, device);  // the device object, queues, timers and DPCs
    InitializeListHead(&x->StalledIrpQueue);
    KeInitializeEvent(&x->PendingIRPEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&x->SerialStartEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&x->PowerD0Event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&x->SerialSyncEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&x->PowerEvent, SynchronizationEvent, FALSE);
    ExInitializeFastMutex(&x->OpenMutex);
    // The I/O manager clears this flag only for devices made during driver entry; one made on
    // add-device would stay closed to opens without this line.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *NewDeviceObject = device;
    return STATUS_SUCCESS;
}

// ------------------------------------------------------ Plug and Play

NTSTATUS SerialPnpDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    SerialPortExtension* x = ext_of(DeviceObject);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    SerialTrace(SERIAL_TRACE_PNP, "%s in state %lu, accepting 0x%lX", SerialDescribeIrp(Irp).Text,
                static_cast<unsigned long>(x->PNPState), static_cast<unsigned long>(x->DevicePNPAccept));
    NTSTATUS status = SerialIrpPrologue(Irp, x);
    if (status != STATUS_SUCCESS) return SerialRefuseRequest(x, Irp, status);

    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE:
            // The modem's state is global, so a second card is refused here, before
            // SerialStartDevice can touch it.
            if (ModemPortStarted) {
                SerialTrace(SERIAL_TRACE_PNP, "start refused: a modem port is started already");
                return SerialCompleteNow(x, Irp, STATUS_UNSUCCESSFUL, Irp->IoStatus.Information);
            }
            status = SerialStartDevice(DeviceObject, Irp);
            if (NT_SUCCESS(status)) {
                ModemPortStarted = 1;
                ModemPortDevice = DeviceObject;
            }
            SerialTrace(SERIAL_TRACE_PNP, "start: status 0x%08lX",
                        static_cast<unsigned long>(static_cast<ULONG>(status)));
            return SerialCompleteNow(x, Irp, status, Irp->IoStatus.Information);

        case IRP_MN_QUERY_REMOVE_DEVICE:
            // The open count is tested and the refusing bit set in one hold of OpenMutex, so an
            // open that takes the same mutex falls either before the test or after the bit.
            ExAcquireFastMutex(&x->OpenMutex);
            if (port_open(x)) {
                ExReleaseFastMutex(&x->OpenMutex);
                return SerialCompleteNow(x, Irp, STATUS_DEVICE_BUSY, Irp->IoStatus.Information);
            }
            x->DevicePNPAccept |= SERIAL_PNPACCEPT_REMOVING;
            x->PNPState = SERIAL_PNP_QREMOVE;
            ExReleaseFastMutex(&x->OpenMutex);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return pass_down(Irp, x);

        case IRP_MN_REMOVE_DEVICE: return remove_device(DeviceObject, Irp, x);

        case IRP_MN_SURPRISE_REMOVAL: return surprise_removal(DeviceObject, Irp, x);

        case IRP_MN_CANCEL_REMOVE_DEVICE:
            x->DevicePNPAccept &= ~SERIAL_PNPACCEPT_REMOVING;
            x->PNPState = SERIAL_PNP_STARTED;
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return pass_down(Irp, x);

        case IRP_MN_STOP_DEVICE: return stop_device(Irp, x);

        case IRP_MN_QUERY_STOP_DEVICE:
            if (x->PortOnAMultiportCard) return SerialCompleteNow(x, Irp, STATUS_NOT_SUPPORTED, Irp->IoStatus.Information);
            // A device not started has no requests to hold, so its state stays as it is, and a
            // later cancel-stop finds no QSTOP to undo.
            if (x->PNPState != SERIAL_PNP_STARTED) return pass_down(Irp, x);
            ExAcquireFastMutex(&x->OpenMutex);
            if (port_open(x)) {
                ExReleaseFastMutex(&x->OpenMutex);
                return SerialCompleteNow(x, Irp, STATUS_DEVICE_BUSY, Irp->IoStatus.Information);
            }
            x->DevicePNPAccept |= SERIAL_PNPACCEPT_STOPPING;
            x->PNPState = SERIAL_PNP_QSTOP;
            ExReleaseFastMutex(&x->OpenMutex);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return pass_down(Irp, x);

        case IRP_MN_CANCEL_STOP_DEVICE:
            // The state tells whether our own query set the bit. A cancel that follows a refused
            // query must not change anything.
            if (x->PNPState == SERIAL_PNP_QSTOP) {
                x->DevicePNPAccept &= ~SERIAL_PNPACCEPT_STOPPING;
                x->PNPState = SERIAL_PNP_STARTED;
                // No stop follows: the requests held since the query run now.
                SerialReleaseStalledIrps(x);
            }
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return pass_down(Irp, x);

        case IRP_MN_QUERY_CAPABILITIES: return query_capabilities(Irp, x);

        case IRP_MN_FILTER_RESOURCE_REQUIREMENTS: return filter_requirements(Irp, x);

        case IRP_MN_QUERY_ID:
            if (s->Parameters.QueryId.IdType == BusQueryHardwareIDs) return query_hardware_ids(Irp, x);
            // Only the status is changed for compatible ids; the list in Information goes down as
            // it came.
            if (s->Parameters.QueryId.IdType == BusQueryCompatibleIDs) Irp->IoStatus.Status = STATUS_SUCCESS;
            return pass_down(Irp, x);

        default: return pass_down(Irp, x);
    }
}

NTSTATUS SerialSystemControlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    SerialPortExtension* x = ext_of(DeviceObject);
    const NTSTATUS status = SerialIrpPrologue(Irp, x);
    if (status != STATUS_SUCCESS) return SerialRefuseRequest(x, Irp, status);
    return pass_down(Irp, x);
}

NTSTATUS SerialRemoveDevice(PDEVICE_OBJECT DeviceObject) {
    SerialPortExtension* x = ext_of(DeviceObject);
    const bool modem_port = DeviceObject == ModemPortDevice;
    // Already clear after a stop or a surprise removal, in which case the resources are gone and
    // only names and device objects remain.
    if (x->Flags & SERIAL_FLAGS_STARTED) {
        SerialReleaseResources(x);
        x->Flags &= ~SERIAL_FLAGS_STARTED;
    }
    SerialCleanupExternalNaming(x);
    IoDetachDevice(x->LowerDeviceObject);
    if (x->DeviceName.Buffer != nullptr) ExFreePool(x->DeviceName.Buffer);
    if (x->NtNameForPort.Buffer != nullptr) ExFreePool(x->NtNameForPort.Buffer);
    x->DeviceName = UNICODE_STRING{};
    x->NtNameForPort = UNICODE_STRING{};
    // The extension is part of the device object, so x is invalid from here on; that is why
    // modem_port was worked out at the top.
    IoDeleteDevice(DeviceObject);
    if (modem_port) {
        // The card went with its controller: the next card's start begins
        // the controller afresh.
        ModemPortDevice = nullptr;
        ModemControllerStarted = 0;
        DeleteDebugDevice();
    }
    return STATUS_SUCCESS;
}

void wdm_pnp_reset() {
    ModemPortStarted = 0;
    ModemPortDevice = nullptr;
    // Numbering begins again at 0, so the next device created gets the first name.
    SerialDeviceCounter = 0;
}
