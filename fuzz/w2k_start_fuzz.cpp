// What the Windows 2000 driver reads at start, from the input: the machine
// boots once with its card taken out again; every input picks the board
// that comes back (its first octet: the board profile), writes registry
// values of any type and length under the keys the driver and the
// controller read (its service key and parameters, the card's device and
// driver keys, the chip maker's country sets, the card maker's key, the
// telephony locations, the system description), among them the EEPROM
// image, then the card comes back (the driver is loaded, adds and starts
// its device), a program asks the modem for its stored profile and
// identity, and the card goes again. The values written are taken away
// after each input.
//
// The values are records (see registry_records.h).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#include "apps/tarnsim/w2k_boot.h"
#include "fuzz/machine_fuzz.h"
#include "fuzz/registry_records.h"
#include "platform/nt/ntio.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "sim/clock.h"
#include "sim/dsp_card.h"
#include "sim/pci.h"

namespace {

// The card's device key and its Device Parameters, under the instance of
// the board in the socket.
constexpr const char16_t* kInstancePrefix =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_115D&DEV_0104&SUBSYS_";
constexpr const char16_t* kInstanceSuffix = u"115D&REV_21\\4&1A2B3C4D&0&0000";
constexpr std::size_t kInstanceKeys = 2;

const char16_t* kKeys[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm\\Parameters",
    nullptr,  // the instance's Device Parameters (keys_for)
    nullptr,  // the instance (keys_for)
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000",
    u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\CountryID",
    u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\Country\\1",
    u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\Country\\181",
    u"\\Registry\\Machine\\SOFTWARE\\Brevon\\Modem\\RudeDAZ Iduva-003R",
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations",
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations\\Location0",
    u"\\Registry\\Machine\\Hardware\\Description\\System",
};

constexpr const char16_t* kNames[] = {
    u"ModemEEPROM", u"CountryID",  u"VendorID",        u"HardwareID",  u"PortName",    u"UpdateCountry",
    u"Supported",   u"LastTapiID", u"CurrentID",       u"ID",          u"Country",     u"Identifier",
    u"RxFIFO",      u"TxFIFO",     u"ForceFifoEnable", u"PermitShare", u"LogFifo",     u"DebugLevel",
    u"BreakOnEntry", u"ClockRate", u"DisablePort",     u"PortIndex",   u"PortAddress", u"Interrupt",
    u"MaskInverted", u"Indexed",   u"MultiportDevice", u"SerialRelinquishPowerPolicy", u"Serenumerable",
    u"",  // the key's default value
};

// Kept to the end of the process (see machine_fuzz.h).
tarnsim::W2kBoot* w2k_machine = nullptr;

// kKeys with the instance keys of the board whose subsystem identifier is
// subsystem.
std::span<const char16_t* const> keys_for(std::uint16_t subsystem) {
    static std::map<std::uint16_t, std::array<std::u16string, 2>> made;
    auto [at, added] = made.try_emplace(subsystem);
    if (added) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(subsystem));
        const std::u16string instance =
            kInstancePrefix + std::u16string(digits, digits + 4) + kInstanceSuffix;
        at->second = {instance + u"\\Device Parameters", instance};
    }
    kKeys[kInstanceKeys] = at->second[0].c_str();
    kKeys[kInstanceKeys + 1] = at->second[1].c_str();
    return kKeys;
}

void run(unsigned ms) { fuzz::run_machine(w2k_machine->card().dsp(), ms); }

void session() {
    PFILE_OBJECT port = nullptr;
    if (ntsim::user_open(u"\\\\.\\COM3", &port) != STATUS_SUCCESS) return;
    fuzz::write_port(port, "AT&V\rATI4\rAT+GCI?\r", w2k_machine->card().dsp(), 300);
    ntsim::user_close(port);
    run(10);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_virtual_clock();
    std::string error;
    auto fail = [&error] { fuzz::boot_failed("w2k_start_fuzz", error); };
    if (!ntsim::registry().import_text(tarnsim::W2kBoot::installed_registry(), &error)) fail();
    sim::pci_reset();
    w2k_machine = new tarnsim::W2kBoot;
    w2k_machine->card().set_recording(false);  // the records grow with every command
    std::vector<std::string> notes;
    if (!w2k_machine->boot({"Serial", "tarnwdm"}, &notes, &error) || w2k_machine->com_name() != "COM3") fail();
    run(100);
    if (!w2k_machine->surprise_remove(&error)) fail();
    run(10);
    fuzz::end_process_at_exit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint16_t subsystem = fuzz::board_subsystem(data, size);
    w2k_machine->card().set_subsystem(0x115D, subsystem);
    const std::size_t board = size == 0 ? 0 : 1;
    const fuzz::WrittenValues written =
        fuzz::write_values(data + board, size - board, keys_for(subsystem), kNames);
    std::string reason;
    if (w2k_machine->enumerate_again(&reason)) {
        run(100);
        session();
    }
    w2k_machine->surprise_remove(&reason);
    run(10);
    // The installed values come back; the rest goes.
    fuzz::delete_values(written);
    std::string error;
    if (!ntsim::registry().import_text(tarnsim::W2kBoot::installed_registry(), &error)) std::abort();
    if (!ntsim::io_faults().empty()) __builtin_trap();
    return 0;
}
