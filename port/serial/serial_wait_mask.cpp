// The COM port's wait on mask: set-mask and wait-on-mask requests in
// arrival order, the pending wait and the events that end it.
#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_queue.h"

namespace {

// Takes a wait that is being cancelled away from the interrupt logic. Without SERIAL_REF_ISR there
// is nothing to take back.
BOOLEAN SerialGrabWaitFromIsr(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    if (SERIAL_REFERENCE_COUNT(x->CurrentWaitIrp) & SERIAL_REF_ISR) {
        // A DPC removed from the queue will not run for this wait, so the reference it would have
        // given up is dropped here instead.
        if (KeRemoveQueueDpc(&x->CommWaitDpc)) {
            // Its events are in its result already.
            SERIAL_CLEAR_REFERENCE(x->CurrentWaitIrp, SERIAL_REF_ISR);
            return TRUE;
        }
        *x->IrpMaskLocation = 0;
        // Once the pointer is null, the interrupt logic can no longer store events in the buffer
        // of a request that is about to end.
        x->IrpMaskLocation = nullptr;
        x->CurrentWaitIrp->IoStatus.Information = sizeof(ULONG);
        SERIAL_CLEAR_REFERENCE(x->CurrentWaitIrp, SERIAL_REF_ISR);
    }
    return FALSE;
}

// The I/O manager calls a cancel routine with the cancel spin lock held, so irp->CancelIrql is
// passed on as the level to restore on release.
void SerialCancelWait(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    SerialTryToCompleteCurrent(x, SerialGrabWaitFromIsr, irp->CancelIrql, STATUS_CANCELLED, &x->CurrentWaitIrp,
                               nullptr, nullptr, nullptr, nullptr, nullptr, SERIAL_REF_CANCEL);
}

}  // namespace

// Ends a wait whose result is already stored. No grab routine is passed because IrpMaskLocation
// was cleared, or never set, before the DPC was queued.
void SerialCompleteWait(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    SerialTryToCompleteCurrent(x, nullptr, old, STATUS_SUCCESS, &x->CurrentWaitIrp, nullptr, nullptr, nullptr,
                               nullptr, nullptr, SERIAL_REF_ISR);
}

