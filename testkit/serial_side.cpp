#include "testkit/serial_side.h"

#include <algorithm>

#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/datalink/v16550.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dsp.h"
#include "port/nt4/dsp_interrupt.h"
#include "port/nt4/modem_timer.h"

namespace tarnsim {

namespace {

constexpr std::uint8_t IIR_NONE = 0x01;
constexpr std::uint8_t LSR_DR = 0x01;
constexpr std::uint8_t LSR_THRE = 0x20;
constexpr std::size_t kTxFifo = 16;

}  // namespace

void SerialSide::open() {
    modem::V16550_Write_LCR(0x80);  // divisor latch: 1 = 115 200 bit/s
    modem::V16550_Write_THR(0x01);
    modem::V16550_Write_IER(0x00);
    modem::V16550_Write_LCR(0x03);  // 8 data bits, no parity, 1 stop bit
    modem::V16550_Write_FCR(0xC7);
    modem::V16550_Write_MCR(0x0B);  // DTR, RTS, OUT2
    modem::V16550_Write_IER(0x0F);
    open_ = true;
}

void SerialSide::close() {
    open_ = false;
    modem::V16550_Write_IER(0x00);
    modem::V16550_Write_MCR(0x00);
    tx_.clear();
    tx_sent_ = 0;
}

void SerialSide::write(std::string_view bytes) {
    bool idle = tx_pending() == 0;
    tx_.append(bytes);
    if (idle && open_ && !bytes.empty()) {
        modem::V16550_Write_IER(0x00);
        modem::V16550_Write_IER(0x0F);
    }
}

std::string SerialSide::take_received() {
    std::string out;
    out.swap(rx_);
    return out;
}

void SerialSide::transmit_step() {
    std::size_t n = std::min(kTxFifo, tx_pending());
    if (n == 0) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(tx_.data() + tx_sent_);
    if (n == 1) modem::V16550_Write_THR(bytes[0]);
    else modem::V16550_Write_THR_buffer(bytes, static_cast<std::uint16_t>(n));
    tx_sent_ += n;
    if (tx_sent_ == tx_.size()) {
        tx_.clear();
        tx_sent_ = 0;
    }
}

bool SerialSide::receive() {
    do {
        if (rx_room() == 0) return false;
        rx_.push_back(static_cast<char>(modem::V16550_Read_RBR()));
    } while (modem::V16550_Read_LSR() & LSR_DR);
    return true;
}

void SerialSide::drain_closed(std::uint8_t iir) {
    // A closed port only empties the UART. The loop is bounded by what the
    // modem holds: every pass consumes a byte or clears a source.
    for (int guard = 0; !(iir & IIR_NONE) && guard < 65536; ++guard) {
        switch (iir & 0x0E) {
            case 0x00: modem::V16550_Read_MSR(); break;
            case 0x04:
            case 0x0C: modem::V16550_Read_RBR(); break;
            case 0x06: modem::V16550_Read_LSR(); break;
            default: break;
        }
        iir = modem::V16550_Read_IIR();
    }
}

bool SerialSide::isr() {
    std::uint8_t iir = modem::V16550_Read_IIR();
    if (iir & IIR_NONE) return false;
    if (!open_) {
        drain_closed(iir);
        return true;
    }
    for (;;) {
        switch (iir & 0x0E) {
            case 0x00: msr_ = modem::V16550_Read_MSR(); break;
            case 0x06: modem::V16550_Read_LSR(); break;
            case 0x04:
            case 0x0C:
                // With no room left the bytes wait in the modem.
                if (!receive()) return true;
                break;
            case 0x02: transmit_step(); break;
            default: break;
        }
        iir = modem::V16550_Read_IIR();
        if (iir & IIR_NONE) {
            if ((modem::V16550_Read_LSR() & LSR_THRE) && tx_pending() != 0) {
                transmit_step();
                iir = modem::V16550_Read_IIR();
                if (iir & IIR_NONE) return true;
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
    if (VMODEM_Timer_Active) modem::UART_background();
    if constexpr (modem::v16550_variant == modem::uart_variant::nt4) modem::vxdUpdateLeads();
    serial.isr();
}

}  // namespace tarnsim
