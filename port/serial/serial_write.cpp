// The COM port's writes: the write queue (writes, XOFF counters and
// flushes in arrival order), the hand-over to the interrupt logic and the
// total time-out.
#include "controller/core/outside.h"
#include "controller/datalink/rings.h"
#include "port/serial/dudad.h"
#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_queue.h"

using serial_queue::is_ioctl;
using serial_queue::total_time;

namespace {

// Runs the port's writes one at a time. SerialWrite queues a request or starts it through
// SerialStartWrite, which arms cancellation and the total timer and passes the buffer to the
// interrupt side, all under the cancel spin lock. A write ends by its completion DPC, its time-out
// or its cancel routine; each goes through SerialTryToCompleteCurrent and names the reference it
// gives up. SerialGetNextWrite then settles the ended request and picks its successor, turning an
// XOFF counter that was sent into a counting request and completing flushes on the way.
BOOLEAN SerialGrabWriteFromIsr(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    PIRP irp = x->CurrentWriteIrp;
    if (SERIAL_REFERENCE_COUNT(irp) & SERIAL_REF_ISR) {
        // Pulling the queued DPC back means it will not run, so the interrupt reference it would
        // have given up is cleared here instead.
        if (KeRemoveQueueDpc(&x->CompleteWriteDpc)) {
            SERIAL_CLEAR_REFERENCE(irp, SERIAL_REF_ISR);  // every byte went out
            return TRUE;
        }
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        // WriteLength counts the bytes still unsent: a write of 100 with 30 left reports 70. An
        // XOFF counter reports 0.
        irp->IoStatus.Information =
            s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length - x->WriteLength : 0;
        // With no length left, the interrupt side stops reading a buffer that is about to go back
        // with its request.
        x->WriteLength = 0;
        SERIAL_CLEAR_REFERENCE(irp, SERIAL_REF_ISR);
    }
    return FALSE;
}

// Hands the current write (or an XOFF counter's XOFF) to the interrupt
// logic; called with the cancel spin lock held.
void SerialGiveWriteToIsr(SerialPortExtension* x) {
    // Runs synchronised with the interrupt routine, so that it cannot see the new length with the
    // old buffer pointer.
    SerialSynchronized(x, [x] {
        PIRP irp = x->CurrentWriteIrp;
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        if (s->MajorFunction == IRP_MJ_WRITE) {
            x->WriteLength = s->Parameters.Write.Length;
            x->WriteCurrentChar = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        } else {
            // An XOFF counter is sent as a one-byte write whose buffer is the XoffChar field
            // inside the request itself.
            x->WriteLength = 1;
            x->WriteCurrentChar = &static_cast<SERIAL_XOFF_COUNTER*>(irp->AssociatedIrp.SystemBuffer)->XoffChar;
        }
        SerialLoadTransmit(x);
        SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
        // Switching the transmit-empty interrupt off and on makes a 16550-style UART raise it
        // again while its holding register is empty, which gets sending under way. With an
        // immediate character pending or the register occupied, the kick is left out.
        if (!x->TransmitImmediate && x->HoldingEmpty) {
            SerialWriteReg(x, uart::IER, 0);
            SerialWriteReg(x, uart::IER, uart::IER_ALL);
        }
        // In transmit-toggle mode RTS is raised only while there is something to send, so each
        // hand-over raises it.
        if ((x->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) SerialSetRTS(x);
    });
    // The inline tick takes the synchronisation itself.
    if (x->ModemPort && !SMPFlag && !SerialAlternateMode() && x->WriteLength == 1 &&
        modem::io_get_dte_rx_bytes() < 256) {
        SerialRunModemTickInline(x);
    }
}

// The cancel routine is entered with the cancel spin lock already held, so it passes on the
// request's saved CancelIrql instead of acquiring the lock. The grab routine takes back what the
// interrupt side still holds.
void SerialCancelCurrentWrite(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    SerialTryToCompleteCurrent(x, SerialGrabWriteFromIsr, irp->CancelIrql, STATUS_CANCELLED, &x->CurrentWriteIrp,
                               &x->WriteQueue, nullptr, &x->WriteRequestTotalTimer, SerialStartWrite,
                               SerialGetNextWrite, SERIAL_REF_CANCEL);
}

}  // namespace

void SerialCompleteWrite(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    // No grab routine is passed, because the reference given up here is the interrupt side's own.
    SerialTryToCompleteCurrent(x, nullptr, old, STATUS_SUCCESS, &x->CurrentWriteIrp, &x->WriteQueue, nullptr,
                               &x->WriteRequestTotalTimer, SerialStartWrite, SerialGetNextWrite, SERIAL_REF_ISR);
}

void SerialWriteTimeout(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    // The grab routine stops the sending and records the bytes already out, so a timed-out write
    // still reports its partial count.
    SerialTryToCompleteCurrent(x, SerialGrabWriteFromIsr, old, STATUS_TIMEOUT, &x->CurrentWriteIrp, &x->WriteQueue,
                               nullptr, &x->WriteRequestTotalTimer, SerialStartWrite, SerialGetNextWrite,
                               SERIAL_REF_TOTAL_TIMER);
}

NTSTATUS SerialWrite(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (!SerialAdmitPortRequest(device, irp, true, &status)) return status;
    SerialPortExtension* x = serial_extension(device);
    // An empty write ends at once and never enters the queue, so the start code can count on at
    // least one byte.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length == 0) return SerialCompleteNow(x, irp, STATUS_SUCCESS);
    if (!VMODEM_Timer_Active) modem::x_wakeup();
    return SerialStartOrQueue(x, irp, &x->WriteQueue, &x->CurrentWriteIrp, SerialStartWrite);
}

// Starts CurrentWriteIrp, which must be set, and passes over requests that were already cancelled.
// The result is the status of the first request looked at, since that is the caller's own: if it
// was cancelled and the second one starts, STATUS_CANCELLED is returned.
NTSTATUS SerialStartWrite(SerialPortExtension* x) {
    PIRP next = nullptr;
    bool first_set = false;
    NTSTATUS first_status = STATUS_SUCCESS;
    do {
        PIRP irp = x->CurrentWriteIrp;
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);

        KIRQL old;
        IoAcquireCancelSpinLock(&old);
        if (x->CurrentXoffIrp != nullptr && SERIAL_REFERENCE_COUNT(x->CurrentXoffIrp) != 0) {
            // A write behind a counting XOFF counter ends the count.
            SERIAL_SET_REFERENCE(x->CurrentXoffIrp, SERIAL_REF_XOFF_REF);
            x->CurrentXoffIrp->IoStatus.Information = 0;
            // This call releases the cancel lock, which is why only the other branch does so
            // itself. It gets no queue and no start routine, because the counter has already left
            // the write queue.
            SerialTryToCompleteCurrent(x, SerialGrabXoffFromIsr, old, STATUS_SERIAL_MORE_WRITES, &x->CurrentXoffIrp,
                                       nullptr, nullptr, &x->XoffCountTimer, nullptr, nullptr, SERIAL_REF_XOFF_REF);
        } else {
            IoReleaseCancelSpinLock(old);
        }

        KIRQL control;
        KeAcquireSpinLock(&x->ControlLock, &control);
        // Copied under the lock so that multiplier and constant belong to the same setting.
        const SERIAL_TIMEOUTS t = x->Timeouts;
        KeReleaseSpinLock(&x->ControlLock, control);
        // Both values at zero mean no total time-out, and the write may wait without limit.
        const bool use_timer = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
        LARGE_INTEGER total{};
        if (use_timer) {
            const ULONG length = s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length : 1;
            total = total_time(length, t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
        }

        IoAcquireCancelSpinLock(&old);
        // Tested under the cancel lock before the cancel routine is set: a cancellation either
        // shows here or finds the routine in place, so none is lost.
        if (irp->Cancel) {
            IoReleaseCancelSpinLock(old);
            irp->IoStatus.Status = STATUS_CANCELLED;
            irp->IoStatus.Information = 0;
            if (!first_set) {
                first_set = true;
                first_status = STATUS_CANCELLED;
            }
            SerialGetNextWrite(&x->CurrentWriteIrp, &x->WriteQueue, &next, TRUE, x);
            // In a do-while this jumps to the test of next, so the loop ends when the queue has
            // run dry.
            continue;
        }
        IoMarkIrpPending(irp);
        irp->IoStatus.Status = STATUS_PENDING;
        if (!first_set) {
            first_set = true;
            first_status = STATUS_PENDING;
        }
        // The count must be initialised before any reference is set; cancel, timer and interrupt
        // references then follow.
        SERIAL_INIT_REFERENCE(irp);
        IoSetCancelRoutine(irp, SerialCancelCurrentWrite);
        SERIAL_SET_REFERENCE(irp, SERIAL_REF_CANCEL);
        if (use_timer) {
            // The timer may expire at once, but its DPC first needs the cancel lock held here, so
            // it finds all references set.
            KeSetTimer(&x->WriteRequestTotalTimer, total, &x->TotalWriteTimeoutDpc);
            SERIAL_SET_REFERENCE(irp, SERIAL_REF_TOTAL_TIMER);
        }
        SerialGiveWriteToIsr(x);
        // From here on the request may complete and be freed at any moment, so only the saved
        // first_status is used.
        IoReleaseCancelSpinLock(old);
        break;
    } while (next != nullptr);
    return first_status;
}

// Ends the current request and delivers the next one to start, or null. Flushes are completed
// inside the loop and never returned: with write A, a flush and write B queued, ending A also
// completes the flush and returns B.
void SerialGetNextWrite(PIRP* current, PLIST_ENTRY queue, PIRP* next, BOOLEAN complete_current,
                        SerialPortExtension* x) {
    do {
        PIRP irp = *current;
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        bool complete = complete_current != FALSE;
        if (s->MajorFunction == IRP_MJ_WRITE) {
            // The full length leaves the count, however many bytes were really sent.
            x->TotalCharsQueued -= s->Parameters.Write.Length;
        } else if (is_ioctl(s, IOCTL_SERIAL_XOFF_COUNTER)) {
            --x->TotalCharsQueued;
            if (irp->IoStatus.Status == STATUS_SUCCESS) {
                // Its XOFF went out: it now counts the characters received.
                auto* xc = static_cast<SERIAL_XOFF_COUNTER*>(irp->AssociatedIrp.SystemBuffer);
                KIRQL old;
                IoAcquireCancelSpinLock(&old);
                if (irp->Cancel) {
                    irp->IoStatus.Status = STATUS_CANCELLED;
                    irp->IoStatus.Information = 0;
                    IoReleaseCancelSpinLock(old);
                } else {
                    // The same request becomes pending a second time, now as CurrentXoffIrp with a
                    // fresh set of references.
                    irp->IoStatus.Status = STATUS_PENDING;
                    x->CurrentXoffIrp = irp;
                    SERIAL_INIT_REFERENCE(irp);
                    IoSetCancelRoutine(irp, SerialCancelCurrentXoff);
                    SERIAL_SET_REFERENCE(irp, SERIAL_REF_CANCEL);
                    // SerialGiveXoffToIsr.
                    SerialSynchronized(x, [x, irp, xc] {
                        x->CountSinceXoff = static_cast<ULONG>(xc->Counter);
                        SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
                    });
                    if (xc->Timeout != 0) {
                        LARGE_INTEGER due;
                        // A negative due time is relative, in units of 100 ns: a Timeout of 500 ms
                        // gives -5,000,000.
                        due.QuadPart = -static_cast<LONGLONG>(xc->Timeout) * 10000;
                        KeSetTimer(&x->XoffCountTimer, due, &x->XoffCountTimeoutDpc);
                        SERIAL_SET_REFERENCE(irp, SERIAL_REF_TOTAL_TIMER);
                    }
                    IoReleaseCancelSpinLock(old);
                    // The request lives on as the counter, so it leaves the write queue without
                    // being completed.
                    complete = false;
                }
            }
        }
        SerialGetNextIrp(current, queue, next, complete ? TRUE : FALSE, x);
        if (*next == nullptr) {
            KIRQL old;
            IoAcquireCancelSpinLock(&old);
            // With nothing left to send, the end-of-transmit work runs synchronised with the
            // interrupt routine.
            SerialSynchronize(x, SerialProcessEmptyTransmit, x);
            IoReleaseCancelSpinLock(old);
            return;
        }
        if (IoGetCurrentIrpStackLocation(*next)->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
            // Every write before the flush has ended.
            (*next)->IoStatus.Status = STATUS_SUCCESS;
            // The flush is now the current request and must be completed, even if the caller asked
            // to keep the one before it.
            complete_current = TRUE;
            continue;
        }
        return;
    } while (true);
}
