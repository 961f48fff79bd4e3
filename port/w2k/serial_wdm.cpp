// The COM port's requests where the Windows 2000 driver differs from the NT
// 4.0 ones: the gate every request passes (counted from there until it
// completes), the exclusive open that powers the modem up and the close that
// powers it down, cleanup during removal, the internal device control, the
// private controls with the message program's event, the modem- and
// FIFO-control registers and the transmit copy.
#include <algorithm>
#include <cstring>

#include "controller/core/outside.h"
#include "controller/datalink/rings.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_private.h"
#include "port/w2k/serial_wdm.h"

namespace {

constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;

// The message event is held with a reference of the driver's own, except in
// the alternate mode, where a kernel-mode requester hands the object itself.
bool g_message_event_referenced = false;

NTSTATUS complete(SerialPortExtension* x, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    SerialCompleteRequest(x, irp, IO_NO_INCREMENT);
    return status;
}

// Completes a request of a device that has no gate (the diagnostics device)
// or one the gate never let in.
NTSTATUS complete_uncounted(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// What the gate answered for a request it did not let through: a held one
// stays held, any other is completed with the gate's status; either way it
// is counted out.
NTSTATUS refused(SerialPortExtension* x, PIRP irp, NTSTATUS gate) {
    if (gate != STATUS_PENDING) complete_uncounted(irp, gate);
    SerialIrpEpilogue(x);
    return gate;
}

void lock_pageable(SerialPortExtension* x) { x->LockPtr = MmLockPagableDataSection(SerialPageableSection()); }

}  // namespace

// ------------------------------------------------------------------ gate

bool SerialEnterRequest(SerialPortExtension* x, PIRP irp, NTSTATUS* status) {
    if (!x->ModemPort) return true;  // the diagnostics device is not counted
    const NTSTATUS gate = SerialIrpPrologue(irp, x);
    if (gate == STATUS_SUCCESS) return true;
    *status = refused(x, irp, gate);
    return false;
}

// ----------------------------------------------------------- open, close

NTSTATUS SerialCreateOpen(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!x->ModemPort) {
        lock_pageable(x);
        x->DeviceIsOpened = TRUE;
        return complete_uncounted(irp, STATUS_SUCCESS);
    }
    if (x->PNPState != SERIAL_PNP_STARTED) return complete_uncounted(irp, STATUS_INSUFFICIENT_RESOURCES);

    ExAcquireFastMutex(&x->OpenMutex);
    const NTSTATUS gate = SerialIrpPrologue(irp, x);
    if (gate != STATUS_SUCCESS) {
        ExReleaseFastMutex(&x->OpenMutex);
        return refused(x, irp, gate);
    }
    auto fail = [&](NTSTATUS status) {
        InterlockedDecrement(&x->OpenCount);
        ExReleaseFastMutex(&x->OpenMutex);
        return complete(x, irp, status);
    };
    if (InterlockedIncrement(&x->OpenCount) != 1) return fail(STATUS_ACCESS_DENIED);
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Create.Options & FILE_DIRECTORY_FILE) {
        return fail(STATUS_NOT_A_DIRECTORY);
    }
    if (!NT_SUCCESS(SerialAllocateInterruptBuffer(x))) return fail(STATUS_INSUFFICIENT_RESOURCES);
    lock_pageable(x);

    if (!SerialAlternateMode()) {
        SerialGotoPowerState(x->Pdo, x, PowerDeviceD0);
    } else if (x->PowerState != PowerDeviceD0) {
        OpenAtSuspend = 0;  // the controller starts again from the beginning
        Modem_Resume();
        x->PowerState = PowerDeviceD0;
    }
    x->SendWaitWake = 0;
    modem::NTPortClose = 0;
    SerialOpenPort(x);
    ExReleaseFastMutex(&x->OpenMutex);
    return complete(x, irp, STATUS_SUCCESS);
}

