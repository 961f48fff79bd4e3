// A call between the two modems of the real tarnsim program, on the real
// clock, as a person makes it with two communications programs: ATDT1002 on
// the first terminal, RING and ATA on the second, CONNECT with the rate on
// both, 4 KB each way in plain asynchronous mode, then +++ and ATH on the
// first and NO CARRIER on the second; SIGTERM ends the program cleanly.
// Dialling, ringing, training and the data at the line rate take their real
// time, so this test runs for about fifteen seconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "tests/rig/rig.h"
#include "tests/tarnsim/program.h"
#include "tests/tarnsim_call/terminal.h"

namespace {

using tarnsimtest::Clock;
using std::chrono::seconds;

using tarnsimtest::Terminal;

std::string random_block(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

class TarnsimCall : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(program.start()); }

    tarnsimtest::Program program;
};

TEST_F(TarnsimCall, DialAnswerCarry4KilobytesEachWayAndHangUp) {
    ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10))) << "tarnsim printed no terminal paths";
    Terminal a(program.link());
    Terminal b(program.link2());
    ASSERT_TRUE(a.is_open() && b.is_open());
    auto step = [] { return Clock::now() + seconds(20); };

    // Plain asynchronous data: error control off, hardware flow control.
    // The caller dials blind (X1) with an escape guard time of 300 ms
    // (S12), and the answerer gives up a lost carrier after 0.5 s (S10):
    // the dial tone and those times are not what this test is about.
    for (Terminal* t : {&a, &b}) {
        ASSERT_TRUE(t->type(t == &a ? "AT&K3\\N0X1S12=20\r" : "AT&K3\\N0S10=5\r", step()));
        ASSERT_TRUE(t->expect("OK\r\n", step())) << t->since_mark();
    }

    ASSERT_TRUE(a.type("ATDT1002\r", step()));
    ASSERT_TRUE(b.expect("RING\r\n", step())) << "no ring on the second line: " << b.since_mark();
    ASSERT_TRUE(b.type("ATA\r", step()));
    ASSERT_TRUE(a.expect_from(0, "CONNECT", step()) && a.expect("\r\n", step())) << a.since_mark();
    ASSERT_TRUE(b.expect_from(0, "CONNECT", step()) && b.expect("\r\n", step())) << b.since_mark();
    const std::regex connect(R"(\r\nCONNECT (\d+)( NoEC)?\r\n$)");
    std::smatch rate_a, rate_b;
    std::string head_a = a.read().substr(0, a.mark());
    std::string head_b = b.read().substr(0, b.mark());
    ASSERT_TRUE(std::regex_search(head_a, rate_a, connect)) << rig::escape(head_a);
    ASSERT_TRUE(std::regex_search(head_b, rate_b, connect)) << rig::escape(head_b);
    EXPECT_EQ(rate_a[1], rate_b[1]) << "both ends report the same rate";
    EXPECT_GE(std::stoi(rate_a[1]), 2400);

    // 4 KB each way at once, written as fast as each terminal takes them:
    // twice what the modem lets the serial layer queue before the line
    // drains it, so the line holds the port's writes back. Volume, with
    // every buffer on the way going round many times, is carried on the
    // virtual clock: 64 KB through the bridge and tarnnt's serial layer
    // (TarnsimBridge), 10 KB each way in plain asynchronous mode through the
    // emulated UART (SerialPath).
    const std::size_t kSize = 4 * 1024;
    const std::string to_b = random_block(kSize, 1);
    const std::string to_a = random_block(kSize, 2);
    const std::size_t from_a = a.mark(), from_b = b.mark();
    std::size_t sent_a = 0, sent_b = 0;
    auto deadline = Clock::now() + seconds(90);
    while (Clock::now() < deadline &&
           (a.read().size() < from_a + kSize || b.read().size() < from_b + kSize)) {
        pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
        if (sent_a < kSize) p[0].events |= POLLOUT;
        if (sent_b < kSize) p[1].events |= POLLOUT;
        ::poll(p, 2, 100);
        if (sent_a < kSize) {
            ssize_t n = ::write(a.fd(), to_b.data() + sent_a, std::min<std::size_t>(1024, kSize - sent_a));
            if (n > 0) sent_a += static_cast<std::size_t>(n);
        }
        if (sent_b < kSize) {
            ssize_t n = ::write(b.fd(), to_a.data() + sent_b, std::min<std::size_t>(1024, kSize - sent_b));
            if (n > 0) sent_b += static_cast<std::size_t>(n);
        }
        a.take();
        b.take();
    }
    ASSERT_EQ(b.read().size(), from_b + kSize) << "bytes lost or added on the way to the second modem";
    ASSERT_EQ(a.read().size(), from_a + kSize) << "bytes lost or added on the way to the first modem";
    EXPECT_TRUE(b.read().compare(from_b, kSize, to_b) == 0) << "the first modem's data arrived changed";
    EXPECT_TRUE(a.read().compare(from_a, kSize, to_a) == 0) << "the second modem's data arrived changed";

    // The escape needs its guard time of quiet on either side of +++.
    ::usleep(500'000);
    std::size_t before = a.read().size();
    ASSERT_TRUE(a.type("+++", step()));
    ASSERT_TRUE(a.expect_from(before, "OK\r\n", step())) << a.since_mark();
    ASSERT_TRUE(a.type("ATH\r", step()));
    ASSERT_TRUE(a.expect("OK\r\n", step())) << a.since_mark();
    ASSERT_TRUE(b.expect_from(from_b + kSize, "NO CARRIER\r\n", step())) << b.since_mark();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0) << "tarnsim ended cleanly";
}

