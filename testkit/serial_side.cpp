/*
 * Plays the computer's end of the emulated 16550 purely through register reads and writes.
 * Outgoing bytes queue in tx_ until isr() finds the transmitter empty and hands them on in bursts;
 * incoming bytes are read into rx_, where they stay until take_received(). modem_pass() runs the
 * controller's background before isr(), so interrupts raised in that pass are served in the same
 * pass.
 */
#include "testkit/serial_side.h"

#include <algorithm>

#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/datalink/v16550.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/uart16550.h"
#include "controller/datapump/dsp.h"
#include "port/serial/dsp_interrupt.h"
#include "port/serial/dudad.h"

namespace tarnsim {

namespace {

using namespace modem::uart;

constexpr std::size_t kTxFifo = 16;

}  // namespace

void SerialSide::open() {
    // DLL and DLM share their addresses with the data and IER registers, so DLAB must be set
    // before the divisor is written and cleared again before IER.
    modem::V16550_WriteReg(LCR, LCR_DLAB);  // divisor latch: 1 = 115 200 bit/s
    modem::V16550_WriteReg(DLL, 1);
    modem::V16550_WriteReg(DLM, 0);
    modem::V16550_WriteReg(LCR, LCR_DATA_8 | LCR_PARITY_NONE);  // and 1 stop bit
    modem::V16550_WriteReg(FCR, FCR_TRIGGER_14 | FCR_TX_RESET | FCR_RX_RESET | FCR_ENABLE);
    modem::V16550_WriteReg(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    modem::V16550_WriteReg(IER, IER_ALL);
    open_ = true;
}

void SerialSide::close() {
    // Unsent bytes are dropped here, but rx_ is kept, so take_received() still returns what
    // arrived before the close.
    open_ = false;
    modem::V16550_WriteReg(IER, 0);
    modem::V16550_WriteReg(MCR, 0);
    tx_.clear();
    tx_sent_ = 0;
}

void SerialSide::write(std::string_view bytes) {
    // Sampled before the append, since afterwards the queue would look busy and the interrupt
    // would not be armed.
    bool idle = tx_pending() == 0;
    tx_.append(bytes);
    if (idle && open_ && !bytes.empty()) {
        modem::V16550_WriteReg(IER, 0);
        modem::V16550_WriteReg(IER, IER_ALL);
    }
}

std::string SerialSide::take_received() {
    std::string out;
    out.swap(rx_);
    return out;
}

void SerialSide::transmit_step() {
    // With 40 bytes queued, successive steps send 16, 16 and 8; tx_sent_ reaches 40 and the queue
    // is reset.
    std::size_t n = std::min(kTxFifo, tx_pending());
    if (n == 0) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(tx_.data() + tx_sent_);
    modem::V16550_WriteReg(THR, bytes, static_cast<std::uint16_t>(n));
    tx_sent_ += n;
    if (tx_sent_ == tx_.size()) {
        tx_.clear();
        tx_sent_ = 0;
    }
}

bool SerialSide::receive() {
    do {
        // Room is checked before the read because reading RBR removes the byte from the UART. The
        // first pass needs no LSR test, as IIR has already reported data.
        if (rx_room() == 0) return false;
        rx_.push_back(static_cast<char>(modem::V16550_ReadReg(RBR)));
    } while (modem::V16550_ReadReg(LSR) & LSR_DR);
    return true;
}

void SerialSide::drain_closed(std::uint8_t iir) {
    // A closed port only empties the UART. The loop is bounded by what the
    // modem holds: every pass consumes a byte or clears a source.
    for (int guard = 0; !(iir & IIR_NO_INTERRUPT) && guard < 65536; ++guard) {
        switch (iir & IIR_ID_MASK) {
            case IIR_MODEM_STATUS: modem::V16550_ReadReg(MSR); break;
            case IIR_RX_DATA:
            case IIR_RX_TIMEOUT: modem::V16550_ReadReg(RBR); break;
            case IIR_LINE_STATUS: modem::V16550_ReadReg(LSR); break;
            default: break;
        }
        iir = modem::V16550_ReadReg(IIR);
    }
}

bool SerialSide::isr() {
    std::uint8_t iir = modem::V16550_ReadReg(IIR);
    if (iir & IIR_NO_INTERRUPT) return false;
    if (!open_) {
        drain_closed(iir);
        return true;
    }
    for (;;) {
        switch (iir & IIR_ID_MASK) {
            case IIR_MODEM_STATUS: msr_ = modem::V16550_ReadReg(MSR); break;
            case IIR_LINE_STATUS: modem::V16550_ReadReg(LSR); break;
            case IIR_RX_DATA:
            case IIR_RX_TIMEOUT:
                // With no room left the bytes wait in the modem.
                if (!receive()) return true;
                break;
            case IIR_THRE: transmit_step(); break;
            default: break;
        }
        iir = modem::V16550_ReadReg(IIR);
        if (iir & IIR_NO_INTERRUPT) {
            // Reading IIR clears a pending THRE interrupt, so queued bytes could stall; LSR is
            // checked directly before leaving.
            if ((modem::V16550_ReadReg(LSR) & LSR_THRE) && tx_pending() != 0) {
                transmit_step();
                iir = modem::V16550_ReadReg(IIR);
                if (iir & IIR_NO_INTERRUPT) return true;
            } else {
                return true;
            }
        }
    }
}

void controller_on_card(std::uint16_t base, unsigned line) {
    modem::BaseAddress = base;
    modem::Irq = static_cast<std::uint8_t>(line);
    modem::V16550_IRQ_Number = static_cast<std::uint8_t>(line);
    port_nt4::connect_dsp_interrupt(line);
}

void controller_off_card() { port_nt4::disconnect_dsp_interrupt(); }

void modem_pass(SerialSide& serial) {
    if (!VMODEM_Timer_Active) return;
    modem::UART_background();
    // The first call may stop the tick, so the flag is tested again; isr() runs either way.
    if (VMODEM_Timer_Active) modem::UART_background();
    if constexpr (modem::v16550_variant == modem::uart_variant::nt4) modem::vxdUpdateLeads();
    serial.isr();
}

}  // namespace tarnsim
