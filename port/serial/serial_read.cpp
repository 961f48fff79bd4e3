// The COM port's reads: the interrupt buffer and the read's own buffer, the
// total and interval time-outs, the resize of the interrupt buffer queued
// with the reads.
#include <algorithm>
#include <cstring>

#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_queue.h"

using serial_queue::is_ioctl;
using serial_queue::total_time;

namespace {

// Copies what the interrupt buffer holds, up to what the read still needs,
// into the read's buffer. Called with the control lock held.
ULONG SerialGetCharsFromIntBuffer(SerialPortExtension* x) {
    PIRP irp = x->CurrentReadIrp;
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const ULONG n = std::min(x->NumberNeededForRead, x->CharsInInterruptBuffer);
    if (n == 0) return 0;
    auto* to = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) + (length - x->NumberNeededForRead);
    const ULONG first = std::min<ULONG>(n, static_cast<ULONG>(x->LastCharSlot - x->FirstReadableChar) + 1);
    RtlCopyMemory(to, x->FirstReadableChar, first);
    if (n > first) RtlCopyMemory(to + first, x->InterruptReadBuffer, n - first);
    x->NumberNeededForRead -= n;
    irp->IoStatus.Information += n;
    return n;
}

// Removes copied characters from the interrupt buffer.
void SerialUpdateInterruptBuffer(SerialPortExtension* x, ULONG copied) {
    if (copied == 0) return;
    x->CharsInInterruptBuffer -= copied;
    x->FirstReadableChar += copied;
    if (x->FirstReadableChar > x->LastCharSlot) x->FirstReadableChar -= x->BufferSize;
    SerialHandleReducedIntBuffer(x);
}

// The interrupt logic fills the interrupt buffer again, empty.
void switch_to_interrupt_buffer(SerialPortExtension* x) {
    x->ReadBufferBase = x->InterruptReadBuffer;
    x->CurrentCharSlot = x->InterruptReadBuffer;
    x->FirstReadableChar = x->InterruptReadBuffer;
    x->LastCharSlot = x->InterruptReadBuffer + (x->BufferSize - 1);
    x->CharsInInterruptBuffer = 0;
}

// The grab routines take a current request back from the interrupt logic.
// The logic ends a request by queueing its completion DPC and holds it until
// that DPC runs; a time-out or cancel that comes first (a timer's DPC queued
// ahead of it, or another processor) finds the request finished, not running:
// the grab takes the queued DPC back, keeps what the logic gave the request
// and answers TRUE, and the request completes with success as that DPC would
// have completed it.
BOOLEAN SerialGrabReadFromIsr(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    PIRP irp = x->CurrentReadIrp;
    if (SERIAL_REFERENCE_COUNT(irp) & SERIAL_REF_ISR) {
        if (KeRemoveQueueDpc(&x->CompleteReadDpc)) {
            // Filled: the logic already went back to the interrupt buffer.
            x->CountOnLastRead = SERIAL_COMPLETE_READ_COMPLETE;
            SERIAL_CLEAR_REFERENCE(irp, SERIAL_REF_ISR);
            return TRUE;
        }
        const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        irp->IoStatus.Information = length - static_cast<ULONG>(x->LastCharSlot - x->CurrentCharSlot + 1);
        switch_to_interrupt_buffer(x);
        SERIAL_CLEAR_REFERENCE(irp, SERIAL_REF_ISR);
    }
    return FALSE;
}

void SerialCancelCurrentRead(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    x->CountOnLastRead = SERIAL_COMPLETE_READ_CANCEL;
    SerialTryToCompleteCurrent(x, SerialGrabReadFromIsr, irp->CancelIrql, STATUS_CANCELLED, &x->CurrentReadIrp,
                               &x->ReadQueue, &x->ReadRequestIntervalTimer, &x->ReadRequestTotalTimer,
                               SerialStartRead, SerialGetNextIrp, SERIAL_REF_CANCEL);
}

}  // namespace