NTSTATUS SerialClose(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!x->ModemPort) {
        x->DeviceIsOpened = FALSE;
        complete_uncounted(irp, STATUS_SUCCESS);
        MmUnlockPagableImageSection(x->LockPtr);
        return STATUS_SUCCESS;
    }
    const NTSTATUS gate = SerialIrpPrologue(irp, x);
    if (gate != STATUS_SUCCESS) {
        NTSTATUS status = gate;
        if (gate == STATUS_DELETE_PENDING) {
            // The device is going: no close sequence, but what the open took
            // (its buffer and the locked code) is given back.
            SerialFreeInterruptBuffer(x);
            MmUnlockPagableImageSection(x->LockPtr);
            x->DeviceIsOpened = FALSE;
            status = complete(x, irp, STATUS_SUCCESS);
        } else {
            status = refused(x, irp, gate);
        }
        InterlockedExchange(&x->OpenCount, 0);
        return status;
    }

    SerialCloseSequence(x);
    x->SendWaitWake = 0;
    if (x->PendingWakeIrp != nullptr) IoCancelIrp(x->PendingWakeIrp);
    modem::D3Flag = 0;
    Modem_Suspend();
    x->PowerState = PowerDeviceD3;
    if (SerialAlternateMode()) {
        SerialKillAllReadsOrWrites(device, &x->WriteQueue, &x->CurrentWriteIrp);
        KIRQL old;
        IoAcquireCancelSpinLock(&old);
        PIRP xoff = x->CurrentXoffIrp;
        if (xoff != nullptr && xoff->CancelRoutine != nullptr) {
            PDRIVER_CANCEL routine = IoSetCancelRoutine(xoff, nullptr);
            xoff->Cancel = TRUE;
            xoff->CancelIrql = old;
            routine(device, xoff);  // releases the lock
        } else {
            IoReleaseCancelSpinLock(old);
        }
        SerialKillAllReadsOrWrites(device, &x->ReadQueue, &x->CurrentReadIrp);
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->CharsInInterruptBuffer = 0;
        x->CurrentCharSlot = x->FirstReadableChar = x->InterruptReadBuffer;
        KeReleaseSpinLock(&x->ControlLock, old);
    }
    complete(x, irp, STATUS_SUCCESS);
    MmUnlockPagableImageSection(x->LockPtr);
    InterlockedExchange(&x->OpenCount, 0);
    return STATUS_SUCCESS;
}

NTSTATUS SerialCleanup(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!x->ModemPort) return complete_uncounted(irp, STATUS_SUCCESS);
    const NTSTATUS gate = SerialIrpPrologue(irp, x);
    if (gate == STATUS_SUCCESS) {
        SerialCleanupQueues(device);
    } else if (gate != STATUS_DELETE_PENDING) {
        return refused(x, irp, gate);
    }
    return complete(x, irp, STATUS_SUCCESS);
}

// --------------------------------------------------- internal control

NTSTATUS SerialInternalIoControl(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!x->ModemPort) return complete_uncounted(irp, STATUS_INVALID_DEVICE_REQUEST);
    NTSTATUS gate;
    if (!SerialEnterRequest(x, irp, &gate)) return gate;
    if (SerialCompleteIfError(device, irp)) return STATUS_CANCELLED;
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode !=
        IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE) {
        return complete(x, irp, STATUS_INVALID_PARAMETER);
    }
    x->SendWaitWake = 1;
    return complete(x, irp, STATUS_SUCCESS);
}

// ------------------------------------------------------ private controls

void SerialReleaseMessageEvent() {
    if (QvMsgEvent != nullptr && g_message_event_referenced) ObDereferenceObject(QvMsgEvent);
    QvMsgEvent = nullptr;
    QvMsgHandle = nullptr;
    gQvmsgFlag = 0;
    g_message_event_referenced = false;
}

