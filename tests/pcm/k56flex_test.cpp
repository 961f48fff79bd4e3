// K56flex connection control against the DSP card model: the DSP's phase
// words, handshake and line measurements are scripted in its RAM, the
// overlays and tables the host loads are read back from the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/pcm/k56flex.h"
#include "tests/datapump/call_fixture.h"

namespace {

using namespace modem;
using Addresses = std::vector<std::uint16_t>;

// The helpers run the connection forward in a fixed order: start() to the phase 4 wait,
// to_data_tables() through the two handshakes, to_on_line() through settling and training. Each
// writes what the DSP would report into card RAM before the tick that reads it. An ASSERT_EQ that
// fails inside a helper ends only that helper, so the first failure printed is the one to look at.
class K56Flex : public calltest::CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        S[38] = 1;    // automatic rate
        S[108] = 22;  // mu-law
        S[42] = 1;
        S[107] = 1;
        // Any value but 0xE73B will do here: the remote retrain test writes that word just before
        // the state moves on from REMOTE_RETRAIN.
        card->set_ram(128, 0x1234);
        card->clear_blocks();
        dp_56k_init();
    }

    // The first tick: the start-up overlays, after which the DSP presents
    // no handshake yet (the core image's filler covers those words).
    void start() {
        tick();
        card->set_ram(8187, 0);
    }

    // A DSP that stopped taking a download's chunks still holds its block
    // open: the next block's header is what it reports, and nothing else.
    void expect_only_abandoned_blocks() {
        // An empty error list passes too, so this limits what may be reported without demanding a
        // report. Clearing the list lets the next case of a loop start from nothing.
        for (const std::string& e : card->protocol_errors()) EXPECT_EQ(e, "download header before the previous block ended");
        card->clear_protocol_errors();
    }

    // The addresses come in load order, and reading them clears the card's record, so a second
    // call returns only the blocks loaded since the first.
    Addresses loaded() {
        Addresses a;
        for (const auto& b : card->blocks()) a.push_back(b.address);
        card->clear_blocks();
        return a;
    }

    // From the start through phase 4 to the data-mode tables.
    void to_data_tables(std::uint16_t rate, std::vector<std::uint16_t> rbs, std::uint16_t pad = 0) {
        // rbs must hold six entries, which go to RAM words 935 to 940. Robbed bits and pad are
        // written before the 0x04 handshake, and the rate before 0x10, because the tick that sees
        // the handshake uses them. The block record is cleared before the last tick, so it then
        // holds the data-mode loads alone.
        start();
        ASSERT_EQ(dp_56k_state, K56State::TRAINING_TABLES);
        for (int i = 0; i < 6; ++i) card->set_ram(static_cast<std::uint16_t>(935 + i), rbs[static_cast<std::size_t>(i)]);
        card->set_ram(8183, pad);
        card->set_ram(8187, 0x04);
        tick();
        ASSERT_EQ(dp_56k_state, K56State::DATA_TABLES);
        card->set_ram(2100, rate);
        card->set_ram(2099, 10);
        card->set_ram(8187, 0x10);
        card->clear_blocks();
        tick();
        ASSERT_EQ(dp_56k_state, K56State::DATA_TABLES_SETTLE);
    }

    void to_on_line(std::uint16_t rate, std::vector<std::uint16_t> rbs) {
        to_data_tables(rate, rbs);
        // The data tables must settle for 500 ms before the state leaves DATA_TABLES_SETTLE; the
        // extra tick lets the state machine see that the time has passed.
        run_ms(500);
        tick();
        ASSERT_EQ(dp_56k_state, K56State::CONNECTING);
        // The bit is ORed in so that whatever else word 58 holds survives. Training then ends on
        // the thirteenth tick, as the start-up test shows, so the fourteen ticks below leave one
        // to spare.
        card->set_ram(58, static_cast<std::uint16_t>(card->ram(58) | 0x08));
        card->set_ram(74, 0x800);
        tick();
        ASSERT_EQ(dp_56k_state, K56State::TRAINING);
        tick(14);
        ASSERT_EQ(dp_56k_state, K56State::ON_LINE);
        card->clear_blocks();
    }
};

