// A 16550 UART on the port-I/O bus, as a second serial port of the machine
// (the modem's COM port is the controller's emulated UART, not this), and
// the interrupt-status register of a multiport serial card whose UARTs share
// one interrupt line. Test fixtures of the simulated machine.
//
// The UART's far side is a line a test reads and writes: bytes written to
// THR leave at once (THR and the shift register read empty again), bytes
// the far side sends wait on the line until the 16-byte receive FIFO has
// room (without the FIFO enabled, a 1-byte holding register). Its interrupt
// reaches the line only while MCR OUT2 is set, as on a PC's serial port; the
// line is shared (wired OR) with any other device on it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"

namespace sim {

class Uart16550 : public IoDevice {
public:
    // Claims ports [base, base + 8) and drives the line (kIrqLines: none).
    Uart16550(std::uint16_t base, unsigned line);
    ~Uart16550() override;
    Uart16550(const Uart16550&) = delete;
    Uart16550& operator=(const Uart16550&) = delete;

    std::uint32_t io_read(std::uint16_t port, int width) override;
    void io_write(std::uint16_t port, std::uint32_t value, int width) override;

    // The far side: bytes sent to the UART, and what it sent.
    void far_send(std::string_view bytes);
    std::string far_take();

    // The modem-status inputs CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80 (the
    // changes latch the delta bits).
    void set_modem_status(std::uint8_t lines);

    // An interrupt is pending (IIR bit 0 clear), and it reaches the line.
    bool interrupt_pending() const;
    bool interrupt_out() const;
    std::uint16_t base() const { return base_; }
    std::uint8_t mcr() const { return mcr_; }
    std::uint8_t lcr() const { return lcr_; }
    std::uint16_t divisor() const { return static_cast<std::uint16_t>(dlm_ << 8 | dll_); }

private:
    std::uint8_t iir() const;
    void fill_receiver();
    void update_line();

    std::uint16_t base_;
    unsigned line_;
    std::uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
    std::uint8_t msr_ = 0x30 | 0x80;  // CTS, DSR and DCD on
    bool fifo_ = false;
    bool thre_pending_ = false;  // the transmitter-empty interrupt, until IIR reports it or THR is written
    bool overrun_ = false;
    std::deque<std::uint8_t> rx_;    // the receive FIFO
    std::deque<std::uint8_t> line_in_;  // sent by the far side, not yet received
    std::string sent_;
};

// The interrupt-status register of a multiport card: a bit-mapped card has
// bit n - 1 set while port n interrupts (all bits inverted when the card
// inverts them); an indexed card reads the slot (n - 1) of the first
// interrupting port, or 0xFF when none does. Writes are ignored.
class MultiportStatus : public IoDevice {
public:
    enum class Kind { BitMapped, Indexed };
    MultiportStatus(std::uint16_t port, Kind kind, bool inverted = false);
    ~MultiportStatus() override;
    MultiportStatus(const MultiportStatus&) = delete;
    MultiportStatus& operator=(const MultiportStatus&) = delete;

    // Port index (1-8) of a UART on the card.
    void attach(unsigned index, const Uart16550* uart);

    std::uint32_t io_read(std::uint16_t port, int width) override;
    void io_write(std::uint16_t, std::uint32_t, int) override {}

private:
    Kind kind_;
    bool inverted_;
    std::vector<std::pair<unsigned, const Uart16550*>> ports_;
};

}  // namespace sim
