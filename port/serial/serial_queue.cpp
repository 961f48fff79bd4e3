// The COM port's request queues: a request starts at once or waits in its
// queue, the next one is taken when it ends, and the error abort refuses new
// ones. A current request carries reference bits that say who still holds it
// (the interrupt logic, a cancel routine, a total or interval timer, a later
// write); whoever clears the last bit completes it. The port record's timers
// and deferred routines are set up here.
#include <algorithm>

#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_queue.h"
#include "port/serial/serial_trace.h"

using serial_queue::irp_of;
using serial_queue::is_ioctl;
using serial_queue::queued_chars;

namespace {

// -------------------------------------------------------- RTS toggling

void SerialStartTimerLowerRTS(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    LARGE_INTEGER char_time = SerialGetCharTime(x);
    KeReleaseSpinLock(&x->ControlLock, old);
    // A negative due time counts from now. At 9600 baud with 8 data bits, no parity and one stop
    // bit, the character time is 10 bits of 1042 units, so the timer gets -10420, about 1 ms.
    char_time.QuadPart = -char_time.QuadPart;
    // An armed timer already counts for this attempt.
    if (KeSetTimer(&x->LowerRTSTimer, char_time, &x->PerhapsLowerRTSDpc)) --x->CountOfTryingToLowerRTS;
}

void SerialInvokePerhapsLowerRTS(PKDPC, PVOID context, PVOID, PVOID) {
    // It reads LSR and writes MCR: against the interrupt logic.
    SerialSynchronize(static_cast<SerialPortExtension*>(context), SerialPerhapsLowerRTS, context);
}

// Writes go before reads, and each kill empties its queue before it turns to the current request.
// It runs as a DPC because the cancel lock and request completion are not allowed at device
// interrupt level.
void SerialCommError(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    SerialKillAllReadsOrWrites(x->DeviceObject, &x->WriteQueue, &x->CurrentWriteIrp);
    SerialKillAllReadsOrWrites(x->DeviceObject, &x->ReadQueue, &x->CurrentReadIrp);
}

}  // namespace

// Runs routine shut off from the port's interrupt logic and answers its result. The modem's port
// has a spin lock for this, other ports their interrupt object. The lock is not recursive: a
// routine that calls back in here for the same modem port hangs.
BOOLEAN SerialSynchronize(SerialPortExtension* x, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
    if (x->ModemPort) {
        KIRQL old;
        // The spin lock needs at least DISPATCH_LEVEL, and max keeps a caller that is already
        // higher from being lowered. A caller at PASSIVE_LEVEL goes up to DISPATCH_LEVEL and is
        // put back after the release.
        KeRaiseIrql(std::max(KeGetCurrentIrql(), DISPATCH_LEVEL), &old);
        KeAcquireSpinLockAtDpcLevel(&x->InterruptLogicLock);
        const BOOLEAN result = routine(context);
        KeReleaseSpinLockFromDpcLevel(&x->InterruptLogicLock);
        KeLowerIrql(old);
        return result;
    }
    // With no interrupt object there is nothing for KeSynchronizeExecution to lock, so the routine
    // runs directly at the caller's level.
    if (x->Interrupt == nullptr) return routine(context);
    return KeSynchronizeExecution(static_cast<PKINTERRUPT>(x->Interrupt), routine, context);
}

// The modem port's interrupt routine as an ordinary call. Going through SerialSynchronize puts it
// under the same lock as the routines that other code synchronises, so neither sees the other's
// half-made changes.
BOOLEAN SerialModemTickIsr(PVOID extension) {
    auto* x = static_cast<SerialPortExtension*>(extension);
    return SerialSynchronize(
        x, [](PVOID c) { return QvSerialISR(static_cast<SerialPortExtension*>(c)); }, x);
}

