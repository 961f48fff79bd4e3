// The Windows 2000 driver's side of the shared serial request layer: the
// exclusive open of a started port that powers the modem up and the close
// that powers it down, the internal device control, the private controls
// with the message program's event, the modem- and FIFO-control registers,
// the transmit copy and the interrupt routine with its power check.
#include <algorithm>
#include <cstring>

#include "controller/core/outside.h"
#include "controller/datalink/rings.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_private.h"
#include "port/serial/serial_trace.h"
#include "port/w2k/serial_wdm.h"

namespace {

// The right to set an event. A requester's handle must grant it before the message event is
// accepted outside the alternate mode.
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;

}  // namespace

// ---------------------------------------------------------- every request

BOOLEAN SerialCardRefuses(SerialPortExtension*, PIRP) { return FALSE; }
// Neither hook looks at the port or the request: here the answer is always to let it through.
BOOLEAN SerialCardRefusesControl(SerialPortExtension*, PIRP, ULONG) { return FALSE; }

// ----------------------------------------------------------- open, close

bool SerialOpenBegins(SerialPortExtension* x, PIRP irp, NTSTATUS* status) {
    // A refusal at this point takes neither the open mutex nor the request count, so nothing has
    // to be undone before the request is completed.
    if (x->PNPState != SERIAL_PNP_STARTED) {
        // Not through the gate: completed without the count.
        SerialTrace(SERIAL_TRACE_QUEUE, "%s refused: the port is not started", SerialDescribeIrp(irp).Text);
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    // The mutex stays held when this function returns true, and SerialOpenEnds releases it. Each
    // failing path below releases it before it returns.
    ExAcquireFastMutex(&x->OpenMutex);
    const NTSTATUS gate = SerialIrpPrologue(irp, x);
    if (gate != STATUS_SUCCESS) {
        ExReleaseFastMutex(&x->OpenMutex);
        *status = SerialRefuseRequest(x, irp, gate);
        return false;
    }
    // The count makes the open exclusive. The first open raises it from 0 to 1 and goes on; a
    // second raises it to 2, is put back to 1 by SerialOpenEnds and gets access denied.
    if (InterlockedIncrement(&x->OpenCount) != 1) {
        SerialOpenEnds(x, false);
        *status = SerialCompleteNow(x, irp, STATUS_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Closes the section that SerialOpenBegins opened, and must run once for each open that passed the
// increment. A failed open gives its count back while the mutex is still held, so the next open to
// take the mutex finds the corrected count.
void SerialOpenEnds(SerialPortExtension* x, bool opened) {
    if (!opened) InterlockedDecrement(&x->OpenCount);
    ExReleaseFastMutex(&x->OpenMutex);
}

// Powers the port up for an open. The normal mode goes through SerialGotoPowerState, while the
// alternate mode resumes the modem itself, and only when the port is not in D0 already. The result
// of the power change is not passed on to the caller.
void SerialPortOpening(SerialPortExtension* x) {
    if (!SerialAlternateMode()) {
        SerialGotoPowerState(x->Pdo, x, PowerDeviceD0);
    } else if (x->PowerState != PowerDeviceD0) {
        OpenAtSuspend = 0;  // the controller starts again from the beginning
        Modem_Resume();
        x->PowerState = PowerDeviceD0;
    }
    // Each open starts without wake-up; it has to be asked for again through the internal device
    // control.
    x->SendWaitWake = 0;
    modem::NTPortClose = 0;
}

// The flag stays set until SerialPortOpening clears it at the next open.
void SerialPortClosing(SerialPortExtension*) {
    modem::NTPortClose = 1;  // the data pump keeps the DSP ROM as it is at on-hook
}

void SerialPortClosed(SerialPortExtension* x) {
    PDEVICE_OBJECT device = x->DeviceObject;
    x->SendWaitWake = 0;
    // The pending wake request belongs to the open that ends here, so it is cancelled once the
    // flag that asked for it is down.
    if (x->PendingWakeIrp != nullptr) IoCancelIrp(x->PendingWakeIrp);
    modem::D3Flag = 0;
    Modem_Suspend();
    x->PowerState = PowerDeviceD3;
    // Only the alternate mode ends leftover requests here: writes first, then a held XOFF counter,
    // then reads, and last the received characters that no reader took.
    if (SerialAlternateMode()) {
        SerialKillAllReadsOrWrites(device, &x->WriteQueue, &x->CurrentWriteIrp);
        KIRQL old;
        // CurrentXoffIrp is tested under the cancel spin lock so that the request cannot be
        // cancelled between the test and its use. The old IRQL goes along to SerialCancelHeldIrp;
        // the branch without a request releases the lock itself.
        IoAcquireCancelSpinLock(&old);
        if (x->CurrentXoffIrp != nullptr) {
            SerialCancelHeldIrp(device, x->CurrentXoffIrp, old);
        } else {
            IoReleaseCancelSpinLock(old);
        }
        SerialKillAllReadsOrWrites(device, &x->ReadQueue, &x->CurrentReadIrp);
        KeAcquireSpinLock(&x->ControlLock, &old);
        // The count and both pointers change in one step with respect to the interrupt routine,
        // which could otherwise store a character by a half-reset buffer. All three together
        // describe an empty buffer.
        SerialSynchronized(x, [x] {
            x->CharsInInterruptBuffer = 0;
            x->CurrentCharSlot = x->FirstReadableChar = x->InterruptReadBuffer;
        });
        KeReleaseSpinLock(&x->ControlLock, old);
    }
}

// Sets the count to zero instead of lowering it, so the next increment in SerialOpenBegins gives 1
// and the port can be opened again.
void SerialCloseEnds(SerialPortExtension* x) { InterlockedExchange(&x->OpenCount, 0); }

// --------------------------------------------------- internal control

NTSTATUS SerialInternalIoControl(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    // A port that is not a modem port is answered before the request gate is entered.
    if (!x->ModemPort) return SerialCompleteNow(x, irp, STATUS_INVALID_DEVICE_REQUEST);
    NTSTATUS gate;
    if (!SerialEnterRequest(x, irp, &gate)) return gate;
    if (SerialCompleteIfError(device, irp)) return STATUS_CANCELLED;
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode !=
        IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE) {
        return SerialCompleteNow(x, irp, STATUS_INVALID_PARAMETER);
    }
    // The request only records the wish and completes at once; it is not held until a wake-up. The
    // flag lasts until the next open or close clears it.
    x->SendWaitWake = 1;
    return SerialCompleteNow(x, irp, STATUS_SUCCESS);
}

// ------------------------------------------------------ private controls

bool SerialDriverPrivateControl(PIRP irp, PIO_STACK_LOCATION s, NTSTATUS* status) {
    // The return value says whether the code was handled here, not whether it succeeded. With
    // false, status is untouched and the caller must look further; with true, status holds the
    // result and the caller still has to complete the request.
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    // The field carries the handle or object pointer itself, not the address of a buffer holding
    // it. That is why the cases below compare it with null and never read through it.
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
            // A user-mode requester is accepted only outside the alternate mode, where its value
            // is a handle that is checked below. In the alternate mode the value is used directly
            // as an event object.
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
            // A program that registers again replaces its first event. The
            // event is held with a reference of the driver's own, except in
            // the alternate mode, where a kernel-mode requester hands the
            // object itself.
            QvMsgRegister(static_cast<PKEVENT>(object), value, !alternate);
            *status = STATUS_SUCCESS;
            return true;
        }
        case IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT:
            // Clearing without a registered event is an error, so a second clear in a row fails.
            if (QvMsgEvent == nullptr || QvMsgHandle == nullptr) {
                *status = STATUS_INVALID_PARAMETER;
                return true;
            }
            QvMsgRelease();
            *status = STATUS_SUCCESS;
            return true;
        case IOCTL_SOFTMODEM_MESSAGE: {
            // Both conditions guard the four-byte copy below.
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

// Returns success at once for controls outside the power list, whatever the power state; otherwise
// a failed power-up is handed back as the result.
NTSTATUS SerialReadyForControl(SerialPortExtension* x, ULONG code) {
    // Controls that touch the UART bring a powered-down port up first.
    if (!SerialControlNeedsPower(code) || x->PowerState == PowerDeviceD0) return STATUS_SUCCESS;
    return SerialGotoPowerState(x->Pdo, x, PowerDeviceD0);
}

// A control missing from this list is let through by SerialReadyForControl without a power-up, so
// a new one that writes the UART must be added.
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

namespace {

// The register byte is widened to a full ULONG, so the requester gets four bytes with the upper
// three zero. The length is checked before the buffer is written.
NTSTATUS get_modem_control(SerialControl* c) {
    if (c->OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    KIRQL old;
    // The control lock is taken first and the interrupt synchronization inside it, the same order
    // as in the setter and in SerialPortClosed.
    KeAcquireSpinLock(&c->Extension->ControlLock, &old);
    SerialPortExtension* x = c->Extension;
    *static_cast<ULONG*>(c->Irp->AssociatedIrp.SystemBuffer) =
        SerialSynchronized(x, [x] { return SerialGetModemControl(x); });
    KeReleaseSpinLock(&c->Extension->ControlLock, old);
    c->Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS set_modem_or_fifo_control(SerialControl* c) {
    if (c->InputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    // Only the low byte reaches the register: 0x0103 is written as 0x03.
    const auto value = static_cast<UCHAR>(*static_cast<ULONG*>(c->Irp->AssociatedIrp.SystemBuffer) & 0xFF);
    KIRQL old;
    KeAcquireSpinLock(&c->Extension->ControlLock, &old);
    SerialPortExtension* x = c->Extension;
    // One handler serves both codes, so the code is read again to choose the register.
    const bool modem_control = c->Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_SET_MODEM_CONTROL;
    SerialSynchronized(x, [x, value, modem_control] {
        if (modem_control) SerialSetModemControl(x, value);
        else SerialSetFifoControl(x, value);
    });
    KeReleaseSpinLock(&c->Extension->ControlLock, old);
    return STATUS_SUCCESS;
}

}  // namespace

PSERIAL_CONTROL_HANDLER SerialDriverControlHandler(ULONG code) {
    switch (code) {
        case IOCTL_SERIAL_GET_MODEM_CONTROL: return get_modem_control;
        case IOCTL_SERIAL_SET_MODEM_CONTROL:
        case IOCTL_SERIAL_SET_FIFO_CONTROL: return set_modem_or_fifo_control;
        default: return nullptr;
    }
}

bool SerialWaitTransmitterEmpty(SerialPortExtension*, LONGLONG delay, LONGLONG limit) {
    constexpr UCHAR kEmpty = uart::LSR_THRE | uart::LSR_TEMT;
    // A zero or negative delay becomes the shortest one, because the interval below must be
    // negative to count from now. A delay of 10000 gives -10000, a wait of one millisecond.
    if (delay <= 0) delay = 1;
    LARGE_INTEGER interval;
    interval.QuadPart = -delay;
    // The time that passed is measured: a short sleep lasts a whole clock
    // interval, so the sleeps asked for would count far too little.
    const ULONGLONG start = KeQueryInterruptTime();
    while ((READ_UART_REG(uart::LSR) & kEmpty) != kEmpty) {
        // The limit is tested only after a look that found the transmitter busy, so an empty one
        // succeeds even with a limit of zero. The limit must not be negative, since the unsigned
        // cast would turn it into a huge one.
        if (KeQueryInterruptTime() - start >= static_cast<ULONGLONG>(limit)) return false;
        // The thread sleeps here, so the caller must not hold a spin lock.
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    return true;
}

void SerialMarkNotOpen(SerialPortExtension* x) {
    SerialMarkClose(x);
    x->DeviceIsOpened = FALSE;
}

// ------------------------------------------------------- transmit copy

bool SerialAlternateMode() { return DeviceKeyHasHardwareId != 0; }

const SerialDriverTraits SerialTraits = {.ImmediateWaitsForWrite = true, .RefusesAllocationSize = true};

void SerialLoadTransmit(SerialPortExtension* x) { SerialFillTransmitCopy(x); }

void SerialFillTransmitCopy(SerialPortExtension* x) {
    PIRP irp = x->CurrentWriteIrp;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const UCHAR* from;
    if (s->MajorFunction == IRP_MJ_WRITE) {
        // WriteLength counts the bytes still to send, so the difference is the offset of the next
        // one. With a length of 100 and 30 left, copying goes on at byte 70.
        from = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer) + (s->Parameters.Write.Length - x->WriteLength);
    } else {
        // For the XOFF counter request the source is a single character inside the request's
        // structure.
        from = &static_cast<const SERIAL_XOFF_COUNTER*>(irp->AssociatedIrp.SystemBuffer)->XoffChar;
    }
    x->TransmitCopyLength = std::min<ULONG>(x->WriteLength, sizeof x->TransmitCopy);
    std::memcpy(x->TransmitCopy, from, x->TransmitCopyLength);
    x->WriteCurrentChar = x->TransmitCopy;
}

// Gives the number of bytes that can be taken from WriteCurrentChar in one run, refilling the copy
// when it is used up. If the copy holds 16 bytes and 10 are taken, the answer is 6.
ULONG SerialTransmitBytesReady(SerialPortExtension* x) {
    if (x->WriteLength == 0) return 0;
    auto left = static_cast<ULONG>(x->TransmitCopy + x->TransmitCopyLength - x->WriteCurrentChar);
    // The refill finds its place from WriteLength, so the bytes taken must already be subtracted
    // from it; otherwise the same part would be sent again.
    if (left == 0) {
        SerialFillTransmitCopy(x);  // the next part of a write longer than the copy
        left = x->TransmitCopyLength;
    }
    return std::min(left, x->WriteLength);
}

// ------------------------------------------------------------ interrupt

BOOLEAN SerialISR(PKINTERRUPT, PVOID Context) {
    auto* x = static_cast<SerialPortExtension*>(Context);
    const UCHAR iir = SerialReadReg(x, uart::IIR);
    // FALSE tells the kernel that the interrupt was not this port's, so other routines on a shared
    // line get their turn. The identification register has been read by then, in any power state.
    if (x->PowerState != PowerDeviceD0) return FALSE;  // a powered-down port raises nothing
    return SerialServeInterrupt(x, iir);
}
