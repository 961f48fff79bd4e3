// One simulated machine as tarnsim runs it, for the benchmarks: the fresh
// machine's registry, the card on a line (a socket), the socket enabler and
// the modem driver booted, the COM port opened through the Win32 calls as
// tarnsim's bridge opens it; and the work of one pass of tarnsim's loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/machine.h"

namespace bench {

// The modem tick (the kernel's modem timer) is every 10 ms.
inline constexpr int kTickMs = 10;

class BenchMachine {
public:
    // first: the machine with the exchange (line 1001, the other machine's
    // line 1002 on socket_fd); else the machine on socket_fd. Boots it and
    // opens the COM port with hardware flow control; false and a reason on
    // failure.
    bool start(bool first, int socket_fd, std::string* error);
    // One pass of tarnsim's loop: the card and the line, the kernel's due
    // timers (the modem tick), the COM port's writes moved on.
    void pass();
    // Sleeps as tarnsim's loop sleeps between passes (tarnsim::next_turn):
    // until the kernel's next timer, or a message on the line while no timer
    // is due within tarnsim::kStepMs.
    void wait();
    // The same pass in its layers: the hardware (the exchange's relay, the
    // card and the DSP interrupt service), the kernel's due work (the modem
    // timer with the controller and the driver's serial logic), the COM
    // port's Win32 side.
    void step_hardware();
    void run_kernel();
    void pump_port();
    // Writes as much of text as the bridge takes; the bytes taken.
    std::size_t write(std::string_view text);
    // What the COM port received, without waiting.
    std::string read();
    bool finished() const { return machine_->finished(); }

private:
    std::unique_ptr<tarnsim::Machine> machine_;
    std::unique_ptr<tarnsim::ComBridge> com_;
};

// Processor time of the calling thread, in microseconds.
double thread_cpu_us();

// Mean, 99th percentile and worst of the samples (microseconds), printed
// on one line after the label.
void print_spread(const char* label, std::vector<double> samples);

}  // namespace bench
