// The card's information structure as the PC Card manager and the
// card-services driver read it: the machine boots once (the manager on the
// socket, tarncs loaded) and its card is taken out. Every input is the CIS
// of the card that comes: the card's expansion ROM holds it at offset 0x100
// (its CIS pointer, at most 3840 bytes; the rest of the ROM reads 0xFF).
// The card goes into the socket: the manager reads the tuples through the
// expansion ROM and announces the card, and tarncs walks them through Card
// Services (the product's strings, the CardBus configuration tuple, the
// configuration-table entries) and takes the card when it is its own; a
// program opens the COM port and sends a command, and the card goes again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/tarnsim/cs_boot.h"
#include "apps/tarnsim/nt_modem.h"
#include "fuzz/cs_machine_fuzz.h"
#include "fuzz/machine_fuzz.h"
#include "platform/machine_setup/bare_machine.h"
#include "platform/nt/ntio.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "platform/pcmcia/pcmcia.h"
#include "sim/cardbus.h"
#include "sim/cardbus_modem.h"
#include "sim/pci.h"

namespace {

constexpr std::size_t kCisOffset = 0x100;

// Kept to the end of the process (see machine_fuzz.h).
tarnsim::CsBoot* cs_machine = nullptr;

void run(unsigned ms) { fuzz::run_machine(cs_machine->card().dsp(), ms); }

void session(const std::u16string& port_name) {
    PFILE_OBJECT port = nullptr;
    if (ntsim::user_open(port_name, &port) != STATUS_SUCCESS) return;
    fuzz::write_port(port, "ATI3\r", cs_machine->card().dsp(), 50);
    ntsim::user_close(port);
    run(10);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_virtual_clock();
    std::string error;
    auto fail = [&error] { fuzz::boot_failed("cs_cis_fuzz", error); };
    cs_machine = fuzz::new_cs_machine("cs_cis_fuzz");
    std::vector<std::string> notes;
    if (!cs_machine->boot({"CardS", "Serial", "tarncs"}, &notes, &error) || cs_machine->com_name().empty()) fail();
    run(100);
    if (!cs_machine->remove_card(&error)) fail();
    run(50);
    fuzz::end_process_at_exit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::u16string port = [] {
        const std::string name = cs_machine->com_name();
        return u"\\\\.\\" + std::u16string(name.begin(), name.end());
    }();
    std::vector<std::uint8_t> rom(kCisOffset, 0x00);
    rom.insert(rom.end(), data, data + std::min<std::size_t>(size, sim::CardFunction::kRomSize - kCisOffset));
    cs_machine->card().set_cis_rom(rom);
    std::string reason;
    if (!cs_machine->insert_card(&reason)) __builtin_trap();
    run(100);
    session(port);
    if (!cs_machine->remove_card(&reason)) __builtin_trap();
    run(50);
    if (!ntsim::io_faults().empty()) __builtin_trap();
    // The manager's record of every request, kept for a test to look at,
    // grows with each: dropped here, so that what an input leaves behind is
    // a leak.
    pcmcia::records().clear();
    return 0;
}