TEST_F(K56Flex, StartUpLoadsEachPhaseAndConnects) {
    start();
    EXPECT_EQ(dp_state, DP_K56FLEX);
    // The comparison is ordered, so a changed load sequence fails as well as a missing block. A
    // remote retrain repeats this list without the two leading 0x1000 loads.
    EXPECT_EQ(loaded(), (Addresses{0x1000, 0x1000, 0x10B2, 0x16EA, 0x1743, 0x212D, 0x0EE0, 0x26C1, 0x27FD}));
    EXPECT_EQ(card->ram(8176), 1);   // mu-law
    EXPECT_EQ(card->ram(8184), 20);  // automatic rate
    EXPECT_EQ(card->ram(8182), 10);
    EXPECT_EQ(card->ram(3872), 0xCEE0);
    EXPECT_EQ(card->ram(12), 15);
    ASSERT_FALSE(card->code_runs().empty());
    EXPECT_EQ(card->code_runs().back(), 0x1000);

    // Phase 4: two robbed positions, no pad.
    for (int i = 0; i < 6; ++i) card->set_ram(static_cast<std::uint16_t>(935 + i), i == 1 ? 1 : i == 4 ? 2 : 0);
    card->set_ram(8187, 0x04);
    tick();
    EXPECT_EQ(dp_56k_state, K56State::DATA_TABLES);
    // These rows reach the card without appearing in the block list checked below. Word 13 of the
    // first row lands at 10157, directly before the second row at 10158, so the check also covers
    // the end of that row.
    EXPECT_EQ(card->ram(10144), wDsp56k_MDataTb[0][0]);
    EXPECT_EQ(card->ram(10158), wDsp56k_MDataTb[1][0]);
    EXPECT_EQ(card->ram(10200), wDsp56k_MDataTb[2][0]);
    EXPECT_EQ(card->ram(10144 + 13), wDsp56k_MDataTb[0][13]);
    EXPECT_EQ(loaded(), (Addresses{0x1462, 0x10B2}));
    EXPECT_EQ(card->ram(8182), 10) << "robbed bits keep the rate limit";
    EXPECT_EQ(x_status.robbed_bits, 0x1002u);

    // Data mode at rate index 5: 22 levels, 11 in each robbed-bit table.
    card->set_ram(2100, 5);
    card->set_ram(2099, 10);
    card->set_ram(8187, 0x10);
    tick();
    EXPECT_EQ(dp_56k_state, K56State::DATA_TABLES_SETTLE);
    // One table goes to each of the six robbed-bit positions, in order. Each block here is two
    // words plus one per level: 22 levels make 24 words, 11 levels make 13. The short ones are the
    // second and fifth, matching the robbed positions 1 and 4 set above. The first word of a block
    // is the level count less one, hence 21 and 10 below.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> tables;
    for (const auto& b : card->blocks()) tables.emplace_back(b.address, b.words);
    EXPECT_EQ(tables, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{
                          {8493, 24}, {8559, 13}, {8782, 24}, {8848, 24}, {8914, 13}, {8980, 24},
                          {0x15DA, 265 - 3}, {0x2370, 521 - 3}}));
    EXPECT_EQ(card->ram(8493), 21);
    EXPECT_EQ(card->ram(8494), 5);
    EXPECT_EQ(card->ram(8559), 10);
    card->clear_blocks();

    // The stamp is taken right after the tick that loaded the tables, so the 500 ms below are
    // measured from the start of settling. Only then is 0x20 expected in word 8187; the failure
    // tests use its absence to show that tables were not announced.
    std::uint16_t stamp = dp_timer;
    ASSERT_TRUE(run_until([] { return dp_56k_state != K56State::DATA_TABLES_SETTLE; }, 1000));
    EXPECT_EQ(dp_56k_state, K56State::CONNECTING);
    EXPECT_GE(dp_since(stamp), 500);
    EXPECT_EQ(card->ram(8187), 0x20);

    card->set_ram(58, 0x08);
    card->set_ram(74, 0x800);
    tick();
    EXPECT_EQ(dp_56k_state, K56State::TRAINING);
    EXPECT_EQ(card->ram(8184), 12);
    EXPECT_EQ(card->ram(8182), 5);
    EXPECT_EQ(card->ram(8477), 0x40);
    // Messages sent before this point are discarded, so the single connect message counted below
    // must come from the ticks that finish training.
    io->clear();
    tick(12);
    EXPECT_EQ(dp_56k_state, K56State::TRAINING);
    tick();
    EXPECT_EQ(dp_56k_state, K56State::ON_LINE);
    EXPECT_EQ(x_modem_state, MODEM_ON_LINE);
    EXPECT_EQ(x_line_rate, 21u) << "rate index 5 (code 23) less two robbed positions";
    EXPECT_EQ(x_line_rate_tx, 14u);
    EXPECT_EQ(x_status.connection, 3);
    EXPECT_EQ(x_status.init_rx_rate, 21);
    EXPECT_EQ(io->count(IO_MSG_CONNECT), 1u);
}

