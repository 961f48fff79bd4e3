// The trace of what a modem does, written to a file one line per event:
// the machine's time in seconds, the modem's telephone number, the kind of
// event and its text, e.g.
//
//      12.340 1001 at     ATDT1002
//
// Both modems write whole lines to one file opened for appending.
#pragma once

#include <string>
#include <string_view>

#include "controller/core/trace.h"

namespace tarnsim {

class TraceFile : public modem::TraceSink {
public:
    // fd: the file, open for appending; stays the caller's.
    TraceFile(int fd, std::string modem) : fd_(fd), modem_(std::move(modem)) {}
    void event(modem::TraceKind kind, std::string_view text) override;

    // Opens (and empties) path for the trace; -1 and a reason on failure.
    static int open(const std::string& path, std::string* error);

private:
    int fd_;
    std::string modem_;
};

}  // namespace tarnsim
