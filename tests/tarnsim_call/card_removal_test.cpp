// The card pulled from its socket during a call on a machine with card
// services, through the real programs on the real clock: a bare machine
// with card services, the modem installed by kelmset, booted by tarnsim with
// an NT 4.0 machine on the other line; a V.42bis call with data both ways;
// the console's remove ends the call (NO CARRIER on the far side) and what
// is typed while the card is out is dropped, not dialled after; insert, the
// terminal opened again, and the modem answers AT and dials the far modem,
// which rings. (That the modem, pulled in a call and put back, calls again and
// connects is carried on the virtual clock by
// CsCardInACall.PulledInACallAndPutBackTheModemCallsAgainAndConnects.)
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/rig/rig.h"
#include "tests/tarnsim/program.h"
#include "tests/tarnsim_call/terminal.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tarnsimtest::Clock;
using tarnsimtest::Terminal;

int run(const std::vector<std::string>& args, std::string* output) { return tarnsimtest::run_to_end(args, output); }

class CardRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tarnsim-cardXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        machines = dir;
        std::string out;
        ASSERT_EQ(run({TARNSIM_PATH, "--machine", machines + "/machine1", "--os", "nt4cs", "--bare"}, &out), 0)
            << out;
        out.clear();
        ASSERT_EQ(run({KELMSET_PATH, "--machine", machines + "/machine1", "SILENT", "NOREBOOT"}, &out), 0) << out;
        ASSERT_TRUE(program.start(machines));
        ASSERT_TRUE(program.read_paths(Clock::now() + seconds(10))) << program.read_log("\n", Clock::now());
    }
    void TearDown() override {
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(Clock::now() + seconds(10)), 0) << program.read_log("\n", Clock::now());
        std::error_code ec;
        fs::remove_all(machines, ec);
    }
    // Waits for a line of the program's log.
    bool logged(const std::string& text) {
        return program.read_log(text, Clock::now() + seconds(10)).find(text) != std::string::npos;
    }
    static Clock::time_point step() { return Clock::now() + seconds(20); }

    std::string machines;
    tarnsimtest::Program program;
};

TEST_F(CardRemoval, RemovalEndsTheCallAndInsertionBringsTheModemBack) {
    auto a = std::make_unique<Terminal>(program.link());
    Terminal b(program.link2());
    ASSERT_TRUE(a->is_open() && b.is_open());
    EXPECT_TRUE(logged("line 1001 on " + program.path() + " (COM4)")) << "the card-services port of kelmset";

    ASSERT_TRUE(a->type("AT\r", step()));
    ASSERT_TRUE(a->expect("OK\r\n", step())) << a->since_mark();
    // The far modem answers at once and gives up a lost carrier after 0.5 s
    // (S10): its carrier-loss time is not what this test is about.
    ASSERT_TRUE(b.type("ATS0=1S10=5\r", step()));
    ASSERT_TRUE(b.expect("OK\r\n", step())) << b.since_mark();
    // Blind dialling (X1): the dial tone is not what this test is about.
    ASSERT_TRUE(a->type("ATX1DT1002\r", step()));
    ASSERT_TRUE(a->expect("CONNECT", step()) && a->expect("V42bis\r\n", step())) << a->since_mark();
    ASSERT_TRUE(b.expect("CONNECT", step()) && b.expect("V42bis\r\n", step())) << b.since_mark();
    ASSERT_TRUE(a->type("from the card\r\n", step()));
    ASSERT_TRUE(b.expect("from the card\r\n", step())) << b.since_mark();
    ASSERT_TRUE(b.type("to the card\r\n", step()));
    ASSERT_TRUE(a->expect("to the card\r\n", step())) << a->since_mark();

    ASSERT_TRUE(program.command("remove"));
    EXPECT_TRUE(logged("the card was pulled from its socket"));
    EXPECT_TRUE(b.expect("\r\nNO CARRIER\r\n", step())) << "the far side: " << b.since_mark();
    // The port refuses what needs the card: what is typed is dropped, as a
    // serial port's write fails, and standard error says so; nothing comes
    // back.
    ASSERT_TRUE(a->type("ATX1DT1002\r", step()));
    EXPECT_FALSE(a->expect("OK\r\n", Clock::now() + milliseconds(1500))) << a->since_mark();
    EXPECT_TRUE(logged("line 1001 (COM4) cannot take what " + program.path() + " writes"));
    ASSERT_TRUE(program.command("remove"));
    EXPECT_TRUE(logged("remove: the card is not in its socket"));

    ASSERT_TRUE(program.command("insert"));
    EXPECT_TRUE(logged("the card was put into its socket"));
    // The bridge opens the port again by itself; what was typed while the
    // card was out does not dial then.
    EXPECT_FALSE(b.expect("RING", Clock::now() + seconds(3))) << "the dial typed in the removal ran: " << b.since_mark();
    // The card starts afresh with its port closed: the program opens the
    // port again.
    a.reset();
    std::this_thread::sleep_for(milliseconds(300));
    a = std::make_unique<Terminal>(program.link());
    ASSERT_TRUE(a->is_open());
    ASSERT_TRUE(a->type("AT\r", step()));
    EXPECT_TRUE(a->expect("AT\r\r\nOK\r\n", step())) << a->since_mark();
    // And it dials the far modem, once that is back on hook (its hang-up
    // reaches the exchange from the other process), which rings; it no
    // longer answers by itself.
    ASSERT_TRUE(b.type("ATS0=0H\r", step()));
    ASSERT_TRUE(b.expect("OK\r\n", step())) << b.since_mark();
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(a->type("ATX1DT1002\r", step()));
    EXPECT_TRUE(b.expect("RING\r\n", step())) << b.since_mark();
}

TEST_F(CardRemoval, TheConsoleNamesItsCommands) {
    ASSERT_TRUE(program.command("help"));
    EXPECT_TRUE(logged("insert  puts the modem card back into its socket"));
    const std::string log = program.read_log("remove  pulls", Clock::now() + seconds(5));
    EXPECT_NE(log.find("remove  pulls the modem card from its socket"), std::string::npos) << log;
    ASSERT_TRUE(program.command("eject"));
    EXPECT_TRUE(logged("unknown command \"eject\" (help lists the commands)"));
    ASSERT_TRUE(program.command("insert"));
    EXPECT_TRUE(logged("insert: the card is already in its socket"));
    // Standby and rebalance belong to Windows 2000.
    for (const char* command : {"sleep", "wake", "stop", "start"}) {
        ASSERT_TRUE(program.command(command));
        EXPECT_TRUE(logged(std::string(command) + ": only a Windows 2000 machine rebalances or sleeps"));
    }
}

}  // namespace
