// The COM port's purge: the writes and reads aborted, the interrupt buffer
// emptied, as the request's mask asks.
#include "port/serial/serial.h"

namespace {

void SerialPurgeInterruptBuff(SerialPortExtension* x) {
    if (x->ReadBufferBase != x->InterruptReadBuffer) return;  // a read owns the input
    x->CharsInInterruptBuffer = 0;
    x->CurrentCharSlot = x->InterruptReadBuffer;
    x->FirstReadableChar = x->InterruptReadBuffer;
    x->LastCharSlot = x->InterruptReadBuffer + (x->BufferSize - 1);
    SerialHandleReducedIntBuffer(x);
}

}  // namespace

// The request to serve is already in CurrentPurgeIrp. Each pass serves one, and purges queued
// meanwhile are taken in the same loop, so nobody has to start this routine again for them.
NTSTATUS SerialStartPurge(SerialPortExtension* x) {
    PIRP next = nullptr;
    do {
        PIRP irp = x->CurrentPurgeIrp;
        const ULONG mask = *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
        if (mask & SERIAL_PURGE_TXABORT) {
            SerialKillAllReadsOrWrites(x->DeviceObject, &x->WriteQueue, &x->CurrentWriteIrp);
            // The XOFF counter has its own slot, which the kill above is not given. Look and
            // cancel share one hold of the cancel lock; SerialCancelHeldIrp releases it itself, so
            // only the empty case does so here.
            KIRQL old;
            IoAcquireCancelSpinLock(&old);
            if (x->CurrentXoffIrp != nullptr) {
                SerialCancelHeldIrp(x->DeviceObject, x->CurrentXoffIrp, old);
            } else {
                IoReleaseCancelSpinLock(old);
            }
        }
        if (mask & SERIAL_PURGE_RXABORT) {
            SerialKillAllReadsOrWrites(x->DeviceObject, &x->ReadQueue, &x->CurrentReadIrp);
        }
        if (mask & SERIAL_PURGE_RXCLEAR) {
            KIRQL old;
            KeAcquireSpinLock(&x->ControlLock, &old);
            // Count and pointers change as one step for the interrupt logic.
            SerialSynchronized(x, [x] { SerialPurgeInterruptBuff(x); });
            KeReleaseSpinLock(&x->ControlLock, old);
        }
        // Set first, because SerialGetNextIrp completes the request and it must not be touched
        // afterwards.
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        SerialGetNextIrp(&x->CurrentPurgeIrp, &x->PurgeQueue, &next, TRUE, x);
    } while (next != nullptr);
    return STATUS_SUCCESS;
}
