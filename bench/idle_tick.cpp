// Measures the processor time of one idle modem tick, with the COM port open
// and nothing moving, twice:
// - the whole machine as tarnsim runs it: the card and its line, the DSP
//   interrupt service, the kernel's modem timer with the controller's
//   background and the driver's serial interrupt logic, and the COM port's
//   Win32 side, over the 10 ms of one tick (one pass: the loop of an idle
//   machine wakes at the modem timer only), on the virtual clock, in a
//   process of its own (one controller per process);
// - the controller's part alone: its background twice, the modem-status
//   fold and a serial interrupt logic over the emulated UART.
//
//   idle_tick_bench [TICKS] [--max-us LIMIT]
//
// Prints the time per tick and its share of one core at a 10 ms period;
// with --max-us, fails (exit 1) when a tick of the whole machine or of the
// controller costs more than LIMIT µs on average.
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "apps/tarnsim/card_slot.h"
#include "bench/bench_machine.h"
#include "platform/nt/ntkern.h"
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

// The whole machine's idle tick; run in a child process. Exit status 0, or
// 1 when the machine did not start or a tick cost more than max_us.
int whole_machine(long ticks, double max_us) {
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(1000);
    int line[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) return 1;
    bench::BenchMachine machine;
    std::string error;
    if (!machine.start(false, line[0], &error)) {
        std::fprintf(stderr, "idle_tick_bench: %s\n", error.c_str());
        return 1;
    }
    std::string heard;
    // An idle machine rests: tarnsim's loop wakes at the modem timer only.
    auto tick = [&] {
        ntsim::clock_advance_ms(bench::kTickMs);
        machine.pass();
        heard += machine.read();
    };
    // An idle modem that stays awake for the whole run.
    machine.write("ATS89=0\r");
    for (int i = 0; i < 500 && heard.find("OK") == std::string::npos; ++i) tick();
    if (heard.find("OK") == std::string::npos) {
        std::fprintf(stderr, "idle_tick_bench: the modem did not answer ATS89=0\n");
        return 1;
    }
    for (int i = 0; i < 100; ++i) tick();  // settle
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(ticks));
    for (long i = 0; i < ticks; ++i) {
        heard.clear();
        const double start = bench::thread_cpu_us();
        tick();
        samples.push_back(bench::thread_cpu_us() - start);
    }
    double sum = 0;
    for (double s : samples) sum += s;
    bench::print_spread("idle tick, whole machine", samples);
    std::fflush(stdout);
    ::close(line[1]);
    return max_us > 0 && sum / static_cast<double>(ticks) > max_us ? 1 : 0;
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

    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) _exit(whole_machine(ticks, max_us));
    int status = 1;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "idle_tick_bench: the whole machine's measurement failed\n");
        return 1;
    }

    // The card's identifiers, as resource discovery hands them over.
    modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    tarnsim::CardSlot slot;
    slot.configure(tarnsim::kDspBase, tarnsim::kDspLine);
    modem::UART_init();
    modem::S[89] = 0;  // an idle modem that stays awake for the whole run
    tarnsim::SerialSide serial;
    serial.open();
    for (int i = 0; i < 100; ++i) tarnsim::modem_pass(serial);  // settle

    double start = cpu_seconds();
    for (long i = 0; i < ticks; ++i) tarnsim::modem_pass(serial);
    double per_tick_us = (cpu_seconds() - start) / static_cast<double>(ticks) * 1e6;

    std::printf("idle tick, controller's part: %.3f us per tick, %.4f %% of one core at 10 ms\n", per_tick_us,
                per_tick_us / 10000.0 * 100.0);
    if (max_us > 0 && per_tick_us > max_us) {
        std::fprintf(stderr, "idle tick costs more than %.1f us\n", max_us);
        return 1;
    }
    return 0;
}
