// V.90 connection control against the DSP card model: the refusals, the
// start-up phases with their overlays and handshake bits, the fall-back to
// V.34 on a failed design, a stalled phase or a refused V.90, the connection
// and the on-line watch (remote retrain and renegotiation, retrain requests,
// fall-forward, receive-level loss).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/pcm/constellation.h"
#include "controller/pcm/k56flex.h"
#include "controller/pcm/pcm_intake.h"
#include "controller/pcm/v90.h"
#include "platform/nt/ntkern.h"
#include "tests/pcm/v90_fixture.h"
#include "tests/rig/rig.h"
#include "tests/rig/state_names.h"

namespace {

using namespace modem;

class V90Control : public v90test::V90ControlTest {
protected:
    void tick(int n = 1, std::uint32_t ms = 10) {
        for (int i = 0; i < n; ++i) {
            ntsim::clock_advance_ms(ms);
            dp_vpcm_background();
        }
    }
    int commands_of(std::uint8_t code) const {
        int n = 0;
        for (const auto& c : card->commands()) n += c.code == code;
        return n;
    }
    // The design results a connection runs with.
    void on_line(std::uint16_t rate) {
        VpcmRate = rate;
        VpcmMinDist = 400;
        cpcpt_value[720] = 100;
        dp_vpcm_state = VpcmState::ON_LINE;
        x_line_rate = rate + 33u;
        x_status.init_rx_rate = static_cast<std::uint16_t>(x_line_rate);
        vpcm_timer = dp_timer = dp_timer1 = static_cast<std::uint16_t>(x_current_time());
    }
};

TEST_F(V90Control, NotTriedWhenOffWithoutErrorControlOrOnTheEarlierDsp) {
    struct Case {
        std::uint8_t s131, s56;
        std::uint16_t version;
    };
    for (const Case& c : {Case{0, 0, 0x50}, Case{1, 8, 0x50}, Case{1, 0, 57}}) {
        S[131] = c.s131;
        S[56] = c.s56;
        dp_version = c.version;
        card->clear_commands();
        EXPECT_EQ(dp_vpcm_init(), 0);
        EXPECT_EQ(dp_vpcm_state, VpcmState::IDLE);
        EXPECT_TRUE(card->commands().empty());
    }
}

// The V.90 setting limits the design: automatic (1) to rate index 20, n
// (AT-V90=n) to index n - 1; the DSP's rate-limit word tells the two apart,
// one higher on the first chip of the newer family.
TEST_F(V90Control, TheSettingGivesTheDesignItsRateLimit) {
    struct Case {
        std::uint8_t s131;
        std::uint8_t chip_version;
        std::uint16_t limit, word;
    };
    for (Case c : {Case{1, 1, 20, 20}, Case{1, 0, 20, 21}, Case{2, 1, 1, 28}, Case{2, 0, 1, 29}, Case{3, 1, 2, 28},
                   Case{23, 1, 22, 28}}) {
        SCOPED_TRACE(int(c.s131));
        dp_vpcm_idle();
        S[131] = c.s131;
        x_dsp_vorn = 1;
        x_chip_version = c.chip_version;
        ASSERT_EQ(dp_vpcm_init(), 1);
        card->set_ram(2088, 1);
        card->set_ram(8177, 1);
        tick();
        ASSERT_EQ(dp_vpcm_state, VpcmState::PARAMETERS);
        EXPECT_EQ(VpcmMaxRate, c.limit);
        EXPECT_EQ(card->ram(8184), c.word);
    }
}

TEST_F(V90Control, StartUpPhasesLoadOverlaysAndAFailedDesignFallsBackToV34) {
    ASSERT_EQ(dp_vpcm_init(), 1);
    EXPECT_EQ(dp_vpcm_state, VpcmState::START);
    EXPECT_EQ(card->ram(8178), 5);
    EXPECT_EQ(card->ram(8179), 0x36E6);
    EXPECT_EQ(card->ram(8180), 0x37E5);
    EXPECT_EQ(card->ram(3872), 0xE490);
    EXPECT_EQ(card->ram(12), 15);
    EXPECT_EQ(card->commands().back().code, 0x1B);
    EXPECT_EQ(card->commands().back().p(1), 0xD0);
    EXPECT_EQ(cpcpt_value[718], 1);
    EXPECT_EQ(ll_para[36], 2000);

    card->set_ram(2088, 1);
    card->set_ram(8177, 1);
    tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::PARAMETERS);
    EXPECT_EQ(S[107], 1);
    EXPECT_EQ(dp_vpcm_flag, 1);
    EXPECT_EQ(VpcmMaxRate, 20);
    EXPECT_EQ(card->ram(8184), 20);