void SerialInitializePortRecord(SerialPortExtension* x, PDEVICE_OBJECT device) {
    x->DeviceObject = device;
    // An empty list head points to itself. A head left zeroed would look occupied to IsListEmpty,
    // and SerialStartOrQueue would queue a request that nothing starts.
    InitializeListHead(&x->TopLevelSharers);
    InitializeListHead(&x->CommonInterruptObject);
    InitializeListHead(&x->ReadQueue);
    InitializeListHead(&x->WriteQueue);
    InitializeListHead(&x->MaskQueue);
    InitializeListHead(&x->PurgeQueue);
    KeInitializeSpinLock(&x->ControlLock);
    KeInitializeSpinLock(&x->InterruptLogicLock);
    KeInitializeTimer(&x->ReadRequestTotalTimer);
    KeInitializeTimer(&x->ReadRequestIntervalTimer);
    KeInitializeTimer(&x->WriteRequestTotalTimer);
    KeInitializeTimer(&x->ImmediateTotalTimer);
    KeInitializeTimer(&x->XoffCountTimer);
    KeInitializeTimer(&x->LowerRTSTimer);
    // Each deferred routine gets the port record as its context and casts it back, so the record
    // must outlive any queued DPC.
    KeInitializeDpc(&x->CompleteWriteDpc, SerialCompleteWrite, x);
    KeInitializeDpc(&x->CompleteReadDpc, SerialCompleteRead, x);
    KeInitializeDpc(&x->TotalReadTimeoutDpc, SerialReadTimeout, x);
    KeInitializeDpc(&x->IntervalReadTimeoutDpc, SerialIntervalReadTimeout, x);
    KeInitializeDpc(&x->TotalWriteTimeoutDpc, SerialWriteTimeout, x);
    KeInitializeDpc(&x->CommErrorDpc, SerialCommError, x);
    KeInitializeDpc(&x->CompleteImmediateDpc, SerialCompleteImmediate, x);
    KeInitializeDpc(&x->TotalImmediateTimeoutDpc, SerialTimeoutImmediate, x);
    KeInitializeDpc(&x->CommWaitDpc, SerialCompleteWait, x);
    KeInitializeDpc(&x->XoffCountTimeoutDpc, SerialTimeoutXoff, x);
    KeInitializeDpc(&x->XoffCountCompleteDpc, SerialCompleteXoff, x);
    KeInitializeDpc(&x->StartTimerLowerRTSDpc, SerialStartTimerLowerRTS, x);
    KeInitializeDpc(&x->PerhapsLowerRTSDpc, SerialInvokePerhapsLowerRTS, x);
}

// Timers are cancelled before the DPCs are removed; the other way round, a timer could expire in
// between and queue its DPC again. Removing a DPC takes it off the queue but does not wait for one
// already running.
void SerialStopPortTimersAndDpcs(SerialPortExtension* x) {
    KeCancelTimer(&x->ReadRequestTotalTimer);
    KeCancelTimer(&x->ReadRequestIntervalTimer);
    KeCancelTimer(&x->WriteRequestTotalTimer);
    KeCancelTimer(&x->ImmediateTotalTimer);
    KeCancelTimer(&x->XoffCountTimer);
    KeCancelTimer(&x->LowerRTSTimer);
    for (PKDPC d : {&x->CompleteWriteDpc, &x->CompleteReadDpc, &x->TotalReadTimeoutDpc, &x->IntervalReadTimeoutDpc,
                    &x->TotalWriteTimeoutDpc, &x->CommErrorDpc, &x->CompleteImmediateDpc,
                    &x->TotalImmediateTimeoutDpc, &x->CommWaitDpc, &x->XoffCountTimeoutDpc,
                    &x->XoffCountCompleteDpc, &x->StartTimerLowerRTSDpc, &x->PerhapsLowerRTSDpc}) {
        KeRemoveQueueDpc(d);
    }
}

// ------------------------------------------------------------- machinery

NTSTATUS SerialStartOrQueue(SerialPortExtension* x, PIRP irp, PLIST_ENTRY queue, PIRP* current,
                            PSERIAL_START_ROUTINE starter) {
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    // Counted before the choice below, so a request that starts at once is included too; the
    // cancelled path takes its share back.
    x->TotalCharsQueued += queued_chars(irp);
    // Both must be empty: a request may be running with none waiting, and a newcomer must not
    // overtake those that wait.
    if (IsListEmpty(queue) && *current == nullptr) {
        *current = irp;
        SerialTrace(SERIAL_TRACE_QUEUE, "%s started", SerialDescribeIrp(irp).Text);
        // The starter runs without the lock, since starters take it themselves, as
        // SerialStartPurge does. The filled current slot already makes later requests queue.
        IoReleaseCancelSpinLock(old);
        return starter(x);
    }
    // A cancel that came before the cancel routine was set found nothing to call. Queued now, the
    // request would wait as if never cancelled, so it ends here.
    if (irp->Cancel) {
        x->TotalCharsQueued -= queued_chars(irp);
        IoReleaseCancelSpinLock(old);
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        // This request carries a pool buffer for its starter to use. It ends without being
        // started, so the buffer is freed here.
        if (is_ioctl(s, IOCTL_SERIAL_SET_QUEUE_SIZE) && s->Parameters.DeviceIoControl.Type3InputBuffer != nullptr) {
            ExFreePool(s->Parameters.DeviceIoControl.Type3InputBuffer);
            s->Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
        }
        return SerialCompleteNow(x, irp, STATUS_CANCELLED);
    }
    // Marking, linking and setting the cancel routine all happen before the lock is released. From
    // then on another processor may start, cancel or complete the request, so it is not touched
    // again.
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, SerialCancelQueued);
    SerialTrace(SERIAL_TRACE_QUEUE, "%s queued", SerialDescribeIrp(irp).Text);
    IoReleaseCancelSpinLock(old);
    return STATUS_PENDING;
}

