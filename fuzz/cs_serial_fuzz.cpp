// NT 4.0 with card services: the machine boots once (the PC Card manager on
// the socket, then tarncs through its driver entry), and every input is a
// program's session on tarncs's COM port (see serial_requests.h), with
// card-services request blocks of any length and contents sent to the
// manager's device beside it, and the card pulled from its socket and put
// back (a machine event with an odd octet pulls it, an even one puts it
// back). The card is back in its socket at the end of every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/tarnsim/cs_boot.h"
#include "apps/tarnsim/nt_modem.h"
#include "fuzz/cs_machine_fuzz.h"
#include "fuzz/machine_fuzz.h"
#include "fuzz/serial_requests.h"
#include "platform/machine_setup/bare_machine.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "platform/pcmcia/pcmcia.h"
#include "sim/clock.h"
#include "sim/pci.h"

namespace {

// Kept to the end of the process (see machine_fuzz.h).
tarnsim::CsBoot* cs_machine = nullptr;

void run(unsigned ms) { fuzz::run_machine(cs_machine->card().dsp(), ms); }

void card_event(std::uint8_t n) {
    std::string reason;
    if (n & 1)
        cs_machine->remove_card(&reason);
    else
        cs_machine->insert_card(&reason);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_virtual_clock();
    std::string error;
    auto fail = [&error] { fuzz::boot_failed("cs_serial_fuzz", error); };
    cs_machine = fuzz::new_cs_machine("cs_serial_fuzz");
    std::vector<std::string> notes;
    if (!cs_machine->boot({"CardS", "Serial", "tarncs"}, &notes, &error) || cs_machine->com_name().empty()) fail();
    run(100);
    fuzz::end_process_at_exit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::u16string port = [] {
        const std::string name = cs_machine->com_name();
        return u"\\\\.\\" + std::u16string(name.begin(), name.end());
    }();
    static const std::vector<fuzz::OtherDevice> others{{kPcmciaDeviceName, {IOCTL_CARD_SERVICES}}};
    fuzz::serial_requests(port, others, data, size, run, card_event);
    card_event(0);
    run(50);
    // The manager's record of every request, kept for a test to look at,
    // grows with each: dropped here, so that what an input leaves behind is
    // a leak.
    pcmcia::records().clear();
    return 0;
}