    card->set_ram(2050, 0xFFFF);
    card->set_ram(308, 6);
    card->set_ram(128, 0xD07F);
    tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::PHASE3);
    EXPECT_EQ(card->ram(2085), 0x2400);
    EXPECT_EQ(card->ram(2050), 0xEFFF);

    tick(3);
    EXPECT_EQ(dp_vpcm_state, VpcmState::PHASE3) << "waits for the DSP";
    const std::pair<std::uint16_t, VpcmState> phases[] = {
        {0x01, VpcmState::PHASE4}, {0x04, VpcmState::PHASE4_SECOND}, {0x10, VpcmState::TRAINING_DESIGN}};
    for (auto [bit, next] : phases) {
        auto blocks = card->blocks().size();
        handshake(bit);
        tick();
        EXPECT_EQ(dp_vpcm_state, next);
        EXPECT_GT(card->blocks().size(), blocks) << "overlay loaded";
    }
    EXPECT_EQ(card->ram(10224) & 0x0A, 0x0A);

    card->set_ram(10179, 0x5678);
    tick();
    EXPECT_EQ(card->ram(10179), 0);
    EXPECT_NE(fail, 0u);
    EXPECT_EQ(dp_vpcm_state, VpcmState::TO_V34);
    tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::IN_V34);
    EXPECT_EQ(dp_state, DP_CONNECTING);
    EXPECT_EQ(V34Mode, 1);
    EXPECT_EQ(card->ram(3872), 0x42F8);
    EXPECT_EQ(card->ram(12), 0);
    EXPECT_EQ(x_status.local_retrains, 1);
    EXPECT_EQ(S[107], 1) << "stays set after the fall-back";
}

// Code the DSP did not take whole never runs. A V.90 start whose code does
// not load is no V.90 start (call progress then originates as usual); an
// overlay of a phase that does not load is not announced to the DSP, and
// the phase fails as a failed constellation design does: to the fall-back
// state at the start-up, on in V.34 during a retrain.
TEST_F(V90Control, CodeThatDidNotLoadWholeIsNeverStartedOrAnnounced) {
    card->fault_no_acknowledge(0xC6);  // no chunk of six bytes: every image stops after its header
    EXPECT_EQ(dp_vpcm_init(), 0);
    EXPECT_EQ(dp_vpcm_state, VpcmState::IDLE);
    EXPECT_EQ(commands_of(0x1B), 0) << "nothing started";
    EXPECT_NE(card->ram(3872), 0xE490);
    card->fault_clear();

    using enum VpcmState;
    struct Case {
        const char* name;
        VpcmState state;
        std::uint16_t ready;      // the DSP's handshake bit
        std::uint16_t announce;   // the host's, never set
        VpcmState after;
    };
    const Case cases[] = {
        {"phase 3", PHASE3, 0x01, 0x02, TO_V34},
        {"phase 4", PHASE4, 0x04, 0x08, TO_V34},
        {"second phase 4", PHASE4_SECOND, 0x10, 0, TO_V34},
        {"data-mode rate change code", DATA_CONSTELLATIONS, 0x40, 0x80, TO_V34},
        {"retrain: its code", RETRAIN_LOAD, 0, 0, IN_V34},
        {"retrain: phase 3", RETRAIN_PHASE3, 0x01, 0x02, IN_V34},
        {"retrain: phase 4", RETRAIN_PHASE4, 0x04, 0x08, IN_V34},
        {"retrain: second phase 4", RETRAIN_PHASE4_SECOND, 0x10, 0, IN_V34},
        {"retrain: data-mode rate change code", RETRAIN_DATA_CONSTELLATIONS, 0x40, 0x80, IN_V34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dp_state = DP_V90;
        dp_vpcm_state = c.state;
        vpcm_timer = dp_timer = static_cast<std::uint16_t>(x_current_time());
        card->set_ram(10224, 0);
        card->set_ram(8177, 1);
        handshake(c.ready);
        card->clear_commands();
        card->fault_no_acknowledge(0xC6);
        tick(1, 20);
        card->fault_clear();
        // The DSP that stopped taking chunks holds the block open: the next
        // block's header is what it reports, and nothing else.
        for (const std::string& e : card->protocol_errors()) EXPECT_EQ(e, "download header before the previous block ended");
        card->clear_protocol_errors();
        EXPECT_EQ(dp_vpcm_state, c.after);
        EXPECT_EQ(card->ram(10224) & c.announce, 0) << "not announced";
        if (c.after == IN_V34) {
            EXPECT_EQ(dp_state, DP_REMOTE_RETRAIN) << "the retrain goes on in V.34";
        }
    }
}

TEST_F(V90Control, RefusedV90GoesOnInV34AtOnce) {
    for (std::uint16_t v2088 : {0, 1}) {
        dp_state = DP_V90;
        ASSERT_EQ(dp_vpcm_init(), 1);
        card->set_ram(2088, v2088);
        card->set_ram(8177, v2088 == 0 ? 1 : 2);
        tick();
        EXPECT_EQ(dp_state, DP_CONNECTING);
        EXPECT_EQ(dp_vpcm_state, VpcmState::IDLE);
        EXPECT_EQ(card->ram(3872), 0x42F8);
    }
}

TEST_F(V90Control, PhaseWithoutProgressFailsAfterFiveSeconds) {
    ASSERT_EQ(dp_vpcm_init(), 1);
    card->set_ram(2088, 1);
    card->set_ram(8177, 1);
    tick();
    ASSERT_EQ(dp_vpcm_state, VpcmState::PARAMETERS);
    tick(1, 4000);
    card->set_ram(207, 0x1234);  // progress restarts the wait
    tick(1, 10);
    tick(1, 4980);
    EXPECT_EQ(dp_vpcm_state, VpcmState::PARAMETERS);
    tick(1, 20);
    EXPECT_EQ(dp_vpcm_state, VpcmState::TO_V34);
}

TEST_F(V90Control, ConnectsOnTheThirteenthNetGoodTick) {
    S[109] = 0;
    VpcmRate = 19;
    VpcmMinDist = 400;
    cpcpt_value[720] = 40;
    dp_vpcm_state = VpcmState::CONNECTING;
    card->set_ram(2099, 10);
    tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::CONNECTING);
    card->set_ram(58, 0x08);
    card->set_ram(76, 100);
    tick();
    ASSERT_EQ(dp_vpcm_state, VpcmState::MEASURING);
    EXPECT_EQ(Min_dist, 32) << "half the minimum distance, at least 32";
    EXPECT_EQ(card->ram(8377), 32);
    EXPECT_EQ(VpcmMaxRate, 19);
    tick(5);
    card->set_ram(76, 500);
    tick(2);  // two bad ticks take two back
    card->set_ram(76, 100);
    tick(9);
    EXPECT_EQ(dp_vpcm_state, VpcmState::MEASURING);
    tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::ON_LINE);
    EXPECT_EQ(x_modem_state, MODEM_ON_LINE);
    EXPECT_EQ(x_line_rate, 52u);
    EXPECT_EQ(x_line_rate_tx, 14u);
    EXPECT_EQ(x_status.connection, 5);
    EXPECT_EQ(x_status.init_rx_rate, 52);
    EXPECT_EQ(io->count(IO_MSG_CONNECT), 1u);
}

