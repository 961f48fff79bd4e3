// The Windows 2000 machine's console through the real program on the real
// clock: a bare Windows 2000 machine (tarnwdm installed by Plug and Play) on
// the first line, the default NT 4.0 machine on the second. A V.42bis call
// between them carries a block each way intact; then surprise removal and
// standby during a call end it (NO CARRIER on the far side), a rebalance is
// refused while the port is open and goes through on the closed port, and
// afterwards the port answers AT. Standby ends at a set time, or with a ring
// while a program holds the port open. Each of three removals stops the
// driver, and its diagnostics device answers after each insertion.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "tests/rig/rig.h"
#include "tests/tarnsim/program.h"
#include "tests/tarnsim_call/terminal.h"
#include "testkit/call_data.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tarnsimtest::Clock;
using tarnsimtest::Terminal;

class W2kConsole : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tarnsim-w2kcXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        machines = dir;
        const std::string bare = std::string(TARNSIM_PATH) + " --machine " + machines +
                                 "/machine1 --bare --os w2k >/dev/null 2>&1 </dev/null";
        ASSERT_EQ(std::system(bare.c_str()), 0);
        ASSERT_TRUE(program.start(machines));
        ASSERT_TRUE(program.read_paths(Clock::now() + seconds(20))) << program.read_log("\n", Clock::now());
        a = std::make_unique<Terminal>(program.link());
        b = std::make_unique<Terminal>(program.link2());
        ASSERT_TRUE(a->is_open() && b->is_open());
        // The NT 4.0 modem answers at once and gives up a lost carrier after
        // 0.5 s (S10): its carrier-loss time is not what these tests are about.
        ASSERT_TRUE(b->type("ATS0=1S10=5\r", step()));
        ASSERT_TRUE(b->expect("OK\r\n", step())) << b->since_mark();
        ASSERT_TRUE(at_ok()) << a->since_mark();
    }
    void TearDown() override {
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(Clock::now() + seconds(20)), 0) << program.read_log("\n", Clock::now());
        std::error_code ec;
        fs::remove_all(machines, ec);
    }
    static Clock::time_point step() { return Clock::now() + seconds(20); }
    ::testing::AssertionResult logged(const std::string& text) {
        const std::string log = program.read_log(text, Clock::now() + seconds(10));
        if (log.find(text) != std::string::npos) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not in the log: " << log;
    }
    bool at_ok() { return a->type("AT\r", step()) && a->expect("OK\r\n", step()); }
    // The Windows 2000 modem calls the NT 4.0 modem, which answers. It
    // dials blind (X1): the dial tone is not what these tests are about.
    bool call() {
        return a->type("ATX1DT1002\r", step()) && a->expect("CONNECT", step()) && a->expect("V42bis\r\n", step()) &&
               b->expect("CONNECT", step()) && b->expect("V42bis\r\n", step());
    }

    std::string machines;
    tarnsimtest::Program program;
    std::unique_ptr<Terminal> a, b;
};

