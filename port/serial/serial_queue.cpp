// The COM port's request queues: read and write with their time-outs, the
// XOFF counter, the immediate character, flush and the error abort. A current
// request carries reference bits that say who still holds it (the interrupt
// logic, a cancel routine, a total or interval timer, a later write); whoever
// clears the last bit completes it.
#include <algorithm>
#include <cstring>

#include "controller/core/outside.h"
#include "controller/datalink/rings.h"
#include "port/serial/dudad.h"
#include "port/serial/serial.h"
#if defined(MODEM_BUILD_WDM)
#include "port/w2k/tarnwdm.h"
#endif
#ifdef MODEM_BUILD_CS
#include "port/cardsvc/card_services.h"
#endif

namespace {

// Total time of a request: length × multiplier + constant milliseconds, as a
// relative kernel time. The sum is taken in 64 bits (a large multiplier and
// length overflow 32 bits; unsigned, it always fits), and a time longer than
// the kernel can express in 100 ns units waits the longest it can.
LARGE_INTEGER total_time(ULONG length, ULONG multiplier, ULONG constant) {
    constexpr ULONGLONG kLongestMs = 0x7FFFFFFFFFFFFFFFull / 10000;
    const ULONGLONG ms = std::min(static_cast<ULONGLONG>(length) * multiplier + constant, kLongestMs);
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    return t;
}

PIRP irp_of(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

bool is_ioctl(PIO_STACK_LOCATION s, ULONG code) {
    return s->MajorFunction == IRP_MJ_DEVICE_CONTROL && s->Parameters.DeviceIoControl.IoControlCode == code;
}

// Characters a queued or current request adds to the output count.
ULONG queued_chars(PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction == IRP_MJ_WRITE) return s->Parameters.Write.Length;
    if (is_ioctl(s, IOCTL_SERIAL_IMMEDIATE_CHAR) || is_ioctl(s, IOCTL_SERIAL_XOFF_COUNTER)) return 1;
    return 0;
}

// ------------------------------------------------------------ read side

// Copies what the interrupt buffer holds, up to what the read still needs,
// into the read's buffer. Called with the control lock held.
ULONG SerialGetCharsFromIntBuffer(SerialPortExtension* x) {
    PIRP irp = x->CurrentReadIrp;
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const ULONG n = std::min(x->NumberNeededForRead, x->CharsInInterruptBuffer);
    if (n == 0) return 0;
    auto* to = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) + (length - x->NumberNeededForRead);
    const ULONG first = std::min<ULONG>(n, static_cast<ULONG>(x->LastCharSlot - x->FirstReadableChar) + 1);
    std::memcpy(to, x->FirstReadableChar, first);
    if (n > first) std::memcpy(to + first, x->InterruptReadBuffer, n - first);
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
    } else if (x->ReadByIsr != 0) {
        // Characters arrived since the last look: the interval starts again.
        x->CountOnLastRead = static_cast<LONG>(x->ReadByIsr);
        x->ReadByIsr = 0;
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
// logic fill that one. Called with the control lock held.
void SerialUpdateAndSwitchToNew(SerialPortExtension* x, PUCHAR buffer, ULONG size) {
    ULONG n = x->CharsInInterruptBuffer;
    const ULONG first = std::min<ULONG>(n, static_cast<ULONG>(x->LastCharSlot - x->FirstReadableChar) + 1);
    std::memcpy(buffer, x->FirstReadableChar, first);
    if (n > first) std::memcpy(buffer + first, x->InterruptReadBuffer, n - first);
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
    PUCHAR previous = x->InterruptReadBuffer;
    if (x->ReadBufferBase != previous) {
        // A read owns the input: the new buffer takes over at its end.
        x->InterruptReadBuffer = buffer;
        x->BufferSize = rs->InSize;
        x->HandFlow.XoffLimit = static_cast<LONG>(x->BufferSize / 8);
        x->HandFlow.XonLimit = static_cast<LONG>(x->BufferSize / 2);
        x->BufferSizePt8 = x->BufferSize / 4 * 3 + x->BufferSize / 16;
    } else {
        SerialUpdateAndSwitchToNew(x, buffer, rs->InSize);
    }
    KeReleaseSpinLock(&x->ControlLock, old);
    ExFreePool(previous);
}

// ----------------------------------------------------------- write side

BOOLEAN SerialGrabWriteFromIsr(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    PIRP irp = x->CurrentWriteIrp;
    if (SERIAL_REFERENCE_COUNT(irp) & SERIAL_REF_ISR) {
        if (KeRemoveQueueDpc(&x->CompleteWriteDpc)) {
            SERIAL_CLEAR_REFERENCE(irp, SERIAL_REF_ISR);  // every byte went out
            return TRUE;
        }
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        irp->IoStatus.Information =
            s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length - x->WriteLength : 0;
        x->WriteLength = 0;
        SERIAL_CLEAR_REFERENCE(irp, SERIAL_REF_ISR);
    }
    return FALSE;
}

void SerialGiveWriteToIsr(SerialPortExtension* x) {
    PIRP irp = x->CurrentWriteIrp;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction == IRP_MJ_WRITE) {
        x->WriteLength = s->Parameters.Write.Length;
        x->WriteCurrentChar = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    } else {
        x->WriteLength = 1;
        x->WriteCurrentChar = &static_cast<SERIAL_XOFF_COUNTER*>(irp->AssociatedIrp.SystemBuffer)->XoffChar;
    }
#if defined(MODEM_BUILD_WDM)
    SerialFillTransmitCopy(x);
#endif
    SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
    if (!x->TransmitImmediate && x->HoldingEmpty) {
        SerialWriteReg(x, uart::IER, 0);
        SerialWriteReg(x, uart::IER, uart::IER_ALL);
    }
    if ((x->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) SerialSetRTS(x);
    if (x->ModemPort && !SMPFlag && !SerialAlternateMode() && x->WriteLength == 1 &&
        modem::io_get_dte_rx_bytes() < 256) {
        SerialRunModemTickInline(x);
    }
}

void SerialCancelCurrentWrite(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    SerialTryToCompleteCurrent(x, SerialGrabWriteFromIsr, irp->CancelIrql, STATUS_CANCELLED, &x->CurrentWriteIrp,
                               &x->WriteQueue, nullptr, &x->WriteRequestTotalTimer, SerialStartWrite,
                               SerialGetNextWrite, SERIAL_REF_CANCEL);
}

void SerialCompleteWrite(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    SerialTryToCompleteCurrent(x, nullptr, old, STATUS_SUCCESS, &x->CurrentWriteIrp, &x->WriteQueue, nullptr,
                               &x->WriteRequestTotalTimer, SerialStartWrite, SerialGetNextWrite, SERIAL_REF_ISR);
}

void SerialWriteTimeout(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    SerialTryToCompleteCurrent(x, SerialGrabWriteFromIsr, old, STATUS_TIMEOUT, &x->CurrentWriteIrp, &x->WriteQueue,
                               nullptr, &x->WriteRequestTotalTimer, SerialStartWrite, SerialGetNextWrite,
                               SERIAL_REF_TOTAL_TIMER);
}

// ------------------------------------------------------------ XOFF counter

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

void SerialCancelCurrentXoff(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    SerialTryToCompleteCurrent(x, SerialGrabXoffFromIsr, irp->CancelIrql, STATUS_CANCELLED, &x->CurrentXoffIrp,
                               nullptr, nullptr, &x->XoffCountTimer, nullptr, nullptr, SERIAL_REF_CANCEL);
}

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

// ------------------------------------------------------- immediate character

BOOLEAN SerialGrabImmediateFromIsr(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    if (SERIAL_REFERENCE_COUNT(x->CurrentImmediateIrp) & SERIAL_REF_ISR) {
        if (KeRemoveQueueDpc(&x->CompleteImmediateDpc)) {
            SERIAL_CLEAR_REFERENCE(x->CurrentImmediateIrp, SERIAL_REF_ISR);  // it went out
            return TRUE;
        }
        x->TransmitImmediate = FALSE;
        SERIAL_CLEAR_REFERENCE(x->CurrentImmediateIrp, SERIAL_REF_ISR);
    }
    return FALSE;
}

void SerialGetNextImmediate(PIRP* current, PLIST_ENTRY, PIRP* next, BOOLEAN, SerialPortExtension* x) {
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    PIRP done = *current;
    *next = nullptr;
    *current = nullptr;
    --x->TotalCharsQueued;
    SerialProcessEmptyTransmit(x);
    IoReleaseCancelSpinLock(old);
    SerialCompleteRequest(x, done, IO_SERIAL_INCREMENT);
}

void SerialCancelImmediate(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    SerialTryToCompleteCurrent(x, SerialGrabImmediateFromIsr, irp->CancelIrql, STATUS_CANCELLED,
                               &x->CurrentImmediateIrp, nullptr, nullptr, &x->ImmediateTotalTimer, nullptr,
                               SerialGetNextImmediate, SERIAL_REF_CANCEL);
}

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

void SerialGiveImmediateToIsr(SerialPortExtension* x) {
    PIRP irp = x->CurrentImmediateIrp;
    x->TransmitImmediate = TRUE;
    x->ImmediateChar = *static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
#if defined(MODEM_BUILD_WDM)
    if (x->WriteLength != 0) return;  // the write's transmitter interrupts carry it
#endif
    if (x->WriteLength == 0 && x->HoldingEmpty) {
        SerialWriteReg(x, uart::IER, 0);
        SerialWriteReg(x, uart::IER, uart::IER_ALL);
    }
    if (x->ModemPort && !SMPFlag && !SerialAlternateMode()) SerialRunModemTickInline(x);
}

// -------------------------------------------------------- RTS toggling

void SerialStartTimerLowerRTS(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    LARGE_INTEGER char_time = SerialGetCharTime(x);
    KeReleaseSpinLock(&x->ControlLock, old);
    char_time.QuadPart = -char_time.QuadPart;
    // An armed timer already counts for this attempt.
    if (KeSetTimer(&x->LowerRTSTimer, char_time, &x->PerhapsLowerRTSDpc)) --x->CountOfTryingToLowerRTS;
}

void SerialInvokePerhapsLowerRTS(PKDPC, PVOID context, PVOID, PVOID) { SerialPerhapsLowerRTS(context); }

void SerialCommError(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    SerialKillAllReadsOrWrites(x->DeviceObject, &x->WriteQueue, &x->CurrentWriteIrp);
    SerialKillAllReadsOrWrites(x->DeviceObject, &x->ReadQueue, &x->CurrentReadIrp);
}

void SerialCompleteWait(PKDPC, PVOID context, PVOID, PVOID);
void SerialCancelWait(PDEVICE_OBJECT device, PIRP irp);

}  // namespace