// Entered with the cancel lock held, from the I/O manager or from SerialKillAllReadsOrWrites, and
// releases it. It serves only requests still linked in a queue; SerialGetNextIrp removes the
// routine when it unlinks one.
void SerialCancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    x->TotalCharsQueued -= queued_chars(irp);
    if (is_ioctl(s, IOCTL_SERIAL_SET_QUEUE_SIZE) && s->Parameters.DeviceIoControl.Type3InputBuffer != nullptr) {
        ExFreePool(s->Parameters.DeviceIoControl.Type3InputBuffer);
        s->Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    // The lock goes before the completion, which may run other drivers' routines that take locks
    // of their own. CancelIrql must therefore have been filled in by whoever called.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    SerialCompleteRequest(x, irp, IO_SERIAL_INCREMENT);
}

// Moves the queue's head into the current slot, or empties the slot, and reports the same request
// in next. It does not start it: the caller does. With complete_current the caller must have
// stored the old request's status beforehand.
void SerialGetNextIrp(PIRP* current, PLIST_ENTRY queue, PIRP* next, BOOLEAN complete_current,
                      SerialPortExtension* x) {
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    PIRP previous = *current;
    if (!IsListEmpty(queue)) {
        PLIST_ENTRY head = RemoveHeadList(queue);
        InitializeListHead(head);
        *current = irp_of(head);
        // Done under the lock that unlinked it, so a cancel cannot unlink the request a second
        // time.
        IoSetCancelRoutine(*current, nullptr);
        SerialTrace(SERIAL_TRACE_QUEUE, "%s started from the queue", SerialDescribeIrp(*current).Text);
    } else {
        *current = nullptr;
    }
    *next = *current;
    IoReleaseCancelSpinLock(old);
    if (complete_current && previous != nullptr) SerialCompleteRequest(x, previous, IO_SERIAL_INCREMENT);
}

namespace {

// Drops the references of holders that can still be stopped. The cancel lock must be held, or a
// cancel could take the routine between the test and its removal.
void SerialRundownIrpRefs(PIRP* current, PKTIMER interval_timer, PKTIMER total_timer) {
    if ((*current)->CancelRoutine != nullptr) {
        SERIAL_CLEAR_REFERENCE(*current, SERIAL_REF_CANCEL);
        IoSetCancelRoutine(*current, nullptr);
    }
    // TRUE means the timer was still pending and its DPC will not come, so its reference is
    // dropped for it. If it has already expired, the bit stays for the DPC to clear.
    if (interval_timer != nullptr && KeCancelTimer(interval_timer)) {
        SERIAL_CLEAR_REFERENCE(*current, SERIAL_REF_INT_TIMER);
    }
    if (total_timer != nullptr && KeCancelTimer(total_timer)) {
        SERIAL_CLEAR_REFERENCE(*current, SERIAL_REF_TOTAL_TIMER);
    }
}

}  // namespace

// Entered with the cancel lock held; irql is the level to return to, and every path releases the
// lock. ref_type is the caller's own reference, which it gives up first.
void SerialTryToCompleteCurrent(SerialPortExtension* x, BOOLEAN (*synch)(PVOID), KIRQL irql, NTSTATUS status,
                                PIRP* current, PLIST_ENTRY queue, PKTIMER interval_timer, PKTIMER total_timer,
                                PSERIAL_START_ROUTINE starter, PSERIAL_GET_NEXT_ROUTINE get_next, LONG ref_type) {
    SERIAL_CLEAR_REFERENCE(*current, static_cast<ULONG>(ref_type));
    // A grab that finds the request finished by the interrupt logic has taken
    // over its completion.
    if (synch != nullptr && SerialSynchronize(x, synch, x)) status = STATUS_SUCCESS;
    SerialRundownIrpRefs(current, interval_timer, total_timer);
    // Someone else still holds the request and will finish it. Say a cancel arrives when the total
    // timer has expired but its DPC has not run: the timer's bit remains, this call returns, and
    // the DPC's call completes the request with its own status.
    if (SERIAL_REFERENCE_COUNT(*current) != 0) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    (*current)->IoStatus.Status = status;
    // Other statuses keep the count, so a request that ended early still reports the bytes it
    // moved.
    if (status == STATUS_CANCELLED) (*current)->IoStatus.Information = 0;
    if (get_next != nullptr) {
        // Released first because SerialGetNextIrp takes the same lock, which is not recursive.
        IoReleaseCancelSpinLock(irql);
        PIRP next = nullptr;
        get_next(current, queue, &next, TRUE, x);
        if (next != nullptr) starter(x);
    } else {
        // The slot is emptied under the lock, so a later look at it cannot find a request that is
        // being completed.
        PIRP done = *current;
        *current = nullptr;
        IoReleaseCancelSpinLock(irql);
        SerialCompleteRequest(x, done, IO_SERIAL_INCREMENT);
    }
}