TEST_F(V90Control, RemoteRenegotiationAndRetrainRequests) {
    on_line(16);
    card->set_ram(8516, 1);
    tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::RENEGOTIATE);
    EXPECT_EQ(card->ram(8516), 0);
    EXPECT_EQ(x_status.remote_retrains, 1);
    // No data-mode handshake within 5 s: a retrain within V.90.
    tick(1, 5000);
    EXPECT_EQ(dp_vpcm_state, VpcmState::RETRAIN_LOAD);
    EXPECT_EQ(card->ram(3872), 0xCED4);

    on_line(16);
    card->set_ram(599, 1);
    tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::REMOTE_RETRAIN_LOAD);
    EXPECT_EQ(x_status.remote_retrains, 2);
    tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::RETRAIN_PHASE3);
    card->set_ram(8177, 0);  // the DSP continues in V.34
    tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::IN_V34);
    EXPECT_EQ(dp_state, DP_REMOTE_RETRAIN);
}

// A V.90 retrain after which the DSP goes on in V.34 is still a retrain of
// the call: the V.34 retrain watch takes it over in the link's data mode,
// however long ago the call was dialled, and the call comes back on line
// with "retrain done", never with a second connect that would restart error
// control in the middle of the call.
TEST_F(V90Control, RetrainThatGoesOnInV34ComesBackAsARetrain) {
    struct Case {
        const char* name;
        bool requested;  // by the computer (else by the remote modem)
        CallState watch;
        std::size_t online;
    };
    const Case cases[] = {
        {"requested", true, DP_RETRAIN_RUNNING, 1},
        {"remote", false, DP_REMOTE_RETRAIN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The DSP shows its retrain in register 0x32 (bit 4), and then the
        // rate it retrained to.
        // Replies use that register too; the DSP's status comes back after.
        bool retraining = true;
        auto status = [&] { card->present(0x32, retraining ? 0x10 : 0x0C); };
        card->after_command = [&](const sim::DspCard::Command&) { status(); };
        auto run = [&](int ticks) {
            for (int i = 0; i < ticks; ++i) {
                status();
                ntsim::clock_advance_ms(10);
                dp_periodic_task();
            }
        };
        // The call was dialled a minute ago (S7 is 50 s) and runs LAPM.
        x_set_current_time(&dp_long_timer);
        run(6000);
        on_line(16);
        dp_state = DP_V90;
        x_modem_state = MODEM_ON_LINE;
        DpIdleFillChar = 0x7E;
        S[43] = 1;
        card->set_ram(142, 0);  // no carrier while the DSP retrains
        io->clear();
        if (c.requested) dp_task(DP_MSG_RETRAIN, 0, 0);
        else card->set_ram(599, 1);
        for (int i = 0; i < 10 && dp_vpcm_state != VpcmState::RETRAIN_PHASE3; ++i) run(1);
        ASSERT_EQ(dp_vpcm_state, VpcmState::RETRAIN_PHASE3);
        card->set_ram(8177, 0);  // the DSP continues in V.34
        run(1);
        EXPECT_EQ(dp_vpcm_state, VpcmState::IN_V34);
        run(30);
        EXPECT_EQ(dp_state, c.watch);
        EXPECT_NE(V34Mode, 0) << "the PCM intake no longer takes the received data";
        EXPECT_EQ(DpIdleFillChar, 0x7E) << "the link's data mode stays";
        // The DSP has retrained.
        card->set_ram(142, 0x02);
        card->set_ram(58, 0x08);
        retraining = false;
        run(50);
        EXPECT_EQ(dp_state, DP_ON_LINE);
        EXPECT_EQ(io->count(IO_MSG_CONNECT), 0u);
        EXPECT_EQ(io->count(IO_MSG_RETRAIN_DONE), 1u);
        EXPECT_EQ(io->count(IO_MSG_ONLINE), c.online);
        EXPECT_EQ(x_modem_state, MODEM_ON_LINE);
        card->after_command = nullptr;
    }
}

TEST_F(V90Control, ErrorControlRetrainStepsTheRateLimitDown) {
    // Each step's own rate goes to the step below it.
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {{19, 18}, {18, 14}, {15, 14}, {14, 8},
                                                             {9, 8},   {8, 2},   {3, 2}};
    for (auto [rate, limit] : cases) {
        on_line(rate);
        EXPECT_EQ(dp_vpcm_retrain_cmd(0), 1);
        EXPECT_EQ(dp_vpcm_state, VpcmState::RETRAIN_LOAD);
        EXPECT_EQ(VpcmMaxRate, limit);
        EXPECT_EQ(DSP_ER_flag, 1);
    }
    on_line(2);
    dp_state = DP_V90;
    EXPECT_EQ(dp_vpcm_retrain_cmd(0), 1);
    EXPECT_EQ(card->ram(2085), 0x2400);
    EXPECT_EQ(dp_vpcm_state, VpcmState::IN_V34);
    EXPECT_EQ(dp_state, DP_REMOTE_RETRAIN);

    on_line(19);
    x_modem_ec = 0;
    dp_state = DP_V90;
    dp_vpcm_retrain_cmd(0);
    EXPECT_EQ(dp_vpcm_state, VpcmState::IN_V34) << "without error control straight to V.34";

    // Outside the connected state a request only answers the AT side.
    dp_vpcm_state = VpcmState::DATA_CONSTELLATIONS;
    io->clear();
    EXPECT_EQ(dp_vpcm_retrain_cmd(1), 1);
    EXPECT_EQ(io->count(IO_MSG_ONLINE), 1u);
    dp_vpcm_state = VpcmState::IN_V34;
    EXPECT_EQ(dp_vpcm_retrain_cmd(1), 0);
}

TEST_F(V90Control, RenegotiationRequestHoldsAnOffSettingToItsLimit) {
    on_line(12);
    VpcmMaxRate = 12;
    S[131] = 0;  // changed during the call
    EXPECT_EQ(dp_vpcm_retrain_cmd(2), 1);
    EXPECT_EQ(dp_vpcm_state, VpcmState::RENEGOTIATE);
    EXPECT_EQ(VpcmMaxRate, 12) << "no limit from an off setting";
    on_line(12);
    S[131] = 200;
    dp_vpcm_retrain_cmd(2);
    EXPECT_EQ(VpcmMaxRate, 22);
}

TEST_F(V90Control, FallForwardAfterTwoHundredAndOneGoodSeconds) {
    on_line(12);
    S[42] = 1;
    x_status.init_rx_rate = 50;  // the first connect was faster
    card->set_ram(74, 0x1000);
    card->set_ram(76, 50);       // below a quarter of the threshold
    tick(200, 1000);
    EXPECT_EQ(dp_vpcm_state, VpcmState::ON_LINE);
    EXPECT_EQ(good_ff56_count, 200);
    tick(1, 1000);
    EXPECT_EQ(dp_vpcm_state, VpcmState::RENEGOTIATE);
    EXPECT_EQ(VpcmMaxRate, 13);
}

// The fall-forward threshold at its value: a noise below a quarter of the
// designed distance (400 / 4 = 100) is a good second, one at it clears the
// count.
TEST_F(V90Control, FallForwardThresholdIsAQuarterOfTheDesignedDistance) {
    for (std::uint16_t noise : {99, 100}) {
        on_line(12);
        good_ff56_count = 0;
        S[42] = 1;
        x_status.init_rx_rate = 50;
        card->set_ram(74, 0x1000);
        card->set_ram(76, noise);
        tick(3, 1000);
        EXPECT_EQ(good_ff56_count, noise < 100 ? 3 : 0) << noise;
    }
}

TEST_F(V90Control, NoisyLineFallsBack) {
    on_line(12);
    S[42] = 1;
    card->set_ram(74, 0x1000);
    card->set_ram(76, 900);
    // With error control five noisy seconds are tolerated.
    tick(5, 1000);
    EXPECT_EQ(dp_vpcm_state, VpcmState::ON_LINE);
    EXPECT_EQ(dp_count, 5);
    tick(1, 1000);
    EXPECT_EQ(dp_vpcm_state, VpcmState::RETRAIN_LOAD) << "retrain within V.90 at a lower rate";
    EXPECT_EQ(VpcmMaxRate, 8);

    on_line(12);
    x_modem_ec = 0;
    dp_state = DP_V90;
    tick(1, 1000);
    EXPECT_EQ(dp_vpcm_state, VpcmState::IN_V34) << "without error control to V.34";
}

TEST_F(V90Control, ReceiveLevelOutOfRangeEndsTheCall) {
    on_line(12);
    card->set_ram(74, 0x80);
    tick(1, 1000);
    EXPECT_EQ(dp_state, DP_V90);
    tick(1, 1000);
    EXPECT_EQ(dp_state, DP_HANG_UP);
    EXPECT_EQ(x_dial_residual, CALL_NO_CARRIER);
    EXPECT_EQ(x_status.ud_termination, 60);
    EXPECT_EQ(x_status.termination, 1);
}

// The receive level's range at its ends: 0x100-0x2FFF keeps the call; 0xFF
// and 0x3000 end it after S10 tenths of a second.
TEST_F(V90Control, ReceiveLevelRangeAtItsEnds) {
    const struct {
        std::uint16_t level;
        bool ends;
    } rows[] = {{0x100, false}, {0x2FFF, false}, {0xFF, true}, {0x3000, true}};
    for (const auto& r : rows) {
        on_line(12);
        dp_state = DP_V90;
        x_status.ud_termination = 0;
        S[10] = 14;
        card->set_ram(74, r.level);
        tick(3, 1000);
        EXPECT_EQ(dp_state, r.ends ? DP_HANG_UP : DP_V90) << std::hex << r.level;
        EXPECT_EQ(x_status.ud_termination, r.ends ? 60 : 0) << std::hex << r.level;
    }
}

TEST_F(V90Control, IdleLeavesV90) {
    dp_vpcm_state = VpcmState::ON_LINE;
    S[107] = 1;
    dp_vpcm_flag = 1;
    dp_vpcm_idle();
    EXPECT_EQ(dp_vpcm_state, VpcmState::IDLE);
    EXPECT_EQ(S[107], 0);
    EXPECT_EQ(dp_vpcm_flag, 0);
    EXPECT_EQ(x_modem_state, MODEM_IDLE);
}

// A failed comparison of K56flex or V.90 states names both states.
TEST(PcmStateNames, EachStateHasItsOwnNameAndNumber) {
    rig::expect_distinct_state_names(k56_state_name, 256);
    rig::expect_distinct_state_names(vpcm_state_name, 256);
    EXPECT_EQ(rig::printed(K56State::RATE_CHANGE), "rate change (14)");
    EXPECT_EQ(rig::printed(VpcmState::IN_V34), "in V.34 (1)");
    EXPECT_EQ(rig::printed(static_cast<VpcmState>(4)), "? (4)") << "4 is no state";
}

}  // namespace