USHORT SMPFlag = 0;

void SerialInitializePortRecord(SerialPortExtension* x, PDEVICE_OBJECT device) {
    x->DeviceObject = device;
    InitializeListHead(&x->TopLevelSharers);
    InitializeListHead(&x->CommonInterruptObject);
    InitializeListHead(&x->ReadQueue);
    InitializeListHead(&x->WriteQueue);
    InitializeListHead(&x->MaskQueue);
    InitializeListHead(&x->PurgeQueue);
    KeInitializeSpinLock(&x->ControlLock);
    KeInitializeTimer(&x->ReadRequestTotalTimer);
    KeInitializeTimer(&x->ReadRequestIntervalTimer);
    KeInitializeTimer(&x->WriteRequestTotalTimer);
    KeInitializeTimer(&x->ImmediateTotalTimer);
    KeInitializeTimer(&x->XoffCountTimer);
    KeInitializeTimer(&x->LowerRTSTimer);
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
    x->TotalCharsQueued += queued_chars(irp);
    if (IsListEmpty(queue) && *current == nullptr) {
        *current = irp;
        IoReleaseCancelSpinLock(old);
        return starter(x);
    }
    if (irp->Cancel) {
        x->TotalCharsQueued -= queued_chars(irp);
        IoReleaseCancelSpinLock(old);
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        if (is_ioctl(s, IOCTL_SERIAL_SET_QUEUE_SIZE) && s->Parameters.DeviceIoControl.Type3InputBuffer != nullptr) {
            ExFreePool(s->Parameters.DeviceIoControl.Type3InputBuffer);
            s->Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
        }
        return SerialCompleteNow(x, irp, STATUS_CANCELLED);
    }
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, SerialCancelQueued);
    IoReleaseCancelSpinLock(old);
    return STATUS_PENDING;
}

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
    IoReleaseCancelSpinLock(irp->CancelIrql);
    SerialCompleteRequest(x, irp, IO_SERIAL_INCREMENT);
}

