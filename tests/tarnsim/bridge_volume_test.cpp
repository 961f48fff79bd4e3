// A program on an NT 4.0 machine dials tarnsim's V.90 server through the
// runner's bridge to the COM port tarnnt serves, on the virtual clock, and
// writes a block many times what the bridge, the serial layer and the
// modem's ring from the computer hold, as fast as the bridge takes it, while
// the server's echo brings it back: the line holds the program back (the
// bridge fills to its capacity and waits), nothing is lost or changed, and
// each stage's buffer goes round many times.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/tarnsim/machine.h"
#include "apps/tarnsim/pty_port.h"
#include "apps/tarnsim/runner.h"
#include "controller/core/regs.h"
#include "sim/clock.h"
#include "tests/rig/rig.h"
#include "tests/tarnsim/nt_machine.h"
#include "testkit/call_data.h"

namespace {

using TarnsimBridge = tarnsimtest::NtMachine;

TEST_F(TarnsimBridge, ABlockHeldBackByTheLineComesBackIntact) {
    std::string error;
    ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, true})) << machine->com_name();

    std::string read;
    auto run_until = [&](const auto& done, int limit_ms, const std::function<void()>& each_step = {}) {
        for (int ms = 0; ms < limit_ms && !done(); ms += 100) run(com, 100, &read, each_step);
        return done();
    };
    com.write("ATDT2000\r");
    ASSERT_TRUE(run_until([&] { return read.find(tarnsim::kServerBanner) != std::string::npos; }, 60'000))
        << rig::escape(read);
    const std::size_t from = read.find(tarnsim::kServerBanner) + std::string(tarnsim::kServerBanner).size();

    // Mostly random octets, which V.42bis sends as they are: the line, not
    // the program, sets the pace.
    constexpr std::size_t kSize = 64 * 1024;
    const std::string block = testkit::call_data(kSize, 4, 1024, 7 * 1024);
    std::size_t sent = 0, fullest = 0;
    const std::uint64_t began = sim::clock_ticks();
    const bool back = run_until(
        [&] { return read.size() >= from + kSize; }, 120'000, [&] {
            if (sent < kSize) sent += com.write(std::string_view(block).substr(sent, 1024));
            fullest = std::max(fullest, com.unsent());
        });
    ASSERT_TRUE(back) << read.size() - from << " of " << kSize << " octets came back, " << sent << " sent";
    EXPECT_EQ(fullest, tarnsim::ComBridge::kCapacity) << "the line never held the bridge back";
    // The random octets went at the line's pace: no faster than 33 600 bit/s.
    const std::uint64_t took_ms = (sim::clock_ticks() - began) / sim::kTicksPerMs;
    EXPECT_GT(took_ms, kSize * 7 / 8 * 8 * 1000 / 33'600) << "the block went faster than the line";
    const auto differ = std::mismatch(block.begin(), block.end(), read.begin() + static_cast<std::ptrdiff_t>(from));
    EXPECT_EQ(differ.first, block.end()) << "the echo differs from octet " << differ.first - block.begin();
    EXPECT_EQ(read.size(), from + kSize) << "octets added on the way";
    com.close();
}

// A write that the port holds (the transmitter held by an XOFF) makes no
// progress: after kStallMs it is cancelled and its bytes dropped, and the
// port serves on, its wait on the port's events with it (cancelled with the
// write and started again, not taken for a port that failed).
TEST_F(TarnsimBridge, AWriteHeldTooLongIsCancelledAndThePortServesOn) {
    std::string error;
    ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
    std::string read;
    ASSERT_TRUE(EscapeCommFunction(com.handle(), SETXOFF));
    com.write("ATI3\r");
    run(com, static_cast<int>(tarnsim::ComBridge::kStallMs) + 2000, &read);
    EXPECT_EQ(com.unsent(), 0u) << "the held write was not dropped";
    EXPECT_TRUE(com.is_open());
    EXPECT_EQ(com.reopened(), 0) << "the port was taken for failed";
    EXPECT_EQ(read, "");

    ASSERT_TRUE(EscapeCommFunction(com.handle(), SETXON));
    com.write("AT\r");
    run(com, 1000, &read);
    EXPECT_EQ(rig::escape(read), rig::escape("AT\r\r\nOK\r\n")) << "the port's answer is read";
    com.close();
}

// The runner's loop between a program on the terminal and the COM port,
// on the virtual clock: the program dials tarnsim's V.90 server, whose echo
// brings back what it writes.
class RunnerCall : public tarnsimtest::NtMachine {
protected:
    void SetUp() override {
        tarnsimtest::NtMachine::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
        ASSERT_TRUE(pty.create(&error)) << error;
        com = std::make_unique<tarnsim::ComBridge>(machine->com_name());
        runner = std::make_unique<tarnsim::Runner>(pty, *com, machine.get());
    }
    void TearDown() override {
        runner.reset();
        com.reset();
        tarnsimtest::NtMachine::TearDown();
    }
    // The program's end, raw, with RTS/CTS flow control.
    int open_terminal() {
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        if (fd < 0 || ::tcgetattr(fd, &t) != 0) return -1;
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        t.c_cflag |= CRTSCTS;
        return ::tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
    }
    // 5 ms of the machine and a turn of the loop.
    void turn() {
        ntsim::clock_advance_ms(5);
        machine->step();
        runner->tick();
        runner->serve(0);
    }
    static void take(int fd, std::string* read) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) read->append(buf, static_cast<std::size_t>(n));
    }
    // Turns until read holds text (true) or limit_ms of the machine passed.
    bool until(int fd, const std::string& text, std::string* read, int limit_ms) {
        for (int ms = 0; ms < limit_ms; ms += 5) {
            turn();
            take(fd, read);
            if (read->find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Dials the server; the read after its banner.
    bool dial(int fd, std::string* read) {
        return ::write(fd, "ATDT2000\r", 9) == 9 && until(fd, tarnsim::kServerBanner, read, 60'000);
    }

    tarnsim::PtyPort pty;
    std::unique_ptr<tarnsim::ComBridge> com;
    std::unique_ptr<tarnsim::Runner> runner;
};

// A program that reads slower than the modem sends: the terminal fills and
// takes only part of what the runner writes; the rest waits in the runner,
// and every octet arrives, in order.
TEST_F(RunnerCall, WhatTheTerminalDidNotTakeWaitsForIt) {
    const int fd = open_terminal();
    ASSERT_GE(fd, 0);
    std::string read;
    ASSERT_TRUE(dial(fd, &read)) << rig::escape(read);
    read.clear();

    constexpr std::size_t kSize = 64 * 1024;
    const std::string block = testkit::call_data(kSize, 5, 1024, 7 * 1024);
    std::size_t sent = 0;
    int fullest = 0;
    // Nothing read for 20 s, then 8 octets a turn (1.6 KB/s), less than
    // the echo brings, until the block is written; then all there is.
    for (int ms = 0; ms < 300'000 && read.size() < kSize; ms += 5) {
        turn();
        if (sent < kSize) {
            const ssize_t n = ::write(fd, block.data() + sent, std::min<std::size_t>(1024, kSize - sent));
            if (n > 0) sent += static_cast<std::size_t>(n);
            int waiting = 0;
            if (::ioctl(fd, FIONREAD, &waiting) == 0) fullest = std::max(fullest, waiting);
            char buf[8];
            const ssize_t got = ms < 20'000 ? 0 : ::read(fd, buf, sizeof buf);
            if (got > 0) read.append(buf, static_cast<std::size_t>(got));
        } else {
            take(fd, &read);
        }
    }
    EXPECT_GT(fullest, 2048) << "the terminal did not fill";
    ASSERT_EQ(sent, kSize);
    ASSERT_EQ(read.size(), kSize) << "octets lost or added on the way back";
    const auto differ = std::mismatch(block.begin(), block.end(), read.begin());
    EXPECT_EQ(differ.first, block.end()) << "the echo differs from octet " << differ.first - block.begin();
    ::close(fd);
}

// In a call, the program closes the terminal and the next opens it at
// once: the port closes in between, DTR drops and the call ends; the next
// program finds the modem idle in command mode, nothing of the call's.
TEST_F(RunnerCall, ACloseFollowedAtOnceByAnOpenEndsTheCall) {
    int fd = open_terminal();
    ASSERT_GE(fd, 0);
    std::string read;
    ASSERT_TRUE(dial(fd, &read)) << rig::escape(read);
    ASSERT_EQ(modem::x_modem_state, 6u) << "on line";
    ASSERT_EQ(::write(fd, "echo me\r", 8), 8);
    ASSERT_TRUE(until(fd, "echo me\r", &read, 5000)) << rig::escape(read);
    ::close(fd);
    fd = open_terminal();
    ASSERT_GE(fd, 0);
    read.clear();
    ASSERT_EQ(::write(fd, "AT\r", 3), 3);
    EXPECT_TRUE(until(fd, "OK\r\n", &read, 5000)) << rig::escape(read);
    EXPECT_EQ(rig::escape(read), rig::escape("AT\r\r\nOK\r\n"));
    EXPECT_NE(modem::x_modem_state, 6u) << "the call is still up";
    ::close(fd);
}

}  // namespace
