// The NT 4.0 modem driver's COM port and diagnostics device as a program
// sees them: the machine boots once (the socket enabler, then tarnnt through
// their driver entries), and every input is a program's session of device
// controls, reads and writes on the open port (see serial_requests.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#include "apps/tarnsim/nt_modem.h"
#include "apps/tarnsim/standalone_boot.h"
#include "fuzz/machine_fuzz.h"
#include "fuzz/serial_requests.h"
#include "platform/nt/ntddser.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "sim/clock.h"
#include "sim/dsp_card.h"
#include "sim/pci.h"

namespace {

// Kept to the end of the process (see machine_fuzz.h).
tarnsim::StandaloneBoot* nt4_machine = nullptr;

void run(unsigned ms) { fuzz::run_machine(nt4_machine->card().dsp(), ms); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_virtual_clock();
    std::string error;
    auto fail = [&error] { fuzz::boot_failed("nt4_serial_fuzz", error); };
    if (!ntsim::registry().import_text(tarnsim::fresh_machine_registry(), &error)) fail();
    sim::pci_reset();
    nt4_machine = new tarnsim::StandaloneBoot;
    nt4_machine->card().set_recording(false);  // the records grow with every command
    std::vector<std::string> notes;
    if (!nt4_machine->boot({"kelmen", "tarnnt"}, &notes, &error) || nt4_machine->com_name() != "COM3") fail();
    run(100);
    // The drivers unload (their system threads end) before the kernel's
    // tables go.
    std::atexit([] { nt4_machine->shut_down(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::u16string port = u"\\\\.\\" + std::u16string(u"COM3");
    // The diagnostics device, and the socket enabler's, which takes no device
    // control.
    static const std::vector<fuzz::OtherDevice> others{
        {u"\\DosDevices\\BvDosDebug",
         {IOCTL_SOFTMODEM_GET_VERSION, IOCTL_SOFTMODEM_SET_DIAG_EVENT, IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT,
          IOCTL_SOFTMODEM_GET_DIAGNOSTICS, IOCTL_SOFTMODEM_UNSUPPORTED, IOCTL_SOFTMODEM_MESSAGE,
          IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT, IOCTL_SERIAL_GET_BAUD_RATE}},
        {u"\\DosDevices\\CbmDev", {IOCTL_SERIAL_GET_BAUD_RATE, 0x00220000}}};
    fuzz::serial_requests(port, others, data, size, run);
    return 0;
}