void SerialCompleteRead(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    x->CountOnLastRead = SERIAL_COMPLETE_READ_COMPLETE;
    SerialTryToCompleteCurrent(x, nullptr, old, STATUS_SUCCESS, &x->CurrentReadIrp, &x->ReadQueue,
                               &x->ReadRequestIntervalTimer, &x->ReadRequestTotalTimer, SerialStartRead,
                               SerialGetNextIrp, SERIAL_REF_ISR);
}

void SerialReadTimeout(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    x->CountOnLastRead = SERIAL_COMPLETE_READ_TOTAL;
    SerialTryToCompleteCurrent(x, SerialGrabReadFromIsr, old, STATUS_TIMEOUT, &x->CurrentReadIrp, &x->ReadQueue,
                               &x->ReadRequestIntervalTimer, &x->ReadRequestTotalTimer, SerialStartRead,
                               SerialGetNextIrp, SERIAL_REF_TOTAL_TIMER);
}

void SerialIntervalReadTimeout(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    auto complete = [&](BOOLEAN (*grab)(PVOID), NTSTATUS status) {
        SerialTryToCompleteCurrent(x, grab, old, status, &x->CurrentReadIrp, &x->ReadQueue,
                                   &x->ReadRequestIntervalTimer, &x->ReadRequestTotalTimer, SerialStartRead,
                                   SerialGetNextIrp, SERIAL_REF_INT_TIMER);
    };
    auto rearm = [&] {
        KeSetTimer(&x->ReadRequestIntervalTimer, *x->IntervalTimeToUse, &x->IntervalReadTimeoutDpc);
        IoReleaseCancelSpinLock(old);
    };
    if (x->CountOnLastRead == SERIAL_COMPLETE_READ_TOTAL) {
        complete(SerialGrabReadFromIsr, STATUS_TIMEOUT);
    } else if (x->CountOnLastRead == SERIAL_COMPLETE_READ_COMPLETE) {
        complete(nullptr, STATUS_SUCCESS);
    } else if (x->CountOnLastRead == SERIAL_COMPLETE_READ_CANCEL) {
        complete(SerialGrabReadFromIsr, STATUS_CANCELLED);
    } else if (const ULONG arrived = SerialSynchronized(x, [x] {
                   // SerialUpdateReadByIsr: the count taken and reset as one.
                   const ULONG n = x->ReadByIsr;
                   x->ReadByIsr = 0;
                   return n;
               });
               arrived != 0) {
        // Characters arrived since the last look: the interval starts again.
        x->CountOnLastRead = static_cast<LONG>(arrived);
        KeQuerySystemTime(&x->LastReadTime);
        rearm();
    } else if (x->CountOnLastRead != 0) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        if (now.QuadPart - x->LastReadTime.QuadPart >= x->IntervalTime.QuadPart) {
            complete(SerialGrabReadFromIsr, STATUS_TIMEOUT);
        } else {
            rearm();
        }
    } else {
        rearm();  // nothing yet: the interval starts with the first character
    }
}

// Moves the buffered characters into a larger buffer and lets the interrupt

