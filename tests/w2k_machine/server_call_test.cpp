// A program on a Windows 2000 machine dials tarnsim's V.90 server through
// the COM port tarnwdm serves: the call connects with V.42bis, and a
// megabyte typed goes up while the server's echo brings the same megabyte
// down, both intact; the modem's trace shows the carrier-detect line coming
// on with the connection. The machine runs in this process on the virtual clock
// (the other process's line is a socket nobody answers).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "apps/tarnsim/machine.h"
#include "apps/tarnsim/w2k_boot.h"
#include "controller/core/regs.h"
#include "controller/core/trace.h"
#include "platform/nt/ntkern.h"
#include "platform/win32/comm.h"
#include "platform/win32/handles.h"
#include "sim/line.h"
#include "tests/w2k_machine/installed_machine.h"
#include "testkit/call_data.h"

namespace {

// The trace's events as "kind text" lines.
struct TraceLines : modem::TraceSink {
    void event(modem::TraceKind kind, std::string_view text) override {
        lines.push_back(std::string(modem::to_string(kind)) + " " + std::string(text));
    }
    std::vector<std::string> lines;
};

class W2kServerCall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fresh_installed_w2k_kernel());
        modem::set_trace_sink(&trace_);
        ASSERT_TRUE(sim::make_line_sockets(fds_));
        machine_ = tarnsim::Machine::with_exchange(fds_[0]);
        other_ = sim::make_socket_link(fds_[1]);
        std::vector<std::string> notes;
        std::string error;
        ASSERT_TRUE(machine_->boot({"Serial", "kelmen", "tarnwdm"}, &notes, &error)) << error;

        port_ = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(port_, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};  // reads answer at once
        ASSERT_TRUE(SetCommTimeouts(port_, &t));
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port_, &dcb));
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;  // the port starts at 7 bits, even parity
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        ASSERT_TRUE(SetCommState(port_, &dcb)) << GetLastError();
    }
    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) {
            if (writing_) GetOverlappedResult(port_, &write_ov_, &written_, TRUE);
            CloseHandle(port_);
        }
        if (machine_) machine_->shut_down();
        other_.reset();
        machine_.reset();
        ntsim::io_reset();
        modem::set_trace_sink(nullptr);
    }

    // Runs the machine 5 ms at a time, the program keeping one write in
    // flight and reading what came, until done() or limit_ms of machine time.
    bool run_until(const std::function<bool()>& done, int limit_ms) {
        for (int ms = 0; ms < limit_ms; ms += 5) {
            ntsim::clock_advance_ms(5);
            machine_->step();
            if (writing_ && GetOverlappedResult(port_, &write_ov_, &written_, FALSE)) {
                writing_ = false;
                sent_ += written_;
            }
            if (!writing_ && sent_ < out_.size()) {
                const DWORD n = static_cast<DWORD>(std::min<std::size_t>(out_.size() - sent_, 4096));
                write_ov_ = OVERLAPPED{};
                if (WriteFile(port_, out_.data() + sent_, n, &written_, &write_ov_)) {
                    sent_ += written_;
                } else {
                    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
                    writing_ = true;
                }
            }
            char buffer[4096];
            DWORD got = 0;
            OVERLAPPED read_ov{};
            if (ReadFile(port_, buffer, sizeof buffer, &got, &read_ov)) read_.append(buffer, got);
            if (done()) return true;
        }
        return false;
    }
    void type(const std::string& text) { out_ += text; }
    bool read_has(const std::string& text, std::size_t from) const { return read_.find(text, from) != std::string::npos; }

    // A modem stored to answer at the first ring, with DTR required (&D2),
    // and its program's error character on; the program quits during a
    // standby, or before it. After the wake the port is closed and DTR low,
    // so a call rings but is not answered, as when the program quits with
    // no standby; nothing the modem says is stored for the program gone.
    void quit_and_call(bool during_standby) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port_, &dcb));
        dcb.fErrorChar = 1;
        dcb.ErrorChar = '?';
        ASSERT_TRUE(SetCommState(port_, &dcb)) << GetLastError();
        type("AT&D2S0=1&W\r");
        ASSERT_TRUE(run_until([&] { return read_has("OK\r\n", 0); }, 5000)) << read_;
        auto quit = [&] {
            CloseHandle(port_);
            port_ = INVALID_HANDLE_VALUE;
        };
        if (!during_standby) quit();
        std::string reason;
        ASSERT_TRUE(machine_->sleep(&reason)) << reason;
        if (during_standby) quit();
        ntsim::clock_advance_ms(2000);
        ASSERT_TRUE(machine_->wake(&reason)) << reason;
        sim::LineMessage m;
        m.kind = sim::LineKind::hook;
        m.a = 1;
        other_->send(m);
        for (const char* d = tarnsim::kFirstNumber; *d != 0; ++d) {
            m.kind = sim::LineKind::digit;
            m.a = static_cast<std::uint8_t>(*d);
            other_->send(m);
        }
        bool rang = false, answered = false;
        for (int ms = 0; ms < 15000; ms += 5) {
            ntsim::clock_advance_ms(5);
            machine_->step();
            rang = rang || modem::x_modem_state == modem::MODEM_RINGING;
            answered = answered || modem::x_modem_state == modem::MODEM_ANSWERING ||
                       modem::x_modem_state == modem::MODEM_ON_LINE;
        }
        EXPECT_TRUE(rang) << "the call reached the modem";
        EXPECT_FALSE(answered) << "the modem answered with no program on its port";
    }

    TraceLines trace_;
    int fds_[2] = {-1, -1};
    std::unique_ptr<tarnsim::Machine> machine_;
    std::unique_ptr<sim::LineLink> other_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
    std::string out_;
    std::size_t sent_ = 0;
    OVERLAPPED write_ov_{};
    DWORD written_ = 0;
    bool writing_ = false;
    std::string read_;
};

