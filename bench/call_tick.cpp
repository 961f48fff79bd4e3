// Measures the processor time of one modem tick of the whole machine during
// a V.42bis call at the full line rate with data both ways: two machines as
// tarnsim runs them (this process dials from line 1001 and runs the
// exchange, a child process answers on line 1002), on the real clock, each
// writing text to its COM port as fast as the port takes it and reading
// what arrives. A tick is 10 ms of tarnsim's loop, which during a call
// wakes at the kernel's modem timer and when a message comes on the line:
// its passes (the card and its line, the DSP interrupt service, the
// kernel's modem timer with the controller and the driver's serial logic,
// the COM port's Win32 side) and its sleeping and waking between them (its
// processor time, not the time slept). The text is made beforehand and what arrives
// is only counted: nothing of the benchmark's own is inside a tick but the
// two clock reads that bound it.
//
//   call_tick_bench [SECONDS]
//
// Prints, for each side, the mean, the 99th percentile and the worst tick
// over SECONDS (default 10) of the call's data phase, and the data rates each
// way seen by the dialling side; then, over a further window in which each
// layer is timed on its own, each layer's share of the tick.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_machine.h"
#include "sim/line.h"

namespace {

using Clock = std::chrono::steady_clock;

// Text of words from a small vocabulary: V.42bis compresses it as it
// compresses prose. Made once, before anything is timed.
class Text {
public:
    explicit Text(unsigned seed) {
        static const char* const kWords[] = {"the",    "modem",  "line",  "carrier", "data",   "frame", "rate",
                                             "answer", "dial",   "tone",  "signal",  "buffer", "link",  "compress",
                                             "retrain", "speed", "error", "control", "packet", "octet"};
        std::mt19937 random(seed);
        while (text_.size() < kSize) {
            text_ += kWords[random() % (sizeof kWords / sizeof kWords[0])];
            text_ += random() % 9 == 0 ? ".\r\n" : " ";
        }
        text_.resize(kSize);
    }
    // The next at most n characters, from where the last taken ended.
    std::string_view peek(std::size_t n) const { return std::string_view(text_).substr(at_, std::min(n, kSize - at_)); }
    void take(std::size_t n) { at_ = (at_ + n) % kSize; }

private:
    static constexpr std::size_t kSize = 1 << 20;
    std::string text_;
    std::size_t at_ = 0;
};

// The processor time of a tick's layers (microseconds, summed over ticks).
struct Layers {
    double hardware = 0;  // the exchange's relay, the card, the DSP interrupt service
    double kernel = 0;    // the modem timer: the controller and the driver's serial logic
    double port = 0;      // the COM port's Win32 side: writes, moving them on, reads
    double tick = 0;      // the whole tick, with the loop's sleeping and waking
    std::size_t ticks = 0;
    std::size_t passes = 0;
};

// Runs passes at tarnsim's pace until the deadline or until done says stop,
// appending what arrives to *seen (not timed: for the set-up only).
template <class Done>
void run_until(bench::BenchMachine& machine, Clock::time_point deadline, std::string* seen, Done done) {
    while (Clock::now() < deadline && !done() && !machine.finished()) {
        machine.wait();
        machine.pass();
        *seen += machine.read();
    }
}

// Runs passes at tarnsim's pace until the deadline, keeping the port fed
// with text and counting what arrives. With samples, the processor time of
// each tick (10 ms of the loop: its passes, its sleeping and waking) goes
// there; with layers, each layer is timed on its own.
void run_call(bench::BenchMachine& machine, Text& feed, Clock::time_point deadline, std::vector<double>* samples,
              Layers* layers, std::size_t* sent, std::size_t* received) {
    const auto period = std::chrono::milliseconds(bench::kTickMs);
    auto tick_end = Clock::now() + period;
    double start = bench::thread_cpu_us();
    while (Clock::now() < deadline && !machine.finished()) {
        if (layers == nullptr) {
            const std::size_t n = machine.write(feed.peek(1024));
            feed.take(n);
            *sent += n;
            machine.wait();
            machine.pass();
            *received += machine.read().size();
        } else {
            const double t0 = bench::thread_cpu_us();
            const std::size_t n = machine.write(feed.peek(1024));
            const double t1 = bench::thread_cpu_us();
            machine.wait();
            const double t2 = bench::thread_cpu_us();
            machine.step_hardware();
            const double t3 = bench::thread_cpu_us();
            machine.run_kernel();
            const double t4 = bench::thread_cpu_us();
            machine.pump_port();
            *received += machine.read().size();
            const double t5 = bench::thread_cpu_us();
            feed.take(n);
            *sent += n;
            layers->hardware += t3 - t2;
            layers->kernel += t4 - t3;
            layers->port += (t1 - t0) + (t5 - t4);
            ++layers->passes;
        }
        const auto now = Clock::now();
        if (now < tick_end) continue;
        const double end = bench::thread_cpu_us();
        if (samples != nullptr) samples->push_back(end - start);
        if (layers != nullptr) {
            layers->tick += end - start;
            ++layers->ticks;
        }
        start = end;
        tick_end += period;
        if (tick_end < now) tick_end = now + period;  // the loop fell behind: a new tick starts
    }
}

void print_layers(const char* side, const Layers& l) {
    if (l.ticks == 0) return;
    const double n = static_cast<double>(l.ticks);
    const double loop = l.tick - l.hardware - l.kernel - l.port;
    auto share = [&](double x) { return x / l.tick * 100.0; };
    std::printf("%s, each layer timed on its own (%zu ticks, %.1f passes a tick, mean %.2f us a tick with the layer "
                "clocks):\n"
                "  hardware (exchange relay, card, DSP interrupt service) %6.2f us %5.1f %%\n"
                "  kernel (modem timer: controller, driver's serial logic) %6.2f us %5.1f %%\n"
                "  COM port (Win32 side: write, pump, read)                %6.2f us %5.1f %%\n"
                "  loop (sleeping, waking, the layer clocks)               %6.2f us %5.1f %%\n",
                side, l.ticks, static_cast<double>(l.passes) / n, l.tick / n, l.hardware / n, share(l.hardware), l.kernel / n, share(l.kernel),
                l.port / n, share(l.port), loop / n, share(loop));
}

// What the answering side measured, sent to the dialling side.
struct Report {
    Layers layers;
    std::uint32_t count = 0;  // tick samples that follow
};

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The measurement windows, the same on both sides from their CONNECT: a
// second to reach the full rate, the ticks, then the layers.
void measure(bench::BenchMachine& machine, Text& feed, int seconds, std::vector<double>* samples, Layers* layers,
             std::size_t* sent, std::size_t* received) {
    std::size_t unused_sent = 0, unused_received = 0;
    run_call(machine, feed, Clock::now() + std::chrono::seconds(1), nullptr, nullptr, &unused_sent, &unused_received);
    run_call(machine, feed, Clock::now() + std::chrono::seconds(seconds), samples, nullptr, sent, received);
    run_call(machine, feed, Clock::now() + std::chrono::seconds(std::max(2, seconds / 2)), nullptr, layers,
             &unused_sent, &unused_received);
}

// The answering side, in the child process: answers on the first ring,
// measures its ticks as the dialling side does, reports them on report_fd
// and keeps data flowing until the line goes.
int answer(int socket_fd, int ready_fd, int report_fd, int seconds) {
    bench::BenchMachine machine;
    std::string error;
    if (!machine.start(false, socket_fd, &error)) {
        std::fprintf(stderr, "call_tick_bench: answering machine: %s\n", error.c_str());
        return 1;
    }
    std::string got;
    machine.write("ATS0=1\r");
    const auto end = Clock::now() + std::chrono::minutes(5);
    run_until(machine, Clock::now() + std::chrono::seconds(30), &got, [&] { return got.find("OK") != std::string::npos; });
    if (got.find("OK") == std::string::npos || ::write(ready_fd, "r", 1) != 1) return 1;
    ::close(ready_fd);
    got.clear();
    run_until(machine, end, &got, [&] { return got.find("CONNECT") != std::string::npos; });
    Text text(2);
    std::vector<double> samples;
    Report report;
    std::size_t sent = 0, received = 0;
    measure(machine, text, seconds, &samples, &report.layers, &sent, &received);
    report.count = static_cast<std::uint32_t>(samples.size());
    if (!write_all(report_fd, &report, sizeof report) ||
        !write_all(report_fd, samples.data(), samples.size() * sizeof(double)))
        return 1;
    ::close(report_fd);
    run_call(machine, text, end, nullptr, nullptr, &sent, &received);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    int line[2];
    int ready[2];
    int report[2];
    if (!sim::make_line_sockets(line) || ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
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
        ::close(report[0]);
        _exit(answer(line[1], ready[1], report[1], seconds));
    }
    ::close(line[1]);
    ::close(ready[1]);
    ::close(report[1]);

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
    run_until(machine, Clock::now() + std::chrono::seconds(60), &got, [&] { return ::read(ready[0], &byte, 1) == 1; });
    machine.write("ATDT1002\r");
    const auto connected = [&] {
        const std::size_t at = got.find("CONNECT");
        return at != std::string::npos && got.find("\r\n", at) != std::string::npos;
    };
    run_until(machine, Clock::now() + std::chrono::seconds(90), &got, connected);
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

    Text text(1);
    std::vector<double> samples;
    Layers layers;
    std::size_t sent = 0, received = 0;
    measure(machine, text, seconds, &samples, &layers, &sent, &received);

    // The exchange runs here: the call goes on until the other side has
    // measured too.
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    for (pollfd p{report[0], POLLIN, 0}; ::poll(&p, 1, 0) == 0 && Clock::now() < give_up;) {
        std::size_t more_sent = 0, more_received = 0;
        run_call(machine, text, Clock::now() + std::chrono::milliseconds(100), nullptr, nullptr, &more_sent,
                 &more_received);
    }
    Report theirs;
    std::vector<double> their_samples;
    const bool reported = read_all(report[0], &theirs, sizeof theirs) &&
                          (their_samples.resize(theirs.count),
                           read_all(report[0], their_samples.data(), their_samples.size() * sizeof(double)));
    bench::print_spread("V.42bis call tick, dialling machine", samples);
    if (reported)
        bench::print_spread("V.42bis call tick, answering machine", their_samples);
    else
        std::fprintf(stderr, "call_tick_bench: the answering side sent no measurement\n");
    std::printf("data: %.0f bit/s sent, %.0f bit/s received (8 bits a character, before compression)\n",
                static_cast<double>(sent) * 8 / seconds, static_cast<double>(received) * 8 / seconds);
    print_layers("dialling machine", layers);
    if (reported) print_layers("answering machine", theirs.layers);
    ::close(line[0]);
    stop_child();
    return 0;
}
