// The runner's loop: the modem tick every 10 ms on the real clock, and the
// pseudo-terminal served in between.
#pragma once

#include <csignal>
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
    // One modem tick.
    void tick();
    // Ticks every 10 ms and serves the terminal and steps the hardware in
    // between until stop is set (true) or the hardware finished (false).
    bool run(const volatile std::sig_atomic_t& stop);

private:
    void follow_peer();
    void read_input();
    void flush_output();

    PtyPort& pty_;
    SerialSide& serial_;
    Hardware* hardware_;
    std::string out_;
    bool peer_ = false;
};

}  // namespace tarnsim