void SerialGetNextIrp(PIRP* current, PLIST_ENTRY queue, PIRP* next, BOOLEAN complete_current,
                      SerialPortExtension* x) {
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    PIRP previous = *current;
    if (!IsListEmpty(queue)) {
        PLIST_ENTRY head = RemoveHeadList(queue);
        InitializeListHead(head);
        *current = irp_of(head);
        IoSetCancelRoutine(*current, nullptr);
    } else {
        *current = nullptr;
    }
    *next = *current;
    IoReleaseCancelSpinLock(old);
    if (complete_current && previous != nullptr) SerialCompleteRequest(x, previous, IO_SERIAL_INCREMENT);
}

namespace {

void SerialRundownIrpRefs(PIRP* current, PKTIMER interval_timer, PKTIMER total_timer) {
    if ((*current)->CancelRoutine != nullptr) {
        SERIAL_CLEAR_REFERENCE(*current, SERIAL_REF_CANCEL);
        IoSetCancelRoutine(*current, nullptr);
    }
    if (interval_timer != nullptr && KeCancelTimer(interval_timer)) {
        SERIAL_CLEAR_REFERENCE(*current, SERIAL_REF_INT_TIMER);
    }
    if (total_timer != nullptr && KeCancelTimer(total_timer)) {
        SERIAL_CLEAR_REFERENCE(*current, SERIAL_REF_TOTAL_TIMER);
    }
}

}  // namespace

