// What the Windows 2000 driver reads at start, from the input: the machine
// boots once with its card taken out again; every input writes registry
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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

constexpr const char16_t* kKeys[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm\\Parameters",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_115D&DEV_0104&SUBSYS_0052115D&REV_21\\"
    u"4&1A2B3C4D&0&0000\\Device Parameters",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_115D&DEV_0104&SUBSYS_0052115D&REV_21\\"
    u"4&1A2B3C4D&0&0000",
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

void run(unsigned ms) { fuzz::run_machine(w2k_machine->card().dsp(), ms); }

void session() {
    PFILE_OBJECT port = nullptr;
    if (ntsim::user_open(u"\\\\.\\COM3", &port) != STATUS_SUCCESS) return;
    const std::string command = "AT&V\rATI4\rAT+GCI?\r";
    auto* w = ntsim::user_request(port, IRP_MJ_WRITE, 0, command.data(), static_cast<ULONG>(command.size()), nullptr, 0);
    run(300);
    if (w != nullptr) {
        ntsim::user_request_cancel(w);
        run(10);
        ntsim::user_request_end(w);
    }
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
    const fuzz::WrittenValues written = fuzz::write_values(data, size, kKeys, kNames);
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