// At 33600 bit/s the line moves about 4 KB a second of bytes that do not
// compress and over 20 KB a second of text. The block is 24 KB: text with a
// kilobyte of random octets after every 7 KB, so that the compressor goes
// to transparent mode in each of the three kilobytes and back in the text
// after the first two, and its dictionary fills and is reused, in about 2 s
// of line time. (The volume, a
// megabyte through tarnwdm, is carried on the virtual clock by
// W2kServerCall.AMegabyteGoesUpAndComesBackIntact.)
TEST_F(W2kConsole, AV42bisCallCarriesABlockEachWayIntact) {
    constexpr std::size_t kBlock = 24 * 1024;
    const std::string to_b = testkit::call_data(kBlock, 1, 7 * 1024, 1024);
    const std::string to_a = testkit::call_data(kBlock, 2, 7 * 1024, 1024);
    ASSERT_TRUE(call()) << a->since_mark() << " / " << b->since_mark();
    const std::size_t a_from = a->read().size();
    const std::size_t b_from = b->read().size();
    // Both ways at once, a slice at a time, reading both sides as it goes.
    const Clock::time_point deadline = Clock::now() + seconds(120);
    std::size_t a_sent = 0, b_sent = 0;
    auto send = [](Terminal& t, const std::string& data, std::size_t& sent) {
        if (sent == data.size()) return;
        const ssize_t n = ::write(t.fd(), data.data() + sent, std::min<std::size_t>(1024, data.size() - sent));
        if (n > 0) sent += static_cast<std::size_t>(n);
    };
    while (Clock::now() < deadline &&
           (a->read().size() < a_from + to_a.size() || b->read().size() < b_from + to_b.size())) {
        send(*a, to_b, a_sent);
        send(*b, to_a, b_sent);
        a->take();
        b->take();
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_GE(a->read().size(), a_from + to_a.size()) << "the Windows 2000 side got " << a->read().size() - a_from;
    ASSERT_GE(b->read().size(), b_from + to_b.size()) << "the NT 4.0 side got " << b->read().size() - b_from;
    EXPECT_TRUE(a->read().compare(a_from, to_a.size(), to_a) == 0) << "the block to Windows 2000 changed";
    EXPECT_TRUE(b->read().compare(b_from, to_b.size(), to_b) == 0) << "the block to NT 4.0 changed";
}

// The modem taken away (removal, standby, stop) and brought back: the
// console's answers, NO CARRIER on the far side when it was in a call, and the
// modem answering AT afterwards.
struct AwayCase {
    const char* away;       // the command that takes the modem away
    const char* away_done;  // what the console says it did
    const char* back;
    const char* back_done;
    bool during_call;  // the modem loses power in a call: NO CARRIER on the far side
    bool closed;       // the port is closed first (idle) and opened again after
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.away << (c.during_call ? " in a call" : " idle"); }

class W2kAway : public W2kConsole {
protected:
    void away_and_back(const AwayCase& c) {
        SCOPED_TRACE(c.away);
        if (c.during_call) {
            ASSERT_TRUE(call()) << a->since_mark() << " / " << b->since_mark();
            ASSERT_TRUE(a->type("from windows 2000\r\n", step()));
            ASSERT_TRUE(b->expect("from windows 2000\r\n", step())) << b->since_mark();
        }
        if (c.closed) {
            a.reset();
            std::this_thread::sleep_for(milliseconds(300));
        }
        ASSERT_TRUE(program.command(c.away));
        EXPECT_TRUE(logged(c.away_done));
        if (c.during_call) {
            EXPECT_TRUE(b->expect("\r\nNO CARRIER\r\n", step())) << "far side: " << b->since_mark();
        }
        ASSERT_TRUE(program.command(c.away));
        EXPECT_TRUE(logged(std::string(c.away) + ": ")) << "a second " << c.away << " changes nothing";
        ASSERT_TRUE(program.command(c.back));
        EXPECT_TRUE(logged(c.back_done));
        // The driver starts a new port after an insertion and the program
        // opens it again, as it opens the port it closed for the stop.
        if (c.closed || std::string(c.back) == "insert") {
            a.reset();
            std::this_thread::sleep_for(milliseconds(300));
            a = std::make_unique<Terminal>(program.link());
            ASSERT_TRUE(a->is_open());
        }
        EXPECT_TRUE(at_ok()) << a->since_mark();
    }
};

constexpr AwayCase kRemove{"remove", "the card was pulled from its socket", "insert", "the card was put into its socket",
                           false, false};
constexpr AwayCase kSleep{"sleep", "the system went to standby (S3)", "wake", "the system is working again (S0)", false,
                          false};
constexpr AwayCase kStop{"stop", "the modem's device was stopped", "start", "the modem's device was started again",
                         false, true};

// Surprise removal or standby in a call ends it; each has a call of its own,
// so that each test stays short on the real clock.
class W2kAwayInACall : public W2kAway, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(W2kAwayInACall, EndsTheCallAndTheModemAnswersAfter) { away_and_back(GetParam()); }

constexpr AwayCase in_a_call(AwayCase c) {
    c.during_call = true;
    return c;
}

INSTANTIATE_TEST_SUITE_P(RemovalAndStandby, W2kAwayInACall, ::testing::Values(in_a_call(kRemove), in_a_call(kSleep)),
                         [](const ::testing::TestParamInfo<AwayCase>& p) { return std::string(p.param.away); });

// A getty-style program (local mode off, as mgetty sets it for a login) on
// the Windows 2000 modem's terminal is hung up when the call ends by the
// card's removal or by standby, as when the far end hangs up: it gets end
// of file, and the terminal's next program has the modem again.
class W2kGetty : public W2kConsole, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(W2kGetty, IsHungUpWhenTheCallEnds) {
    const AwayCase& c = GetParam();
    termios t{};
    ASSERT_EQ(::tcgetattr(a->fd(), &t), 0);
    t.c_cflag &= ~tcflag_t{CLOCAL};
    ASSERT_EQ(::tcsetattr(a->fd(), TCSANOW, &t), 0);
    ASSERT_TRUE(call()) << a->since_mark() << " / " << b->since_mark();
    // Data has crossed: the terminal's carrier is up.
    ASSERT_TRUE(a->type("login: \r\n", step()));
    ASSERT_TRUE(b->expect("login: \r\n", step())) << b->since_mark();
    ASSERT_TRUE(program.command(c.away));
    EXPECT_TRUE(logged(c.away_done));
    EXPECT_TRUE(b->expect("\r\nNO CARRIER\r\n", step())) << "far side: " << b->since_mark();
    EXPECT_TRUE(logged("line 1001 (COM3) lost the carrier: " + program.path() + " hung up"));
    bool ended = false;
    for (const auto end = step(); !ended && Clock::now() < end;) {
        char buf[256];
        const ssize_t n = ::read(a->fd(), buf, sizeof buf);
        ended = n == 0 || (n < 0 && errno != EAGAIN);
        if (!ended) std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(ended) << "the program on the terminal was not hung up";
    ASSERT_TRUE(program.command(c.back));
    EXPECT_TRUE(logged(c.back_done));
    a.reset();
    a = std::make_unique<Terminal>(program.link());
    ASSERT_TRUE(a->is_open());
    EXPECT_TRUE(at_ok()) << a->since_mark();
}

INSTANTIATE_TEST_SUITE_P(RemovalAndStandby, W2kGetty, ::testing::Values(kRemove, kSleep),
                         [](const ::testing::TestParamInfo<AwayCase>& p) { return std::string(p.param.away); });

TEST_F(W2kAway, ARebalanceNeedsTheClosedPortAndIdleRemovalAndStandbyCloseItFirst) {
    // The driver refuses to stop a port a program holds open.
    ASSERT_TRUE(program.command("stop"));
    EXPECT_TRUE(logged("stop: the driver refused the query-stop"));
    ASSERT_TRUE(program.command("start"));
    EXPECT_TRUE(logged("start: the device is not stopped"));

    for (AwayCase c : {kStop, kSleep, kRemove}) {
        c.closed = true;
        away_and_back(c);
        if (HasFatalFailure()) return;
    }
}

// The card pulled and put back three times while the terminal holds the
// port: each removal stops the driver once the port has let go of the card,
// which the message program hears, and after each insertion the
// diagnostics program finds the driver's diagnostics device again and it
// answers; the terminal then gets OK on the new card's port.
TEST_F(W2kConsole, EachOfThreeRemovalsStopsTheDriverAndTheDiagnosticsDeviceAnswersAfter) {
    // The times the text is in the log, waiting up to 20 s for it to be
    // there that often.
    auto logged_times = [&](const std::string& text, int times) {
        const Clock::time_point deadline = Clock::now() + seconds(20);
        int n = 0;
        do {
            const std::string log = program.read_log(std::string(1, '\0'), Clock::now() + milliseconds(100));
            n = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        } while (n < times && Clock::now() < deadline);
        return n;
    };
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(program.command("remove"));
        ASSERT_EQ(logged_times(": modem message 0: the modem driver is stopping", cycle), cycle);
        ASSERT_TRUE(program.command("insert"));
        ASSERT_EQ(logged_times(": the diagnostics device answers again", cycle), cycle);
        a.reset();
        std::this_thread::sleep_for(milliseconds(300));
        a = std::make_unique<Terminal>(program.link());
        ASSERT_TRUE(a->is_open());
        EXPECT_TRUE(at_ok()) << a->since_mark();
    }
}

TEST_F(W2kConsole, StandbyEndsAtItsTimeOrWithARingOnTheOpenPort) {
    ASSERT_TRUE(program.command("sleep 0"));
    EXPECT_TRUE(logged("sleep: the time to wake is a whole number of seconds"));
    ASSERT_TRUE(program.command("sleep 2"));
    EXPECT_TRUE(logged("the system went to standby (S3); it wakes in 2 s"));
    EXPECT_TRUE(logged("the system woke at its set time (S0)"));
    EXPECT_TRUE(at_ok()) << a->since_mark();

    // The open port armed the wake on a ring: the far modem's call wakes the
    // system and the modem answers it.
    ASSERT_TRUE(program.command("sleep"));
    EXPECT_TRUE(logged("the system went to standby (S3)"));
    ASSERT_TRUE(b->type("ATS0=0\r", step()));
    ASSERT_TRUE(b->expect("OK\r\n", step())) << b->since_mark();
    ASSERT_TRUE(b->type("ATX1DT1001\r", step()));
    EXPECT_TRUE(logged("a ring woke the system (S0)")) << "the caller: " << b->since_mark();
    ASSERT_TRUE(a->expect("RING\r\n", step())) << a->since_mark();
    ASSERT_TRUE(a->type("ATA\r", step()));
    EXPECT_TRUE(a->expect("CONNECT", step())) << a->since_mark();
    EXPECT_TRUE(b->expect("CONNECT", step())) << b->since_mark();
}

}  // namespace
