// The kernel's part of tarnsim --trace, on an NT 4.0 machine booted from a
// fresh folder on the virtual clock: a program's write to the COM port is
// seen entering the driver and completing, the DSP's port accesses appear
// only when asked for, a driver's DbgPrint is a line, and nothing is
// reported without a sink.
#include <string>
#include <vector>

#include "platform/nt/ntke.h"
#include "platform/nt/trace.h"
#include "tests/tarnsim/nt_machine.h"

namespace {

struct Recorder : ntsim::TraceSink {
    void event(ntsim::TraceKind kind, std::string_view text) override {
        lines.push_back(std::string(ntsim::to_string(kind)) + " " + std::string(text));
    }
    // The index of the first line from `from` starting with prefix and
    // holding part, or -1.
    int find(const std::string& prefix, const std::string& part, int from = 0) const {
        for (int i = from; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].rfind(prefix, 0) == 0 && lines[i].find(part) != std::string::npos) return i;
        return -1;
    }
    std::vector<std::string> lines;
};

class KernelTrace : public tarnsimtest::NtMachine {
protected:
    void SetUp() override {
        NtMachine::SetUp();
        std::string error;
        ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    }
    void TearDown() override {
        ntsim::set_trace_sink(nullptr);
        NtMachine::TearDown();
    }
    void answered_session() {
        const std::string answer = at_session();
        EXPECT_NE(answer.find("OK\r\n"), std::string::npos) << answer;
    }
};

TEST_F(KernelTrace, AWriteIsSeenEnteringTheDriverAndCompletingWithoutThePortsUnlessAsked) {
    Recorder trace;
    ntsim::set_trace_sink(&trace, ntsim::kAllTraceKinds & ~ntsim::trace_bit(ntsim::TraceKind::Port));
    answered_session();
    const int open = trace.find("irp call \\DEVICE\\", " CREATE ");
    ASSERT_GE(open, 0);
    const int write = trace.find("irp call \\DEVICE\\", " WRITE 3 bytes", open);
    ASSERT_GE(write, 0) << "the program's AT enters the driver";
    const std::string irp = trace.lines[write].substr(trace.lines[write].find(" irp 0x"));
    const int done = trace.find("irp done \\DEVICE\\", " WRITE 3 bytes" + irp + " status 0x00000000 info 3", write);
    EXPECT_GT(done, write) << "and completes with its three bytes";
    EXPECT_GT(trace.find("irp done \\DEVICE\\", " CLOSE ", done), done);
    EXPECT_EQ(trace.find("port ", ""), -1) << "no port access unless asked for";

    DbgPrint("tarnnt: %s %d\n", "a driver's line", 7);
    EXPECT_EQ(trace.lines.back(), "dbg tarnnt: a driver's line 7");

    trace.lines.clear();
    ntsim::set_trace_sink(&trace);
    answered_session();
    EXPECT_GE(trace.find("port in  0xF50", ""), 0) << "the DSP's host port, read through the HAL";
    EXPECT_GE(trace.find("port out 0xF50", ""), 0);

    trace.lines.clear();
    ntsim::set_trace_sink(nullptr);
    answered_session();
    DbgPrint("unseen\n");
    EXPECT_TRUE(trace.lines.empty());
}

}  // namespace