namespace {

// logic fill that one. Called with the control lock held.
void SerialUpdateAndSwitchToNew(SerialPortExtension* x, PUCHAR buffer, ULONG size) {
    ULONG n = x->CharsInInterruptBuffer;
    const ULONG first = std::min<ULONG>(n, static_cast<ULONG>(x->LastCharSlot - x->FirstReadableChar) + 1);
    RtlCopyMemory(buffer, x->FirstReadableChar, first);
    if (n > first) RtlCopyMemory(buffer + first, x->InterruptReadBuffer, n - first);
    x->InterruptReadBuffer = buffer;
    x->BufferSize = size;
    x->ReadBufferBase = buffer;
    x->FirstReadableChar = buffer;
    x->LastCharSlot = buffer + (size - 1);
    x->CurrentCharSlot = buffer + n;
    if (x->CurrentCharSlot > x->LastCharSlot) x->CurrentCharSlot = buffer;
    x->HandFlow.XoffLimit = static_cast<LONG>(size / 8);
    x->HandFlow.XonLimit = static_cast<LONG>(size / 2);
    x->BufferSizePt8 = size / 4 * 3 + size / 16;
    SerialHandleReducedIntBuffer(x);
}

void SerialResizeBuffer(SerialPortExtension* x) {
    PIRP irp = x->CurrentReadIrp;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    auto* rs = static_cast<SERIAL_QUEUE_SIZE*>(irp->AssociatedIrp.SystemBuffer);
    auto* buffer = static_cast<PUCHAR>(s->Parameters.DeviceIoControl.Type3InputBuffer);
    s->Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (buffer == nullptr) return;
    if (rs->InSize <= x->BufferSize) {
        ExFreePool(buffer);
        return;
    }
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    const ULONG size = rs->InSize;
    // The move and the switch are one step against the interrupt logic: a
    // character it stores meanwhile would stay behind in the old buffer.
    PUCHAR previous = SerialSynchronized(x, [x, buffer, size] {
        PUCHAR old_buffer = x->InterruptReadBuffer;
        if (x->ReadBufferBase != old_buffer) {
            // A read owns the input: the new buffer takes over at its end.
            x->InterruptReadBuffer = buffer;
            x->BufferSize = size;
            x->HandFlow.XoffLimit = static_cast<LONG>(x->BufferSize / 8);
            x->HandFlow.XonLimit = static_cast<LONG>(x->BufferSize / 2);
            x->BufferSizePt8 = x->BufferSize / 4 * 3 + x->BufferSize / 16;
        } else {
            SerialUpdateAndSwitchToNew(x, buffer, size);
        }
        return old_buffer;
    });
    KeReleaseSpinLock(&x->ControlLock, old);
    ExFreePool(previous);
}

}  // namespace

NTSTATUS SerialRead(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (!SerialAdmitPortRequest(device, irp, true, &status)) return status;
    SerialPortExtension* x = serial_extension(device);
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length == 0) return SerialCompleteNow(x, irp, STATUS_SUCCESS);
    return SerialStartOrQueue(x, irp, &x->ReadQueue, &x->CurrentReadIrp, SerialStartRead);
}

