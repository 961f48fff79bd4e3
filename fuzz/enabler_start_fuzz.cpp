// What the socket enabler reads at its start, from the input: the NT 4.0
// machine is made once with its card in the socket and nothing started;
// every input writes registry values of any type and length under the keys
// kelmen reads and writes at its driver entry (its service key and
// parameters, the other PC Card manager's key, the hardware description
// with its adapters and serial controllers), then kelmen is loaded (it
// powers and programs the card and enters the card's port in the hardware
// description) and unloaded again, and the card is taken out and put back.
// The registry goes back to the made machine's after each input.
//
// The values are records (see registry_records.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/tarnsim/nt_modem.h"
#include "apps/tarnsim/standalone_boot.h"
#include "enabler/kelmen.h"
#include "fuzz/machine_fuzz.h"
#include "fuzz/registry_records.h"
#include "platform/nt/ntio.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "sim/pci.h"

namespace {

constexpr const char16_t* kKeys[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen\\Parameters",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PSerial\\CardWizard for Windows NT",
    u"\\Registry\\Machine\\Hardware\\Description\\System",
    u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\0",
    u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\1",
    u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\0\\SerialController\\0",
    u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\0\\SerialController\\1",
    u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\0\\SerialController\\2",
    u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\0\\PointerController\\0",
    u"\\Registry\\Machine\\Hardware\\Description\\System\\MultifunctionAdapter\\1\\SerialController\\0",
    u"\\Registry\\Machine\\Hardware\\Description\\System\\EisaAdapter\\0",
    u"\\Registry\\Machine\\Hardware\\Description\\System\\EisaAdapter\\0\\SerialController\\0",
};

constexpr const char16_t* kNames[] = {
    u"IoBaseAddress", u"MemoryBaseAddress", u"InterruptNumber",       u"DudadBaseAddress",
    u"AdapterID",     u"Identifier",        u"Configuration Data",    u"Component Information",
    u"Share System Interrupt",
    u"",  // the key's default value
};

// Kept to the end of the process (see machine_fuzz.h).
tarnsim::StandaloneBoot* nt4_machine = nullptr;
DRIVER_OBJECT* kelmen_driver = nullptr;
std::string* made_registry = nullptr;

void run(unsigned ms) { fuzz::run_machine(nt4_machine->card().dsp(), ms); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_virtual_clock();
    std::string error;
    auto fail = [&error] { fuzz::boot_failed("enabler_start_fuzz", error); };
    if (!ntsim::registry().import_text(tarnsim::fresh_machine_registry(), &error)) fail();
    sim::pci_reset();
    nt4_machine = new tarnsim::StandaloneBoot;
    nt4_machine->card().set_recording(false);  // the records grow with every command
    std::vector<std::string> notes;
    // The hardware description only: kelmen is loaded by every input.
    if (!nt4_machine->boot({}, &notes, &error)) fail();
    made_registry = new std::string(ntsim::registry().export_text());
    kelmen_driver = new DRIVER_OBJECT{};
    fuzz::end_process_at_exit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::WrittenValues written = fuzz::write_values(data, size, kKeys, kNames);
    *kelmen_driver = DRIVER_OBJECT{};
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen");
    const NTSTATUS s = kelmen::DriverEntry(kelmen_driver, &path);
    run(10);
    if (NT_SUCCESS(s) && kelmen_driver->DriverUnload != nullptr) kelmen_driver->DriverUnload(kelmen_driver);
    // A new card for the next input, and the made machine's registry.
    nt4_machine->card().remove();
    nt4_machine->card().insert();
    fuzz::delete_values(written);
    ntsim::RegistryStore& store = ntsim::registry();
    store.reset();
    std::string error;
    if (!store.import_text(*made_registry, &error)) fuzz::boot_failed("enabler_start_fuzz", error);
    if (!ntsim::io_faults().empty()) __builtin_trap();
    return 0;
}