void SerialTryToCompleteCurrent(SerialPortExtension* x, BOOLEAN (*synch)(PVOID), KIRQL irql, NTSTATUS status,
                                PIRP* current, PLIST_ENTRY queue, PKTIMER interval_timer, PKTIMER total_timer,
                                PSERIAL_START_ROUTINE starter, PSERIAL_GET_NEXT_ROUTINE get_next, LONG ref_type) {
    SERIAL_CLEAR_REFERENCE(*current, static_cast<ULONG>(ref_type));
    // A grab that finds the request finished by the interrupt logic has taken
    // over its completion.
    if (synch != nullptr && synch(x)) status = STATUS_SUCCESS;
    SerialRundownIrpRefs(current, interval_timer, total_timer);
    if (SERIAL_REFERENCE_COUNT(*current) != 0) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    (*current)->IoStatus.Status = status;
    if (status == STATUS_CANCELLED) (*current)->IoStatus.Information = 0;
    if (get_next != nullptr) {
        IoReleaseCancelSpinLock(irql);
        PIRP next = nullptr;
        get_next(current, queue, &next, TRUE, x);
        if (next != nullptr) starter(x);
    } else {
        PIRP done = *current;
        *current = nullptr;
        IoReleaseCancelSpinLock(irql);
        SerialCompleteRequest(x, done, IO_SERIAL_INCREMENT);
    }
}

void SerialKillAllReadsOrWrites(PDEVICE_OBJECT device, PLIST_ENTRY queue, PIRP* current) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    while (!IsListEmpty(queue)) {
        PIRP last = irp_of(queue->Blink);
        PDRIVER_CANCEL routine = last->CancelRoutine;
        last->CancelIrql = irql;
        last->CancelRoutine = nullptr;
        last->Cancel = TRUE;
        routine(device, last);  // unlinks it and releases the lock
        IoAcquireCancelSpinLock(&irql);
    }
    if (*current != nullptr) {
        PDRIVER_CANCEL routine = (*current)->CancelRoutine;
        (*current)->Cancel = TRUE;
        if (routine != nullptr) {
            (*current)->CancelRoutine = nullptr;
            (*current)->CancelIrql = irql;
            routine(device, *current);
            return;
        }
    }
    IoReleaseCancelSpinLock(irql);
}

NTSTATUS SerialCompleteNow(SerialPortExtension* x, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    SerialCompleteRequest(x, irp, IO_NO_INCREMENT);
    return status;
}

void SerialCompleteRequest(SerialPortExtension* x, PIRP irp, CCHAR boost) {
    IoCompleteRequest(irp, boost);
#if defined(MODEM_BUILD_WDM)
    if (x->ModemPort) SerialIrpEpilogue(x);
#else
    (void)x;
#endif
}

BOOLEAN SerialCompleteIfError(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if ((x->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) && x->ErrorWord != 0) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        if (!is_ioctl(s, IOCTL_SERIAL_GET_COMMSTATUS)) {
            SerialCompleteNow(x, irp, STATUS_CANCELLED);
            return TRUE;
        }
    }
    return FALSE;
}

