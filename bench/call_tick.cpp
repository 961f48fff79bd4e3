// Measures the processor time of one modem tick of the whole machine during
// a V.42bis call at the full line rate with data both ways: two machines as
// tarnsim runs them (this process dials from line 1001 and runs the
// exchange, a child process answers on line 1002), on the real clock, each
// writing text to its COM port as fast as the port takes it and reading
// what arrives. A tick is the 10 ms of five of tarnsim's passes: the card
// and its line, the DSP interrupt service, the kernel's modem timer with
// the controller and the driver's serial logic, and the COM port's Win32
// side. The time spent waiting for the next pass is not counted.
//
//   call_tick_bench [SECONDS]
//
// Prints the mean, the 99th percentile and the worst tick over SECONDS
// (default 10) of the call's data phase, and the data rates each way seen
// by the dialling side.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_machine.h"
#include "sim/line.h"

namespace {

using Clock = std::chrono::steady_clock;

// Text of words from a small vocabulary: V.42bis compresses it as it
// compresses prose.
class Text {
public:
    explicit Text(unsigned seed) : random_(seed) {}
    std::string next(std::size_t size) {
        static const char* const kWords[] = {"the",    "modem",  "line",  "carrier", "data",   "frame", "rate",
                                             "answer", "dial",   "tone",  "signal",  "buffer", "link",  "compress",
                                             "retrain", "speed", "error", "control", "packet", "octet"};
        std::string out;
        while (out.size() < size) {
            out += kWords[random_() % (sizeof kWords / sizeof kWords[0])];
            out += random_() % 9 == 0 ? ".\r\n" : " ";
        }
        out.resize(size);
        return out;
    }

private:
    std::mt19937 random_;
};

// Runs passes at tarnsim's pace until the deadline or until done says
// stop; keeps the port fed with text when feed is set. Calls on_tick with
// the processor time of each tick's five passes.
template <class Done, class OnTick>
void run(bench::BenchMachine& machine, Text* feed, Clock::time_point deadline, std::string* received, Done done,
         OnTick on_tick, std::size_t* sent = nullptr) {
    std::string pending;
    auto next = Clock::now();
    while (Clock::now() < deadline && !done() && !machine.finished()) {
        double tick_us = 0;
        for (int p = 0; p < bench::kPassesPerTick; ++p) {
            const double start = bench::thread_cpu_us();
            if (feed != nullptr) {
                if (pending.empty()) pending = feed->next(1024);
                const std::size_t n = machine.write(pending);
                pending.erase(0, n);
                if (sent != nullptr) *sent += n;
            }
            machine.pass();
            *received += machine.read();
            tick_us += bench::thread_cpu_us() - start;
            next += std::chrono::milliseconds(bench::kPassMs);
            std::this_thread::sleep_until(next);
        }
        on_tick(tick_us);
    }
}

// The answering side, in the child process: answers on the first ring and
// keeps data flowing until the line goes.
int answer(int socket_fd, int ready_fd) {
    bench::BenchMachine machine;
    std::string error;
    if (!machine.start(false, socket_fd, &error)) {
        std::fprintf(stderr, "call_tick_bench: answering machine: %s\n", error.c_str());
        return 1;
    }
    std::string got;
    machine.write("ATS0=1\r");
    const auto end = Clock::now() + std::chrono::minutes(5);
    run(machine, nullptr, Clock::now() + std::chrono::seconds(30), &got,
        [&] { return got.find("OK") != std::string::npos; }, [](double) {});
    if (got.find("OK") == std::string::npos || ::write(ready_fd, "r", 1) != 1) return 1;
    ::close(ready_fd);
    got.clear();
    Text text(2);
    run(machine, nullptr, end, &got, [&] { return got.find("CONNECT") != std::string::npos; }, [](double) {});
    got.clear();
    run(machine, &text, end, &got, [] { return false; }, [](double) {});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    int line[2];
    int ready[2];
    if (!sim::make_line_sockets(line) || ::pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("call_tick_bench");
        return 1;
    }
    const pid_t parent = ::getpid();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("call_tick_bench: fork");
        return 1;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) _exit(1);
        ::close(line[0]);
        ::close(ready[0]);
        _exit(answer(line[1], ready[1]));
    }
    ::close(line[1]);
    ::close(ready[1]);

    auto stop_child = [&] {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    };
    bench::BenchMachine machine;
    std::string error;
    if (!machine.start(true, line[0], &error)) {
        std::fprintf(stderr, "call_tick_bench: %s\n", error.c_str());
        stop_child();
        return 1;
    }
    // The exchange runs here: passes go on while the other side boots.
    std::string got;
    char byte = 0;
    ::fcntl(ready[0], F_SETFL, O_NONBLOCK);
    auto boot_end = Clock::now() + std::chrono::seconds(60);
    run(machine, nullptr, boot_end, &got, [&] { return ::read(ready[0], &byte, 1) == 1; }, [](double) {});
    machine.write("ATDT1002\r");
    const auto connected = [&] {
        const std::size_t at = got.find("CONNECT");
        return at != std::string::npos && got.find("\r\n", at) != std::string::npos;
    };
    run(machine, nullptr, Clock::now() + std::chrono::seconds(90), &got, connected, [](double) {});
    if (!connected()) {
        std::fprintf(stderr, "call_tick_bench: no connection: %s\n", got.c_str());
        stop_child();
        return 1;
    }
    const std::size_t at = got.find("CONNECT");
    const std::string connect = got.substr(at, got.find("\r\n", at) - at);
    std::printf("%s\n", connect.c_str());
    if (connect.find("V42bis") == std::string::npos)
        std::fprintf(stderr, "call_tick_bench: the call is not compressed with V.42bis\n");

    // A second for the data to reach the full rate, then the measurement.
    Text text(1);
    std::string received;
    std::size_t sent = 0;
    run(machine, &text, Clock::now() + std::chrono::seconds(1), &received, [] { return false; }, [](double) {}, &sent);
    received.clear();
    sent = 0;
    std::vector<double> samples;
    run(machine, &text, Clock::now() + std::chrono::seconds(seconds), &received, [] { return false; },
        [&](double us) { samples.push_back(us); }, &sent);
    bench::print_spread("V.42bis call tick, whole machine", samples);
    std::printf("data: %.0f bit/s sent, %.0f bit/s received (8 bits a character, before compression)\n",
                static_cast<double>(sent) * 8 / seconds, static_cast<double>(received.size()) * 8 / seconds);
    ::close(line[0]);
    stop_child();
    return 0;
}
