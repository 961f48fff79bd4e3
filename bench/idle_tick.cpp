// Measures the processor time of one idle modem tick: the controller's
// background twice, the modem-status fold and the serial interrupt logic, with
// the COM port open and nothing moving.
//
//   idle_tick_bench [TICKS] [--max-us LIMIT]
//
// Prints the time per tick and its share of one core at a 10 ms period;
// with --max-us, fails (exit 1) when a tick costs more than LIMIT µs.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/tarnsim/card_slot.h"
#include "testkit/serial_side.h"
#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    long ticks = 100000;
    double max_us = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--max-us") == 0 && i + 1 < argc) max_us = std::atof(argv[++i]);
        else ticks = std::atol(argv[i]);
    }
    if (ticks <= 0) ticks = 1;

    // The card's identifiers, as resource discovery hands them over.
    modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    auto card = tarnsim::install_card();
    modem::UART_init();
    modem::S[89] = 0;  // an idle modem that stays awake for the whole run
    tarnsim::SerialSide serial;
    serial.open();
    for (int i = 0; i < 100; ++i) tarnsim::modem_pass(serial);  // settle

    double start = cpu_seconds();
    for (long i = 0; i < ticks; ++i) tarnsim::modem_pass(serial);
    double per_tick_us = (cpu_seconds() - start) / static_cast<double>(ticks) * 1e6;

    std::printf("idle tick: %.3f us per tick, %.4f %% of one core at 10 ms\n", per_tick_us,
                per_tick_us / 10000.0 * 100.0);
    if (max_us > 0 && per_tick_us > max_us) {
        std::fprintf(stderr, "idle tick costs more than %.1f us\n", max_us);
        return 1;
    }
    return 0;
}
