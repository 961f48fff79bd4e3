// The COM port's immediate character and XOFF counter: the character sent
// ahead of the writes, and the XOFF sent in the write queue's order that
// then counts the characters received.
#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_queue.h"

using serial_queue::total_time;

// Ends and starts the port's two single-slot requests, the XOFF counter and the immediate
// character. Success, cancel and timeout all reach SerialTryToCompleteCurrent under the cancel
// lock, naming the reference they give up. Cancel and timeout also pass a grab routine, which
// takes the request back from the interrupt side and returns TRUE only if it removed a completion
// DPC still in the queue. SerialStartImmediate sets the immediate character's references under the
// same lock, so none of its endings can run on a half-prepared request.
BOOLEAN SerialGrabXoffFromIsr(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    if (SERIAL_REFERENCE_COUNT(x->CurrentXoffIrp) & SERIAL_REF_ISR) {
        if (KeRemoveQueueDpc(&x->XoffCountCompleteDpc)) {
            SERIAL_CLEAR_REFERENCE(x->CurrentXoffIrp, SERIAL_REF_ISR);  // the count ran out
            return TRUE;
        }
        x->CountSinceXoff = 0;
        SERIAL_CLEAR_REFERENCE(x->CurrentXoffIrp, SERIAL_REF_ISR);
    }
    return FALSE;
}

// The I/O manager enters a cancel routine with the cancel lock held, so it is not taken here;
// CancelIrql goes on as the level to restore.
void SerialCancelCurrentXoff(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    SerialTryToCompleteCurrent(x, SerialGrabXoffFromIsr, irp->CancelIrql, STATUS_CANCELLED, &x->CurrentXoffIrp,
                               nullptr, nullptr, &x->XoffCountTimer, nullptr, nullptr, SERIAL_REF_CANCEL);
}

// No grab routine is passed: this is the interrupt side's own ending, and the last argument gives
// up its reference.
void SerialCompleteXoff(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    SerialTryToCompleteCurrent(x, nullptr, old, STATUS_SUCCESS, &x->CurrentXoffIrp, nullptr, nullptr,
                               &x->XoffCountTimer, nullptr, nullptr, SERIAL_REF_ISR);
}

void SerialTimeoutXoff(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    SerialTryToCompleteCurrent(x, SerialGrabXoffFromIsr, old, STATUS_SERIAL_COUNTER_TIMEOUT, &x->CurrentXoffIrp,
                               nullptr, nullptr, &x->XoffCountTimer, nullptr, nullptr, SERIAL_REF_TOTAL_TIMER);
}

namespace {

BOOLEAN SerialGrabImmediateFromIsr(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    if (SERIAL_REFERENCE_COUNT(x->CurrentImmediateIrp) & SERIAL_REF_ISR) {
        if (KeRemoveQueueDpc(&x->CompleteImmediateDpc)) {
            SERIAL_CLEAR_REFERENCE(x->CurrentImmediateIrp, SERIAL_REF_ISR);  // it went out
            return TRUE;
        }
        // The character is withdrawn before the reference is dropped, so the interrupt side is not
        // left with one to send for a request it no longer holds.
        x->TransmitImmediate = FALSE;
        SERIAL_CLEAR_REFERENCE(x->CurrentImmediateIrp, SERIAL_REF_ISR);
    }
    return FALSE;
}

// There is one slot and no queue behind it, so the next request is always null. The slot is
// emptied before the request completes, which lets the requester send another character at once.
void SerialGetNextImmediate(PIRP* current, PLIST_ENTRY, PIRP* next, BOOLEAN, SerialPortExtension* x) {
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    PIRP done = *current;
    *next = nullptr;
    *current = nullptr;
    // Takes back the character that immediate_char counted.
    --x->TotalCharsQueued;
    SerialSynchronize(x, SerialProcessEmptyTransmit, x);
    IoReleaseCancelSpinLock(old);
    SerialCompleteRequest(x, done, IO_SERIAL_INCREMENT);
}

void SerialCancelImmediate(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    SerialTryToCompleteCurrent(x, SerialGrabImmediateFromIsr, irp->CancelIrql, STATUS_CANCELLED,
                               &x->CurrentImmediateIrp, nullptr, nullptr, &x->ImmediateTotalTimer, nullptr,
                               SerialGetNextImmediate, SERIAL_REF_CANCEL);
}

}  // namespace

void SerialCompleteImmediate(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    SerialTryToCompleteCurrent(x, nullptr, old, STATUS_SUCCESS, &x->CurrentImmediateIrp, nullptr, nullptr,
                               &x->ImmediateTotalTimer, nullptr, SerialGetNextImmediate, SERIAL_REF_ISR);
}

void SerialTimeoutImmediate(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    SerialTryToCompleteCurrent(x, SerialGrabImmediateFromIsr, old, STATUS_TIMEOUT, &x->CurrentImmediateIrp,
                               nullptr, nullptr, &x->ImmediateTotalTimer, nullptr, SerialGetNextImmediate,
                               SERIAL_REF_TOTAL_TIMER);
}

namespace {

// Called with the cancel lock held. Flag, character and reference change in one synchronised step,
// so the interrupt logic cannot see the flag without its character.
void SerialGiveImmediateToIsr(SerialPortExtension* x) {
    const bool behind_write = SerialSynchronized(x, [x] {
        PIRP irp = x->CurrentImmediateIrp;
        x->TransmitImmediate = TRUE;
        x->ImmediateChar = *static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
        if (SerialTraits.ImmediateWaitsForWrite && x->WriteLength != 0) return true;
        if (x->WriteLength == 0 && x->HoldingEmpty) {
            // On a 16550-type UART, turning the transmit interrupt off and on while the holding
            // register is empty raises it again; with no write running, nothing else would fetch
            // the character.
            SerialWriteReg(x, uart::IER, 0);
            SerialWriteReg(x, uart::IER, uart::IER_ALL);
        }
        return false;
    });
    if (behind_write) return;
    // The inline tick takes the synchronisation itself.
    if (x->ModemPort && !SMPFlag && !SerialAlternateMode()) SerialRunModemTickInline(x);
}

}  // namespace

// Expects the request in CurrentImmediateIrp and its character already counted.
NTSTATUS SerialStartImmediate(SerialPortExtension* x) {
    PIRP irp = x->CurrentImmediateIrp;
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    KIRQL control;
    KeAcquireSpinLock(&x->ControlLock, &control);
    const SERIAL_TIMEOUTS t = x->Timeouts;
    KeReleaseSpinLock(&x->ControlLock, control);
    const bool use_timer = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    SERIAL_INIT_REFERENCE(irp);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    // A request cancelled before its cancel routine is set would never have it called, so slot and
    // count are undone here. The answer stays STATUS_PENDING because the request is already marked
    // pending.
    if (irp->Cancel) {
        x->CurrentImmediateIrp = nullptr;
        --x->TotalCharsQueued;
        IoReleaseCancelSpinLock(old);
        SerialCompleteNow(x, irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    IoSetCancelRoutine(irp, SerialCancelImmediate);
    SERIAL_SET_REFERENCE(irp, SERIAL_REF_CANCEL);
    if (use_timer) {
        KeSetTimer(&x->ImmediateTotalTimer, total_time(1, t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant),
                   &x->TotalImmediateTimeoutDpc);
        // Setting this after the timer starts is in order: the timeout DPC must first get the
        // cancel lock held here.
        SERIAL_SET_REFERENCE(irp, SERIAL_REF_TOTAL_TIMER);
    }
    SerialGiveImmediateToIsr(x);
    IoReleaseCancelSpinLock(old);
    return STATUS_PENDING;
}