// ----------------------------------------------------------------- reads

NTSTATUS SerialRead(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!SerialIsComPort(x)) {
        // The diagnostics device has no queues.
        return SerialCompleteNow(x, irp, STATUS_INVALID_DEVICE_REQUEST);
    }
#ifdef MODEM_BUILD_CS
    if (SerialCardRefuses(x, irp)) return STATUS_DEVICE_NOT_READY;
#endif
    NTSTATUS gate;
    if (!SerialEnterRequest(x, irp, &gate)) return gate;
    if (SerialCompleteIfError(device, irp)) return STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length != 0) {
        return SerialStartOrQueue(x, irp, &x->ReadQueue, &x->CurrentReadIrp, SerialStartRead);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    SerialCompleteRequest(x, irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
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

        KeAcquireSpinLock(&x->ControlLock, &control);
        ULONG copied = SerialGetCharsFromIntBuffer(x);
        if (at_once || x->NumberNeededForRead == 0 || (on_anything && irp->IoStatus.Information != 0)) {
            SerialUpdateInterruptBuffer(x, copied);
            KeReleaseSpinLock(&x->ControlLock, control);
            irp->IoStatus.Status = STATUS_SUCCESS;
            note(STATUS_SUCCESS);
            SerialGetNextIrp(&x->CurrentReadIrp, &x->ReadQueue, &next, TRUE, x);
            continue;
        }

        KIRQL cancel;
        IoAcquireCancelSpinLock(&cancel);
        if (irp->Cancel) {
            SerialUpdateInterruptBuffer(x, copied);
            IoReleaseCancelSpinLock(cancel);
            KeReleaseSpinLock(&x->ControlLock, control);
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
        // interrupt logic fills the read's own buffer from here on.
        SerialUpdateInterruptBuffer(x, copied);
        SerialUpdateInterruptBuffer(x, SerialGetCharsFromIntBuffer(x));
        if (x->NumberNeededForRead == 0) {
            IoReleaseCancelSpinLock(cancel);
            KeReleaseSpinLock(&x->ControlLock, control);
            irp->IoStatus.Status = STATUS_SUCCESS;
            note(STATUS_SUCCESS);
            SerialGetNextIrp(&x->CurrentReadIrp, &x->ReadQueue, &next, TRUE, x);
            continue;
        }
        SERIAL_INIT_REFERENCE(irp);
        auto* base = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        x->ReadBufferBase = base;
        x->CurrentCharSlot = base + irp->IoStatus.Information;
        x->LastCharSlot = base + (s->Parameters.Read.Length - 1);
        x->ReadByIsr = 0;
        x->CountOnLastRead = static_cast<LONG>(irp->IoStatus.Information);
        SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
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
        IoReleaseCancelSpinLock(cancel);
        KeReleaseSpinLock(&x->ControlLock, control);
        note(STATUS_PENDING);
        break;
    } while (next != nullptr);
    return first_status;
}

// ---------------------------------------------------------------- writes

NTSTATUS SerialWrite(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!SerialIsComPort(x)) {
        return SerialCompleteNow(x, irp, STATUS_INVALID_DEVICE_REQUEST);
    }
#ifdef MODEM_BUILD_CS
    if (SerialCardRefuses(x, irp)) return STATUS_DEVICE_NOT_READY;
#endif
    NTSTATUS gate;
    if (!SerialEnterRequest(x, irp, &gate)) return gate;
    if (SerialCompleteIfError(device, irp)) return STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length != 0) {
        if (!VMODEM_Timer_Active) modem::x_wakeup();
        return SerialStartOrQueue(x, irp, &x->WriteQueue, &x->CurrentWriteIrp, SerialStartWrite);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    SerialCompleteRequest(x, irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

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
            SerialTryToCompleteCurrent(x, SerialGrabXoffFromIsr, old, STATUS_SERIAL_MORE_WRITES, &x->CurrentXoffIrp,
                                       nullptr, nullptr, &x->XoffCountTimer, nullptr, nullptr, SERIAL_REF_XOFF_REF);
        } else {
            IoReleaseCancelSpinLock(old);
        }

        KIRQL control;
        KeAcquireSpinLock(&x->ControlLock, &control);
        const SERIAL_TIMEOUTS t = x->Timeouts;
        KeReleaseSpinLock(&x->ControlLock, control);
        const bool use_timer = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
        LARGE_INTEGER total{};
        if (use_timer) {
            const ULONG length = s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length : 1;
            total = total_time(length, t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
        }

        IoAcquireCancelSpinLock(&old);
        if (irp->Cancel) {
            IoReleaseCancelSpinLock(old);
            irp->IoStatus.Status = STATUS_CANCELLED;
            irp->IoStatus.Information = 0;
            if (!first_set) {
                first_set = true;
                first_status = STATUS_CANCELLED;
            }
            SerialGetNextWrite(&x->CurrentWriteIrp, &x->WriteQueue, &next, TRUE, x);
            continue;
        }
        IoMarkIrpPending(irp);
        irp->IoStatus.Status = STATUS_PENDING;
        if (!first_set) {
            first_set = true;
            first_status = STATUS_PENDING;
        }
        SERIAL_INIT_REFERENCE(irp);
        IoSetCancelRoutine(irp, SerialCancelCurrentWrite);
        SERIAL_SET_REFERENCE(irp, SERIAL_REF_CANCEL);
        if (use_timer) {
            KeSetTimer(&x->WriteRequestTotalTimer, total, &x->TotalWriteTimeoutDpc);
            SERIAL_SET_REFERENCE(irp, SERIAL_REF_TOTAL_TIMER);
        }
        SerialGiveWriteToIsr(x);
        IoReleaseCancelSpinLock(old);
        break;
    } while (next != nullptr);
    return first_status;
}

