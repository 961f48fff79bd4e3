// The Windows 2000 modem driver's COM port as a program sees it: the machine
// boots once (the Plug-and-Play manager finds the card and starts tarnwdm on
// it), and every input is a program's session of device controls, reads and
// writes on the open port (see serial_requests.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#include "apps/tarnsim/w2k_boot.h"
#include "fuzz/machine_fuzz.h"
#include "fuzz/serial_requests.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "sim/clock.h"
#include "sim/dsp_card.h"
#include "sim/pci.h"

namespace {

// Kept to the end of the process (see machine_fuzz.h).
tarnsim::W2kBoot* w2k_machine = nullptr;

void run(unsigned ms) { fuzz::run_machine(w2k_machine->card().dsp(), ms); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_virtual_clock();
    std::string error;
    auto fail = [&error] { fuzz::boot_failed("w2k_serial_fuzz", error); };
    if (!ntsim::registry().import_text(tarnsim::W2kBoot::installed_registry(), &error)) fail();
    sim::pci_reset();
    w2k_machine = new tarnsim::W2kBoot;
    w2k_machine->card().set_recording(false);  // the records grow with every command
    std::vector<std::string> notes;
    if (!w2k_machine->boot({"Serial", "kelmen", "tarnwdm"}, &notes, &error) || w2k_machine->com_name() != "COM3") fail();
    run(100);
    fuzz::end_process_at_exit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::u16string port = u"\\\\.\\" + std::u16string(u"COM3");
    fuzz::serial_requests(port, {}, data, size, run);
    return 0;
}