bool SerialWdmPrivateControl(PIRP irp, PIO_STACK_LOCATION s, NTSTATUS* status) {
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    const auto value = static_cast<HANDLE>(s->Parameters.DeviceIoControl.Type3InputBuffer);
    const bool alternate = SerialAlternateMode();
    switch (code) {
        case IOCTL_SOFTMODEM_SET_DIAG_EVENT:
            if (!alternate) return false;
            // The requester hands the event object itself; only the kernel may.
            if (in < sizeof(ULONG) || value == nullptr || irp->RequestorMode != KernelMode) {
                *status = STATUS_INVALID_PARAMETER;
                return true;
            }
            SetDiagEvent(static_cast<PKEVENT>(value), false);
            pDiagEvent = static_cast<PKEVENT>(value);
            hEvent = value;
            *status = STATUS_SUCCESS;
            return true;
        case IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT:
            if (!alternate) return false;
            ClearDiagEvent();  // drops nothing: no reference was taken
            pDiagEvent = nullptr;
            hEvent = nullptr;
            *status = STATUS_SUCCESS;
            return true;
        case IOCTL_SOFTMODEM_SET_MESSAGE_EVENT: {
            if (in < sizeof(ULONG) || value == nullptr || (alternate && irp->RequestorMode != KernelMode)) {
                *status = STATUS_INVALID_PARAMETER;
                return true;
            }
            PVOID object = value;
            if (!alternate) {
                // Only an event: any other object would be set as one.
                *status = ObReferenceObjectByHandle(value, EVENT_MODIFY_STATE, *ExEventObjectType, irp->RequestorMode,
                                                    &object, nullptr);
                if (!NT_SUCCESS(*status)) return true;
            }
            // A program that registers again replaces its first event.
            SerialReleaseMessageEvent();
            QvMsgHandle = value;
            QvMsgEvent = static_cast<PKEVENT>(object);
            g_message_event_referenced = !alternate;
            gQvmsgFlag = 1;
            *status = STATUS_SUCCESS;
            return true;
        }
        case IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT:
            if (QvMsgEvent == nullptr || QvMsgHandle == nullptr) {
                *status = STATUS_INVALID_PARAMETER;
                return true;
            }
            SerialReleaseMessageEvent();
            *status = STATUS_SUCCESS;
            return true;
        case IOCTL_SOFTMODEM_MESSAGE: {
            if (out < sizeof(ULONG) || irp->AssociatedIrp.SystemBuffer == nullptr) {
                *status = STATUS_BUFFER_TOO_SMALL;
                return true;
            }
            const ULONG param = QvMsgParam;
            std::memcpy(irp->AssociatedIrp.SystemBuffer, &param, sizeof param);
            irp->IoStatus.Information = sizeof(ULONG);
            *status = STATUS_SUCCESS;
            return true;
        }
        default: return false;
    }
}

bool SerialControlNeedsPower(ULONG code) {
    switch (code) {
        case IOCTL_SERIAL_SET_BAUD_RATE:
        case IOCTL_SERIAL_SET_LINE_CONTROL:
        case IOCTL_SERIAL_SET_BREAK_ON:
        case IOCTL_SERIAL_SET_BREAK_OFF:
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR:
        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS:
        case IOCTL_SERIAL_SET_MODEM_CONTROL:
        case IOCTL_SERIAL_SET_FIFO_CONTROL: return true;
        default: return false;
    }
}

// ------------------------------------------------------- UART registers

UCHAR SerialGetModemControl(SerialPortExtension*) { return READ_UART_REG(uart::MCR); }

void SerialSetModemControl(SerialPortExtension*, UCHAR mcr) { WRITE_UART_REG(uart::MCR, mcr); }

void SerialSetFifoControl(SerialPortExtension*, UCHAR fcr) { WRITE_UART_REG(uart::FCR, fcr); }

bool SerialWaitTransmitterEmpty(SerialPortExtension*, LONGLONG delay, LONGLONG limit) {
    constexpr UCHAR kEmpty = uart::LSR_THRE | uart::LSR_TEMT;
    if (delay <= 0) delay = 1;
    LARGE_INTEGER interval;
    interval.QuadPart = -delay;
    for (LONGLONG waited = 0; (READ_UART_REG(uart::LSR) & kEmpty) != kEmpty; waited += delay) {
        if (waited >= limit) return false;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    return true;
}

void SerialMarkNotOpen(SerialPortExtension* x) {
    SerialMarkClose(x);
    x->DeviceIsOpened = FALSE;
}

// ------------------------------------------------------- transmit copy

void SerialFillTransmitCopy(SerialPortExtension* x) {
    PIRP irp = x->CurrentWriteIrp;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const UCHAR* from;
    if (s->MajorFunction == IRP_MJ_WRITE) {
        from = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer) + (s->Parameters.Write.Length - x->WriteLength);
    } else {
        from = &static_cast<const SERIAL_XOFF_COUNTER*>(irp->AssociatedIrp.SystemBuffer)->XoffChar;
    }
    x->TransmitCopyLength = std::min<ULONG>(x->WriteLength, sizeof x->TransmitCopy);
    std::memcpy(x->TransmitCopy, from, x->TransmitCopyLength);
    x->WriteCurrentChar = x->TransmitCopy;
}

ULONG SerialTransmitBytesReady(SerialPortExtension* x) {
    if (x->WriteLength == 0) return 0;
    auto left = static_cast<ULONG>(x->TransmitCopy + x->TransmitCopyLength - x->WriteCurrentChar);
    if (left == 0) {
        SerialFillTransmitCopy(x);  // the next part of a write longer than the copy
        left = x->TransmitCopyLength;
    }
    return std::min(left, x->WriteLength);
}
