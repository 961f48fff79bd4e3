// tarnsim's console: commands read from standard input, one a line, while
// the first modem's machine runs; `help` lists them. What a command did, or
// why it did nothing, is printed on standard error. The end of standard
// input changes nothing: tarnsim runs on until a signal ends it.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "apps/tarnsim/machine.h"

namespace tarnsim {

class Console {
public:
    // Reads commands from fd (not owned) for the machine.
    Console(int fd, Machine& machine) : fd_(fd), machine_(machine) {}

    // Takes what came on the input without waiting and runs each whole line.
    void poll();
    // The input while it may still bring commands, else -1: a loop waits on
    // it.
    int wait_fd() const { return open_ ? fd_ : -1; }
    // Runs one command line.
    void run(const std::string& line);
    // Called once the card was pulled from its socket: a call in progress
    // ended there with no word from the modem (it lost its supply).
    void on_card_removed(std::function<void()> removed) { card_removed_ = std::move(removed); }

private:
    int fd_;
    Machine& machine_;
    std::string pending_;
    bool open_ = true;
    std::function<void()> card_removed_;
};

}  // namespace tarnsim
