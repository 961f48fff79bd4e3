// The trace of what a modem does, written to a file one line per event:
// the machine's time in seconds, the modem's telephone number, the kind of
// event and its text, e.g.
//
//      12.340 1001 at     ATDT1002
//      12.340 1001 irp    call \DEVICE\ZOLK44080 WRITE 9 bytes irp 0x...
//
// The controller's events (AT lines, results, call states, DSP commands, the
// serial line's registers) and the kernel's (what a driver prints, the
// requests the I/O manager hands it and their completion, port accesses,
// Plug-and-Play and power transitions) go to one sink each. Both modems write
// whole lines to one file opened for appending.
#pragma once

#include <string>
#include <string_view>

#include "controller/core/trace.h"
#include "platform/nt/trace.h"

namespace tarnsim {

class TraceFile : public modem::TraceSink, public ntsim::TraceSink {
public:
    // fd: the file, open for appending; stays the caller's.
    TraceFile(int fd, std::string modem) : fd_(fd), modem_(std::move(modem)) {}
    void event(modem::TraceKind kind, std::string_view text) override;
    void event(ntsim::TraceKind kind, std::string_view text) override;

    // Opens (and empties) path for the trace; -1 and a reason on failure.
    static int open(const std::string& path, std::string* error);

private:
    void line(const char* kind, std::string_view text);

    int fd_;
    std::string modem_;
};

}  // namespace tarnsim