void SerialGetNextWrite(PIRP* current, PLIST_ENTRY queue, PIRP* next, BOOLEAN complete_current,
                        SerialPortExtension* x) {
    do {
        PIRP irp = *current;
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        bool complete = complete_current != FALSE;
        if (s->MajorFunction == IRP_MJ_WRITE) {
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
                    irp->IoStatus.Status = STATUS_PENDING;
                    x->CurrentXoffIrp = irp;
                    SERIAL_INIT_REFERENCE(irp);
                    IoSetCancelRoutine(irp, SerialCancelCurrentXoff);
                    SERIAL_SET_REFERENCE(irp, SERIAL_REF_CANCEL);
                    x->CountSinceXoff = static_cast<ULONG>(xc->Counter);
                    SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
                    if (xc->Timeout != 0) {
                        LARGE_INTEGER due;
                        due.QuadPart = -static_cast<LONGLONG>(xc->Timeout) * 10000;
                        KeSetTimer(&x->XoffCountTimer, due, &x->XoffCountTimeoutDpc);
                        SERIAL_SET_REFERENCE(irp, SERIAL_REF_TOTAL_TIMER);
                    }
                    IoReleaseCancelSpinLock(old);
                    complete = false;
                }
            }
        }
        SerialGetNextIrp(current, queue, next, complete ? TRUE : FALSE, x);
        if (*next == nullptr) {
            KIRQL old;
            IoAcquireCancelSpinLock(&old);
            SerialProcessEmptyTransmit(x);
            IoReleaseCancelSpinLock(old);
            return;
        }
        if (IoGetCurrentIrpStackLocation(*next)->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
            // Every write before the flush has ended.
            (*next)->IoStatus.Status = STATUS_SUCCESS;
            complete_current = TRUE;
            continue;
        }
        return;
    } while (true);
}

NTSTATUS SerialFlush(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!SerialIsComPort(x)) {
        return SerialCompleteNow(x, irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    NTSTATUS gate;
    if (!SerialEnterRequest(x, irp, &gate)) return gate;
    if (SerialCompleteIfError(device, irp)) return STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    return SerialStartOrQueue(x, irp, &x->WriteQueue, &x->CurrentWriteIrp, [](SerialPortExtension* e) {
        PIRP next = nullptr;
        e->CurrentWriteIrp->IoStatus.Status = STATUS_SUCCESS;
        SerialGetNextWrite(&e->CurrentWriteIrp, &e->WriteQueue, &next, TRUE, e);
        if (next != nullptr) SerialStartWrite(e);
        return STATUS_SUCCESS;
    });
}

// -------------------------------------------------- immediate character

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
        SERIAL_SET_REFERENCE(irp, SERIAL_REF_TOTAL_TIMER);
    }
    SerialGiveImmediateToIsr(x);
    IoReleaseCancelSpinLock(old);
    return STATUS_PENDING;
}

// ------------------------------------------------ wait on mask (endings)

