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

// Port I/O at absolute port numbers (the PCI configuration ports among them).
std::uint16_t os_read_port_ushort(std::uint16_t port);
std::uint32_t os_read_port_ulong(std::uint16_t port);
void os_write_port_ulong(std::uint16_t port, std::uint32_t value);

// PCI configuration bytes of a bus slot through the platform's bus-data
// routines, from offset 0 or from a given offset. Result: the bytes moved; 0
// when the bus does not exist (or, for a write, the slot is empty); a read of
// an empty slot gives 2, with the vendor word 0xFFFF in the buffer.
std::uint32_t os_get_pci_bus_data(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                  std::uint8_t* buffer, std::uint32_t length);
std::uint32_t os_get_pci_bus_data_by_offset(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                            std::uint8_t* buffer, std::uint32_t offset, std::uint32_t length);
std::uint32_t os_set_pci_bus_data_by_offset(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                            const std::uint8_t* buffer, std::uint32_t offset, std::uint32_t length);

// The EEPROM image, 750 bytes kept by the port layer. A read at 750 or above
// gives 0 and a write there is ignored; neither schedules a write-back.
// UpdateEEPROM asks for the image to be written back.
std::uint8_t read_eeprom(std::uint16_t address);
void write_eeprom(std::uint16_t address, std::uint8_t value);
void UpdateEEPROM();

// The periodic controller tick: x_sleep_mode stops it while the modem is idle
// (returns 1), x_wakeup starts it again; a wake-up while it runs does nothing.
std::uint8_t x_sleep_mode();
void x_wakeup();

}  // namespace modem