// Speed 0 (B0) is the POSIX way to hang up a modem line: on the terminal of
// a modem in a call it drops DTR, so the modem hangs up and the far side
// shows NO CARRIER; a speed set again raises DTR, and the modem calls
// again.
TEST_F(TarnsimCall, SpeedZeroHangsUpAndASpeedSetAgainBringsTheModemBack) {
    ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10))) << "tarnsim printed no terminal paths";
    Terminal a(program.link());
    Terminal b(program.link2());
    ASSERT_TRUE(a.is_open() && b.is_open());
    auto step = [] { return Clock::now() + seconds(20); };
    auto set_speed = [&a](speed_t speed) {
        termios t{};
        return ::tcgetattr(a.fd(), &t) == 0 && ::cfsetispeed(&t, speed) == 0 && ::cfsetospeed(&t, speed) == 0 &&
               ::tcsetattr(a.fd(), TCSANOW, &t) == 0;
    };
    // The far modem answers at once and gives up a lost carrier after 0.5 s
    // (S10); the caller dials blind (X1).
    ASSERT_TRUE(b.type("ATS0=1S10=5\r", step()));
    ASSERT_TRUE(b.expect("OK\r\n", step())) << b.since_mark();
    ASSERT_TRUE(set_speed(B115200));
    ASSERT_TRUE(a.type("ATX1DT1002\r", step()));
    ASSERT_TRUE(a.expect("CONNECT", step()) && a.expect("\r\n", step())) << a.since_mark();
    ASSERT_TRUE(b.expect("CONNECT", step()) && b.expect("\r\n", step())) << b.since_mark();

    ASSERT_TRUE(set_speed(B0));
    EXPECT_TRUE(b.expect("NO CARRIER\r\n", step())) << "far side: " << b.since_mark();
    ASSERT_TRUE(set_speed(B115200));
    ::usleep(1'000'000);  // the far modem back on hook
    ASSERT_TRUE(a.type("ATX1DT1002\r", step()));
    EXPECT_TRUE(b.expect("RING\r\n", step())) << b.since_mark();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0) << "tarnsim ended cleanly";
}

// A program that opens the COM port after another closed it gets nothing the
// modem produced while the port was closed: neither the answer to the close
// (the hang-up's reply) nor the RINGs of a call that came meanwhile.
TEST_F(TarnsimCall, AReopenedPortGetsNothingFromBeforeItsOpen) {
    ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10))) << "tarnsim printed no terminal paths";
    auto step = [] { return Clock::now() + seconds(20); };
    {
        Terminal b(program.link2());
        ASSERT_TRUE(b.is_open());
        ASSERT_TRUE(b.type("ATS0=0\r", step()));
        ASSERT_TRUE(b.expect("OK\r\n", step())) << b.since_mark();
    }
    {
        Terminal a(program.link());
        ASSERT_TRUE(a.is_open());
        ASSERT_TRUE(a.type("ATDT1002\r", step()));
        ::usleep(5'000'000);  // the second modem rings with its port closed
    }  // the caller hangs up
    ::usleep(1'000'000);
    Terminal b(program.link2());
    ASSERT_TRUE(b.is_open());
    ASSERT_TRUE(b.type("AT\r", step()));
    ASSERT_TRUE(b.expect("OK\r\n", step())) << b.since_mark();
    EXPECT_EQ(rig::escape(b.read()), rig::escape("AT\r\r\nOK\r\n")) << "a backlog from before the open";

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0) << "tarnsim ended cleanly";
}

}  // namespace

// A Windows 2000 machine made bare by tarnsim (the driver installed by Plug
// and Play) as the first modem, the default NT 4.0 machine as the second: the
// first boots tarnwdm through the Plug-and-Play manager, its COM port
// answers AT, and a call to the second modem connects.
TEST(TarnsimWindows2000, TheMachineBootsAnswersAtAndCallsTheNt4Modem) {
    char folder[] = "/tmp/tarnsim-w2k-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string bare = std::string(TARNSIM_PATH) + " --machine " + dir + "/machine1 --bare --os w2k 2>/dev/null";
    ASSERT_EQ(std::system(bare.c_str()), 0);
    {
        tarnsimtest::Program program;
        ASSERT_TRUE(program.start(dir));
        ASSERT_TRUE(program.read_paths(Clock::now() + seconds(20)))
            << program.read_log("\n", Clock::now() + seconds(1));
        Terminal a(program.link());
        Terminal b(program.link2());
        ASSERT_TRUE(a.is_open() && b.is_open());
        auto step = [] { return Clock::now() + seconds(20); };
        for (Terminal* t : {&a, &b}) {
            ASSERT_TRUE(t->type("AT\r", step()));
            ASSERT_TRUE(t->expect("OK\r\n", step())) << t->since_mark();
        }
        ASSERT_TRUE(a.type("ATDT1002\r", step()));
        // Dialling and the first ring take longer on a loaded machine under
        // the sanitizers.
        ASSERT_TRUE(b.expect("RING\r\n", Clock::now() + seconds(60))) << "no ring on the second line: " << b.since_mark();
        ASSERT_TRUE(b.type("ATA\r", step()));
        EXPECT_TRUE(a.expect_from(0, "CONNECT", step())) << a.since_mark();
        EXPECT_TRUE(b.expect_from(0, "CONNECT", step())) << b.since_mark();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(Clock::now() + seconds(20)), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