NTSTATUS SerialStartRead(SerialPortExtension* x) {
    PIRP next = nullptr;
    bool first_set = false;
    NTSTATUS first_status = STATUS_SUCCESS;
    auto note = [&](NTSTATUS s) {
        if (!first_set) {
            first_set = true;
            first_status = s;
        }
    };
    do {
        PIRP irp = x->CurrentReadIrp;
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        if (is_ioctl(s, IOCTL_SERIAL_SET_QUEUE_SIZE)) {
            SerialResizeBuffer(x);
            note(STATUS_SUCCESS);
            SerialGetNextIrp(&x->CurrentReadIrp, &x->ReadQueue, &next, TRUE, x);
            continue;
        }
        const ULONG length = s->Parameters.Read.Length;
        x->NumberNeededForRead = length;

        KIRQL control;
        KeAcquireSpinLock(&x->ControlLock, &control);
        const SERIAL_TIMEOUTS t = x->Timeouts;
        KeReleaseSpinLock(&x->ControlLock, control);

        bool at_once = false, on_anything = false, crunch = false, use_total = false, use_interval = false;
        ULONG multiplier = 0, constant = 0;
        constexpr ULONG kMax = 0xFFFFFFFF;
        if (t.ReadIntervalTimeout == kMax) {
            if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
                at_once = true;
            } else if (t.ReadTotalTimeoutConstant != kMax && t.ReadTotalTimeoutMultiplier == kMax) {
                use_total = on_anything = crunch = true;
                constant = t.ReadTotalTimeoutConstant;
            } else if (t.ReadTotalTimeoutConstant != kMax && t.ReadTotalTimeoutMultiplier != kMax) {
                use_total = on_anything = true;
                multiplier = t.ReadTotalTimeoutMultiplier;
                constant = t.ReadTotalTimeoutConstant;
            }
        } else {
            if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
                use_total = true;
                multiplier = t.ReadTotalTimeoutMultiplier;
                constant = t.ReadTotalTimeoutConstant;
            }
            if (t.ReadIntervalTimeout != 0) {
                use_interval = true;
                x->IntervalTime.QuadPart = static_cast<LONGLONG>(t.ReadIntervalTimeout) * 10000;
                x->IntervalTimeToUse = x->IntervalTime.QuadPart < x->CutOverAmount.QuadPart
                                           ? &x->ShortIntervalAmount
                                           : &x->LongIntervalAmount;
            }
        }
        LARGE_INTEGER total{};
        if (use_total) total = total_time(crunch ? 0 : length, multiplier, constant);

        // Lock order: the cancel spin lock, the control lock, the interrupt
        // synchronisation.
        KIRQL cancel;
        IoAcquireCancelSpinLock(&cancel);
        KeAcquireSpinLock(&x->ControlLock, &control);
        const ULONG copied = SerialSynchronized(x, [x] { return SerialGetCharsFromIntBuffer(x); });
        if (at_once || x->NumberNeededForRead == 0 || (on_anything && irp->IoStatus.Information != 0)) {
            SerialSynchronized(x, [x, copied] { SerialUpdateInterruptBuffer(x, copied); });
            KeReleaseSpinLock(&x->ControlLock, control);
            IoReleaseCancelSpinLock(cancel);
            irp->IoStatus.Status = STATUS_SUCCESS;
            note(STATUS_SUCCESS);
            SerialGetNextIrp(&x->CurrentReadIrp, &x->ReadQueue, &next, TRUE, x);
            continue;
        }

        if (irp->Cancel) {
            // Nothing was delivered: what was copied stays in the buffer.
            KeReleaseSpinLock(&x->ControlLock, control);
            IoReleaseCancelSpinLock(cancel);
            irp->IoStatus.Status = STATUS_CANCELLED;
            irp->IoStatus.Information = 0;
            note(STATUS_CANCELLED);
            SerialGetNextIrp(&x->CurrentReadIrp, &x->ReadQueue, &next, TRUE, x);
            continue;
        }
        if (crunch) {
            x->NumberNeededForRead = 1;
            s->Parameters.Read.Length = 1;
        }
        // SerialUpdateAndSwitchToUser: the copied characters leave the
        // interrupt buffer, what arrived meanwhile is copied too, and the
        // interrupt logic fills the read's own buffer from here on; one step
        // against the interrupt logic.
        const bool switched = SerialSynchronized(x, [x, irp, s, copied] {
            SerialUpdateInterruptBuffer(x, copied);
            SerialUpdateInterruptBuffer(x, SerialGetCharsFromIntBuffer(x));
            if (x->NumberNeededForRead == 0) return false;
            SERIAL_INIT_REFERENCE(irp);
            auto* base = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
            x->ReadBufferBase = base;
            x->CurrentCharSlot = base + irp->IoStatus.Information;
            x->LastCharSlot = base + (s->Parameters.Read.Length - 1);
            x->ReadByIsr = 0;
            x->CountOnLastRead = static_cast<LONG>(irp->IoStatus.Information);
            SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
            return true;
        });
        if (!switched) {
            KeReleaseSpinLock(&x->ControlLock, control);
            IoReleaseCancelSpinLock(cancel);
            irp->IoStatus.Status = STATUS_SUCCESS;
            note(STATUS_SUCCESS);
            SerialGetNextIrp(&x->CurrentReadIrp, &x->ReadQueue, &next, TRUE, x);
            continue;
        }
        IoSetCancelRoutine(irp, SerialCancelCurrentRead);
        SERIAL_SET_REFERENCE(irp, SERIAL_REF_CANCEL);
        irp->IoStatus.Status = STATUS_PENDING;
        IoMarkIrpPending(irp);
        if (use_total) {
            SERIAL_SET_REFERENCE(irp, SERIAL_REF_TOTAL_TIMER);
            KeSetTimer(&x->ReadRequestTotalTimer, total, &x->TotalReadTimeoutDpc);
        }
        if (use_interval) {
            SERIAL_SET_REFERENCE(irp, SERIAL_REF_INT_TIMER);
            KeQuerySystemTime(&x->LastReadTime);
            KeSetTimer(&x->ReadRequestIntervalTimer, *x->IntervalTimeToUse, &x->IntervalReadTimeoutDpc);
        }
        KeReleaseSpinLock(&x->ControlLock, control);
        IoReleaseCancelSpinLock(cancel);
        note(STATUS_PENDING);
        break;
    } while (next != nullptr);
    return first_status;
}
