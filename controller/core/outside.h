// The routines through which the modem controller reaches the world outside
// it. The port layer that links the controller supplies them (a test may
// supply fakes); the controller makes no other call out.
#pragma once

#include <cstdint>

namespace modem {

// System time: the tick count since system start and the length of one tick
// in 100 ns units.
std::uint64_t os_tick_count();
std::uint32_t os_time_increment();

// Port I/O: bytes, words and double words at absolute port addresses (the
// DSP host port, the CMOS bytes and the PCI configuration ports).
std::uint8_t dp_inp(std::uint16_t port);
void dp_outp(std::uint16_t port, std::uint8_t value);
void dp_outpw(std::uint16_t port, std::uint16_t value);
std::uint32_t inp_d(std::uint16_t port);
void outp_d(std::uint16_t port, std::uint32_t value);

// PCI configuration: the 16-bit word at a configuration offset of a
// function, through configuration mechanism 1.
std::uint16_t PciRead_word1(std::uint8_t bus, std::uint8_t device, std::uint8_t offset, std::uint8_t function);

// Restarts the periodic modem timer after the controller stopped it.
void x_wakeup();

// Resource values the port layer found for the card: the virtual COM port's
// I/O address, the card's interrupt line; the suspend flag it sets before it
// puts the modem to sleep.
extern std::uint16_t ComAddress;
extern std::uint8_t Irq;
extern std::uint8_t D3Flag;

}  // namespace modem
