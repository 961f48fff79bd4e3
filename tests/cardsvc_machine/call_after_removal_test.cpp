// NT 4.0 with card services, on the virtual clock: a program on the COM port
// (through tarnsim's bridge) calls tarnsim's V.90 server; the card pulled
// from its socket in the call ends it, and once the card is back and the
// bridge has opened the port again, the modem answers AT, calls again and
// connects, and the server's greeting arrives.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "apps/tarnsim/com_bridge.h"
#include "controller/datalink/rings.h"
#include "sim/clock.h"
#include "tests/cardsvc_machine/cs_machine.h"
#include "tests/rig/rig.h"

namespace {

using CsCardInACall = tarnsimtest::CsMachine;

TEST_F(CsCardInACall, PulledInACallAndPutBackTheModemCallsAgainAndConnects) {
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, true})) << machine->com_name();
    std::string read;
    // Runs the machine 5 ms at a time, the program reading, until done() or
    // limit_ms of machine time.
    auto run_until = [&](const std::function<bool()>& done, int limit_ms) {
        for (int ms = 0; ms < limit_ms; ms += 5) {
            ntsim::clock_advance_ms(5);
            machine->step();
            com.pump();
            read += com.read(4096);
            if (done()) return true;
        }
        return false;
    };
    auto greeted_after = [&](std::size_t from) {
        return [&read, from] { return read.find(tarnsim::kServerBanner, from) != std::string::npos; };
    };

    com.write("ATDT2000\r");
    ASSERT_TRUE(run_until(greeted_after(0), 60'000)) << rig::escape(read);

    std::string error;
    ASSERT_TRUE(machine->remove_card(&error)) << error;
    run_until([] { return false; }, 500);
    ASSERT_TRUE(machine->insert_card(&error)) << error;
    // The bridge opens the port again once the card is back; the program
    // types AT every 100 ms until it is answered.
    std::size_t from = read.size();
    int turns = 0;
    ASSERT_TRUE(run_until(
        [&] {
            if (++turns % 20 == 0 && com.room() >= 3) com.write("AT\r");
            return read.find("OK\r\n", from) != std::string::npos;
        },
        5'000))
        << rig::escape(read.substr(from));

    from = read.size();
    com.write("ATDT2000\r");
    ASSERT_TRUE(run_until(greeted_after(from), 60'000)) << rig::escape(read.substr(from));
    EXPECT_TRUE(std::regex_search(read.substr(from), std::regex("CONNECT \\d+ V42bis\r\n")))
        << rig::escape(read.substr(from));
}

// The card pulled in a call while the modem still holds bytes the program
// wrote: every pass of the bridge ends within a second of machine time, and
// the program's close that follows does not wait for a modem that is gone.
TEST_F(CsCardInACall, PulledWithBytesWaitingThePortClosesWithinASecond) {
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, true})) << machine->com_name();
    std::string read;
    auto now_ms = [] { return sim::clock_ticks() / sim::kTicksPerMs; };
    auto pass = [&] {
        ntsim::clock_advance_ms(5);
        machine->step();
        com.pump();
        read += com.read(4096);
    };
    com.write("ATDT2000\r");
    for (int ms = 0; ms < 60'000 && read.find(tarnsim::kServerBanner) == std::string::npos; ms += 5) pass();
    ASSERT_NE(read.find(tarnsim::kServerBanner), std::string::npos) << rig::escape(read);

    com.write(std::string(4000, 'x'));
    for (int ms = 0; ms < 200 && modem::UART_CommWriteCount() == 0; ms += 5) pass();
    ASSERT_GT(modem::UART_CommWriteCount(), 0u) << "the modem holds bytes untaken";
    std::string error;
    ASSERT_TRUE(machine->remove_card(&error)) << error;
    std::uint64_t longest_ms = 0;
    for (int turn = 0; turn < 400; ++turn) {
        const std::uint64_t t0 = now_ms();
        pass();
        longest_ms = std::max(longest_ms, now_ms() - t0);
    }
    EXPECT_LE(longest_ms, 1000u) << "a pass of the bridge waited for a card that is gone";
    const std::uint64_t t0 = now_ms();
    com.close();
    EXPECT_LE(now_ms() - t0, 1000u) << "the close waited for a card that is gone";
    EXPECT_FALSE(com.is_open());
    EXPECT_EQ(modem::UART_CommWriteCount(), 0u) << "what was left is dropped";
}

}  // namespace