// The queue is emptied before the current request is cancelled; otherwise ending the current one
// would start the next in line.
void SerialKillAllReadsOrWrites(PDEVICE_OBJECT device, PLIST_ENTRY queue, PIRP* current) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(queue)) {
        PIRP last = irp_of(queue->Blink);
        PDRIVER_CANCEL routine = last->CancelRoutine;
        // These steps do what the I/O manager does for a cancel. The routine restores the level
        // from CancelIrql, so it must be set. The lock is lost in the call, hence the queue is
        // looked at afresh each time.
        last->CancelIrql = irql;
        last->CancelRoutine = nullptr;
        last->Cancel = TRUE;
        routine(device, last);  // unlinks it and releases the lock
        IoAcquireCancelSpinLock(&irql);
    }
    if (*current != nullptr) {
        SerialCancelHeldIrp(device, *current, irql);
        return;
    }
    IoReleaseCancelSpinLock(irql);
}

// Needs the cancel lock held and releases it on both paths, so the caller must not release it
// again.
void SerialCancelHeldIrp(PDEVICE_OBJECT device, PIRP irp, KIRQL irql) {
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    irp->Cancel = TRUE;
    // Without a routine, another path has already taken the request over or has not yet made it
    // cancellable. Only the flag is left for that path to see.
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    irp->CancelIrql = irql;
    routine(device, irp);  // releases the lock
}

NTSTATUS SerialCompleteNow(SerialPortExtension* x, PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    SerialCompleteRequest(x, irp, IO_NO_INCREMENT);
    return status;
}

void SerialCompleteRequest(SerialPortExtension* x, PIRP irp, CCHAR boost) {
    // Traced before completion, after which the request may no longer exist.
    SerialTrace(SERIAL_TRACE_QUEUE, "%s completed status 0x%08lX info %lu", SerialDescribeIrp(irp).Text,
                static_cast<unsigned long>(static_cast<ULONG>(irp->IoStatus.Status)),
                static_cast<unsigned long>(irp->IoStatus.Information));
    IoCompleteRequest(irp, boost);
    if (x->ModemPort) SerialIrpEpilogue(x);
}

// On false the request has been completed or held already: the caller returns *status and leaves
// the request alone.
bool SerialAdmitPortRequest(PDEVICE_OBJECT device, PIRP irp, bool card_guard, NTSTATUS* status) {
    SerialPortExtension* x = serial_extension(device);
    if (!SerialIsComPort(x)) {
        // The diagnostics device has no queues.
        *status = SerialCompleteNow(x, irp, STATUS_INVALID_DEVICE_REQUEST);
        return false;
    }
    if (card_guard && SerialCardRefuses(x, irp)) {
        *status = STATUS_DEVICE_NOT_READY;
        return false;
    }
    // Entered before the error check, because that check completes through SerialCompleteRequest,
    // whose epilogue needs a matching prologue.
    if (!SerialEnterRequest(x, irp, status)) return false;
    if (SerialCompleteIfError(device, irp)) {
        *status = STATUS_CANCELLED;
        return false;
    }
    irp->IoStatus.Information = 0;
    return true;
}

bool SerialEnterRequest(SerialPortExtension* x, PIRP irp, NTSTATUS* status) {
    if (!SerialIsComPort(x)) return true;  // the diagnostics device is not counted
    const NTSTATUS gate = SerialIrpPrologue(irp, x);
    if (gate == STATUS_SUCCESS) return true;
    *status = SerialRefuseRequest(x, irp, gate);
    return false;
}

NTSTATUS SerialRefuseRequest(SerialPortExtension* x, PIRP irp, NTSTATUS gate) {
    SerialTrace(SERIAL_TRACE_QUEUE, "%s %s status 0x%08lX", SerialDescribeIrp(irp).Text,
                gate == STATUS_PENDING ? "held while the device stops," : "refused",
                static_cast<unsigned long>(static_cast<ULONG>(gate)));
    // A pending request is being held for later and is not completed here.
    if (gate != STATUS_PENDING) {
        irp->IoStatus.Status = gate;
        irp->IoStatus.Information = 0;
        // Not SerialCompleteRequest, which would run the epilogue for the modem's port; the call
        // below does that once for held and refused requests alike.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    SerialIrpEpilogue(x);
    return gate;
}

BOOLEAN SerialCompleteIfError(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if ((x->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) && x->ErrorWord != 0) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        // The status request passes, since it is how a program reads and clears the error that
        // blocks the others.
        if (!is_ioctl(s, IOCTL_SERIAL_GET_COMMSTATUS)) {
            SerialCompleteNow(x, irp, STATUS_CANCELLED);
            return TRUE;
        }
    }
    return FALSE;
}
