// The kernel's trace as a test records it: one line per event, its kind
// first ("dbg tarnnt: WRITE irp 0x... started", "irp done \DEVICE\..."). The
// recorder takes itself off the kernel's sink when it goes, so a test that
// stops early leaves no sink behind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/trace.h"

namespace rig {

struct TraceLines : ntsim::TraceSink {
    ~TraceLines() override { ntsim::set_trace_sink(nullptr); }
    void event(ntsim::TraceKind kind, std::string_view text) override {
        lines.push_back(std::string(ntsim::to_string(kind)) + " " + std::string(text));
    }
    // The index of the first line from `from` starting with prefix and
    // holding part, or -1.
    int find(const std::string& prefix, const std::string& part = "", int from = 0) const {
        for (int i = from; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].rfind(prefix, 0) == 0 && lines[i].find(part) != std::string::npos) return i;
        return -1;
    }
    std::vector<std::string> lines;
};

}  // namespace rig