namespace {

BOOLEAN SerialGrabWaitFromIsr(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    if (SERIAL_REFERENCE_COUNT(x->CurrentWaitIrp) & SERIAL_REF_ISR) {
        if (KeRemoveQueueDpc(&x->CommWaitDpc)) {
            // Its events are in its result already.
            SERIAL_CLEAR_REFERENCE(x->CurrentWaitIrp, SERIAL_REF_ISR);
            return TRUE;
        }
        *x->IrpMaskLocation = 0;
        x->IrpMaskLocation = nullptr;
        x->CurrentWaitIrp->IoStatus.Information = sizeof(ULONG);
        SERIAL_CLEAR_REFERENCE(x->CurrentWaitIrp, SERIAL_REF_ISR);
    }
    return FALSE;
}

void SerialCancelWait(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    SerialTryToCompleteCurrent(x, SerialGrabWaitFromIsr, irp->CancelIrql, STATUS_CANCELLED, &x->CurrentWaitIrp,
                               nullptr, nullptr, nullptr, nullptr, nullptr, SERIAL_REF_CANCEL);
}

void SerialCompleteWait(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    SerialTryToCompleteCurrent(x, nullptr, old, STATUS_SUCCESS, &x->CurrentWaitIrp, nullptr, nullptr, nullptr,
                               nullptr, nullptr, SERIAL_REF_ISR);
}

}  // namespace

// The wait-mask queue: set-mask and wait-on-mask requests in arrival order.
NTSTATUS SerialStartMask(SerialPortExtension* x) {
    PIRP next = nullptr;
    bool first_set = false;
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
            IoAcquireCancelSpinLock(&old);
            // SerialFinishOldWait: a pending wait ends with no events.
            if (x->IrpMaskLocation != nullptr) {
                *x->IrpMaskLocation = 0;
                x->IrpMaskLocation = nullptr;
                if (x->CurrentWaitIrp != nullptr) {
                    x->CurrentWaitIrp->IoStatus.Information = sizeof(ULONG);
                    x->CurrentWaitIrp->IoStatus.Status = STATUS_SUCCESS;
                    KeInsertQueueDpc(&x->CommWaitDpc, nullptr, nullptr);
                }
            }
            x->HistoryMask &= mask;
            x->IsrWaitMask = mask;
            IoReleaseCancelSpinLock(old);
        } else {
            KIRQL old;
            IoAcquireCancelSpinLock(&old);
            if (x->IsrWaitMask == 0 || x->CurrentWaitIrp != nullptr) {
                irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
                IoReleaseCancelSpinLock(old);
            } else if (irp->Cancel) {
                irp->IoStatus.Status = STATUS_CANCELLED;
                IoReleaseCancelSpinLock(old);
            } else {
                // It becomes the pending wait; the mask queue moves on.
                x->CurrentWaitIrp = irp;
                irp->IoStatus.Status = STATUS_PENDING;
                IoMarkIrpPending(irp);
                SERIAL_INIT_REFERENCE(irp);
                IoSetCancelRoutine(irp, SerialCancelWait);
                SERIAL_SET_REFERENCE(irp, SERIAL_REF_CANCEL);
                // SerialGiveWaitToIsr.
                SERIAL_SET_REFERENCE(irp, SERIAL_REF_ISR);
                auto* result = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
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
                    x->IrpMaskLocation = result;
                }
                IoReleaseCancelSpinLock(old);
                queued_as_wait = true;
            }
        }
        if (!first_set) {
            first_set = true;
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
    if ((x->IsrWaitMask & SERIAL_EV_TXEMPTY) && x->EmptiedTransmit && !x->TransmitImmediate &&
        x->CurrentWriteIrp == nullptr && IsListEmpty(&x->WriteQueue)) {
        x->HistoryMask |= SERIAL_EV_TXEMPTY;
        if (x->IrpMaskLocation != nullptr) {
            *x->IrpMaskLocation = x->HistoryMask;
            x->IrpMaskLocation = nullptr;
            x->HistoryMask = 0;
            x->CurrentWaitIrp->IoStatus.Information = sizeof(ULONG);
            KeInsertQueueDpc(&x->CommWaitDpc, nullptr, nullptr);
        }
        ++x->CountOfTryingToLowerRTS;
        SerialPerhapsLowerRTS(x);
    }
    return FALSE;
}