// The wait-mask queue: set-mask and wait-on-mask requests in arrival order.
NTSTATUS SerialStartMask(SerialPortExtension* x) {
    PIRP next = nullptr;
    bool first_set = false;
    // Only the first request's status is returned; requests taken from the queue later in the loop
    // carry their own.
    NTSTATUS first_status = STATUS_SUCCESS;
    do {
        PIRP irp = x->CurrentMaskIrp;
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_SUCCESS;
        bool queued_as_wait = false;
        if (s->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_SET_WAIT_MASK) {
            const ULONG mask = *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
            KIRQL old;
            // The cancel lock comes first and the interrupt synchronization inside it.
            // SerialCompleteWait takes the same lock, so the pending wait cannot be completed by
            // it while the mask changes.
            IoAcquireCancelSpinLock(&old);
            // SerialFinishOldWait: a pending wait ends with no events.
            SerialSynchronized(x, [x, mask] {
                if (x->IrpMaskLocation != nullptr) {
                    *x->IrpMaskLocation = 0;
                    x->IrpMaskLocation = nullptr;
                    if (x->CurrentWaitIrp != nullptr) {
                        x->CurrentWaitIrp->IoStatus.Information = sizeof(ULONG);
                        x->CurrentWaitIrp->IoStatus.Status = STATUS_SUCCESS;
                        // Completion is left to the DPC, since SerialCompleteWait needs the cancel
                        // lock that is held here.
                        KeInsertQueueDpc(&x->CommWaitDpc, nullptr, nullptr);
                    }
                }
                // Recorded events survive only if the new mask still asks for them: history 0x05
                // with mask 0x04 leaves 0x04, which ends the next wait at once. A mask of 0 clears
                // the history.
                x->HistoryMask &= mask;
                x->IsrWaitMask = mask;
            });
            IoReleaseCancelSpinLock(old);
        } else {
            KIRQL old;
            IoAcquireCancelSpinLock(&old);
            // With an empty mask no event could end the wait, and the single wait slot allows one
            // pending wait at a time.
            if (x->IsrWaitMask == 0 || x->CurrentWaitIrp != nullptr) {
                irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
                IoReleaseCancelSpinLock(old);
            } else if (irp->Cancel) {
                // Cancel is tested under the same lock that covers setting the cancel routine, so
                // a cancellation cannot slip in between and be missed.
                irp->IoStatus.Status = STATUS_CANCELLED;
                IoReleaseCancelSpinLock(old);
            } else {
                // It becomes the pending wait; the mask queue moves on.
                x->CurrentWaitIrp = irp;
                irp->IoStatus.Status = STATUS_PENDING;
                IoMarkIrpPending(irp);
                // The count is initialized before either reference is set. Both references, for
                // cancel and for the interrupt logic, are in place before the lock is released and
                // another path can try to complete the request.
                SERIAL_INIT_REFERENCE(irp);
                IoSetCancelRoutine(irp, SerialCancelWait);
                SERIAL_SET_REFERENCE(irp, SERIAL_REF_CANCEL);
                // SerialGiveWaitToIsr.
                SerialSynchronized(x, [x, irp] {
                    SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
                    auto* result = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
                    // Events that arrived between waits satisfy this one immediately. They are
                    // consumed, and IrpMaskLocation stays null because nothing more is to be
                    // stored.
                    if (x->HistoryMask != 0) {
                        *result = x->HistoryMask;
                        x->HistoryMask = 0;
                        irp->IoStatus.Information = sizeof(ULONG);
                        irp->IoStatus.Status = STATUS_SUCCESS;
                        KeInsertQueueDpc(&x->CommWaitDpc, nullptr, nullptr);
                    } else {
                        // The alternate mode keeps a transmitter that emptied
                        // before the wait as an emptied one.
                        if (!SerialAlternateMode()) x->EmptiedTransmit = FALSE;
                        // A non-null IrpMaskLocation marks a wait that still lacks its events;
                        // whoever stores the result must clear it.
                        x->IrpMaskLocation = result;
                    }
                });
                IoReleaseCancelSpinLock(old);
                queued_as_wait = true;
            }
        }
        if (!first_set) {
            first_set = true;
            // A queued wait may already have been completed once the lock was released, so its
            // status is given as a constant and not read from the request.
            first_status = queued_as_wait ? STATUS_PENDING : irp->IoStatus.Status;
        }
        if (queued_as_wait) {
            // The wait is owned by the wait slot now, not the mask queue.
            SerialGetNextIrp(&x->CurrentMaskIrp, &x->MaskQueue, &next, FALSE, x);
        } else {
            SerialGetNextIrp(&x->CurrentMaskIrp, &x->MaskQueue, &next, TRUE, x);
        }
    } while (next != nullptr);
    return first_status;
}

BOOLEAN SerialProcessEmptyTransmit(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    // The transmitter counts as empty only when no immediate character, current write or queued
    // write remains. With a second write still queued, the event is not raised.
    if ((x->IsrWaitMask & SERIAL_EV_TXEMPTY) && x->EmptiedTransmit && !x->TransmitImmediate &&
        x->CurrentWriteIrp == nullptr && IsListEmpty(&x->WriteQueue)) {
        // The event is recorded even when no wait is pending, so that a later wait finds it in the
        // history.
        x->HistoryMask |= SERIAL_EV_TXEMPTY;
        if (x->IrpMaskLocation != nullptr) {
            *x->IrpMaskLocation = x->HistoryMask;
            // Clearing the pointer and history before queuing the DPC makes each event end one
            // wait only.
            x->IrpMaskLocation = nullptr;
            x->HistoryMask = 0;
            x->CurrentWaitIrp->IoStatus.Information = sizeof(ULONG);
            KeInsertQueueDpc(&x->CommWaitDpc, nullptr, nullptr);
        }
        // The attempt is counted before SerialPerhapsLowerRTS is called.
        ++x->CountOfTryingToLowerRTS;
        SerialPerhapsLowerRTS(x);
    }
    return FALSE;
}
