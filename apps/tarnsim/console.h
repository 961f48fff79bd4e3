// tarnsim's console: commands read from standard input, one a line, while
// the first modem's machine runs; `help` lists them. What a command did, or
// why it did nothing, is printed on standard error. The end of standard
// input changes nothing: tarnsim runs on until a signal ends it.
#pragma once

#include <string>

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

private:
    int fd_;
    Machine& machine_;
    std::string pending_;
    bool open_ = true;
};

}  // namespace tarnsim
