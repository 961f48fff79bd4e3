/*
 * Models the UART's registers and a multiport card's status register as port-I/O devices. Received
 * bytes wait in line_in_, move to rx_ as room appears and leave through register reads, while
 * transmitted bytes gather in sent_ until the far side takes them. The interrupt state is not
 * stored but worked out from the registers by iir(), so code that changes them must end with
 * update_line(). The card's status register asks each attached UART for its interrupt output at
 * the moment of the read.
 */
#include "sim/uart16550.h"

#include "sim/irq.h"

namespace sim {

namespace {

constexpr std::size_t kFifoSize = 16;

// Register offsets.
constexpr int RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7;
constexpr std::uint8_t LCR_DLAB = 0x80;
constexpr std::uint8_t MCR_OUT2 = 0x08;

}  // namespace

Uart16550::Uart16550(std::uint16_t base, unsigned line) : base_(base), line_(line) { io_map(base, 8, this); }

// Drops this UART's request too, so that a destroyed device does not go on holding the shared
// line.
Uart16550::~Uart16550() {
    io_unmap(this);
    irq_source_set(line_, this, false);
}

// Reports a single cause, the first enabled one in this order; a lower one shows once those above
// it are gone. Bit 0 clear means pending, so modem status is identified by 0.
std::uint8_t Uart16550::iir() const {
    const std::uint8_t fifo_bits = fifo_ ? 0xC0 : 0x00;
    if ((ier_ & 0x04) && overrun_) return fifo_bits | 0x06;
    if ((ier_ & 0x01) && !rx_.empty()) return fifo_bits | 0x04;
    if ((ier_ & 0x02) && thre_pending_) return fifo_bits | 0x02;
    if ((ier_ & 0x08) && (msr_ & 0x0F)) return fifo_bits | 0x00;
    return fifo_bits | 0x01;
}

bool Uart16550::interrupt_pending() const { return (iir() & 0x01) == 0; }

bool Uart16550::interrupt_out() const { return interrupt_pending() && (mcr_ & MCR_OUT2); }

void Uart16550::update_line() { irq_source_set(line_, this, interrupt_out()); }

void Uart16550::fill_receiver() {
    // Lowering the room does not discard bytes: if the FIFO is switched off while holding several,
    // nothing more enters until rx_ is empty.
    const std::size_t room = fifo_ ? kFifoSize : 1;
    while (!line_in_.empty() && rx_.size() < room) {
        rx_.push_back(line_in_.front());
        line_in_.pop_front();
    }
}

std::uint32_t Uart16550::io_read(std::uint16_t port, int) {
    std::uint8_t value = 0xFF;
    switch (port - base_) {
        case RBR:
            if (lcr_ & LCR_DLAB) {
                value = dll_;
            } else if (!rx_.empty()) {
                value = rx_.front();
                rx_.pop_front();
                // Refilling at once keeps the receive interrupt up while the far side still has
                // bytes waiting.
                fill_receiver();
            } else {
                value = 0;
            }
            break;
        case IER: value = (lcr_ & LCR_DLAB) ? dlm_ : ier_; break;
        case IIR:
            value = iir();
            // The mask strips the FIFO bits, so 0xC2 matches as well. If a higher cause was
            // reported instead, the transmitter interrupt stays pending.
            if ((value & 0x0F) == 0x02) thre_pending_ = false;  // reported: cleared
            break;
        case LCR: value = lcr_; break;
        case MCR: value = mcr_; break;
        case LSR:
            // 0x60 marks the transmitter as empty, which holds at any read because a written byte
            // leaves immediately.
            value = static_cast<std::uint8_t>(0x60 | (rx_.empty() ? 0 : 0x01) | (overrun_ ? 0x02 : 0));
            overrun_ = false;
            break;
        case MSR:
            value = msr_;
            // Reading clears the delta bits, and with them the modem-status interrupt, but keeps
            // the line levels.
            msr_ &= 0xF0;
            break;
        case SCR: value = scr_; break;
        default: break;
    }
    update_line();
    return value;
}

void Uart16550::io_write(std::uint16_t port, std::uint32_t v, int) {
    const auto value = static_cast<std::uint8_t>(v);
    switch (port - base_) {
        case RBR:
            if (lcr_ & LCR_DLAB) {
                dll_ = value;
            } else {
                sent_.push_back(static_cast<char>(value));  // leaves at once
                // The holding register is empty again straight away, so each byte written raises
                // the transmitter interrupt anew.
                thre_pending_ = true;
            }
            break;
        case IER:
            if (lcr_ & LCR_DLAB) {
                dlm_ = value;
            } else {
                // Enabling the transmitter interrupt with the holding
                // register empty raises it.
                if (value & 0x02) thre_pending_ = true;
                ier_ = value & 0x0F;
            }
            break;
        case IIR:  // FCR
            // Only received bytes are dropped; those still on the line then move in through
            // fill_receiver, up to 16 if this write enables the FIFO.
            if (value & 0x02) rx_.clear();
            fifo_ = (value & 0x01) != 0;
            fill_receiver();
            break;
        case LCR: lcr_ = value; break;
        case MCR: mcr_ = value & 0x1F; break;
        case SCR: scr_ = value; break;
        default: break;
    }
    update_line();
}

void Uart16550::far_send(std::string_view bytes) {
    for (char c : bytes) line_in_.push_back(static_cast<std::uint8_t>(c));
    fill_receiver();
    update_line();
}

std::string Uart16550::far_take() {
    std::string out;
    out.swap(sent_);
    return out;
}

void Uart16550::set_modem_status(std::uint8_t lines) {
    const std::uint8_t changed = static_cast<std::uint8_t>((msr_ ^ lines) & 0xF0);
    std::uint8_t deltas = static_cast<std::uint8_t>((changed & 0x10 ? 0x01 : 0) | (changed & 0x20 ? 0x02 : 0) |
                                                    (changed & 0x80 ? 0x08 : 0));
    if ((msr_ & 0x40) && !(lines & 0x40)) deltas |= 0x04;  // trailing edge of RI
    // Earlier deltas are kept, so changes add up until MSR is read.
    msr_ = static_cast<std::uint8_t>((lines & 0xF0) | (msr_ & 0x0F) | deltas);
    update_line();
}

MultiportStatus::MultiportStatus(std::uint16_t port, Kind kind, bool inverted) : kind_(kind), inverted_(inverted) {
    io_map(port, 1, this);
}

MultiportStatus::~MultiportStatus() { io_unmap(this); }

// The pointer is not owned, so the UART must outlive its use here. An indexed card searches in the
// order of attachment, not by index.
void MultiportStatus::attach(unsigned index, const Uart16550* uart) { ports_.emplace_back(index, uart); }

std::uint32_t MultiportStatus::io_read(std::uint16_t, int) {
    if (kind_ == Kind::Indexed) {
        for (const auto& [index, uart] : ports_) {
            if (uart->interrupt_out()) return index - 1;
        }
        return 0xFF;
    }
    std::uint8_t bits = 0;
    for (const auto& [index, uart] : ports_) {
        if (uart->interrupt_out()) bits = static_cast<std::uint8_t>(bits | 1u << (index - 1));
    }
    // The cast cuts the promoted complement back to eight bits: ports 1 and 3 give 0x05, inverted
    // 0xFA.
    return inverted_ ? static_cast<std::uint8_t>(~bits) : bits;
}

}  // namespace sim
