// A test stand-in for the serial layer: its side of the emulated 16550: what the COM port's
// interrupt logic does with the UART registers. Bytes the computer writes are
// handed to the transmit holding register while it reads empty; bytes for the
// computer are read from the receive buffer register while the line status
// shows data ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnsim {

class SerialSide {
public:
    // rx_capacity: bytes for the computer held here before the interrupt
    // logic stops reading the receive buffer register.
    explicit SerialSide(std::size_t rx_capacity = 4096) : rx_capacity_(rx_capacity) {}

    // Opening the COM port: 115 200 bit/s 8N1, FIFOs on, DTR and RTS up,
    // all UART interrupts enabled. Closing drops DTR and RTS.
    void open();
    void close();
    bool is_open() const { return open_; }

    // Bytes written by the computer, handed to the UART by the transmit step.
    // A write that finds the transmitter idle re-enables the UART's
    // interrupts, which arms the holding-register-empty interrupt.
    void write(std::string_view bytes);
    std::size_t tx_pending() const { return tx_.size() - tx_sent_; }

    // Bytes received for the computer.
    std::string take_received();
    std::size_t rx_size() const { return rx_.size(); }
    std::size_t rx_room() const { return rx_.size() < rx_capacity_ ? rx_capacity_ - rx_.size() : 0; }

    // The interrupt logic, run once per modem tick and after each write:
    // reads IIR until no interrupt is pending, serving received data, the
    // transmit holding register, line status and modem status. Returns true
    // when an interrupt was pending.
    bool isr();

    // Modem-status register value seen at the last modem-status interrupt.
    std::uint8_t last_msr() const { return msr_; }

private:
    void transmit_step();
    // false when the receive buffer is full and reading stopped.
    bool receive();
    void drain_closed(std::uint8_t iir);

    std::size_t rx_capacity_;
    bool open_ = false;
    std::string tx_;
    std::size_t tx_sent_ = 0;
    std::string rx_;
    std::uint8_t msr_ = 0;
};

// The controller on the card without the driver: the card's I/O base and
// interrupt line as discovery would hand them over, and the DSP interrupt
// connected.
void controller_on_card(std::uint16_t base, unsigned line);
void controller_off_card();

// One pass of the modem tick: the controller's background twice while the
// periodic tick is active, the modem-status fold, then the serial interrupt
// logic. Nothing runs while the controller sleeps.
void modem_pass(SerialSide& serial);

}  // namespace tarnsim
