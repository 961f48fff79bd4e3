// tarnsim: the modem controller on a 10 ms tick, its emulated 16550 served to
// a Linux pseudo-terminal that any communications program can open.
//
//   tarnsim [--link PATH]
//
// Prints the terminal's path on a line of its own; --link also makes PATH a
// symbolic link to it. Runs until SIGINT or SIGTERM. Closing the terminal
// side drops DTR.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/tarnsim/pty_port.h"
#include "apps/tarnsim/runner.h"
#include "apps/tarnsim/card_slot.h"
#include "apps/tarnsim/serial_side.h"
#include "controller/core/board.h"
#include "controller/core/executive.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s [--link PATH]\n", self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string link;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) link = argv[++i];
        else return usage(argv[0]);
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    tarnsim::PtyPort pty;
    std::string error;
    if (!pty.create(&error) || (!link.empty() && !pty.link(link, &error))) {
        std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
        return 1;
    }

    // The card's identifiers, as resource discovery hands them over.
    modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    auto card = tarnsim::install_card();
    modem::UART_init();
    tarnsim::SerialSide serial;
    serial.close();  // nobody holds the terminal yet
    tarnsim::Runner runner(pty, serial);

    std::printf("%s\n", pty.path().c_str());
    std::fflush(stdout);
    runner.run(g_stop);

    modem::UART_reset();
    return 0;
}
