/*
 * Drives one simulated machine through steps that can be run together or timed apart, and turns
 * processor-time readings into a printed summary. start() must succeed first, since the other
 * members dereference the machine and bridge it creates without a check. Callers then repeat
 * pass(), with wait() before it on the real clock, and take differences of thread_cpu_us() as
 * samples for print_spread().
 */
#include "bench/bench_machine.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "apps/tarnsim/nt_modem.h"
#include "apps/tarnsim/runner.h"
#include "platform/nt/ntke.h"
#include "platform/nt/registry_store.h"

namespace bench {

bool BenchMachine::start(bool first, int socket_fd, std::string* error) {
    if (!ntsim::registry().import_text(tarnsim::fresh_machine_registry(), error)) return false;
    machine_ = first ? tarnsim::Machine::with_exchange(socket_fd) : tarnsim::Machine::on_socket(socket_fd);
    if (!machine_->boot(error)) return false;
    com_ = std::make_unique<tarnsim::ComBridge>(machine_->com_name());
    tarnsim::LineSettings settings;
    settings.baud = 115200;
    settings.rtscts = true;
    if (!com_->open(settings)) {
        *error = "cannot open " + machine_->com_name();
        return false;
    }
    return true;
}

void BenchMachine::pass() {
    step_hardware();
    run_kernel();
    pump_port();
}

void BenchMachine::wait() {
    const tarnsim::Turn turn = tarnsim::next_turn(machine_.get());
    // poll() skips a negative descriptor, so when the line must not wake the loop this is a plain
    // sleep of turn.ms.
    pollfd line{turn.line ? machine_->wait_fd() : -1, POLLIN, 0};
    ::poll(&line, 1, turn.ms);
}

void BenchMachine::step_hardware() { machine_->step(); }
void BenchMachine::run_kernel() { ntsim::run_due(); }
void BenchMachine::pump_port() { com_->pump(); }

std::size_t BenchMachine::write(std::string_view text) {
    const std::size_t n = com_->write(text);
    com_->pump();
    return n;
}

std::string BenchMachine::read() { return com_->read(4096); }

double thread_cpu_us() {
    timespec ts{};
    // This clock stands still while the thread sleeps, so time blocked in wait() adds nothing to a
    // sample.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

void print_spread(const char* label, std::vector<double> samples) {
    if (samples.empty()) {
        std::printf("%s: no samples\n", label);
        return;
    }
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    const double mean = sum / static_cast<double>(samples.size());
    // With 1000 sorted samples this takes index 990; with 100 it takes index 99, which is also the
    // worst.
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    // A 10 ms tick is 10000 us, so a mean of 50 us prints as 0.500 %.
    std::printf("%s: mean %.2f us, 99th percentile %.2f us, worst %.2f us per tick (%zu ticks); mean %.3f %% of one "
                "core at 10 ms\n",
                label, mean, p99, samples.back(), samples.size(), mean / 10000.0 * 100.0);
}

}  // namespace bench
