// The COM port's interrupt logic over the emulated 16550, run once per modem
// tick (and inline from the write hand-overs on a one-processor machine), and
// the line-side routines it shares with the request paths: received
// characters, line and modem status, DTR and RTS, break, XON/XOFF flow control
// both ways and RTS toggling.
#include <algorithm>

#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_trace.h"

namespace {

// Dropping and restoring the interrupt enables makes a 16550 with an empty holding register raise
// THRE again. That interrupt leads serve to transmit_step, so a stalled transmitter restarts
// without this routine writing a byte itself.
void kick_transmitter(const SerialPortExtension* x) {
    SerialWriteReg(x, uart::IER, 0);
    SerialWriteReg(x, uart::IER, uart::IER_ALL);
}

// A waiting XON or XOFF is not counted here; transmit_step tests those two flags itself.
bool something_to_send(const SerialPortExtension* x) { return x->WriteLength != 0 || x->TransmitImmediate; }

bool rts_toggles(const SerialPortExtension* x) {
    return (x->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE;
}

// KeInsertQueueDpc returns FALSE when the DPC is already queued, so the count rises once per run
// that will really happen. SerialPerhapsLowerRTS takes one off again on each run.
void queue_lower_rts(SerialPortExtension* x) {
    if (KeInsertQueueDpc(&x->StartTimerLowerRTSDpc, nullptr, nullptr)) ++x->CountOfTryingToLowerRTS;
}

// Records wait events and completes a pending wait when an armed one occurred.
void note_events(SerialPortExtension* x, ULONG events) {
    events &= x->IsrWaitMask;
    if (events == 0) return;
    // With no wait pending, the events stay in HistoryMask and are reported together with the next
    // event that finds one.
    x->HistoryMask |= events;
    if (x->IrpMaskLocation != nullptr) {
        *x->IrpMaskLocation = x->HistoryMask;
        // Clearing the location completes the wait once only. A further event before the DPC runs
        // collects in the emptied HistoryMask instead of touching the finished wait.
        x->IrpMaskLocation = nullptr;
        x->HistoryMask = 0;
        x->CurrentWaitIrp->IoStatus.Information = sizeof(ULONG);
        KeInsertQueueDpc(&x->CommWaitDpc, nullptr, nullptr);
    }
}

// Sends one character outside the write data: XON, XOFF or the immediate character. With RTS
// toggling the line must be up before the byte reaches THR, and the lowering is queued afterwards.
void send_byte(SerialPortExtension* x, UCHAR byte) {
    if (rts_toggles(x)) SerialSetRTS(x);
    SerialWriteReg(x, uart::THR, byte);
    x->HoldingEmpty = FALSE;
    if (rts_toggles(x)) queue_lower_rts(x);
}

// Sends at most one kind of thing per call, in the order XON, XOFF, immediate character, write
// data. Whatever is left waits for the next THRE interrupt.
void transmit_step(SerialPortExtension* x) {
    // Set before the early return, because an idle transmitter raises no further interrupt: later
    // requests look at HoldingEmpty to decide whether they must kick it.
    x->HoldingEmpty = TRUE;
    if (!something_to_send(x) && !x->SendXonChar && !x->SendXoffChar) return;
    x->EmptiedTransmit = TRUE;
    // Brings the CTS, DSR and DCD holds up to date before they are tested below. TRUE stops the
    // update from kicking the transmitter, since this step is about to send.
    if (x->HandFlow.ControlHandShake & SERIAL_OUT_HANDSHAKEMASK) SerialHandleModemUpdate(x, TRUE);
    // An XOFF hold does not stop an XON, but the other holds do: TXHolding equal to SERIAL_TX_XOFF
    // masks to 0 and the XON goes out, while an added SERIAL_TX_CTS keeps it waiting.
    if (x->SendXonChar && !(x->TXHolding & ~SERIAL_TX_XOFF)) {
        send_byte(x, x->SpecialChars.XonChar);
        x->TXHolding &= ~SERIAL_TX_XOFF;
        x->RXHolding &= ~SERIAL_RX_XOFF;
        x->SendXonChar = FALSE;
    } else if (x->SendXoffChar && x->TXHolding == 0) {
        send_byte(x, x->SpecialChars.XoffChar);
        // Unless SERIAL_XOFF_CONTINUE is set, sending XOFF also stops our own write data, until an
        // XON is sent or received or the hold is lifted by request.
        if (!(x->HandFlow.FlowReplace & SERIAL_XOFF_CONTINUE)) {
            x->TXHolding |= SERIAL_TX_XOFF;
            if (rts_toggles(x)) queue_lower_rts(x);
        }
        x->SendXoffChar = FALSE;
    } else if (x->TransmitImmediate && !(x->TXHolding & ~SERIAL_TX_XOFF)) {
        x->TransmitImmediate = FALSE;
        send_byte(x, x->ImmediateChar);
        KeInsertQueueDpc(&x->CompleteImmediateDpc, nullptr, nullptr);
    } else if (x->WriteLength != 0 && x->TXHolding == 0) {
        // With a FIFO the step writes the smaller of the two amounts: a TxFifoAmount of 16 with 5
        // bytes ready gives 5. Without one it writes a single byte.
        const ULONG ready = SerialTransmitBytesReady(x);
        const ULONG n = x->FifoPresent ? std::min(x->TxFifoAmount, ready) : 1;
        if (rts_toggles(x)) SerialSetRTS(x);
        SerialWriteReg(x, uart::THR, x->WriteCurrentChar, static_cast<USHORT>(n));
        x->HoldingEmpty = FALSE;
        if (rts_toggles(x)) queue_lower_rts(x);
        x->PerfStats.TransmittedCount += n;
        x->WriteCurrentChar += n;
        x->WriteLength -= n;
        // The last bytes are now in the UART, not necessarily on the line. Completion is left to
        // the DPC.
        if (x->WriteLength == 0) {
            PIRP irp = x->CurrentWriteIrp;
            PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
            // A true write reports its whole length. Another kind of request carried as the
            // current write reports 1.
            irp->IoStatus.Information = s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length : 1;
            KeInsertQueueDpc(&x->CompleteWriteDpc, nullptr, nullptr);
        }
    }
}

void drain_closed(const SerialPortExtension* x, UCHAR iir) {
    // A closed port only empties the UART; every pass consumes a byte or
    // clears a source, so what the modem holds bounds the loop.
    for (int guard = 0; !(iir & uart::IIR_NO_INTERRUPT) && guard < 65536; ++guard) {
        // The FIFO-enabled bits are set in each IIR value while the FIFOs are on, so they are
        // removed before the comparison. THRE needs no case, as reading IIR clears it on a 16550.
        switch (static_cast<UCHAR>(iir & ~uart::IIR_FIFOS_ENABLED)) {
            case uart::IIR_MODEM_STATUS: SerialReadReg(x, uart::MSR); break;
            case uart::IIR_RX_DATA:
            case uart::IIR_RX_TIMEOUT: SerialReadReg(x, uart::RBR); break;
            case uart::IIR_LINE_STATUS: SerialReadReg(x, uart::LSR); break;
            default: break;
        }
        iir = SerialReadReg(x, uart::IIR);
    }
}

// Entered when IIR has announced data, so the first RBR read needs no LSR check. Later reads
// depend on LSR_DR, and going through SerialProcessLSR handles an error on the next character
// before that character is read.
void receive(SerialPortExtension* x) {
    do {
        UCHAR c = SerialReadReg(x, uart::RBR);
        ++x->PerfStats.ReceivedCount;
        // Masking comes before the comparisons, so stray high bits cannot hide a control
        // character: with a mask of 0x7F, 0x91 becomes 0x11.
        c &= x->ValidDataMask;
        // In a do-while loop, continue goes to the condition, so a dropped character still has LSR
        // read and the loop still ends when the data runs out.
        if (c == 0 && (x->HandFlow.FlowReplace & SERIAL_NULL_STRIPPING)) continue;
        if (x->HandFlow.FlowReplace & SERIAL_AUTO_TRANSMIT) {
            if (c == x->SpecialChars.XoffChar) {
                x->TXHolding |= SERIAL_TX_XOFF;
                if (rts_toggles(x)) queue_lower_rts(x);
                continue;
            }
            if (c == x->SpecialChars.XonChar) {
                // No kick is needed here: once IIR runs dry, serve finds TXHolding at 0 with data
                // waiting and calls transmit_step.
                x->TXHolding &= ~SERIAL_TX_XOFF;
                continue;
            }
        }
        ULONG events = SERIAL_EV_RXCHAR;
        if (c == x->SpecialChars.EventChar) events |= SERIAL_EV_RXFLAG;
        if (x->IsrWaitMask) note_events(x, events);
        SerialPutChar(x, c);
        // A data byte equal to EscapeChar is followed by 0. The reader can then tell it from the
        // inserted status records, whose second byte is 1, 2 or 3.
        if (x->EscapeChar != 0 && c == x->EscapeChar) SerialPutChar(x, 0);
    } while (SerialProcessLSR(x) & uart::LSR_DR);
}

// The interrupt logic from a first look at IIR.
BOOLEAN serve(SerialPortExtension* x, UCHAR iir) {
    if (iir & uart::IIR_NO_INTERRUPT) return FALSE;
    if (!x->DeviceIsOpened) {
        drain_closed(x, iir);
        return TRUE;
    }
    // Works through the sources one at a time until IIR reports none. The guard ends the call
    // after 65536 passes even if a source stays active.
    for (int guard = 0; guard < 65536; ++guard) {
        switch (iir & uart::IIR_ID_MASK) {
            case uart::IIR_MODEM_STATUS: SerialHandleModemUpdate(x, FALSE); break;
            case uart::IIR_LINE_STATUS: SerialProcessLSR(x); break;
            case uart::IIR_RX_DATA:
            case uart::IIR_RX_TIMEOUT: receive(x); break;
            case uart::IIR_THRE: transmit_step(x); break;
            default: break;
        }
        iir = SerialReadReg(x, uart::IIR);
        if (iir & uart::IIR_NO_INTERRUPT) {
            const UCHAR lsr = SerialProcessLSR(x);
            // THRE may have been used up earlier while a hold kept transmit_step from sending. No
            // new interrupt would follow, so LSR is checked directly and the step is run from
            // here.
            if ((lsr & uart::LSR_THRE) && x->TXHolding == 0 && something_to_send(x)) {
                transmit_step(x);
                // Sending may have raised a new source, or one may have arrived meanwhile. It is
                // served in the next pass rather than left for another interrupt.
                iir = SerialReadReg(x, uart::IIR);
                if (iir & uart::IIR_NO_INTERRUPT) return TRUE;
            } else {
                return TRUE;
            }
        }
    }
    return TRUE;
}

// The interrupt logic, and a line of what it did when it had work.
BOOLEAN serve_traced(SerialPortExtension* x, UCHAR iir) {
    if ((SerialDebugLevel & SERIAL_TRACE_HW) == 0 || (iir & uart::IIR_NO_INTERRUPT)) return serve(x, iir);
    const bool opened = x->DeviceIsOpened;
    // The counters are unsigned, so the differences below stay right even if a counter wraps
    // during the call. The sent figure covers write data alone, not XON, XOFF or immediate
    // characters.
    const ULONG received = x->PerfStats.ReceivedCount;
    const ULONG sent = x->PerfStats.TransmittedCount;
    const BOOLEAN served = serve(x, iir);
    if (opened) {
        SerialTrace(SERIAL_TRACE_HW, "interrupt IIR 0x%02X: %lu received, %lu sent", iir,
                    static_cast<unsigned long>(x->PerfStats.ReceivedCount - received),
                    static_cast<unsigned long>(x->PerfStats.TransmittedCount - sent));
    } else {
        SerialTrace(SERIAL_TRACE_HW, "interrupt IIR 0x%02X: the closed port drained", iir);
    }
    return served;
}

}  // namespace

BOOLEAN QvSerialISR(SerialPortExtension* x) { return serve_traced(x, SerialReadReg(x, uart::IIR)); }

// For a caller that has already read IIR. Reading IIR clears a THRE interrupt on a 16550, so that
// value must be passed on: a second read could show nothing pending.
BOOLEAN SerialServeInterrupt(SerialPortExtension* x, UCHAR iir) { return serve_traced(x, iir); }

// Stores one character in one of two places: the ring buffer while ReadBufferBase points at it, or
// else straight into the buffer of the current read. Flow control and overrun checks apply to the
// ring alone.
void SerialPutChar(SerialPortExtension* x, UCHAR c) {
    if (x->HandFlow.ControlHandShake & SERIAL_DSR_SENSITIVITY) {
        // DSR is sampled afresh for each character, and one that arrives while DSR is down is
        // dropped before it is counted or stored.
        SerialHandleModemUpdate(x, FALSE);
        if (x->RXHolding & SERIAL_RX_DSR) return;
    }
    // Each character that passes the DSR test counts down, and the one that reaches zero completes
    // the waiting request. Zero means no count is running.
    if (x->CountSinceXoff != 0) {
        if (--x->CountSinceXoff == 0) {
            x->CurrentXoffIrp->IoStatus.Status = STATUS_SUCCESS;
            x->CurrentXoffIrp->IoStatus.Information = 0;
            KeInsertQueueDpc(&x->XoffCountCompleteDpc, nullptr, nullptr);
        }
    }
    if (x->ReadBufferBase == x->InterruptReadBuffer) {
        // The + 1 counts the character about to be stored. With BufferSize 4096 and XoffLimit 512
        // the mark is 3584, so flow control starts when 3583 characters are already held.
        if (x->CharsInInterruptBuffer + 1 >= x->BufferSize - static_cast<ULONG>(x->HandFlow.XoffLimit)) {
            if ((x->HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE &&
                !(x->RXHolding & SERIAL_RX_DTR)) {
                x->RXHolding |= SERIAL_RX_DTR;
                SerialClrDTR(x);
            }
            if ((x->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE &&
                !(x->RXHolding & SERIAL_RX_RTS)) {
                x->RXHolding |= SERIAL_RX_RTS;
                SerialClrRTS(x);
            }
            if ((x->HandFlow.FlowReplace & SERIAL_AUTO_RECEIVE) && !(x->RXHolding & SERIAL_RX_XOFF)) {
                x->RXHolding |= SERIAL_RX_XOFF;
                SerialProdXonXoff(x, FALSE);
            }
        }
        if (x->CharsInInterruptBuffer >= x->BufferSize) {
            ++x->PerfStats.BufferOverrunErrorCount;
            x->ErrorWord |= SERIAL_ERROR_QUEUEOVERRUN;
            if (x->HandFlow.FlowReplace & SERIAL_ERROR_CHAR) {
                // The incoming character is lost and the newest stored one becomes ErrorChar. If
                // the write slot has just wrapped to the start, the newest one sits in
                // LastCharSlot.
                PUCHAR last = x->CurrentCharSlot == x->InterruptReadBuffer ? x->LastCharSlot : x->CurrentCharSlot - 1;
                *last = x->SpecialChars.ErrorChar;
            }
            if (x->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) KeInsertQueueDpc(&x->CommErrorDpc, nullptr, nullptr);
            return;
        }
        *x->CurrentCharSlot = c;
        ++x->CharsInInterruptBuffer;
        // Testing for equality reports the event as the level rises through the mark, not for each
        // character beyond it.
        if (x->CharsInInterruptBuffer == x->BufferSizePt8 && (x->IsrWaitMask & SERIAL_EV_RX80FULL)) {
            note_events(x, SERIAL_EV_RX80FULL);
        }
        x->CurrentCharSlot = x->CurrentCharSlot == x->LastCharSlot ? x->InterruptReadBuffer : x->CurrentCharSlot + 1;
    } else {
        ++x->ReadByIsr;
        *x->CurrentCharSlot = c;
        // The read is full, so storage moves back to an empty ring at once. Characters that arrive
        // before CompleteReadDpc runs then land there and not past the end of the request's
        // buffer.
        if (x->CurrentCharSlot == x->LastCharSlot) {
            x->ReadBufferBase = x->InterruptReadBuffer;
            x->CurrentCharSlot = x->InterruptReadBuffer;
            x->FirstReadableChar = x->InterruptReadBuffer;
            x->LastCharSlot = x->InterruptReadBuffer + (x->BufferSize - 1);
            x->CharsInInterruptBuffer = 0;
            x->CurrentReadIrp->IoStatus.Information =
                IoGetCurrentIrpStackLocation(x->CurrentReadIrp)->Parameters.Read.Length;
            KeInsertQueueDpc(&x->CompleteReadDpc, nullptr, nullptr);
        } else {
            ++x->CurrentCharSlot;
        }
    }
}

// Reading LSR clears its error bits on a 16550, so everything they call for is done here, and the
// value is returned for callers that need DR or THRE.
UCHAR SerialProcessLSR(SerialPortExtension* x) {
    const UCHAR lsr = SerialReadReg(x, uart::LSR);
    x->HoldingEmpty = (lsr & uart::LSR_THRE) ? TRUE : FALSE;
    // Whatever remains after THRE, TEMT and DR are taken out is an error or break report.
    if (lsr & ~(uart::LSR_THRE | uart::LSR_TEMT | uart::LSR_DR)) {
        // The reader gets EscapeChar, 1, the LSR value and the character when data came with the
        // error, or EscapeChar, 2 and the LSR value when none did.
        if (x->EscapeChar != 0) {
            SerialPutChar(x, x->EscapeChar);
            SerialPutChar(x, (lsr & uart::LSR_DR) ? 1 : 2);
            SerialPutChar(x, lsr);
            if (lsr & uart::LSR_DR) {
                ++x->PerfStats.ReceivedCount;
                SerialPutChar(x, SerialReadReg(x, uart::RBR));
            }
        }
        if (lsr & uart::LSR_OE) {
            ++x->PerfStats.SerialOverrunErrorCount;
            x->ErrorWord |= SERIAL_ERROR_OVERRUN;
            // With SERIAL_ERROR_CHAR the replacement is stored, and the real character is read
            // from RBR only to be discarded. Otherwise the character is kept.
            if (x->HandFlow.FlowReplace & SERIAL_ERROR_CHAR) {
                SerialPutChar(x, x->SpecialChars.ErrorChar);
                if (lsr & uart::LSR_DR) {
                    ++x->PerfStats.ReceivedCount;
                    SerialReadReg(x, uart::RBR);
                }
            } else if (lsr & uart::LSR_DR) {
                ++x->PerfStats.ReceivedCount;
                SerialPutChar(x, SerialReadReg(x, uart::RBR));
            }
        }
        // A break usually shows up as a framing error too, so parity and framing are counted only
        // when no break is reported.
        if (lsr & uart::LSR_BI) {
            x->ErrorWord |= SERIAL_ERROR_BREAK;
            if (x->HandFlow.FlowReplace & SERIAL_BREAK_CHAR) SerialPutChar(x, x->SpecialChars.BreakChar);
        } else {
            if (lsr & uart::LSR_PE) {
                ++x->PerfStats.ParityErrorCount;
                x->ErrorWord |= SERIAL_ERROR_PARITY;
            }
            if (lsr & uart::LSR_FE) {
                ++x->PerfStats.FrameErrorCount;
                x->ErrorWord |= SERIAL_ERROR_FRAMING;
            }
            if (lsr & (uart::LSR_PE | uart::LSR_FE)) {
                // Without SERIAL_ERROR_CHAR nothing is read at this point, and a bad character
                // still in RBR is left for receive to store.
                if (x->HandFlow.FlowReplace & SERIAL_ERROR_CHAR) {
                    SerialPutChar(x, x->SpecialChars.ErrorChar);
                    if (lsr & uart::LSR_DR) {
                        ++x->PerfStats.ReceivedCount;
                        SerialReadReg(x, uart::RBR);
                    }
                }
            }
        }
        if (x->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) KeInsertQueueDpc(&x->CommErrorDpc, nullptr, nullptr);
        if (x->IsrWaitMask) {
            ULONG events = 0;
            if (lsr & (uart::LSR_OE | uart::LSR_PE | uart::LSR_FE)) events |= SERIAL_EV_ERR;
            if (lsr & uart::LSR_BI) events |= SERIAL_EV_BREAK;
            note_events(x, events);
        }
        if ((lsr & uart::LSR_THRE) && something_to_send(x)) kick_transmitter(x);
    }
    return lsr;
}

// Reads MSR and derives from it the DSR receive hold, the wait events and the transmit holds, then
// returns the value read. The delta bits clear on reading, so the changes must be handled in this
// call.
ULONG SerialHandleModemUpdate(SerialPortExtension* x, BOOLEAN doing_tx) {
    // Kept so that the tests below can tell a hold that has just begun or ended from one that was
    // there before.
    const ULONG old_holding = x->TXHolding;
    const UCHAR msr = SerialReadReg(x, uart::MSR);
    if (x->EscapeChar != 0 && (msr & uart::MSR_DELTAS)) {
        SerialPutChar(x, x->EscapeChar);
        SerialPutChar(x, 3);
        SerialPutChar(x, msr);
    }
    if (x->HandFlow.ControlHandShake & SERIAL_DSR_SENSITIVITY) {
        if (msr & uart::MSR_DSR) x->RXHolding &= ~SERIAL_RX_DSR;
        else x->RXHolding |= SERIAL_RX_DSR;
    } else {
        x->RXHolding &= ~SERIAL_RX_DSR;
    }
    if (x->IsrWaitMask) {
        ULONG events = 0;
        if (msr & uart::MSR_DCTS) events |= SERIAL_EV_CTS;
        if (msr & uart::MSR_DDSR) events |= SERIAL_EV_DSR;
        if (msr & uart::MSR_TERI) events |= SERIAL_EV_RING;
        if (msr & uart::MSR_DDCD) events |= SERIAL_EV_RLSD;
        note_events(x, events);
    }
    const ULONG hs = x->HandFlow.ControlHandShake;
    if (hs & SERIAL_OUT_HANDSHAKEMASK) {
        // A hold bit is set only when its handshake is chosen and its line is down. With CTS
        // handshaking off, a low CTS clears SERIAL_TX_CTS, so no hold survives from earlier
        // settings.
        auto hold = [&](ULONG handshake, UCHAR line, ULONG bit) {
            if ((hs & handshake) && !(msr & line)) x->TXHolding |= bit;
            else x->TXHolding &= ~bit;
        };
        hold(SERIAL_CTS_HANDSHAKE, uart::MSR_CTS, SERIAL_TX_CTS);
        hold(SERIAL_DSR_HANDSHAKE, uart::MSR_DSR, SERIAL_TX_DSR);
        hold(SERIAL_DCD_HANDSHAKE, uart::MSR_DCD, SERIAL_TX_DCD);
        if (old_holding == 0 && x->TXHolding != 0 && rts_toggles(x)) queue_lower_rts(x);
    } else {
        x->TXHolding &= ~(SERIAL_TX_CTS | SERIAL_TX_DSR | SERIAL_TX_DCD);
    }
    // Kicks only on the change from held to free, and only with an empty holding register. If a
    // byte is still in THR, its own THRE interrupt carries the sending on.
    if (!doing_tx && old_holding != 0 && x->TXHolding == 0 && something_to_send(x) && x->HoldingEmpty) {
        kick_transmitter(x);
    }
    return msr;
}

namespace {

// Reads MCR and writes it back changed, so the bits not named keep their state. A bit given in
// both masks ends up cleared.
void set_mcr_bits(PVOID context, UCHAR set, UCHAR clear) {
    const auto* x = static_cast<const SerialPortExtension*>(context);
    const UCHAR mcr = SerialReadReg(x, uart::MCR);
    SerialWriteReg(x, uart::MCR, static_cast<UCHAR>((mcr | set) & ~clear));
}

}  // namespace

// This and the similar routines have the form KeSynchronizeExecution expects. The FALSE they
// return carries no information.
BOOLEAN SerialSetDTR(PVOID context) {
    set_mcr_bits(context, uart::MCR_DTR, 0);
    return FALSE;
}

BOOLEAN SerialClrDTR(PVOID context) {
    set_mcr_bits(context, 0, uart::MCR_DTR);
    return FALSE;
}

BOOLEAN SerialSetRTS(PVOID context) {
    set_mcr_bits(context, uart::MCR_RTS, 0);
    return FALSE;
}

BOOLEAN SerialClrRTS(PVOID context) {
    set_mcr_bits(context, 0, uart::MCR_RTS);
    return FALSE;
}

BOOLEAN SerialTurnOnBreak(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    if (rts_toggles(x)) SerialSetRTS(x);
    SerialWriteReg(x, uart::LCR, SerialReadReg(x, uart::LCR) | uart::LCR_BREAK);
    // This hold blocks XON and immediate characters as well as write data, because transmit_step
    // overlooks the XOFF hold alone.
    x->TXHolding |= SERIAL_TX_BREAK;
    return FALSE;
}

BOOLEAN SerialTurnOffBreak(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    if (!(x->TXHolding & SERIAL_TX_BREAK)) return FALSE;
    SerialWriteReg(x, uart::LCR, SerialReadReg(x, uart::LCR) & ~uart::LCR_BREAK);
    x->TXHolding &= ~SERIAL_TX_BREAK;
    if (x->TXHolding == 0 && something_to_send(x) && x->HoldingEmpty) {
        kick_transmitter(x);
    } else {
        // SerialPerhapsLowerRTS takes one off the count when it runs. A direct call adds one
        // first, as queue_lower_rts does for a queued run.
        ++x->CountOfTryingToLowerRTS;
        SerialPerhapsLowerRTS(x);
    }
    return FALSE;
}

BOOLEAN SerialPretendXoff(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    x->TXHolding |= SERIAL_TX_XOFF;
    if (rts_toggles(x)) queue_lower_rts(x);
    return FALSE;
}

BOOLEAN SerialPretendXon(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    // Lifts the XOFF hold alone. Sending restarts only if no other hold, such as CTS or a break,
    // remains.
    if (x->TXHolding) {
        x->TXHolding &= ~SERIAL_TX_XOFF;
        if (x->TXHolding == 0 && something_to_send(x) && x->HoldingEmpty) kick_transmitter(x);
    }
    return FALSE;
}

// If a character is already waiting, the kick is skipped and the new request replaces it: an XON
// still unsent when XOFF is asked for never goes out. At most one flag is set afterwards.
void SerialProdXonXoff(SerialPortExtension* x, BOOLEAN send_xon) {
    if (!x->SendXonChar && !x->SendXoffChar && x->HoldingEmpty) kick_transmitter(x);
    x->SendXonChar = send_xon;
    x->SendXoffChar = send_xon ? FALSE : TRUE;
}

ULONG SerialHandleReducedIntBuffer(SerialPortExtension* x) {
    // Between the two marks nothing changes, which keeps the lines from flickering. With a high
    // mark of 3584 and XonLimit 2048, a sender stopped at 3584 resumes once 2048 or fewer
    // characters remain.
    if (x->RXHolding != 0 && x->CharsInInterruptBuffer <= static_cast<ULONG>(x->HandFlow.XonLimit)) {
        if (x->RXHolding & SERIAL_RX_DTR) {
            x->RXHolding &= ~SERIAL_RX_DTR;
            SerialSetDTR(x);
        }
        if (x->RXHolding & SERIAL_RX_RTS) {
            x->RXHolding &= ~SERIAL_RX_RTS;
            SerialSetRTS(x);
        }
        // The XOFF hold bit stays set here; transmit_step clears it when the XON is really sent.
        if (x->RXHolding & SERIAL_RX_XOFF) SerialProdXonXoff(x, TRUE);
    }
    return 0;
}

// Compares the new settings with the old and touches only the lines whose mode changed; on a port
// that is not open, DTR, RTS and automatic receive are all set up afresh. The fill level is
// checked against the new limits.
ULONG SerialSetupNewHandFlow(SerialPortExtension* x, SERIAL_HANDFLOW* nf) {
    const SERIAL_HANDFLOW old = x->HandFlow;
    const bool all = !x->DeviceIsOpened;
    const ULONG high_mark = x->BufferSize - static_cast<ULONG>(nf->XoffLimit);

    if (all || (old.ControlHandShake & SERIAL_DTR_MASK) != (nf->ControlHandShake & SERIAL_DTR_MASK)) {
        const ULONG dtr = nf->ControlHandShake & SERIAL_DTR_MASK;
        if (dtr == SERIAL_DTR_HANDSHAKE) {
            if (x->CharsInInterruptBuffer >= high_mark) {
                x->RXHolding |= SERIAL_RX_DTR;
                SerialClrDTR(x);
            } else if (!(x->RXHolding & SERIAL_RX_DTR) ||
                       x->CharsInInterruptBuffer > static_cast<ULONG>(nf->XonLimit)) {
                x->RXHolding &= ~SERIAL_RX_DTR;
                SerialSetDTR(x);
            }
        } else {
            x->RXHolding &= ~SERIAL_RX_DTR;
            if (dtr == SERIAL_DTR_CONTROL) SerialSetDTR(x);
            else SerialClrDTR(x);
        }
    }

    if (all || (old.FlowReplace & SERIAL_RTS_MASK) != (nf->FlowReplace & SERIAL_RTS_MASK)) {
        const ULONG rts = nf->FlowReplace & SERIAL_RTS_MASK;
        if (rts == SERIAL_RTS_HANDSHAKE) {
            if (x->CharsInInterruptBuffer >= high_mark) {
                x->RXHolding |= SERIAL_RX_RTS;
                SerialClrRTS(x);
            } else if (!(x->RXHolding & SERIAL_RX_RTS) ||
                       x->CharsInInterruptBuffer > static_cast<ULONG>(nf->XonLimit)) {
                x->RXHolding &= ~SERIAL_RX_RTS;
                SerialSetRTS(x);
            }
        } else {
            x->RXHolding &= ~SERIAL_RX_RTS;
            if (rts == SERIAL_RTS_CONTROL) {
                SerialSetRTS(x);
            } else if (rts == SERIAL_TRANSMIT_TOGGLE) {
                const UCHAR lsr = SerialReadReg(x, uart::LSR);
                // RTS stays up during a break, while unheld data waits, or until THRE and TEMT are
                // both set. An empty queue with TEMT still clear therefore counts as busy, as the
                // last character is on its way out.
                const bool busy = (x->TXHolding & SERIAL_TX_BREAK) ||
                                  ((something_to_send(x) || x->CurrentWriteIrp != nullptr ||
                                    !IsListEmpty(&x->WriteQueue)) &&
                                   x->TXHolding == 0) ||
                                  (lsr & (uart::LSR_THRE | uart::LSR_TEMT)) != (uart::LSR_THRE | uart::LSR_TEMT);
                if (busy) {
                    SerialSetRTS(x);
                } else {
                    ++x->CountOfTryingToLowerRTS;
                    x->HandFlow.FlowReplace = nf->FlowReplace;  // the lowering looks at toggling
                    SerialPerhapsLowerRTS(x);
                }
            } else {
                SerialClrRTS(x);
            }
        }
    }

    if (all || (old.FlowReplace & SERIAL_AUTO_RECEIVE) != (nf->FlowReplace & SERIAL_AUTO_RECEIVE)) {
        if ((old.FlowReplace & SERIAL_AUTO_RECEIVE) && !(nf->FlowReplace & SERIAL_AUTO_RECEIVE) &&
            (x->RXHolding & SERIAL_RX_XOFF)) {
            // The other side was told to stop and nothing would release it once automatic receive
            // control is off, so an XON is sent now.
            x->RXHolding &= ~SERIAL_RX_XOFF;
            SerialProdXonXoff(x, TRUE);
        } else if ((nf->FlowReplace & SERIAL_AUTO_RECEIVE) && x->CharsInInterruptBuffer >= high_mark) {
            x->RXHolding |= SERIAL_RX_XOFF;
            SerialProdXonXoff(x, FALSE);
        }
    }

    if ((old.FlowReplace & SERIAL_AUTO_TRANSMIT) && !(nf->FlowReplace & SERIAL_AUTO_TRANSMIT) &&
        (x->TXHolding & SERIAL_TX_XOFF)) {
        // With SERIAL_AUTO_TRANSMIT off, receive no longer looks for XON, so an old XOFF hold
        // would otherwise keep the transmitter stopped.
        x->TXHolding &= ~SERIAL_TX_XOFF;
        SerialProdXonXoff(x, TRUE);
    }

    x->HandFlow = *nf;
    return 0;
}

// Lowers RTS only when toggling is on and no break, current write or immediate character needs it.
// A queued write also keeps it up, unless a hold prevents that write from being sent.
BOOLEAN SerialPerhapsLowerRTS(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    if (rts_toggles(x) && !(x->TXHolding & SERIAL_TX_BREAK) && x->CurrentWriteIrp == nullptr &&
        !x->TransmitImmediate) {
        if (!IsListEmpty(&x->WriteQueue) && x->TXHolding == 0) {
            // The next write keeps RTS up.
        } else {
            const UCHAR lsr = SerialReadReg(x, uart::LSR);
            // THRE alone means only that the holding register is empty. TEMT must be set too, or
            // RTS would drop while the last character is still being shifted out.
            if ((lsr & (uart::LSR_THRE | uart::LSR_TEMT)) == (uart::LSR_THRE | uart::LSR_TEMT)) {
                SerialClrRTS(x);
            } else {
                // The retry adds one to the count and the line below takes off this run's own: a
                // count of 1 goes to 2 and back to 1.
                queue_lower_rts(x);
            }
        }
    }
    if (x->CountOfTryingToLowerRTS > 0) --x->CountOfTryingToLowerRTS;
    return FALSE;
}

BOOLEAN SerialSetLineControl(PVOID context) {
    auto* x = static_cast<SerialPortExtension*>(context);
    // The whole register is replaced, so LineControl must hold the complete value before the call.
    SerialWriteReg(x, uart::LCR, x->LineControl);
    return FALSE;
}

BOOLEAN SerialSetBaud(SerialPortExtension* x, USHORT divisor) {
    (void)x;
    const UCHAR lcr = SerialReadReg(x, uart::LCR);
    // While DLAB is set, the first two register offsets reach the divisor latches instead of the
    // data and IER registers. Nothing else may use those offsets until LCR is restored. A divisor
    // of 0x0180 puts 0x80 in DLL and 0x01 in DLM.
    SerialWriteReg(x, uart::LCR, lcr | uart::LCR_DLAB);
    SerialWriteReg(x, uart::DLL, static_cast<UCHAR>(divisor & 0xFF));
    SerialWriteReg(x, uart::DLM, static_cast<UCHAR>(divisor >> 8));
    SerialWriteReg(x, uart::LCR, lcr);
    return FALSE;
}
