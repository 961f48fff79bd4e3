// The kernel's part of tarnsim --trace, on an NT 4.0 machine booted from a
// fresh folder on the virtual clock: a program's write to the COM port is
// seen entering the driver and completing, the DSP's port accesses appear
// only when asked for, a driver's DbgPrint is a line, and nothing is
// reported without a sink; the driver's own trace shows the request's way
// through it when its flags are on.
#include <string>
#include <vector>

#include "platform/nt/ntke.h"
#include "platform/nt/trace.h"
#include "port/serial/serial_trace.h"
#include "tests/rig/trace_lines.h"
#include "tests/tarnsim/nt_machine.h"

namespace {

using Recorder = rig::TraceLines;

class KernelTrace : public tarnsimtest::NtMachine {
protected:
    void SetUp() override {
        NtMachine::SetUp();
        std::string error;
        ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    }
    void TearDown() override {
        ntsim::set_trace_sink(nullptr);
        SerialDebugLevel = 0;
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

// The driver's own trace, its flags on: between the I/O manager's hand-over
// of a program's write and its completion, the driver shows the request
// started by its queue, its three bytes sent by the interrupt logic, and its
// completion; every completion it shows, a refused request's included, has
// the status and information the I/O manager then reports. Each flag prints
// its own lines only, and with none on the driver prints nothing.
TEST_F(KernelTrace, TheDriversOwnTraceShowsAWritesWayThroughIt) {
    Recorder trace;
    ntsim::set_trace_sink(&trace, ntsim::trace_bit(ntsim::TraceKind::Debug) | ntsim::trace_bit(ntsim::TraceKind::Request));
    SerialDebugLevel = SERIAL_TRACE_ALL;
    answered_session();
    PFILE_OBJECT file = nullptr;
    const std::string com = machine->com_name();
    ASSERT_EQ(ntsim::user_open(u"\\DosDevices\\" + std::u16string(com.begin(), com.end()), &file), STATUS_SUCCESS);
    ntsim::UserRequest* unknown = ntsim::user_request(file, IRP_MJ_DEVICE_CONTROL, 0x001B0FFC, nullptr, 0, nullptr, 0);
    ASSERT_TRUE(ntsim::user_request_done(unknown));
    EXPECT_EQ(ntsim::user_request_end(unknown).Status, STATUS_INVALID_PARAMETER);
    ntsim::user_close(file);
    int checked = 0;
    for (int i = 0; i < static_cast<int>(trace.lines.size()); ++i) {
        const std::string& line = trace.lines[i];
        const std::size_t completed = line.find(" completed status ");
        if (line.rfind("dbg tarnnt: ", 0) != 0 || completed == std::string::npos) continue;
        const std::string irp = line.substr(line.find(" irp 0x"), completed - line.find(" irp 0x"));
        const int done = trace.find("irp done ", irp + " status ", i);
        ASSERT_GT(done, i) << line;
        const std::string& reported = trace.lines[done];
        EXPECT_EQ(line.substr(completed + 11), reported.substr(reported.find(irp) + irp.size() + 1)) << line;
        ++checked;
    }
    EXPECT_GE(checked, 4);
    EXPECT_GE(trace.find("dbg tarnnt: DEVICE_CONTROL 0x001B0FFC irp ", " completed status 0xC000000D info 0"), 0);
    const int call = trace.find("irp call \\DEVICE\\", " WRITE 3 bytes");
    ASSERT_GE(call, 0);
    const std::string irp = trace.lines[call].substr(trace.lines[call].find(" irp 0x"));
    const int started = trace.find("dbg tarnnt: WRITE" + irp + " started", "", call);
    const int sent = trace.find("dbg tarnnt: interrupt IIR 0x", ", 3 sent", started);
    const int completed = trace.find("dbg tarnnt: WRITE" + irp + " completed status 0x00000000 info 3", "", sent);
    const int done = trace.find("irp done \\DEVICE\\", " WRITE 3 bytes" + irp, completed);
    EXPECT_GT(started, call) << "the queue starts it";
    EXPECT_GT(sent, started) << "the interrupt logic sends its bytes";
    EXPECT_GT(completed, sent) << "the driver completes it";
    EXPECT_GT(done, completed) << "and the I/O manager sees it done";

    struct Case {
        ULONG flags;
        bool queue_lines, interrupt_lines;
    } cases[] = {{SERIAL_TRACE_HW, false, true}, {SERIAL_TRACE_QUEUE, true, false}, {0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        trace.lines.clear();
        SerialDebugLevel = c.flags;
        answered_session();
        EXPECT_EQ(trace.find("dbg tarnnt: WRITE", "") >= 0, c.queue_lines);
        EXPECT_EQ(trace.find("dbg tarnnt: interrupt", "") >= 0, c.interrupt_lines);
        if (c.flags == 0) {
            EXPECT_EQ(trace.find("dbg ", ""), -1) << "nothing at all with every flag off";
        }
    }
}

}  // namespace
