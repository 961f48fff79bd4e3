// The runner's loop: the kernel's clock driven on the real clock (its timers,
// among them the modem timer, their DPCs and the system threads run as they
// come due), the hardware stepped and the pseudo-terminal served in between.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include "apps/tarnsim/pty_port.h"
#include "apps/tarnsim/serial_side.h"

namespace tarnsim {

// Hardware beside the COM port that the loop keeps running between ticks.
class Hardware {
public:
    virtual ~Hardware() = default;
    // Runs the hardware up to now and delivers its interrupts.
    virtual void step() = 0;
    // A descriptor the loop waits on with the terminal, or -1.
    virtual int wait_fd() const { return -1; }
    // true once the hardware cannot go on.
    virtual bool finished() const { return false; }
};

class Runner {
public:
    Runner(PtyPort& pty, SerialSide& serial, Hardware* hardware = nullptr)
        : pty_(pty), serial_(serial), hardware_(hardware) {}

    // Waits at most timeout_ms for the terminal side, then serves it: opens
    // or closes the COM port as a program opens or closes the terminal, hands
    // what the program wrote to the serial side, and writes what the modem
    // sent.
    void serve(int timeout_ms);
    // Runs what is due on the kernel's clock, then after_due, then writes
    // what the modem sent.
    void tick();
    // Ticks as the kernel's timers come due, serves the terminal and steps
    // the hardware in between until stop is set (true) or the hardware
    // finished (false).
    bool run(const volatile std::sig_atomic_t& stop);
    void set_after_due(std::function<void()> after_due) { after_due_ = std::move(after_due); }

private:
    void follow_peer();
    void read_input();
    void flush_output();

    PtyPort& pty_;
    SerialSide& serial_;
    Hardware* hardware_;
    std::string out_;
    bool peer_ = false;
    std::function<void()> after_due_;
};

}  // namespace tarnsim