TEST_F(K56Flex, NoRobbedBitsAndNoPadRaiseTheRateLimit) {
    // The limit word held 10 after start-up and stayed there with two robbed positions; with all
    // six clear and no pad, phase 4 lifts it to 11.
    to_data_tables(5, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(card->ram(8182), 11);
}

TEST_F(K56Flex, PhaseFailuresFallBackToV34) {
    start();
    // The code stays at 5 over both ticks and S[108] stays at 33, so the change of Mu_Law alone
    // decides between waiting and falling back.
    card->set_ram(8185, 5);
    S[108] = 33;
    Mu_Law = 0;
    tick();
    EXPECT_EQ(dp_56k_state, K56State::TRAINING_TABLES) << "code 5 is no error on an A-law line";
    Mu_Law = 1;
    tick();
    EXPECT_EQ(dp_56k_state, K56State::TO_V34);
    // Clearing the command record here ties the jump searched for below to the tick that goes from
    // TO_V34 to IN_V34. The same tick replaces the start-up values of words 3872 and 12, which
    // were 0xCEE0 and 15.
    card->clear_commands();
    tick();
    EXPECT_EQ(dp_56k_state, K56State::IN_V34);
    EXPECT_EQ(dp_state, DP_CONNECTING);
    EXPECT_EQ(card->ram(3872), 0x42F8);
    EXPECT_EQ(card->ram(12), 0);
    EXPECT_EQ(x_status.local_retrains, 1);
    bool jump = false;
    for (const auto& c : card->commands()) jump |= c.code == 0x1B && c.p(1) == 0xD0 && c.p(2) == 0x22;
    EXPECT_TRUE(jump);
}

// Code the DSP did not take whole never runs: K56flex code that does not
// load at the start is not started (the call goes on with the ordinary
// originate), and a phase's code or tables that do not load fail the phase
// as a failed table build does.
TEST_F(K56Flex, CodeThatDidNotLoadWholeIsNeverStarted) {
    x_modem_originate = 1;
    card->fault_no_acknowledge(0xC6);  // no chunk of six bytes: every image stops after its header
    tick();
    card->fault_clear();
    expect_only_abandoned_blocks();
    EXPECT_EQ(dp_56k_state, K56State::IDLE);
    EXPECT_EQ(S[107], 0) << "no host decoding";
    EXPECT_EQ(dp_state, DP_CONNECTING);
    EXPECT_TRUE(card->code_runs().empty()) << "nothing started";
    bool originate = false;
    for (const auto& c : card->commands()) originate |= c.code == 0x0E && c.p(1) == 1;
    EXPECT_TRUE(originate) << "the ordinary originate";

    struct Case {
        const char* name;
        K56State state;
        std::uint16_t ready;
        K56State after;
    };
    // Each case names the state to enter, the handshake word the DSP presents and the state
    // expected after one tick. RESTART_LOAD is given no handshake, as it loads code without
    // waiting for one.
    const Case cases[] = {
        {"phase 4", K56State::TRAINING_TABLES, 0x04, K56State::TO_V34},
        {"data mode", K56State::DATA_TABLES, 0x10, K56State::TO_V34},
        {"restart: its code", K56State::RESTART_LOAD, 0, K56State::IN_V34},
        {"restart: phase 4", K56State::RESTART_TRAINING_TABLES, 0x04, K56State::TO_V34},
        {"restart: data mode", K56State::RESTART_DATA_TABLES, 0x10, K56State::IN_V34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have moved dp_state away from DP_K56FLEX, so it is put back. Both
        // timers start at the present time so that an old stamp cannot time the phase out and hide
        // the load failure.
        dp_state = DP_K56FLEX;
        dp_56k_state = c.state;
        k56_timer = dp_timer = static_cast<std::uint16_t>(x_current_time());
        card->set_ram(2100, 5);
        card->set_ram(8187, c.ready);
        card->fault_no_acknowledge(0xC6);
        tick();
        card->fault_clear();
        expect_only_abandoned_blocks();
        EXPECT_EQ(dp_56k_state, c.after);
        EXPECT_NE(card->ram(8187), 0x20) << "not announced";
    }
}

// The fall-back to V.34 after the decoder ran: what it delivered is not
// left for error control to detect its patterns in.
TEST_F(K56Flex, FallBackLeavesNothingTheDecoderDeliveredInTheReceiveRing) {
    to_data_tables(5, {0, 0, 0, 0, 0, 0});
    run_ms(500);
    tick();
    ASSERT_EQ(dp_56k_state, K56State::CONNECTING);
    card->set_ram(58, static_cast<std::uint16_t>(card->ram(58) | 0x08));
    card->set_ram(2101, 0x04);  // poor reception: no connection
    tick();
    ASSERT_EQ(dp_56k_state, K56State::TRAINING);
    // The entries are put into the ring directly, in place of decoder output, after training has
    // begun. The empty ring at the end therefore shows that the fall-back cleared them.
    const std::uint16_t flags[] = {0x7E, 0x3F, 0x7E, 0x3F, 0x7E, 0x3F};
    io_dce_rx_write(flags, 6);
    ASSERT_TRUE(run_until([] { return dp_56k_state == K56State::IN_V34; }, 1000));
    EXPECT_EQ(io_get_dce_rx_count(), 0u);
}

TEST_F(K56Flex, PhaseFourTimesOut) {
    start();
    // Word 8187 stays 0, so the handshake never arrives. k56_timer still holds the start of the
    // wait after the failure, which lets the two checks below bound the timeout between 20000 and
    // 20100 ms.
    ASSERT_TRUE(run_until([] { return dp_56k_state != K56State::TRAINING_TABLES; }, 25000));
    EXPECT_EQ(dp_56k_state, K56State::TO_V34);
    EXPECT_GE(dp_since(k56_timer), 20000);
    EXPECT_LT(dp_since(k56_timer), 20100);
}

TEST_F(K56Flex, DspThatStopsAnsweringEndsTheCall) {
    start();
    // A DSP that gives no reply ends the call at once with no carrier, whereas a failure code or a
    // phase timeout leads to V.34.
    card->fault_no_reply(0x04);
    tick();
    EXPECT_EQ(dp_state, DP_HANG_UP);
    EXPECT_EQ(x_dial_residual, CALL_NO_CARRIER);
    EXPECT_EQ(x_status.termination, 3);
}

TEST_F(K56Flex, RemoteRetrainRestartsThePhases) {
    to_on_line(5, {0, 0, 0, 0, 0, 0});
    card->set_ram(58, static_cast<std::uint16_t>(card->ram(58) | 0x02));
    tick();
    EXPECT_EQ(dp_56k_state, K56State::REMOTE_RETRAIN_LOAD);
    EXPECT_EQ(card->ram(58) & 0x02, 0);
    EXPECT_EQ(x_status.remote_retrains, 1);
    tick(2);
    EXPECT_EQ(dp_56k_state, K56State::REMOTE_RETRAIN);
    EXPECT_EQ(loaded(), (Addresses{0x10B2, 0x16EA, 0x1743, 0x212D, 0x0EE0, 0x26C1, 0x27FD})) << "no core again";
    // This value moves the state on to the phase 4 handshake. The restart then repeats phase 4 and
    // data mode, but announces the tables with 0x20 in the same tick that loads them, without the
    // 500 ms settling of a first connect.
    card->set_ram(128, 0xE73B);
    tick();
    EXPECT_EQ(dp_56k_state, K56State::RESTART_TRAINING_TABLES);
    card->set_ram(8187, 0x04);
    tick();
    EXPECT_EQ(dp_56k_state, K56State::RESTART_DATA_TABLES);
    card->set_ram(8187, 0x10);
    tick();
    EXPECT_EQ(dp_56k_state, K56State::RECONNECTING);
    EXPECT_EQ(card->ram(8187), 0x20);
    // With earlier messages gone, the last tick must report the end of the retrain once and must
    // not send the online message.
    io->clear();
    tick();
    EXPECT_EQ(dp_56k_state, K56State::ON_LINE);
    EXPECT_EQ(io->count(IO_MSG_RETRAIN_DONE), 1u);
    EXPECT_EQ(io->count(IO_MSG_ONLINE), 0u);
}

TEST_F(K56Flex, RateChangeSkipsTheDataOverlays) {
    to_on_line(5, {0, 0, 0, 0, 0, 0});
    card->set_ram(58, static_cast<std::uint16_t>(card->ram(58) | 0x04));
    // The word still holds 0x20 from the first connect, so it is cleared to leave no handshake
    // pending until the DSP presents 0x10. A rate change goes straight to that handshake and needs
    // no phase 4.
    card->set_ram(8187, 0);
    tick();
    EXPECT_EQ(dp_56k_state, K56State::RATE_CHANGE);
    card->set_ram(2100, 4);
    card->set_ram(8187, 0x10);
    tick();
    EXPECT_EQ(dp_56k_state, K56State::RECONNECTING);
    for (std::uint16_t a : loaded()) EXPECT_TRUE(a != 0x15DA && a != 0x2370) << std::hex << a;
    tick();
    EXPECT_EQ(dp_56k_state, K56State::ON_LINE);
    // Rate index 4 is code 22, one below the 23 of index 5, and with no robbed positions nothing
    // is taken off it.
    EXPECT_EQ(x_line_rate, 22u);
}

TEST_F(K56Flex, RetrainRequests) {
    // The result tells whether the request was taken: 1 during start-up, 0 when idle. The
    // connection is then initialised again because the state was overwritten by hand.
    EXPECT_EQ(dp_56k_retrain_cmd(0), 1) << "during start-up the request is taken";
    dp_56k_state = K56State::IDLE;
    EXPECT_EQ(dp_56k_retrain_cmd(1), 0);
    dp_56k_init();
    to_on_line(12, {0, 0, 0, 0, 0, 0});
    x_modem_ec = 1;
    EXPECT_EQ(dp_56k_retrain_cmd(0), 1);
    EXPECT_EQ(dp_56k_state, K56State::RESTART_LOAD) << "with error control: restart lower";
    EXPECT_EQ(card->ram(8182), 10);

    // Writing ON_LINE back by hand reuses the same connection for the next request, so these cases
    // depend on their order. In the last one the rate setting 5 becomes limit 4, one lower.
    dp_56k_state = K56State::ON_LINE;
    x_modem_ec = 0;
    EXPECT_EQ(dp_56k_retrain_cmd(0), 1);
    EXPECT_EQ(dp_56k_state, K56State::IN_V34) << "without error control: down to V.34";
    EXPECT_EQ(dp_state, DP_REMOTE_RETRAIN);
    EXPECT_EQ(V34Mode, 1);

    dp_56k_state = K56State::ON_LINE;
    S[38] = 5;
    EXPECT_EQ(dp_56k_retrain_cmd(2), 1);
    EXPECT_EQ(dp_56k_state, K56State::RATE_CHANGE);
    EXPECT_EQ(card->ram(8182), 4);
    EXPECT_EQ(k56_retrain_flag, 2);
}

TEST_F(K56Flex, RateSettingBeyondTheTablesIsHeldAtTheHighestIndex) {
    // Setting 17 is the first one past the end: one lower is index 16, for which HostSlicerTbl has
    // no tables. 0xF9 is 249, which would be negative if read as a signed byte.
    for (std::uint8_t setting : {17, 99, 0xF9}) {
        S[38] = setting;
        dp_56k_init();
        start();
        EXPECT_EQ(card->ram(8182), 15) << int(setting);
    }
    // The loop leaves the state at TRAINING_TABLES with no handshake, so the tick in start()
    // changes nothing and the connection can go on from there. The rate setting is raised only
    // once on line, so the retrain request has to apply the bound itself.
    to_on_line(5, {0, 0, 0, 0, 0, 0});
    S[38] = 99;
    EXPECT_EQ(dp_56k_retrain_cmd(2), 1);
    EXPECT_EQ(card->ram(8182), 15);
}

TEST_F(K56Flex, NoSlicerTablesForTheRateFallsBackToV34) {
    // Rate index 14 has no list at 3 dB.
    start();
    card->set_ram(8183, 1);
    card->set_ram(8187, 0x04);
    tick();
    ASSERT_EQ(dp_56k_state, K56State::DATA_TABLES);
    card->set_ram(2100, 14);
    card->set_ram(8187, 0x10);
    card->clear_blocks();
    tick();
    EXPECT_EQ(dp_56k_state, K56State::TO_V34) << "no tables: as a failed phase";
    for (std::uint16_t a : loaded())
        for (std::uint16_t table : {8493, 8559, 8782, 8848, 8914, 8980}) EXPECT_NE(a, table) << "no slicer table loaded";
    tick();
    EXPECT_EQ(dp_56k_state, K56State::IN_V34);
    EXPECT_EQ(dp_state, DP_CONNECTING);

    // A rate change to a rate without tables: a retrain lower.
    dp_56k_init();
    to_on_line(5, {0, 0, 0, 0, 0, 0});
    // The pad changes only after a connection without one, so the tables are missing first when
    // the rate change asks for index 14.
    card->set_ram(8183, 1);
    card->set_ram(58, static_cast<std::uint16_t>(card->ram(58) | 0x04));
    card->set_ram(8187, 0);
    tick();
    ASSERT_EQ(dp_56k_state, K56State::RATE_CHANGE);
    card->set_ram(2100, 14);
    card->set_ram(8187, 0x10);
    tick();
    EXPECT_NE(dp_56k_state, K56State::RECONNECTING);
    EXPECT_NE(card->ram(8187), 0x20) << "the DSP is not told the tables are loaded";
}

class K56FallForward : public K56Flex {
protected:
    // On line at rate index 5 after a faster first connect, quiet.
    void quiet_line() {
        to_on_line(5, {0, 0, 0, 0, 0, 0});
        // The line runs at code 23, so 40 makes the first connect the faster one. The other words
        // give a good receive level and a noise of 100, well below the 382 worked out in the next
        // test but one.
        x_status.init_rx_rate = 40;
        card->set_ram(74, 0x800);
        card->set_ram(76, 100);
        card->set_ram(2101, 0);  // reception not poor
    }
};

TEST_F(K56FallForward, AfterTwoHundredAndOneQuietSecondsTheLimitRises) {
    quiet_line();
    const std::uint16_t connect_limit = card->ram(8182);
    // The wait exceeds 200000 ms, more than a 16-bit timer can count, so it is measured with the
    // 32-bit clock and not with dp_since().
    const std::uint32_t start_ms = x_current_time();
    ASSERT_TRUE(run_until([] { return dp_56k_state != K56State::ON_LINE; }, 250 * 1000));
    EXPECT_GE(x_current_time() - start_ms, 200u * 1000) << "two hundred quiet checks, one a second";
    EXPECT_EQ(dp_56k_state, K56State::RATE_CHANGE) << "a fast rate change";
    EXPECT_EQ(card->ram(8182), connect_limit + 1);
    EXPECT_EQ(k56_retrain_flag, 1);
}

TEST_F(K56FallForward, NoisyLineOrLimitWithoutThresholdStays) {
    struct Case {
        std::uint16_t noise;
        std::uint16_t limit;
        std::uint8_t loss;
        const char* why;
    };
    // Each case blocks the rise for one reason only. Noise 400 lies between the scaled threshold
    // 382 and the unscaled 408, so the first case also fails if the scaling is lost; the other two
    // have a quiet line and a limit without a table entry.
    const Case cases[] = {
        {400, 5, 0, "above the threshold 408 x 120 / 128 = 382"},
        {100, 0, 0, "limit 0: index below the table"},
        {100, 14, 2, "2 dB row, limit 14: index 40, past the table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        dp_56k_init();
        quiet_line();
        // These values go in after quiet_line(), which would otherwise overwrite the noise and
        // limit. The 202 seconds run just past the two hundred checks after which a quiet line
        // changes rate, so staying on line means the rise was refused.
        card->set_ram(76, c.noise);
        card->set_ram(8182, c.limit);
        x_status.digital_loss = c.loss;
        run_ms(202 * 1000);
        EXPECT_EQ(dp_56k_state, K56State::ON_LINE);
        EXPECT_EQ(card->ram(8182), c.limit);
    }
}

TEST_F(K56Flex, ReceiveLevelLostHangsUp) {
    to_on_line(5, {0, 0, 0, 0, 0, 0});
    // S[10] counts tenths of a second, so 14 allows 1400 ms without a good level. dp_timer1 is
    // read before the loss as the time of the last good level.
    S[10] = 14;
    card->set_ram(74, 0x50);
    std::uint16_t good = dp_timer1;
    ASSERT_TRUE(run_until([] { return dp_state != DP_K56FLEX; }, 5000));
    EXPECT_EQ(dp_state, DP_HANG_UP);
    EXPECT_GE(dp_since(good), 1400);
    EXPECT_EQ(x_status.termination, 1);
    EXPECT_EQ(x_status.ud_termination, 60);
}

TEST_F(K56Flex, IdleLeavesAndRestartsTheRom) {
    start();
    dp_56k_idle();
    EXPECT_EQ(S[107], 0);
    EXPECT_EQ(dp_56k_state, K56State::IDLE);
    EXPECT_EQ(x_modem_state, MODEM_IDLE);
}

TEST(K56Tables, SlicerTablesByLawPadAndRate) {
    // In each table word 3 is the level count less one and the levels start at word 5. t[0] has
    // the nominal levels, t[1] to t[4] those for robbed positions. With 13 levels the last is word
    // 5 + 12 = 17.
    std::uint16_t t[5][K56_TABLE_WORDS];
    auto build = [&t](std::uint8_t law, std::uint8_t pad, std::uint8_t rate) {
        return HostSlicerTbl(law, pad, rate, t[0], t[1], t[2], t[3], t[4]);
    };
    EXPECT_FALSE(build(0, 3, 5)) << "A-law with pad code 3";
    EXPECT_FALSE(build(0, 4, 5));
    EXPECT_FALSE(build(1, 1, 14));
    EXPECT_FALSE(build(1, 2, 14)) << "no 6 dB list at 58 000";
    EXPECT_FALSE(build(1, 0, 16));
    EXPECT_FALSE(build(2, 0, 5));

    // 32 000 at 0 dB, mu-law: 13 levels from the first point list.
    ASSERT_TRUE(build(1, 0, 1));
    EXPECT_EQ(t[0][3], 12);
    EXPECT_EQ(t[0][4], 4);
    EXPECT_EQ(t[0][5], 260);   // mu-law index 24
    EXPECT_EQ(t[0][17], 8316);  // index 96
    EXPECT_EQ(t[1][3], 12) << "rate index 1 and 2 put every level in the robbed tables";
    EXPECT_EQ(t[1][5 + 12], uLinTbl[128 + 96]);

    ASSERT_TRUE(build(0, 0, 1));
    EXPECT_EQ(t[0][5], 392) << "A-law index 24";
    EXPECT_EQ(t[2][5], 0);

    // Rate index 3: 18 levels, 9 in the robbed tables from the even points.
    ASSERT_TRUE(build(1, 0, 3));
    EXPECT_EQ(t[0][3], 17);
    EXPECT_EQ(t[1][3], 8);
    EXPECT_EQ(t[1][4], 4);
    // (2 * j) ^ 1 gives entries 1, 3 and so on to 17, all within the 18 levels. uLinTbl is laid
    // out in runs of 128 words, one for each table, so t[1] reads from word 128 and t[4] from word
    // 512.
    for (int j = 0; j < 9; ++j) {
        std::size_t c = CONSTBL_ADDR_TBL[2][(2 * j) ^ 1];
        EXPECT_EQ(t[1][5 + j], uLinTbl[128 * 1 + c]);
        EXPECT_EQ(t[4][5 + j], uLinTbl[128 * 4 + c]);
    }
    // Pad code 3: tB and tBP take the nominal level.
    ASSERT_TRUE(build(1, 3, 3));
    EXPECT_EQ(t[2][5], t[0][5]);
    // Robbed level 1 corresponds to nominal level 2, so word 6 here is compared with word 5 + 2 =
    // 7 of t[0].
    EXPECT_EQ(t[4][6], t[0][7]);
}

TEST(K56Tables, LineLaw) {
    struct Case {
        std::uint8_t s108, s137, manuf, byte15, byte16, mu;
    };
    // S[108] decides first, then the peer's octet if it is not zero, then the country in S[137].
    // In the octet, bit 5 set means A-law: 0x21 turns a mu-law country to A-law. In the last case
    // byte 15 says A-law and byte 16 mu-law, so reading the wrong one would show.
    const Case cases[] = {
        {33, 16, 0, 0, 0, 0},     // forced A-law on a mu-law country
        {22, 1, 0, 0, 0, 1},
        {0, 16, 0, 0, 0, 1},      // by country
        {0, 1, 0, 0, 0, 0},
        {0, 1, 0, 0, 0x01, 1},    // peer's octet, bit 5 clear
        {0, 16, 0, 0, 0x21, 0},
        {0, 16, 0x4A, 0x20, 0x01, 0},  // this provider's octet is byte 15
    };
    for (const Case& c : cases) {
        S[108] = c.s108;
        S[137] = c.s137;
        rx_manuf_id_2nd_byte = c.manuf;
        rx_v8bis_cl_msg[15] = c.byte15;
        rx_v8bis_cl_msg[16] = c.byte16;
        check_Mu_law_A_law();
        EXPECT_EQ(Mu_Law, c.mu) << int(c.s108) << "/" << int(c.s137);
    }
}

}  // namespace
