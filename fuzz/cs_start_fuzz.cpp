// What the card-services driver reads at its start, from the input: the
// machine boots once (the PC Card manager on the socket with the card in
// it, the system's serial ports); every input picks the board in the socket
// (its first octet: the board profile), writes registry values of any type
// and length under the keys tarncs and the controller read at their driver
// entry (the service key and its port entries, the system serial service's
// values, the modem's class key, the country hand-over values, the chip
// maker's country sets, the card maker's key, the telephony locations, the
// system description), then tarncs is loaded (it registers with the
// manager, which announces the card), a program asks the modem for its
// stored profile and identity, and tarncs is unloaded again. The registry
// goes back to the booted machine's after each input.
//
// The values are records (see registry_records.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/tarnsim/cs_boot.h"
#include "apps/tarnsim/nt_modem.h"
#include "controller/core/executive.h"
#include "fuzz/cs_machine_fuzz.h"
#include "fuzz/machine_fuzz.h"
#include "fuzz/registry_records.h"
#include "platform/machine_setup/bare_machine.h"
#include "platform/nt/ntio.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "platform/pcmcia/pcmcia.h"
#include "port/cardsvc/card_services.h"
#include "port/nt4/resources.h"
#include "port/nt4/nt4_driver.h"
#include "port/serial/dudad.h"
#include "port/serial/serial_private.h"
#include "sim/pci.h"

namespace {

constexpr const char16_t* kKeys[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarncs",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarncs\\Parameters",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarncs\\Parameters\\ZZZ0",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial\\Parameters",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial\\Parameters\\ZZZ0",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000",
    u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\CountryID",
    u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\Country\\1",
    u"\\Registry\\Machine\\SOFTWARE\\Brevon\\Modem\\RudeDAZ Iduva-003R",
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations",
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations\\Location0",
    u"\\Registry\\Machine\\Hardware\\Description\\System",
};

constexpr const char16_t* kNames[] = {
    u"ComIo",       u"ModemIo",     u"ModemIsr",   u"ComIsr",          u"ModemName",       u"DosDevices",
    u"PortAddress", u"Interrupt",   u"ModemEEPROM", u"CountryID",      u"VendorID",        u"UpdateCountry",
    u"Supported",   u"LastTapiID",  u"CurrentID",  u"ID",              u"Country",         u"Identifier",
    u"RxFIFO",      u"TxFIFO",      u"ForceFifoEnable", u"PermitShare", u"LogFifo",        u"BreakOnEntry",
    u"ModemPort",   u"AttachedTo",  u"DriverDesc", u"PortName",        u"InterruptMode",   u"BusType",
    u"",  // the key's default value
};

// Kept to the end of the process (see machine_fuzz.h).
tarnsim::CsBoot* cs_machine = nullptr;
DRIVER_OBJECT* tarncs = nullptr;
std::string* booted_registry = nullptr;

void run(unsigned ms) { fuzz::run_machine(cs_machine->card().dsp(), ms); }

// tarncs's glue, card state, serial layer and controller as never loaded.
void reset_driver_state() {
    nt4::port_reset();
    cardsvc::card_state_reset();
    DudadResourcesReset();
    SerialPrivateReset();
    modem::x_restore_task_table();
}

void session() {
    const std::string name = cs_machine->com_name();
    PFILE_OBJECT port = nullptr;
    if (name.empty()) return;
    if (ntsim::user_open(u"\\\\.\\" + std::u16string(name.begin(), name.end()), &port) != STATUS_SUCCESS) return;
    fuzz::write_port(port, "AT&V\rATI4\rAT+GCI?\r", cs_machine->card().dsp(), 300);
    ntsim::user_close(port);
    run(10);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_virtual_clock();
    std::string error;
    auto fail = [&error] { fuzz::boot_failed("cs_start_fuzz", error); };
    cs_machine = fuzz::new_cs_machine("cs_start_fuzz");
    std::vector<std::string> notes;
    // The manager and the system's ports only: tarncs is loaded by every
    // input.
    if (!cs_machine->boot({"CardS", "Serial"}, &notes, &error)) fail();
    run(100);
    booted_registry = new std::string(ntsim::registry().export_text());
    tarncs = new DRIVER_OBJECT{};
    fuzz::end_process_at_exit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cs_machine->card().set_subsystem(0x115D, fuzz::board_subsystem(data, size));
    const std::size_t board = size == 0 ? 0 : 1;
    const fuzz::WrittenValues written = fuzz::write_values(data + board, size - board, kKeys, kNames);
    reset_driver_state();
    *tarncs = DRIVER_OBJECT{};
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarncs");
    const NTSTATUS s = DriverEntry(tarncs, &path);
    if (NT_SUCCESS(s) && tarncs->DriverUnload != nullptr) {
        run(100);
        session();
        tarncs->DriverUnload(tarncs);
        run(10);
    }
    // The booted machine's registry again.
    fuzz::delete_values(written);
    ntsim::RegistryStore& store = ntsim::registry();
    store.reset();
    std::string error;
    if (!store.import_text(*booted_registry, &error)) fuzz::boot_failed("cs_start_fuzz", error);
    if (!ntsim::io_faults().empty()) __builtin_trap();
    // The manager's record of every request, kept for a test to look at,
    // grows with each: dropped here, so that what an input leaves behind is
    // a leak.
    pcmcia::records().clear();
    return 0;
}
