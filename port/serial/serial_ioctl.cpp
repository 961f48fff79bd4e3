// The COM port's I/O controls: the serial set over the emulated UART
// (without COMMCONFIG; MODEM_CONTROL and FIFO_CONTROL only in the Windows 2000
// driver), and the private controls of the diagnostics and message programs.
#include <cstring>

#include "controller/core/diagnostics.h"
#include "port/serial/serial.h"
#ifdef MODEM_BUILD_CS
#include "port/cardsvc/card_services.h"
#endif
#include "port/serial/serial_private.h"
#if defined(MODEM_BUILD_WDM)
#include "port/w2k/serial_wdm.h"
#endif

namespace {

constexpr const char* kVersionText = "1.86.2";

NTSTATUS finish(SerialPortExtension* x, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    SerialCompleteRequest(x, irp, IO_NO_INCREMENT);
    return status;
}

bool private_code(ULONG code) {
#if defined(MODEM_BUILD_WDM)
    if (code == IOCTL_SOFTMODEM_SET_MESSAGE_EVENT || code == IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT) return true;
#endif
    return (code >= IOCTL_SOFTMODEM_GET_VERSION && code <= IOCTL_SOFTMODEM_UNSUPPORTED) ||
           (code >= 0x80FF0024 && code <= IOCTL_SOFTMODEM_MESSAGE);
}

// The output of a METHOD_NEITHER control goes straight into the requester's
// memory: a program's buffer is probed before anything is written there.
NTSTATUS probe_output(PIRP irp, ULONG length) {
    if (irp->RequestorMode == KernelMode) return STATUS_SUCCESS;
    try {
        ProbeForWrite(irp->UserBuffer, length, sizeof(UCHAR));
    } catch (const NT_RAISED_STATUS& e) {
        return e.Status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS private_control(PIRP irp, PIO_STACK_LOCATION s) {
#if defined(MODEM_BUILD_WDM)
    NTSTATUS answer;
    if (SerialWdmPrivateControl(irp, s, &answer)) return answer;
#endif
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    switch (code) {
        case IOCTL_SOFTMODEM_GET_VERSION: {
            if (out < sizeof(ULONG) || irp->UserBuffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
            if (const NTSTATUS probed = probe_output(irp, sizeof(ULONG)); !NT_SUCCESS(probed)) return probed;
            ULONG version = 0;
            StringToHex(kVersionText, &version);
            std::memcpy(irp->UserBuffer, &version, sizeof version);
            irp->IoStatus.Information = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        case IOCTL_SOFTMODEM_SET_DIAG_EVENT: {
            auto handle = static_cast<HANDLE>(s->Parameters.DeviceIoControl.Type3InputBuffer);
            if (in < sizeof(ULONG) || handle == nullptr) return STATUS_INVALID_PARAMETER;
            return SerialRegisterDiagEvent(handle, irp->RequestorMode);
        }
        case IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT: return SerialClearDiagEvent();
        case IOCTL_SOFTMODEM_GET_DIAGNOSTICS: {
            if (irp->UserBuffer == nullptr) return STATUS_INVALID_PARAMETER;
            if (const NTSTATUS probed = probe_output(irp, out); !NT_SUCCESS(probed)) return probed;
            std::uint32_t count = 0;
            modem::ud_response(static_cast<std::uint8_t*>(irp->UserBuffer), out, &count);
            irp->IoStatus.Information = count;
            return STATUS_SUCCESS;
        }
        case IOCTL_SOFTMODEM_UNSUPPORTED: return STATUS_NOT_SUPPORTED;
        case IOCTL_SOFTMODEM_MESSAGE: {
            if (in == sizeof(ULONG)) {
                irp->IoStatus.Information = 0;
                if (*static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) == 1) QvMsgAnnounce();
                return STATUS_SUCCESS;
            }
            if (out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
            const ULONG param = QvMsgParam;
            std::memcpy(irp->AssociatedIrp.SystemBuffer, &param, sizeof param);
            irp->IoStatus.Information = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        default: return STATUS_INVALID_PARAMETER;
    }
}

template <typename T>
T* in_record(PIRP irp) {
    return static_cast<T*>(irp->AssociatedIrp.SystemBuffer);
}

NTSTATUS set_line_control(SerialPortExtension* x, const SERIAL_LINE_CONTROL& lc) {
    UCHAR data, mask, parity, stop;
    switch (lc.WordLength) {
        case 5: data = uart::LCR_DATA_5; mask = 0x1F; break;
        case 6: data = uart::LCR_DATA_6; mask = 0x3F; break;
        case 7: data = uart::LCR_DATA_7; mask = 0x7F; break;
        case 8: data = uart::LCR_DATA_8; mask = 0xFF; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    switch (lc.Parity) {
        case NO_PARITY: parity = uart::LCR_PARITY_NONE; break;
        case ODD_PARITY: parity = uart::LCR_PARITY_ODD; break;
        case EVEN_PARITY: parity = uart::LCR_PARITY_EVEN; break;
        case MARK_PARITY: parity = uart::LCR_PARITY_MARK; break;
        case SPACE_PARITY: parity = uart::LCR_PARITY_SPACE; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    switch (lc.StopBits) {
        case STOP_BIT_1: stop = 0; break;
        case STOP_BITS_1_5:  // with 5 data bits only
            if (data != uart::LCR_DATA_5) return STATUS_INVALID_PARAMETER;
            stop = uart::LCR_STOP_2;
            break;
        case STOP_BITS_2:
            if (data == uart::LCR_DATA_5) return STATUS_INVALID_PARAMETER;
            stop = uart::LCR_STOP_2;
            break;
        default: return STATUS_INVALID_PARAMETER;
    }
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    x->LineControl = static_cast<UCHAR>(stop | parity | data | (x->LineControl & uart::LCR_BREAK));
    x->ValidDataMask = mask;
    SerialSetLineControl(x);
    KeReleaseSpinLock(&x->ControlLock, old);
    return STATUS_SUCCESS;
}

void get_comm_status(SerialPortExtension* x, SERIAL_STATUS* st) {
    *st = SERIAL_STATUS{};
    st->Errors = x->ErrorWord;
    x->ErrorWord = 0;
    st->EofReceived = FALSE;
    st->AmountInInQueue = x->CharsInInterruptBuffer;
    st->AmountInOutQueue = x->TotalCharsQueued;
    if (x->WriteLength != 0 && x->CurrentWriteIrp != nullptr) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(x->CurrentWriteIrp);
        const ULONG length = s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length : 1;
        st->AmountInOutQueue -= length - x->WriteLength;
    }
    st->WaitForImmediate = x->TransmitImmediate;
    if (x->TXHolding & SERIAL_TX_CTS) st->HoldReasons |= 0x01;
    if (x->TXHolding & SERIAL_TX_DSR) st->HoldReasons |= 0x02;
    if (x->TXHolding & SERIAL_TX_DCD) st->HoldReasons |= 0x04;
    if (x->TXHolding & SERIAL_TX_XOFF) st->HoldReasons |= 0x08;
    if (x->TXHolding & SERIAL_TX_BREAK) st->HoldReasons |= 0x20;
    if (x->RXHolding & SERIAL_RX_XOFF) st->HoldReasons |= 0x10;
    if (x->RXHolding & SERIAL_RX_DSR) st->HoldReasons |= 0x40;
}

void get_properties(SerialPortExtension* x, SERIAL_COMMPROP* p) {
    *p = SERIAL_COMMPROP{};
    p->PacketLength = sizeof(SERIAL_COMMPROP);
    p->PacketVersion = 2;
    p->ServiceMask = 1;
    p->MaxBaud = 0x10000000;
    p->ProvSubType = 1;
    p->ProvCapabilities = 0xFF;
    p->SettableParams = 0x7F;
    p->SettableBaud = x->SupportedBauds;
    p->SettableData = 0x000F;
    p->SettableStopParity = 0x1F07;
    p->CurrentRxQueue = x->BufferSize;
}

}  // namespace

NTSTATUS SerialIoControl(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS gate;
    if (!SerialEnterRequest(x, irp, &gate)) return gate;
    if (SerialCompleteIfError(device, irp)) return STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    if (private_code(code)) return finish(x, irp, private_control(irp, s));
    // The diagnostics device serves only the private controls: it has no
    // queues, lock or timers for the serial ones.
    if (!SerialIsComPort(x)) return finish(x, irp, STATUS_INVALID_DEVICE_REQUEST);
#ifdef MODEM_BUILD_CS
    if (SerialCardRefusesControl(x, irp, code)) return STATUS_DEVICE_NOT_READY;
#endif

    NTSTATUS status = STATUS_SUCCESS;
#if defined(MODEM_BUILD_WDM)
    // Controls that touch the UART bring a powered-down port up first.
    if (SerialControlNeedsPower(code) && x->PowerState != PowerDeviceD0) {
        status = SerialGotoPowerState(x->Pdo, x, PowerDeviceD0);
        if (!NT_SUCCESS(status)) return finish(x, irp, status);
    }
#endif
    KIRQL old;
    auto too_small_in = [&](std::size_t n) { return in < n; };
    auto too_small_out = [&](std::size_t n) { return out < n; };
    switch (code) {
        case IOCTL_SERIAL_SET_BAUD_RATE: {
            if (too_small_in(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            const ULONG baud = *in_record<ULONG>(irp);
            std::int16_t divisor = 0;
            status = SerialGetDivisorFromBaud(x->ClockRate, static_cast<LONG>(baud), &divisor);
            KeAcquireSpinLock(&x->ControlLock, &old);
            if (NT_SUCCESS(status)) {
                x->CurrentBaud = baud;
                SerialSetBaud(x, static_cast<USHORT>(divisor));
            }
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        }
        case IOCTL_SERIAL_GET_BAUD_RATE:
            if (too_small_out(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            KeAcquireSpinLock(&x->ControlLock, &old);
            *in_record<ULONG>(irp) = x->CurrentBaud;
            KeReleaseSpinLock(&x->ControlLock, old);
            irp->IoStatus.Information = sizeof(ULONG);
            break;
        case IOCTL_SERIAL_SET_QUEUE_SIZE: {
            if (too_small_in(sizeof(SERIAL_QUEUE_SIZE))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            const SERIAL_QUEUE_SIZE rs = *in_record<SERIAL_QUEUE_SIZE>(irp);
            if (rs.InSize <= x->BufferSize) break;
            // Charged to the program's quota: a size it cannot have fails.
            PVOID buffer = ExAllocatePoolWithQuota(NonPagedPool, rs.InSize);
            if (buffer == nullptr) return finish(x, irp, STATUS_INSUFFICIENT_RESOURCES);
            s->Parameters.DeviceIoControl.Type3InputBuffer = buffer;
            return SerialStartOrQueue(x, irp, &x->ReadQueue, &x->CurrentReadIrp, SerialStartRead);
        }
        case IOCTL_SERIAL_SET_LINE_CONTROL:
            if (too_small_in(sizeof(SERIAL_LINE_CONTROL))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            status = set_line_control(x, *in_record<SERIAL_LINE_CONTROL>(irp));
            break;
        case IOCTL_SERIAL_GET_LINE_CONTROL: {
            if (too_small_out(sizeof(SERIAL_LINE_CONTROL))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            auto* lc = in_record<SERIAL_LINE_CONTROL>(irp);
            KeAcquireSpinLock(&x->ControlLock, &old);
            const UCHAR lcr = x->LineControl;
            KeReleaseSpinLock(&x->ControlLock, old);
            lc->WordLength = static_cast<UCHAR>(5 + (lcr & uart::LCR_DATA_MASK));
            switch (lcr & uart::LCR_PARITY_MASK) {
                case uart::LCR_PARITY_ODD: lc->Parity = ODD_PARITY; break;
                case uart::LCR_PARITY_EVEN: lc->Parity = EVEN_PARITY; break;
                case uart::LCR_PARITY_MARK: lc->Parity = MARK_PARITY; break;
                case uart::LCR_PARITY_SPACE: lc->Parity = SPACE_PARITY; break;
                default: lc->Parity = NO_PARITY; break;
            }
            lc->StopBits = !(lcr & uart::LCR_STOP_2)                           ? STOP_BIT_1
                           : (lcr & uart::LCR_DATA_MASK) == uart::LCR_DATA_5 ? STOP_BITS_1_5
                                                                             : STOP_BITS_2;
            irp->IoStatus.Information = sizeof(SERIAL_LINE_CONTROL);
            break;
        }
        case IOCTL_SERIAL_SET_BREAK_ON:
            KeAcquireSpinLock(&x->ControlLock, &old);
            SerialTurnOnBreak(x);
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        case IOCTL_SERIAL_SET_BREAK_OFF:
            KeAcquireSpinLock(&x->ControlLock, &old);
            SerialTurnOffBreak(x);
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        case IOCTL_SERIAL_IMMEDIATE_CHAR:
            if (too_small_in(sizeof(UCHAR))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            IoAcquireCancelSpinLock(&old);
            if (x->CurrentImmediateIrp != nullptr) {
                IoReleaseCancelSpinLock(old);
                return finish(x, irp, STATUS_INVALID_PARAMETER);
            }
            if (irp->Cancel) {
                IoReleaseCancelSpinLock(old);
                return finish(x, irp, STATUS_CANCELLED);
            }
            x->CurrentImmediateIrp = irp;
            ++x->TotalCharsQueued;
            IoReleaseCancelSpinLock(old);
            SerialStartImmediate(x);
            return STATUS_PENDING;
        case IOCTL_SERIAL_SET_TIMEOUTS: {
            if (too_small_in(sizeof(SERIAL_TIMEOUTS))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            const SERIAL_TIMEOUTS t = *in_record<SERIAL_TIMEOUTS>(irp);
            if (t.ReadIntervalTimeout == 0xFFFFFFFF && t.ReadTotalTimeoutMultiplier == 0xFFFFFFFF &&
                t.ReadTotalTimeoutConstant == 0xFFFFFFFF) {
                return finish(x, irp, STATUS_INVALID_PARAMETER);
            }
            KeAcquireSpinLock(&x->ControlLock, &old);
            x->Timeouts = t;
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        }
        case IOCTL_SERIAL_GET_TIMEOUTS:
            if (too_small_out(sizeof(SERIAL_TIMEOUTS))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            KeAcquireSpinLock(&x->ControlLock, &old);
            *in_record<SERIAL_TIMEOUTS>(irp) = x->Timeouts;
            KeReleaseSpinLock(&x->ControlLock, old);
            irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
            break;
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR:
            KeAcquireSpinLock(&x->ControlLock, &old);
            if ((x->HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
                status = STATUS_INVALID_PARAMETER;
            } else if (code == IOCTL_SERIAL_SET_DTR) {
                SerialSetDTR(x);
            } else {
                SerialClrDTR(x);
            }
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        case IOCTL_SERIAL_RESET_DEVICE: break;
        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS: {
            KeAcquireSpinLock(&x->ControlLock, &old);
            const ULONG rts = x->HandFlow.FlowReplace & SERIAL_RTS_MASK;
            if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) {
                status = STATUS_INVALID_PARAMETER;
            } else if (code == IOCTL_SERIAL_SET_RTS) {
                SerialSetRTS(x);
            } else {
                SerialClrRTS(x);
            }
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        }
        case IOCTL_SERIAL_SET_XOFF:
            KeAcquireSpinLock(&x->ControlLock, &old);
            SerialPretendXoff(x);
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        case IOCTL_SERIAL_SET_XON:
            KeAcquireSpinLock(&x->ControlLock, &old);
            SerialPretendXon(x);
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        case IOCTL_SERIAL_GET_WAIT_MASK:
            if (too_small_out(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            *in_record<ULONG>(irp) = x->IsrWaitMask;
            irp->IoStatus.Information = sizeof(ULONG);
            break;
        case IOCTL_SERIAL_SET_WAIT_MASK:
            if (too_small_in(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            if (*in_record<ULONG>(irp) & ~0x1FFFu) return finish(x, irp, STATUS_INVALID_PARAMETER);
            return SerialStartOrQueue(x, irp, &x->MaskQueue, &x->CurrentMaskIrp, SerialStartMask);
        case IOCTL_SERIAL_WAIT_ON_MASK:
            if (too_small_out(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            return SerialStartOrQueue(x, irp, &x->MaskQueue, &x->CurrentMaskIrp, SerialStartMask);
        case IOCTL_SERIAL_PURGE: {
            if (too_small_in(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            const ULONG mask = *in_record<ULONG>(irp);
            if (mask == 0 || (mask & ~0x0Fu)) return finish(x, irp, STATUS_INVALID_PARAMETER);
            return SerialStartOrQueue(x, irp, &x->PurgeQueue, &x->CurrentPurgeIrp, SerialStartPurge);
        }
        case IOCTL_SERIAL_GET_CHARS:
            if (too_small_out(sizeof(SERIAL_CHARS))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            KeAcquireSpinLock(&x->ControlLock, &old);
            *in_record<SERIAL_CHARS>(irp) = x->SpecialChars;
            KeReleaseSpinLock(&x->ControlLock, old);
            irp->IoStatus.Information = sizeof(SERIAL_CHARS);
            break;
        case IOCTL_SERIAL_SET_CHARS: {
            if (too_small_in(sizeof(SERIAL_CHARS))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            const SERIAL_CHARS c = *in_record<SERIAL_CHARS>(irp);
            KeAcquireSpinLock(&x->ControlLock, &old);
            if (x->EscapeChar != 0 && (x->EscapeChar == c.XonChar || x->EscapeChar == c.XoffChar)) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                x->SpecialChars = c;
            }
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        }
        case IOCTL_SERIAL_GET_HANDFLOW:
            if (too_small_out(sizeof(SERIAL_HANDFLOW))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            KeAcquireSpinLock(&x->ControlLock, &old);
            *in_record<SERIAL_HANDFLOW>(irp) = x->HandFlow;
            KeReleaseSpinLock(&x->ControlLock, old);
            irp->IoStatus.Information = sizeof(SERIAL_HANDFLOW);
            break;
        case IOCTL_SERIAL_SET_HANDFLOW: {
            if (too_small_in(sizeof(SERIAL_HANDFLOW))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            SERIAL_HANDFLOW hf = *in_record<SERIAL_HANDFLOW>(irp);
            if ((hf.ControlHandShake & SERIAL_CONTROL_INVALID) || (hf.FlowReplace & SERIAL_FLOW_INVALID) ||
                (hf.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK || hf.XonLimit < 0 ||
                static_cast<ULONG>(hf.XonLimit) > x->BufferSize || hf.XoffLimit < 0 ||
                static_cast<ULONG>(hf.XoffLimit) > x->BufferSize) {
                return finish(x, irp, STATUS_INVALID_PARAMETER);
            }
            KeAcquireSpinLock(&x->ControlLock, &old);
            if (x->EscapeChar != 0 && (hf.FlowReplace & SERIAL_ERROR_CHAR)) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                SerialSetupNewHandFlow(x, &hf);
                SerialHandleModemUpdate(x, FALSE);
            }
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        }
        case IOCTL_SERIAL_GET_MODEMSTATUS:
            if (too_small_out(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            KeAcquireSpinLock(&x->ControlLock, &old);
            *in_record<ULONG>(irp) = SerialHandleModemUpdate(x, FALSE);
            KeReleaseSpinLock(&x->ControlLock, old);
            irp->IoStatus.Information = sizeof(ULONG);
            break;
        case IOCTL_SERIAL_GET_DTRRTS:
            if (too_small_out(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            *in_record<ULONG>(irp) = SerialReadReg(x, uart::MCR) & (uart::MCR_DTR | uart::MCR_RTS);
            irp->IoStatus.Information = sizeof(ULONG);
            break;
        case IOCTL_SERIAL_GET_COMMSTATUS:
            if (too_small_out(sizeof(SERIAL_STATUS))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            IoAcquireCancelSpinLock(&old);
            get_comm_status(x, in_record<SERIAL_STATUS>(irp));
            IoReleaseCancelSpinLock(old);
            irp->IoStatus.Information = sizeof(SERIAL_STATUS);
            break;
        case IOCTL_SERIAL_XOFF_COUNTER:
            if (too_small_in(sizeof(SERIAL_XOFF_COUNTER))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            if (in_record<SERIAL_XOFF_COUNTER>(irp)->Counter < 1) return finish(x, irp, STATUS_INVALID_PARAMETER);
            return SerialStartOrQueue(x, irp, &x->WriteQueue, &x->CurrentWriteIrp, SerialStartWrite);
        case IOCTL_SERIAL_GET_PROPERTIES:
            if (too_small_out(sizeof(SERIAL_COMMPROP))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            get_properties(x, in_record<SERIAL_COMMPROP>(irp));
            irp->IoStatus.Information = sizeof(SERIAL_COMMPROP);
            break;
        case IOCTL_SERIAL_LSRMST_INSERT: {
            if (too_small_in(sizeof(UCHAR))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            const UCHAR escape = *in_record<UCHAR>(irp);
            KeAcquireSpinLock(&x->ControlLock, &old);
            if (escape != 0 && (escape == x->SpecialChars.XonChar || escape == x->SpecialChars.XoffChar ||
                                (x->HandFlow.FlowReplace & SERIAL_ERROR_CHAR))) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                x->EscapeChar = escape;
            }
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        }
        case IOCTL_SERIAL_CONFIG_SIZE:
            if (too_small_out(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            *in_record<ULONG>(irp) = 0;
            irp->IoStatus.Information = sizeof(ULONG);
            break;
        case IOCTL_SERIAL_GET_STATS:
            if (too_small_out(sizeof(SERIALPERF_STATS))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            *in_record<SERIALPERF_STATS>(irp) = x->PerfStats;
            irp->IoStatus.Information = sizeof(SERIALPERF_STATS);
            break;
        case IOCTL_SERIAL_CLEAR_STATS: x->PerfStats = SERIALPERF_STATS{}; break;
#if defined(MODEM_BUILD_WDM)
        case IOCTL_SERIAL_GET_MODEM_CONTROL:
            if (too_small_out(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            KeAcquireSpinLock(&x->ControlLock, &old);
            *in_record<ULONG>(irp) = SerialGetModemControl(x);
            KeReleaseSpinLock(&x->ControlLock, old);
            irp->IoStatus.Information = sizeof(ULONG);
            break;
        case IOCTL_SERIAL_SET_MODEM_CONTROL:
        case IOCTL_SERIAL_SET_FIFO_CONTROL: {
            if (too_small_in(sizeof(ULONG))) return finish(x, irp, STATUS_BUFFER_TOO_SMALL);
            const auto value = static_cast<UCHAR>(*in_record<ULONG>(irp) & 0xFF);
            KeAcquireSpinLock(&x->ControlLock, &old);
            if (code == IOCTL_SERIAL_SET_MODEM_CONTROL) {
                SerialSetModemControl(x, value);
            } else {
                SerialSetFifoControl(x, value);
            }
            KeReleaseSpinLock(&x->ControlLock, old);
            break;
        }
#endif
        default: status = STATUS_INVALID_PARAMETER; break;
    }
    return finish(x, irp, status);
}
