// The COM port's I/O controls: the serial set over the emulated UART
// (without COMMCONFIG; MODEM_CONTROL and FIFO_CONTROL only in the Windows 2000
// driver), and the private controls of the diagnostics and message programs.
#include <algorithm>
#include <array>
#include <cstring>

#include "controller/core/diagnostics.h"
#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_private.h"

namespace {

// Answers device controls for the COM port and the diagnostics device. SerialIoControl admits a
// request, tries the private controls first, then finds a serial handler by its code. A handler
// works on the record in the system buffer and either returns a status, with which SerialIoControl
// completes the request, or passes the request to a queue and sets Completed. Port settings are
// guarded by the control lock, with the interrupt synchronisation taken inside it where the
// interrupt logic or the UART registers are involved; that nesting order must be kept.
constexpr const char* kVersionText = "1.86.2";

// The longest #UD report: 30 lines of at most 31 bytes and the two lines of
// V.8 octets, at most 69 bytes each, come to under 1100 bytes.
constexpr ULONG kLongestReport = 2048;

// Both ranges include their ends. A code inside them that private_control has no case for is
// answered with STATUS_INVALID_PARAMETER there and does not go on to the serial controls.
bool private_code(ULONG code) {
    return (code >= IOCTL_SOFTMODEM_GET_VERSION && code <= IOCTL_SOFTMODEM_UNSUPPORTED) ||
           (code >= 0x80FF0024 && code <= IOCTL_SOFTMODEM_MESSAGE);
}

// The output of a METHOD_NEITHER control goes straight into the requester's
// memory: a program's buffer is probed before anything is written there.
NTSTATUS probe_output(PIRP irp, ULONG length) {
    // ProbeForWrite raises for addresses outside user space, so a kernel caller's buffer would
    // fail it.
    if (irp->RequestorMode == KernelMode) return STATUS_SUCCESS;
    try {
        // Alignment 1 accepts a buffer at any address. A length of zero is not checked at all.
        ProbeForWrite(irp->UserBuffer, length, sizeof(UCHAR));
    } catch (const NT_RAISED_STATUS& e) {
        return e.Status;
    }
    return STATUS_SUCCESS;
}

// Returns the status for the caller to complete with. Cases that give data back set Information
// themselves; the rest leave it at the zero SerialIoControl put there.
NTSTATUS private_control(PIRP irp, PIO_STACK_LOCATION s) {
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
            // The handle is the pointer field's own value and is not read through it. The input
            // length is still required to be at least 4.
            auto handle = static_cast<HANDLE>(s->Parameters.DeviceIoControl.Type3InputBuffer);
            if (in < sizeof(ULONG) || handle == nullptr) return STATUS_INVALID_PARAMETER;
            return SerialRegisterDiagEvent(handle, irp->RequestorMode);
        }
        case IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT: return SerialClearDiagEvent();
        case IOCTL_SOFTMODEM_GET_DIAGNOSTICS: {
            // Any output length is accepted, and a short one limits the report instead of failing.
            if (irp->UserBuffer == nullptr) return STATUS_INVALID_PARAMETER;
            if (const NTSTATUS probed = probe_output(irp, out); !NT_SUCCESS(probed)) return probed;
            // The report is made inside the controller, as the tick's AT#UD
            // is: its output state is the controller's, and an AT#UD typed
            // on the port cannot start between its lines. It is made into
            // the driver's own memory and copied out once the controller is
            // left, at passive level, where the program's memory may be
            // touched.
            std::array<std::uint8_t, kLongestReport> report;
            std::uint32_t count = 0;
            KIRQL old;
            DudadEnterController(&old);
            // The limit is the smaller of the two buffers: a program giving 512 bytes gets at most
            // 512, one giving 8192 at most 2048, so the copy below fits both sides.
            modem::ud_response(report.data(), std::min<ULONG>(out, kLongestReport), &count);
            DudadLeaveController(old);
            std::memcpy(irp->UserBuffer, report.data(), count);
            irp->IoStatus.Information = count;
            return STATUS_SUCCESS;
        }
        case IOCTL_SOFTMODEM_UNSUPPORTED: return STATUS_NOT_SUPPORTED;
        case IOCTL_SOFTMODEM_MESSAGE: {
            // The input length picks the direction. Exactly 4 bytes is a notice, where the value 1
            // announces and other values succeed without effect; any other length asks for the
            // parameter.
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


// All three fields are checked before the lock is taken, so a refused record leaves the line as it
// was.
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
        // 1.5 and 2 stop bits share one register bit, and the word length decides which it means.
        // So 1.5 with 8 data bits, or 2 with 5, is refused because the register could not express
        // it.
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
    // The break bit is carried over, or a change of format would end a break that is still on.
    x->LineControl = static_cast<UCHAR>(stop | parity | data | (x->LineControl & uart::LCR_BREAK));
    // The mask has one bit for each data bit, so 7 data bits give 0x7F.
    x->ValidDataMask = mask;
    SerialSynchronize(x, SerialSetLineControl, x);
    KeReleaseSpinLock(&x->ControlLock, old);
    return STATUS_SUCCESS;
}

// Must run under the cancel lock and inside the interrupt synchronisation, as its handler below
// does: it reads the current write and counters that change under them.
void get_comm_status(SerialPortExtension* x, SERIAL_STATUS* st) {
    *st = SERIAL_STATUS{};
    st->Errors = x->ErrorWord;
    // Errors are cleared once read, so each is reported to one query only.
    x->ErrorWord = 0;
    st->EofReceived = FALSE;
    st->AmountInInQueue = x->CharsInInterruptBuffer;
    st->AmountInOutQueue = x->TotalCharsQueued;
    if (x->WriteLength != 0 && x->CurrentWriteIrp != nullptr) {
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(x->CurrentWriteIrp);
        // The total counts the current request in full, so what has already gone out is taken off.
        // With one write of 100 bytes and 30 left, 100 - (100 - 30) gives 30. A request in the
        // write queue that is not a write counts as one character.
        const ULONG length = s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length : 1;
        st->AmountInOutQueue -= length - x->WriteLength;
    }
    st->WaitForImmediate = x->TransmitImmediate;
    // The reasons add up: a line held for both CTS and XOFF reports 0x01 | 0x08 = 0x09. The bits
    // follow the serial interface's own numbering, so the receive side's 0x10 lies between two
    // transmit bits.
    if (x->TXHolding & SERIAL_TX_CTS) st->HoldReasons |= 0x01;
    if (x->TXHolding & SERIAL_TX_DSR) st->HoldReasons |= 0x02;
    if (x->TXHolding & SERIAL_TX_DCD) st->HoldReasons |= 0x04;
    if (x->TXHolding & SERIAL_TX_XOFF) st->HoldReasons |= 0x08;
    if (x->TXHolding & SERIAL_TX_BREAK) st->HoldReasons |= 0x20;
    if (x->RXHolding & SERIAL_RX_XOFF) st->HoldReasons |= 0x10;
    if (x->RXHolding & SERIAL_RX_DSR) st->HoldReasons |= 0x40;
}

// Fields not set here stay zero. The receive queue size is the port's present buffer, so it
// follows a larger size granted through set_queue_size.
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


// ------------------------------------------------------ serial controls

// The control's record in the system buffer.
template <typename T>
T* record(SerialControl* c) {
    // Input and output share this one buffer, so a handler must take what it needs from the input
    // before it writes an answer. The length is not checked here; callers compare it first.
    return static_cast<T*>(c->Irp->AssociatedIrp.SystemBuffer);
}

// Answers a record of the port's, read under the control lock.
template <typename T>
NTSTATUS answer_record(SerialControl* c, const T& value) {
    if (c->OutputLength < sizeof(T)) return STATUS_BUFFER_TOO_SMALL;
    KIRQL old;
    // The value comes by reference, so when it names a field of the port it is read here, under
    // the lock. Taken by value, it would be copied before the lock and could mix old and new
    // settings.
    KeAcquireSpinLock(&c->Extension->ControlLock, &old);
    *record<T>(c) = value;
    KeReleaseSpinLock(&c->Extension->ControlLock, old);
    c->Irp->IoStatus.Information = sizeof(T);
    return STATUS_SUCCESS;
}

// Runs a line routine of the port under the control lock, inside the port's
// interrupt synchronisation.
NTSTATUS under_lock(SerialControl* c, BOOLEAN (*routine)(PVOID)) {
    KIRQL old;
    KeAcquireSpinLock(&c->Extension->ControlLock, &old);
    // The routine's own result is dropped, so these controls succeed whatever it returns.
    SerialSynchronize(c->Extension, routine, c->Extension);
    KeReleaseSpinLock(&c->Extension->ControlLock, old);
    return STATUS_SUCCESS;
}

// Queues the request behind the others of its queue; the queue completes it.
NTSTATUS queue(SerialControl* c, PLIST_ENTRY q, PIRP* current, PSERIAL_START_ROUTINE starter) {
    // Set whatever the queue answers, because the request may be finished before the next call
    // returns and must not be completed a second time.
    c->Completed = true;
    return SerialStartOrQueue(c->Extension, c->Irp, q, current, starter);
}

// The divisor is worked out before the lock. A rate that has none returns the error and leaves
// both CurrentBaud and the UART alone.
NTSTATUS set_baud_rate(SerialControl* c) {
    if (c->InputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    SerialPortExtension* x = c->Extension;
    const ULONG baud = *record<ULONG>(c);
    std::int16_t divisor = 0;
    const NTSTATUS status = SerialGetDivisorFromBaud(x->ClockRate, static_cast<LONG>(baud), &divisor);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    if (NT_SUCCESS(status)) {
        // Keeps the rate as asked for, not the one the divisor gives, and get_baud_rate answers
        // with it.
        x->CurrentBaud = baud;
        // The divisor latch is open between the writes: no pass of the
        // interrupt logic may read or write data meanwhile.
        SerialSynchronized(x, [x, divisor] { SerialSetBaud(x, static_cast<USHORT>(divisor)); });
    }
    KeReleaseSpinLock(&x->ControlLock, old);
    return status;
}

NTSTATUS get_baud_rate(SerialControl* c) { return answer_record<ULONG>(c, c->Extension->CurrentBaud); }

NTSTATUS set_queue_size(SerialControl* c) {
    if (c->InputLength < sizeof(SERIAL_QUEUE_SIZE)) return STATUS_BUFFER_TOO_SMALL;
    SerialPortExtension* x = c->Extension;
    const SERIAL_QUEUE_SIZE rs = *record<SERIAL_QUEUE_SIZE>(c);
    // The buffer only grows. With 4096 bytes in place, a request for 1024 succeeds at once and
    // changes nothing. The output size in the record is not used.
    if (rs.InSize <= x->BufferSize) return STATUS_SUCCESS;
    // Charged to the program's quota: a size it cannot have raises, and the
    // request completes with the status raised.
    PVOID buffer = nullptr;
    try {
        buffer = ExAllocatePoolWithQuota(NonPagedPool, rs.InSize);
    } catch (const NT_RAISED_STATUS& e) {
        return e.Status;
    }
    // The new buffer travels with the request in a stack field this control does not otherwise
    // use. Going through the read queue makes the exchange wait its turn among the reads.
    c->Stack->Parameters.DeviceIoControl.Type3InputBuffer = buffer;
    return queue(c, &x->ReadQueue, &x->CurrentReadIrp, SerialStartRead);
}

NTSTATUS set_line_control(SerialControl* c) {
    if (c->InputLength < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
    return set_line_control(c->Extension, *record<SERIAL_LINE_CONTROL>(c));
}

NTSTATUS get_line_control(SerialControl* c) {
    if (c->OutputLength < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
    SerialPortExtension* x = c->Extension;
    auto* lc = record<SERIAL_LINE_CONTROL>(c);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    const UCHAR lcr = x->LineControl;
    KeReleaseSpinLock(&x->ControlLock, old);
    // The register holds the word length less five: 3 in the low bits means 8 data bits, 0 means
    // 5.
    lc->WordLength = static_cast<UCHAR>(5 + (lcr & uart::LCR_DATA_MASK));
    switch (lcr & uart::LCR_PARITY_MASK) {
        case uart::LCR_PARITY_ODD: lc->Parity = ODD_PARITY; break;
        case uart::LCR_PARITY_EVEN: lc->Parity = EVEN_PARITY; break;
        case uart::LCR_PARITY_MARK: lc->Parity = MARK_PARITY; break;
        case uart::LCR_PARITY_SPACE: lc->Parity = SPACE_PARITY; break;
        // A pattern that matches none of the four counts as no parity.
        default: lc->Parity = NO_PARITY; break;
    }
    // The reverse of set_line_control: the shared stop bit reads as 1.5 with 5 data bits and as 2
    // with any other length.
    lc->StopBits = !(lcr & uart::LCR_STOP_2)                           ? STOP_BIT_1
                   : (lcr & uart::LCR_DATA_MASK) == uart::LCR_DATA_5 ? STOP_BITS_1_5
                                                                     : STOP_BITS_2;
    c->Irp->IoStatus.Information = sizeof(SERIAL_LINE_CONTROL);
    return STATUS_SUCCESS;
}

NTSTATUS set_break_on(SerialControl* c) { return under_lock(c, SerialTurnOnBreak); }
NTSTATUS set_break_off(SerialControl* c) { return under_lock(c, SerialTurnOffBreak); }
NTSTATUS set_xoff(SerialControl* c) { return under_lock(c, SerialPretendXoff); }
NTSTATUS set_xon(SerialControl* c) { return under_lock(c, SerialPretendXon); }

NTSTATUS immediate_char(SerialControl* c) {
    if (c->InputLength < sizeof(UCHAR)) return STATUS_BUFFER_TOO_SMALL;
    SerialPortExtension* x = c->Extension;
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    // One immediate character at a time: a second is refused, not queued. The cancel lock guards
    // the slot, so two callers cannot both find it empty.
    if (x->CurrentImmediateIrp != nullptr) {
        IoReleaseCancelSpinLock(old);
        return STATUS_INVALID_PARAMETER;
    }
    // Here the request is not yet marked pending, so it can still be answered with a plain status.
    // SerialStartImmediate looks again, as a cancel may come in once the lock is released.
    if (c->Irp->Cancel) {
        IoReleaseCancelSpinLock(old);
        return STATUS_CANCELLED;
    }
    x->CurrentImmediateIrp = c->Irp;
    // Counted before the start, because every ending of the request subtracts it again.
    ++x->TotalCharsQueued;
    IoReleaseCancelSpinLock(old);
    SerialStartImmediate(x);
    c->Completed = true;
    return STATUS_PENDING;
}

NTSTATUS set_timeouts(SerialControl* c) {
    if (c->InputLength < sizeof(SERIAL_TIMEOUTS)) return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_TIMEOUTS t = *record<SERIAL_TIMEOUTS>(c);
    // All three read timeouts at their maximum is the one combination refused. A running immediate
    // character is not affected by a change, since it copied its timeouts when it started.
    if (t.ReadIntervalTimeout == 0xFFFFFFFF && t.ReadTotalTimeoutMultiplier == 0xFFFFFFFF &&
        t.ReadTotalTimeoutConstant == 0xFFFFFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL old;
    KeAcquireSpinLock(&c->Extension->ControlLock, &old);
    c->Extension->Timeouts = t;
    KeReleaseSpinLock(&c->Extension->ControlLock, old);
    return STATUS_SUCCESS;
}

NTSTATUS get_timeouts(SerialControl* c) { return answer_record<SERIAL_TIMEOUTS>(c, c->Extension->Timeouts); }

// DTR and RTS by hand: refused while the handshake drives the line.
NTSTATUS set_dtr_rts(SerialControl* c) {
    SerialPortExtension* x = c->Extension;
    const ULONG code = c->Stack->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // The handshake mode is read under the same lock that covers the line change, so set_handflow
    // cannot hand the line to the handshake between the check and the change.
    const ULONG rts = x->HandFlow.FlowReplace & SERIAL_RTS_MASK;
    const bool dtr_handshake = (x->HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
    switch (code) {
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR:
            if (dtr_handshake) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                SerialSynchronize(x, code == IOCTL_SERIAL_SET_DTR ? SerialSetDTR : SerialClrDTR, x);
            }
            break;
        // Only the two RTS codes get here, as the table sends this handler just the four DTR and
        // RTS codes. Transmit toggle also drives RTS, so it refuses manual control as the
        // handshake does.
        default:
            if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                SerialSynchronize(x, code == IOCTL_SERIAL_SET_RTS ? SerialSetRTS : SerialClrRTS, x);
            }
            break;
    }
    KeReleaseSpinLock(&x->ControlLock, old);
    return status;
}

// Accepted so that programs which send it go on; nothing on the port changes.
NTSTATUS reset_device(SerialControl*) { return STATUS_SUCCESS; }

NTSTATUS get_wait_mask(SerialControl* c) {
    if (c->OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    *record<ULONG>(c) = c->Extension->IsrWaitMask;
    c->Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS set_wait_mask(SerialControl* c) {
    if (c->InputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    // Thirteen event bits are allowed, 0 to 12: 0x1FFF passes and 0x2000 is refused. A mask of
    // zero is valid.
    if (*record<ULONG>(c) & ~0x1FFFu) return STATUS_INVALID_PARAMETER;
    return queue(c, &c->Extension->MaskQueue, &c->Extension->CurrentMaskIrp, SerialStartMask);
}

// Shares queue and start routine with set_wait_mask, so waits and mask changes are taken in the
// order they arrive. The output length is checked now, before the queue owns the request.
NTSTATUS wait_on_mask(SerialControl* c) {
    if (c->OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    return queue(c, &c->Extension->MaskQueue, &c->Extension->CurrentMaskIrp, SerialStartMask);
}

NTSTATUS purge(SerialControl* c) {
    if (c->InputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG mask = *record<ULONG>(c);
    // At least one of the four low bits must be set and no other: 0x0F passes, 0 and 0x10 are
    // refused. Purges have a queue of their own, so they do not wait behind the reads and writes
    // they are meant to clear.
    if (mask == 0 || (mask & ~0x0Fu)) return STATUS_INVALID_PARAMETER;
    return queue(c, &c->Extension->PurgeQueue, &c->Extension->CurrentPurgeIrp, SerialStartPurge);
}

NTSTATUS get_chars(SerialControl* c) { return answer_record<SERIAL_CHARS>(c, c->Extension->SpecialChars); }

NTSTATUS set_chars(SerialControl* c) {
    if (c->InputLength < sizeof(SERIAL_CHARS)) return STATUS_BUFFER_TOO_SMALL;
    SerialPortExtension* x = c->Extension;
    const SERIAL_CHARS chars = *record<SERIAL_CHARS>(c);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // A nonzero escape character must differ from XON and XOFF, or a received byte would have two
    // meanings. lsrmst_insert makes the same check from its side under the same lock, so the rule
    // holds whichever is set first.
    if (x->EscapeChar != 0 && (x->EscapeChar == chars.XonChar || x->EscapeChar == chars.XoffChar)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        x->SpecialChars = chars;
    }
    KeReleaseSpinLock(&x->ControlLock, old);
    return status;
}

NTSTATUS get_handflow(SerialControl* c) { return answer_record<SERIAL_HANDFLOW>(c, c->Extension->HandFlow); }

NTSTATUS set_handflow(SerialControl* c) {
    if (c->InputLength < sizeof(SERIAL_HANDFLOW)) return STATUS_BUFFER_TOO_SMALL;
    SerialPortExtension* x = c->Extension;
    SERIAL_HANDFLOW hf = *record<SERIAL_HANDFLOW>(c);
    // The limits are signed, so negatives are refused before the cast to unsigned. With a buffer
    // of 4096, a limit of 4096 passes and 4097 does not. A DTR mode with both of its bits set is
    // no valid mode.
    if ((hf.ControlHandShake & SERIAL_CONTROL_INVALID) || (hf.FlowReplace & SERIAL_FLOW_INVALID) ||
        (hf.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK || hf.XonLimit < 0 ||
        static_cast<ULONG>(hf.XonLimit) > x->BufferSize || hf.XoffLimit < 0 ||
        static_cast<ULONG>(hf.XoffLimit) > x->BufferSize) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // Error-character replacement and the escape character exclude each other; lsrmst_insert
    // refuses the same pair from the other side.
    if (x->EscapeChar != 0 && (hf.FlowReplace & SERIAL_ERROR_CHAR)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // One synchronised step, so the interrupt logic never runs between the new settings and
        // the modem update that follows them.
        SerialSynchronized(x, [x, &hf] {
            SerialSetupNewHandFlow(x, &hf);
            SerialHandleModemUpdate(x, FALSE);
        });
    }
    KeReleaseSpinLock(&x->ControlLock, old);
    return status;
}

// The answer is the return value of the modem update itself, so a query also runs that update,
// just as new flow control settings do.
NTSTATUS get_modem_status(SerialControl* c) {
    if (c->OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    KIRQL old;
    KeAcquireSpinLock(&c->Extension->ControlLock, &old);
    SerialPortExtension* x = c->Extension;
    *record<ULONG>(c) = SerialSynchronized(x, [x] { return SerialHandleModemUpdate(x, FALSE); });
    KeReleaseSpinLock(&c->Extension->ControlLock, old);
    c->Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// Read from the modem control register, so it shows the lines as they are driven now, whether set
// by hand or by the handshake. The register's other bits are masked off.
NTSTATUS get_dtr_rts(SerialControl* c) {
    if (c->OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    SerialPortExtension* x = c->Extension;
    *record<ULONG>(c) = SerialSynchronized(x, [x] { return SerialReadReg(x, uart::MCR); }) &
                        (uart::MCR_DTR | uart::MCR_RTS);
    c->Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS get_comm_status(SerialControl* c) {
    if (c->OutputLength < sizeof(SERIAL_STATUS)) return STATUS_BUFFER_TOO_SMALL;
    KIRQL old;
    // The cancel lock keeps the current write from being completed while its stack location is
    // read, and holds the queued count still. The synchronisation inside it covers the fields the
    // interrupt logic changes.
    IoAcquireCancelSpinLock(&old);
    SerialPortExtension* x = c->Extension;
    auto* st = record<SERIAL_STATUS>(c);
    SerialSynchronized(x, [x, st] { get_comm_status(x, st); });
    IoReleaseCancelSpinLock(old);
    c->Irp->IoStatus.Information = sizeof(SERIAL_STATUS);
    return STATUS_SUCCESS;
}

// Queued with the writes, so the XOFF goes out in its turn among them. The count must be at least
// 1, since a count of zero or less would have nothing to wait for.
NTSTATUS xoff_counter(SerialControl* c) {
    if (c->InputLength < sizeof(SERIAL_XOFF_COUNTER)) return STATUS_BUFFER_TOO_SMALL;
    if (record<SERIAL_XOFF_COUNTER>(c)->Counter < 1) return STATUS_INVALID_PARAMETER;
    return queue(c, &c->Extension->WriteQueue, &c->Extension->CurrentWriteIrp, SerialStartWrite);
}

NTSTATUS get_properties(SerialControl* c) {
    if (c->OutputLength < sizeof(SERIAL_COMMPROP)) return STATUS_BUFFER_TOO_SMALL;
    get_properties(c->Extension, record<SERIAL_COMMPROP>(c));
    c->Irp->IoStatus.Information = sizeof(SERIAL_COMMPROP);
    return STATUS_SUCCESS;
}

NTSTATUS lsrmst_insert(SerialControl* c) {
    if (c->InputLength < sizeof(UCHAR)) return STATUS_BUFFER_TOO_SMALL;
    SerialPortExtension* x = c->Extension;
    const UCHAR escape = *record<UCHAR>(c);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // Zero turns the insertion off and is accepted without the checks. Any other value must meet
    // the rules set_chars and set_handflow keep.
    if (escape != 0 && (escape == x->SpecialChars.XonChar || escape == x->SpecialChars.XoffChar ||
                        (x->HandFlow.FlowReplace & SERIAL_ERROR_CHAR))) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        x->EscapeChar = escape;
    }
    KeReleaseSpinLock(&x->ControlLock, old);
    return status;
}

// A size of zero tells the program that there is no configuration record to fetch.
NTSTATUS config_size(SerialControl* c) {
    if (c->OutputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    *record<ULONG>(c) = 0;
    c->Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS get_stats(SerialControl* c) {
    if (c->OutputLength < sizeof(SERIALPERF_STATS)) return STATUS_BUFFER_TOO_SMALL;
    *record<SERIALPERF_STATS>(c) = c->Extension->PerfStats;
    c->Irp->IoStatus.Information = sizeof(SERIALPERF_STATS);
    return STATUS_SUCCESS;
}

NTSTATUS clear_stats(SerialControl* c) {
    c->Extension->PerfStats = SERIALPERF_STATS{};
    return STATUS_SUCCESS;
}

struct ControlEntry {
    ULONG Code;
    PSERIAL_CONTROL_HANDLER Handler;
};

// Some handler names are overloaded with a helper that takes the port; the type of the Handler
// field picks the version that takes a SerialControl. Codes may share a handler, which then reads
// the code from the stack location.
constexpr ControlEntry kControls[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, set_baud_rate},
    {IOCTL_SERIAL_GET_BAUD_RATE, get_baud_rate},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, set_queue_size},
    {IOCTL_SERIAL_SET_LINE_CONTROL, set_line_control},
    {IOCTL_SERIAL_GET_LINE_CONTROL, get_line_control},
    {IOCTL_SERIAL_SET_BREAK_ON, set_break_on},
    {IOCTL_SERIAL_SET_BREAK_OFF, set_break_off},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, immediate_char},
    {IOCTL_SERIAL_SET_TIMEOUTS, set_timeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, get_timeouts},
    {IOCTL_SERIAL_SET_DTR, set_dtr_rts},
    {IOCTL_SERIAL_CLR_DTR, set_dtr_rts},
    {IOCTL_SERIAL_RESET_DEVICE, reset_device},
    {IOCTL_SERIAL_SET_RTS, set_dtr_rts},
    {IOCTL_SERIAL_CLR_RTS, set_dtr_rts},
    {IOCTL_SERIAL_SET_XOFF, set_xoff},
    {IOCTL_SERIAL_SET_XON, set_xon},
    {IOCTL_SERIAL_GET_WAIT_MASK, get_wait_mask},
    {IOCTL_SERIAL_SET_WAIT_MASK, set_wait_mask},
    {IOCTL_SERIAL_WAIT_ON_MASK, wait_on_mask},
    {IOCTL_SERIAL_PURGE, purge},
    {IOCTL_SERIAL_GET_CHARS, get_chars},
    {IOCTL_SERIAL_SET_CHARS, set_chars},
    {IOCTL_SERIAL_GET_HANDFLOW, get_handflow},
    {IOCTL_SERIAL_SET_HANDFLOW, set_handflow},
    {IOCTL_SERIAL_GET_MODEMSTATUS, get_modem_status},
    {IOCTL_SERIAL_GET_DTRRTS, get_dtr_rts},
    {IOCTL_SERIAL_GET_COMMSTATUS, get_comm_status},
    {IOCTL_SERIAL_XOFF_COUNTER, xoff_counter},
    {IOCTL_SERIAL_GET_PROPERTIES, get_properties},
    {IOCTL_SERIAL_LSRMST_INSERT, lsrmst_insert},
    {IOCTL_SERIAL_CONFIG_SIZE, config_size},
    {IOCTL_SERIAL_GET_STATS, get_stats},
    {IOCTL_SERIAL_CLEAR_STATS, clear_stats},
};

// The common table is searched first, so the driver's own lookup sees only codes not listed there.
// Null means that nobody handles the code.
PSERIAL_CONTROL_HANDLER control_handler(ULONG code) {
    for (const ControlEntry& e : kControls) {
        if (e.Code == code) return e.Handler;
    }
    return SerialDriverControlHandler(code);
}

}  // namespace

NTSTATUS SerialIoControl(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS status;
    // Here, at the cancel check and at the card's refusal below, the function returns without
    // completing, so those calls must have dealt with the request already.
    if (!SerialEnterRequest(x, irp, &status)) return status;
    if (SerialCompleteIfError(device, irp)) return STATUS_CANCELLED;
    // Cleared first because every completion below passes this field on, and a handler that
    // returns no data does not set it.
    irp->IoStatus.Information = 0;
    auto complete = [&](NTSTATUS answer) { return SerialCompleteNow(x, irp, answer, irp->IoStatus.Information); };
    // The driver's own private controls come first and can claim a code before the common ranges
    // are looked at.
    if (SerialDriverPrivateControl(irp, s, &status)) return complete(status);
    if (private_code(code)) return complete(private_control(irp, s));
    // The diagnostics device serves only the private controls: it has no
    // queues, lock or timers for the serial ones.
    if (!SerialIsComPort(x)) return complete(STATUS_INVALID_DEVICE_REQUEST);
    if (SerialCardRefusesControl(x, irp, code)) return STATUS_DEVICE_NOT_READY;
    status = SerialReadyForControl(x, code);
    if (!NT_SUCCESS(status)) return complete(status);
    PSERIAL_CONTROL_HANDLER handler = control_handler(code);
    if (handler == nullptr) return complete(STATUS_INVALID_PARAMETER);
    SerialControl control{x, irp, s, s->Parameters.DeviceIoControl.InputBufferLength,
                          s->Parameters.DeviceIoControl.OutputBufferLength, false};
    // Once a handler sets Completed, the request may already be gone, so only the local control
    // record and the status are used after this call.
    status = handler(&control);
    return control.Completed ? status : complete(status);
}
