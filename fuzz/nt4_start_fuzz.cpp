// What the NT 4.0 driver reads at its start, from the input: the machine
// boots once (the socket enabler powers and programs the card); every input
// picks the board in the socket (its first octet: the board profile), writes
// registry values of any type and length under the keys tarnnt and the
// controller read at their driver entry (the service key and its
// parameters, the system serial service's values, the modem's class key,
// the EEPROM image, the country hand-over values, the chip maker's country
// sets, the card maker's key, the telephony locations, the system
// description), then tarnnt is loaded, a program asks the modem for its
// stored profile and identity and reads the answers, and tarnnt is unloaded
// again. The values written are taken away and the installed registry
// restored after each input.
//
// The values are records (see registry_records.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#include "apps/tarnsim/nt_modem.h"
#include "apps/tarnsim/nt_services.h"
#include "apps/tarnsim/standalone_boot.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "fuzz/machine_fuzz.h"
#include "fuzz/registry_records.h"
#include "platform/nt/ntddser.h"
#include "platform/nt/ntio.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "port/nt4/resources.h"
#include "port/nt4/nt4_driver.h"
#include "port/serial/dudad.h"
#include "port/serial/serial_private.h"
#include "sim/clock.h"
#include "sim/dsp_card.h"
#include "sim/pci.h"

namespace {

constexpr const char16_t* kKeys[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnnt",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnnt\\Parameters",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial\\Parameters",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial\\Parameters\\Serial0",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\QVPORT\\0000",
    u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\CountryID",
    u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\Country\\1",
    u"\\Registry\\Machine\\Software\\Mirsol\\Modem\\Country\\181",
    u"\\Registry\\Machine\\SOFTWARE\\Brevon\\Modem\\RudeDAZ Iduva-003R",
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations",
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations\\Location0",
    u"\\Registry\\Machine\\Hardware\\Description\\System",
};

constexpr const char16_t* kNames[] = {
    u"ModemEEPROM",  u"CountryID",   u"VendorID",        u"UpdateCountry", u"Supported",  u"LastTapiID",
    u"CurrentID",    u"ID",          u"Country",         u"Identifier",    u"RxFIFO",     u"TxFIFO",
    u"ForceFifoEnable", u"PermitShare", u"LogFifo",      u"BreakOnEntry",  u"ComIo",      u"ComIrq",
    u"ModemIo",      u"ModemIsr",    u"ModemName",       u"ModemPort",     u"DosDevices", u"PortAddress",
    u"Interrupt",    u"InterruptMode", u"BusType",       u"PnPDeviceId",   u"AdditionalResources",
    u"AttachedTo",   u"DriverDesc",  u"PortName",        u"PCISubsystemID", u"Configuration Data",
    u"",  // the key's default value
};

// Kept to the end of the process (see machine_fuzz.h).
tarnsim::StandaloneBoot* nt4_machine = nullptr;
DRIVER_OBJECT* tarnnt = nullptr;

void run(unsigned ms) { fuzz::run_machine(nt4_machine->card().dsp(), ms); }

// The installed registry as the boot left it.
void restore_registry() {
    std::string error;
    if (!ntsim::registry().import_text(tarnsim::fresh_machine_registry(), &error) ||
        !tarnsim::import_firmware_tree(&error))
        fuzz::boot_failed("nt4_start_fuzz", error);
}

// tarnnt's glue, serial layer and controller as never loaded.
void reset_driver_state() {
    nt4::port_reset();
    DudadResourcesReset();
    SerialPrivateReset();
    modem::x_restore_task_table();
}

void session() {
    PFILE_OBJECT port = nullptr;
    if (ntsim::user_open(u"\\\\.\\COM3", &port) != STATUS_SUCCESS) return;
    fuzz::write_port(port, "AT&V\rATI4\rAT+GCI?\r", nt4_machine->card().dsp(), 300);
    // The answers, read as they stand (a read that returns at once).
    SERIAL_TIMEOUTS at_once{};
    at_once.ReadIntervalTimeout = 0xFFFFFFFF;
    auto* t = ntsim::user_request(port, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_TIMEOUTS, &at_once, sizeof at_once,
                                  nullptr, 0);
    run(2);
    if (t != nullptr) ntsim::user_request_end(t);
    std::vector<char> answer(4096);
    auto* r = ntsim::user_request(port, IRP_MJ_READ, 0, nullptr, 0, answer.data(), static_cast<ULONG>(answer.size()));
    run(10);
    if (r != nullptr) {
        ntsim::user_request_cancel(r);
        run(10);
        ntsim::user_request_end(r);
    }
    ntsim::user_close(port);
    run(10);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_virtual_clock();
    std::string error;
    auto fail = [&error] { fuzz::boot_failed("nt4_start_fuzz", error); };
    if (!ntsim::registry().import_text(tarnsim::fresh_machine_registry(), &error)) fail();
    sim::pci_reset();
    nt4_machine = new tarnsim::StandaloneBoot;
    nt4_machine->card().set_recording(false);  // the records grow with every command
    std::vector<std::string> notes;
    // The enabler only: tarnnt is loaded by every input.
    if (!nt4_machine->boot({"kelmen"}, &notes, &error)) fail();
    run(100);
    tarnnt = new DRIVER_OBJECT{};
    // The driver unloads (its system threads end) before the kernel's tables
    // go; the enabler after it.
    std::atexit([] { nt4_machine->shut_down(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nt4_machine->card().set_subsystem(0x115D, fuzz::board_subsystem(data, size));
    const std::size_t board = size == 0 ? 0 : 1;
    const fuzz::WrittenValues written = fuzz::write_values(data + board, size - board, kKeys, kNames);
    reset_driver_state();
    *tarnnt = DRIVER_OBJECT{};
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnnt");
    const NTSTATUS s = DriverEntry(tarnnt, &path);
    if (NT_SUCCESS(s) && tarnnt->DriverUnload != nullptr) {
        run(100);
        session();
        tarnnt->DriverUnload(tarnnt);
        run(10);
    }
    // The installed values come back; the rest goes.
    fuzz::delete_values(written);
    restore_registry();
    if (!ntsim::io_faults().empty()) __builtin_trap();
    return 0;
}
