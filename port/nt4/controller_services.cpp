// The services the NT 4.0 port layer gives the modem controller.
#include "controller/core/outside.h"
#include "platform/nt/hal.h"
#include "platform/nt/ntkern.h"

namespace modem {

std::uint64_t os_tick_count() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<std::uint64_t>(ticks.QuadPart);
}

std::uint32_t os_time_increment() { return KeQueryTimeIncrement(); }

std::uint8_t dp_inp(std::uint16_t port) { return READ_PORT_UCHAR(port_address<UCHAR>(port)); }
void dp_outp(std::uint16_t port, std::uint8_t value) { WRITE_PORT_UCHAR(port_address<UCHAR>(port), value); }
void dp_outpw(std::uint16_t port, std::uint16_t value) { WRITE_PORT_USHORT(port_address<USHORT>(port), value); }
std::uint32_t inp_d(std::uint16_t port) { return READ_PORT_ULONG(port_address<ULONG>(port)); }
void outp_d(std::uint16_t port, std::uint32_t value) { WRITE_PORT_ULONG(port_address<ULONG>(port), value); }

// Configuration mechanism 1: the dword-aligned address to 0xCF8, the word
// from its half of 0xCFC.
std::uint16_t PciRead_word1(std::uint8_t bus, std::uint8_t device, std::uint8_t offset, std::uint8_t function) {
    ULONG address = 0x80000000u | (static_cast<ULONG>(bus) << 16) | (static_cast<ULONG>(device & 0x1F) << 11) |
                    (static_cast<ULONG>(function & 0x07) << 8) | (offset & 0xFCu);
    WRITE_PORT_ULONG(port_address<ULONG>(0xCF8), address);
    return READ_PORT_USHORT(port_address<USHORT>(0xCFC + (offset & 2u)));
}

// The modem timer is not built yet: nothing to restart.
void x_wakeup() {}

std::uint16_t ComAddress;
std::uint8_t Irq;
std::uint8_t D3Flag;

}  // namespace modem
