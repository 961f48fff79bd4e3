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
std::uint16_t dp_inpw(std::uint16_t port);
void dp_outpw(std::uint16_t port, std::uint16_t value);
std::uint32_t inp_d(std::uint16_t port);
void outp_d(std::uint16_t port, std::uint32_t value);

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

// Queues a country-parameter override {parameter index, value} for the
// registry and asks for it to be written (the country index is not used);
// true.
bool WriteParmToRegistry(std::uint8_t country, std::uint8_t index, const std::uint8_t* value);

// Message numbers for the user-mode message program, and the signal that
// hands one over (the second argument is not used).
enum : std::uint32_t {
    MSG_DRIVER_STOPPING = 0,
    MSG_UNSUPPORTED_COUNTRY = 3,
    MSG_DIGITAL_LINE = 6,
};
void LaunchTapiMsgApplet(std::uint32_t message, std::uint32_t unused);
// Signals the diagnostics program's event (the modem went off or on hook);
// true when the event was already signalled, false when none is registered.
bool GetAndSignalEvent();

// The registry of the country selection (NT 4.0 builds): the TAPI country of
// the current dialling location (1 when found), the identifier seen at the
// previous port open (1 when stored, else 0 and *id = 0), and the list of
// allowed T.35 codes, read into brevon_t35_countries_supported.
std::uint8_t Get_TAPI_Country(std::uint32_t* country);
std::uint8_t Read_LastTapiID_From_Registry(std::uint32_t* id);
void Write_LastTapiID_To_Registry(std::uint32_t id);
void Read_Supported_Countries_From_Registry();

// The periodic controller tick: x_sleep_mode stops it while the modem is idle
// (returns 1), x_wakeup starts it again; a wake-up while it runs does nothing.
std::uint8_t x_sleep_mode();
void x_wakeup();

// Resource values the port layer found for the card: the virtual COM port's
// I/O address, the card's interrupt line; the suspend flag it sets before it
// puts the modem to sleep.
extern std::uint16_t ComAddress;
extern std::uint8_t Irq;
extern std::uint8_t D3Flag;
// 1 while the COM port is being closed: the data pump then leaves the DSP's
// ROM alone at on-hook.
extern std::uint8_t NTPortClose;

}  // namespace modem