TEST_F(W2kServerCall, AMegabyteGoesUpAndComesBackIntact) {
    type("ATDT2000\r");
    ASSERT_TRUE(run_until([&] { return std::regex_search(read_, std::regex("CONNECT [^\r]*\r\n")); }, 60000))
        << read_;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(read_, m, std::regex("CONNECT (\\d+) ([^\r]*)\r\n")));
    EXPECT_EQ(m[2], "V42bis");
    const std::size_t connected = static_cast<std::size_t>(m.position(0) + m.length(0));
    ASSERT_TRUE(run_until([&] { return read_has(tarnsim::kServerBanner, connected); }, 5000)) << read_;
    auto starting = [](const char* text) { return [text](const std::string& l) { return l.rfind(text, 0) == 0; }; };
    const auto result = std::find_if(trace_.lines.begin(), trace_.lines.end(), starting("result CONNECT"));
    EXPECT_NE(std::find_if(result, trace_.lines.end(), starting("uart MSR CD on")), trace_.lines.end())
        << "the trace shows the carrier-detect line on after CONNECT";
    const std::size_t echo_from = read_.find(tarnsim::kServerBanner, connected) + std::string(tarnsim::kServerBanner).size();

    constexpr std::size_t kMegabyte = 1024 * 1024;
    const std::string block = testkit::call_data(kMegabyte, 3);
    type(block);
    ASSERT_TRUE(run_until([&] { return read_.size() >= echo_from + block.size(); }, 600000))
        << read_.size() - echo_from << " of " << block.size() << " octets came back, " << sent_ << " sent";
    const auto differ = std::mismatch(block.begin(), block.end(), read_.begin() + static_cast<std::ptrdiff_t>(echo_from));
    EXPECT_EQ(differ.first, block.end()) << "the echo differs from octet " << differ.first - block.begin();
}

// Standby during a call: the card loses its power and the call with it.
// The program hears of it as the far side does (NO CARRIER, carrier detect
// off) and dials again after the wake.
// A program waiting on the carrier (an overlapped WaitCommEvent on EV_RLSD)
// through the standby hears it go.
TEST_F(W2kServerCall, StandbyInACallEndsItForTheProgramAndTheModemDialsAfterTheWake) {
    type("ATDT2000\r");
    ASSERT_TRUE(run_until([&] { return read_has(tarnsim::kServerBanner, 0); }, 60000)) << read_;
    DWORD lines = 0;
    ASSERT_TRUE(GetCommModemStatus(port_, &lines));
    ASSERT_NE(lines & MS_RLSD_ON, 0u);
    ASSERT_TRUE(SetCommMask(port_, EV_RLSD));
    DWORD events = 0;
    OVERLAPPED wait_ov{};
    ASSERT_FALSE(WaitCommEvent(port_, &events, &wait_ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    std::string reason;
    ASSERT_TRUE(machine_->sleep(&reason)) << reason;
    ntsim::clock_advance_ms(2000);
    ASSERT_TRUE(machine_->wake(&reason)) << reason;
    const std::size_t woke = read_.size();
    DWORD got = 0;
    bool heard = false;
    ASSERT_TRUE(run_until(
        [&] {
            if (!heard) heard = GetOverlappedResult(port_, &wait_ov, &got, FALSE) != 0;
            return heard && read_has("NO CARRIER", woke);
        },
        5000))
        << read_.substr(woke) << (heard ? "" : "\nthe wait on the carrier is still pending");
    EXPECT_EQ(events, static_cast<DWORD>(EV_RLSD));
    ASSERT_TRUE(SetCommMask(port_, 0));
    ASSERT_TRUE(GetCommModemStatus(port_, &lines));
    EXPECT_EQ(lines & MS_RLSD_ON, 0u) << "carrier detect is off";
    const std::size_t ended = read_.size();
    type("ATDT2000\r");
    ASSERT_TRUE(run_until([&] { return std::regex_search(read_.substr(ended), std::regex("CONNECT [^\r]*\r\n")); },
                          60000))
        << read_.substr(ended);
}

TEST_F(W2kServerCall, AProgramThatQuitDuringAStandbyLeavesNoModemAnsweringCalls) { quit_and_call(true); }

TEST_F(W2kServerCall, AProgramThatQuitBeforeAStandbyLeavesNoModemAnsweringCallsAfterIt) { quit_and_call(false); }

}  // namespace
