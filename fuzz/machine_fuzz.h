// What the targets that boot a machine of tarnsim's share: the virtual
// clock from the start, the boot's failure, time passing with the card
// polled, and the end of the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/nt/ntio.h"
#include "platform/nt/ntkern.h"
#include "sim/clock.h"
#include "sim/dsp_card.h"

// The profile runtime's writer, in a build with -fprofile-instr-generate.
extern "C" int __llvm_profile_write_file() __attribute__((weak));

namespace fuzz {

// The clock every machine target runs on, from 1 s.
inline void use_virtual_clock() {
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(1000);
}

[[noreturn]] inline void boot_failed(const char* target, const std::string& error) {
    std::fprintf(stderr, "%s: the machine did not boot: %s\n", target, error.c_str());
    std::abort();
}

// ms of the machine's time, the card (when given) taking what its line
// brought, and its interrupt served, each millisecond.
inline void run_machine(sim::DspCard* card, unsigned ms) {
    for (unsigned i = 0; i < ms; ++i) {
        ntsim::clock_advance_ms(1);
        if (card != nullptr) card->poll();
        sim::hardware_poll();
    }
}

// Text written to an open port as a program writes it, with ms of the
// machine's time to take it; a write still pending then is cancelled and
// ended.
inline void write_port(PFILE_OBJECT port, const std::string& text, sim::DspCard* card, unsigned ms) {
    auto* w = ntsim::user_request(port, IRP_MJ_WRITE, 0, text.data(), static_cast<ULONG>(text.size()), nullptr, 0);
    run_machine(card, ms);
    if (w != nullptr) {
        ntsim::user_request_cancel(w);
        run_machine(card, 10);
        ntsim::user_request_end(w);
    }
}

// The drivers' system threads never end, and the kernel's tables would go
// under them at exit: the process ends at the first exit handler instead
// (libFuzzer has said and written all it has to by then; its failures exit
// on their own). Machines are kept to the end for the same reason.
inline void end_process_at_exit() {
    std::atexit([] {
        // A build for a coverage replay writes its profile first (its own
        // exit handler would come after this one).
        if (__llvm_profile_write_file != nullptr) __llvm_profile_write_file();
        std::_Exit(0);
    });
}

}  // namespace fuzz
