// A program on tarnsim's terminal types while the card is out of its
// socket, on the virtual clock: what it types is dropped, as a serial port's
// write fails then, and standard error says so once; after the insertion the
// bridge opens the port again by itself and nothing typed meanwhile runs.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/pty_port.h"
#include "apps/tarnsim/rfc2217_port.h"
#include "apps/tarnsim/runner.h"
#include "tests/cardsvc_machine/cs_machine.h"
#include "tests/rig/rig.h"

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class CsTerminal : public tarnsimtest::CsMachine {
protected:
    void SetUp() override {
        CsMachine::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(pty.create(&error)) << error;
        com = std::make_unique<tarnsim::ComBridge>(machine->com_name());
        runner = std::make_unique<tarnsim::Runner>(pty, *com, machine.get());
        runner->set_name("line 1001 (" + machine->com_name() + ")");
        fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        runner.reset();
        com.reset();
        CsMachine::TearDown();
    }
    // 2 ms of the machine and a turn of the runner's loop.
    void turn() {
        ntsim::clock_advance_ms(2);
        machine->step();
        runner->tick();
        runner->serve(0);
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) read.append(buf, static_cast<std::size_t>(n));
    }
    void turns(int ms) {
        for (int t = 0; t < ms; t += 2) turn();
    }
    bool answered(const std::string& text, int limit_ms = 4000) {
        for (int t = 0; t < limit_ms; t += 2) {
            turn();
            if (read.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The terminal's reader runs on real time: it is given a moment.
    void type(const std::string& text) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    tarnsim::PtyPort pty;
    std::unique_ptr<tarnsim::ComBridge> com;
    std::unique_ptr<tarnsim::Runner> runner;
    int fd = -1;
    std::string read;
};

TEST_F(CsTerminal, WhatIsTypedWhileTheCardIsOutIsDroppedAndSaid) {
    type("AT\r");
    ASSERT_TRUE(answered("OK\r\n")) << rig::escape(read);

    ::testing::internal::CaptureStderr();
    std::string reason;
    ASSERT_TRUE(machine->remove_card(&reason)) << reason;
    turns(200);
    type("ATI3\r");
    turns(300);
    type("ATI3\r");
    turns(300);
    ASSERT_TRUE(machine->insert_card(&reason)) << reason;
    for (int t = 0; t < 3000 && com->reopened() == 0; t += 2) turn();
    EXPECT_EQ(com->reopened(), 1) << "the bridge opens the port again by itself";
    read.clear();
    type("AT\r");
    EXPECT_TRUE(answered("OK\r\n")) << rig::escape(read);
    turns(500);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig::escape(read), rig::escape("AT\r\r\nOK\r\n")) << "what was typed while the card was out ran";
    EXPECT_EQ(count(printed, "tarnsim: line 1001 (" + machine->com_name() + ") cannot take what " + pty.path() +
                                 " writes (the port does not answer; it is opened again when it does): it is "
                                 "dropped\n"),
              1)
        << printed;
}

// A getty-style program (local mode off) is hung up when the card is pulled
// in a call, as when the far end hangs up: the port's status cannot be read
// once the carrier changed, and the carrier it had is taken as gone.
TEST_F(CsTerminal, AGettyIsHungUpWhenTheCardIsPulledInACall) {
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    t.c_cflag &= ~tcflag_t{CLOCAL};
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    const std::string before = pty.path();
    type("ATDT2000\r");
    ASSERT_TRUE(answered(tarnsim::kServerBanner, 60'000)) << rig::escape(read);
    turns(100);
    ::testing::internal::CaptureStderr();
    std::string reason;
    ASSERT_TRUE(machine->remove_card(&reason)) << reason;
    turns(200);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // The old terminal's master goes once the terminal's reader lets go of
    // it (a moment on its own thread): then the program's read ends.
    ssize_t n = -1;
    for (int i = 0; i < 400; ++i) {
        char c;
        n = ::read(fd, &c, 1);
        if (n >= 0 || errno != EAGAIN) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(n, 0) << "the program gets end of file, not " << std::strerror(errno);
    EXPECT_NE(pty.path(), before) << "a fresh terminal in its place";
    EXPECT_NE(printed.find("line 1001 (" + machine->com_name() + ") lost the carrier: " + before + " hung up"),
              std::string::npos)
        << printed;
}

// An RFC 2217 client's bytes while the card is out are dropped too: the
// port takes them off the client (the server does not hold them for later)
// and counts them for the runner to say so.
TEST_F(CsTerminal, AnRfc2217ClientsBytesWhileTheCardIsOutAreDropped) {
    ::close(fd);  // the port is the client's
    fd = -1;
    turns(10);
    tarnsim::Rfc2217Port port(*com);
    ASSERT_TRUE(port.open());
    std::string reason;
    ASSERT_TRUE(machine->remove_card(&reason)) << reason;
    const std::string dial = "ATX1DT1002\r";
    for (int t = 0; t < 300 && com->is_open(); t += 5) {
        ntsim::clock_advance_ms(5);
        machine->step();
        com->pump();
        if (com->room() >= 3) com->write("AT\r");  // the requests that find the card gone
    }
    ASSERT_FALSE(com->is_open()) << "the port still answers with its card out";
    EXPECT_EQ(port.write(reinterpret_cast<const std::uint8_t*>(dial.data()), dial.size()), dial.size());
    EXPECT_EQ(port.take_dropped(), dial.size());
    ASSERT_TRUE(machine->insert_card(&reason)) << reason;
    std::string got;
    for (int t = 0; t < 3000; t += 5) {
        ntsim::clock_advance_ms(5);
        machine->step();
        com->pump();
        got += com->read(4096);
    }
    EXPECT_EQ(com->reopened(), 1);
    EXPECT_EQ(got.find("ATX1DT1002"), std::string::npos) << rig::escape(got);
    port.close();
}

}  // namespace
