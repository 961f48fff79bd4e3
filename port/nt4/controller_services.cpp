// The services the NT 4.0 port layer gives the modem controller.
#include "controller/core/outside.h"
#include "platform/nt/hal.h"
#include "platform/nt/ntkern.h"
#include "port/nt4/country_parms.h"
#include "port/nt4/eeprom_image.h"
#include "port/nt4/message_log.h"

#include "port/nt4/modem_timer.h"

// Gives the modem controller its system services: ticks, port and PCI configuration access go
// straight to the kernel and the HAL, while EEPROM bytes, country parameters and messages are kept
// in memory. The controller's calls in namespace modem change that state, and the accessors in
// namespace nt4 let the rest of the driver look at it or reset it. EEPROM writes reach the live
// image at once and the second image only through UpdateEEPROM.
UCHAR VMODEM_Timer_Active = 1;

namespace nt4 {

namespace {

EepromImage g_image{};
// The image as it stood at the last UpdateEEPROM; bytes changed since then are in g_image only.
EepromImage g_written{};
std::uint32_t g_updates = 0;

std::vector<CountryParm> g_parms;
std::uint32_t g_parms_dropped = 0;
bool g_parms_requested = false;

}  // namespace

const std::vector<CountryParm>& country_parms_queued() { return g_parms; }
std::uint32_t country_parms_dropped() { return g_parms_dropped; }
bool country_parms_write_requested() { return g_parms_requested; }

void country_parms_reset() {
    g_parms.clear();
    g_parms_dropped = 0;
    g_parms_requested = false;
}

void eeprom_image_reset() {
    g_image.fill(0);
    g_written.fill(0);
    g_updates = 0;
}

// The live image itself, not a copy: a byte changed through this reference is what read_eeprom
// answers next.
EepromImage& eeprom_image() { return g_image; }
const EepromImage& eeprom_written() { return g_written; }
std::uint32_t eeprom_update_count() { return g_updates; }

std::vector<std::uint32_t>& msg_applet_log() {
    static std::vector<std::uint32_t> log;
    return log;
}

std::uint32_t& diag_event_signals() {
    static std::uint32_t count = 0;
    return count;
}

}  // namespace nt4

namespace modem {

std::uint64_t os_tick_count() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<std::uint64_t>(ticks.QuadPart);
}

// The length of one tick in units of 100 ns, to go with os_tick_count: at an increment of 100000 a
// tick is 10 ms, and 300 ticks are 3 seconds.
std::uint32_t os_time_increment() { return KeQueryTimeIncrement(); }

// Whoever runs the periodic tick looks at VMODEM_Timer_Active before each
// pass: a stopped tick resumes at the first wake-up.
std::uint8_t x_sleep_mode() {
    VMODEM_Timer_Active = 0;
    return 1;
}

void x_wakeup() { VMODEM_Timer_Active = 1; }

// Each of these six calls makes a single bus access of its own width: 8, 16 or 32 bits.
std::uint8_t dp_inp(std::uint16_t port) { return READ_PORT_UCHAR(port_address<UCHAR>(port)); }
void dp_outp(std::uint16_t port, std::uint8_t value) { WRITE_PORT_UCHAR(port_address<UCHAR>(port), value); }
std::uint16_t dp_inpw(std::uint16_t port) { return READ_PORT_USHORT(port_address<USHORT>(port)); }
void dp_outpw(std::uint16_t port, std::uint16_t value) { WRITE_PORT_USHORT(port_address<USHORT>(port), value); }
std::uint32_t inp_d(std::uint16_t port) { return READ_PORT_ULONG(port_address<ULONG>(port)); }
void outp_d(std::uint16_t port, std::uint32_t value) { WRITE_PORT_ULONG(port_address<ULONG>(port), value); }

namespace {

ULONG slot_number(std::uint32_t device, std::uint32_t function) {
    // Zeroed first so that the reserved bits go to the HAL as 0. The device takes the low five
    // bits and the function the next three: device 3, function 2 gives 0x43. Larger numbers are
    // masked, so device 33 would address device 1.
    PCI_SLOT_NUMBER slot{};
    slot.u.bits.DeviceNumber = device & 0x1F;
    slot.u.bits.FunctionNumber = function & 7;
    return slot.u.AsULONG;
}

}  // namespace

std::uint32_t os_get_pci_bus_data(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                  std::uint8_t* buffer, std::uint32_t length) {
    return HalGetBusData(PCIConfiguration, bus, slot_number(device, function), buffer, length);
}

std::uint32_t os_get_pci_bus_data_by_offset(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                            std::uint8_t* buffer, std::uint32_t offset, std::uint32_t length) {
    return HalGetBusDataByOffset(PCIConfiguration, bus, slot_number(device, function), buffer, offset, length);
}

std::uint32_t os_set_pci_bus_data_by_offset(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                            const std::uint8_t* buffer, std::uint32_t offset, std::uint32_t length) {
    // The cast only fits the HAL's parameter type; a write call reads the buffer.
    return HalSetBusDataByOffset(PCIConfiguration, bus, slot_number(device, function),
                                 const_cast<std::uint8_t*>(buffer), offset, length);
}

// An address past the image reads as 0, and write_eeprom ignores such an address.
std::uint8_t read_eeprom(std::uint16_t address) { return address < nt4::kEepromSize ? nt4::g_image[address] : 0; }

void write_eeprom(std::uint16_t address, std::uint8_t value) {
    if (address < nt4::kEepromSize) nt4::g_image[address] = value;
}

void UpdateEEPROM() {
    // A whole copy, so later write_eeprom calls do not alter it before the next update. The count
    // rises even when no byte has changed.
    nt4::g_written = nt4::g_image;
    ++nt4::g_updates;
}

bool WriteParmToRegistry(std::uint8_t /*country*/, std::uint8_t index, const std::uint8_t* value) {
    // Repeated indexes are queued as separate pairs, in order of arrival. With 50 waiting, the
    // next pair is only counted as dropped, yet the write is still requested and the answer is
    // still true.
    if (nt4::g_parms.size() < nt4::kCountryParmQueue) nt4::g_parms.push_back(nt4::CountryParm{index, *value});
    else ++nt4::g_parms_dropped;
    nt4::g_parms_requested = true;
    return true;
}

void LaunchTapiMsgApplet(std::uint32_t message, std::uint32_t /*unused*/) { nt4::msg_applet_log().push_back(message); }

// No diagnostics program registers an event in this build yet; the signals
// are counted for the tests.
bool GetAndSignalEvent() {
    ++nt4::diag_event_signals();
    return false;
}

// Without initialisers these start at 0, as all variables of static storage do.
std::uint16_t ComAddress;
std::uint8_t Irq;
std::uint8_t D3Flag;
std::uint8_t NTPortClose;

}  // namespace modem
