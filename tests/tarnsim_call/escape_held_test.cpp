// A program that stops reading in the middle of an error-corrected call and
// types the escape, through the real program on the real clock. With
// XON/XOFF it sends XOFF; with RTS/CTS it just stops reading, and once the
// terminal, the bridge and the port's buffer are full the port's handshake
// drops RTS. Either way it then reads on: the escape's OK comes after the
// data that was held for it, and after ATO the rest, in order, none lost.
// A call and two rounds of data: about thirty seconds.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "tests/rig/rig.h"
#include "tests/tarnsim/program.h"
#include "tests/tarnsim_call/terminal.h"

namespace {

using tarnsimtest::Clock;
using tarnsimtest::Terminal;
using std::chrono::seconds;

std::string random_block(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

const std::string kOk = "\r\nOK\r\n";

TEST(TarnsimEscape, AProgramThatStopsReadingGetsTheOkAfterTheDataAndTheRestAfterAto) {
    tarnsimtest::Program program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10))) << "tarnsim printed no terminal paths";
    Terminal a(program.link());
    Terminal b(program.link2());
    ASSERT_TRUE(a.is_open() && b.is_open());
    auto step = [] { return Clock::now() + seconds(30); };
    termios t{};
    ASSERT_EQ(::tcgetattr(a.fd(), &t), 0);
    t.c_cflag |= CRTSCTS;  // the port's RTS handshake
    ASSERT_EQ(::tcsetattr(a.fd(), TCSANOW, &t), 0);

    // LAPM without compression. The caller starts with XON/XOFF, dials blind
    // (X1) with a 300 ms escape guard time (S12); the answerer gives up a
    // lost carrier after 0.5 s (S10).
    ASSERT_TRUE(b.type("ATE0\\N4%C0\\Q3S10=5\r", step()));
    ASSERT_TRUE(b.expect("OK\r\n", step())) << b.since_mark();
    ASSERT_TRUE(a.type("ATE0\\N4%C0\\Q1X1S12=20\r", step()));
    ASSERT_TRUE(a.expect("OK\r\n", step())) << a.since_mark();
    ASSERT_TRUE(a.type("ATDT1002\r", step()));
    ASSERT_TRUE(b.expect("RING\r\n", step())) << b.since_mark();
    ASSERT_TRUE(b.type("ATA\r", step()));
    ASSERT_TRUE(a.expect("CONNECT", step()) && a.expect("\r\n", step())) << a.since_mark();
    ASSERT_TRUE(b.expect("CONNECT", step()) && b.expect("\r\n", step())) << b.since_mark();

    // One round: the caller holds off, the answerer sends, the caller types
    // the escape, reads on, and after ATO reads the rest.
    auto round = [&](bool rts, std::size_t size, unsigned seed) {
        const std::string data = random_block(size, seed);
        const std::size_t from = a.read().size();
        if (!rts) {
            ASSERT_TRUE(a.type("\x13", step()));
        }
        ASSERT_TRUE(b.type(data, step())) << "the answerer's data";
        ::usleep(3'000'000);  // the data piles up in the caller's modem
        ASSERT_TRUE(a.type("+++", step()));
        ::usleep(600'000);
        if (!rts) {
            ASSERT_TRUE(a.type("\x11", step()));
        }
        ASSERT_TRUE(a.expect_from(from, kOk, step())) << a.since_mark();
        const std::size_t held = a.mark() - kOk.size() - from;
        EXPECT_GT(held, 0u) << rts;
        EXPECT_TRUE(a.read().compare(from, held, data, 0, held) == 0) << rts << ": the data before the OK";
        ASSERT_TRUE(a.type("ATO\r", step()));
        ASSERT_TRUE(a.expect("CONNECT", step()) && a.expect("\r\n", step())) << a.since_mark();
        const std::size_t rest = a.mark();
        const auto deadline = step();
        while (a.read().size() < rest + size - held && Clock::now() < deadline) {
            ::usleep(100'000);
            a.take();
        }
        EXPECT_EQ(a.read().size() - rest, size - held) << rts << ": the data after ATO";
        EXPECT_TRUE(a.read().compare(rest, size - held, data, held) == 0) << rts << ": the data after ATO";
    };

    // XON/XOFF: the computer's port has no flow control of its own here
    // (its RTS handshake means nothing to a modem set to XON/XOFF), so the
    // XON lets out all the modem holds for it at once, and the OK right
    // after it, into the port's 4 KB read buffer. A runner slow to empty
    // that buffer (a loaded machine) would lose what does not fit: the
    // block stays below the modem's 4 KB ring, so what is held and the OK
    // fit the port's buffer whenever they come. The rest after ATO with
    // XON/XOFF is the virtual-clock links' part.
    round(false, 3 * 1024, 1);
    if (HasFatalFailure()) return;

    // RTS/CTS: more than the terminal, the bridge and the port hold.
    ::usleep(500'000);
    ASSERT_TRUE(a.type("+++", step()));
    ASSERT_TRUE(a.expect_from(a.read().size(), kOk, step())) << a.since_mark();
    ASSERT_TRUE(a.type("AT\\Q3\r", step()));
    ASSERT_TRUE(a.expect(kOk, step())) << a.since_mark();
    ASSERT_TRUE(a.type("ATO\r", step()));
    ASSERT_TRUE(a.expect("CONNECT", step()) && a.expect("\r\n", step())) << a.since_mark();
    round(true, 48 * 1024, 2);
    if (HasFatalFailure()) return;

    ::usleep(500'000);
    ASSERT_TRUE(a.type("+++", step()));
    ASSERT_TRUE(a.expect_from(a.read().size(), kOk, step())) << a.since_mark();
    ASSERT_TRUE(a.type("ATH\r", step()));
    ASSERT_TRUE(a.expect(kOk, step())) << a.since_mark();
    EXPECT_TRUE(b.expect("NO CARRIER\r\n", step())) << b.since_mark();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0) << "tarnsim ended cleanly";
}

}  // namespace
