// V.90 reception in a call: the controller's V.90 control runs the start-up
// against the DSP model's V.90 personality, which learns a simulated
// digital network, sends the server the constellation the host designed and
// then delivers the server's data; the data must reach the DCE receive ring
// intact, at a rate that suits the network.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/pcm/constellation.h"
#include "controller/pcm/pcm_intake.h"
#include "controller/pcm/v90.h"
#include "platform/nt/ntkern.h"
#include "sim/dsp_v90.h"
#include "tests/pcm/v90_fixture.h"
#include "tests/pcm/pcm_peer.h"
#include "tests/rig/rig.h"

namespace {

using namespace modem;
using sim::RobbedBit;

class V90Call : public v90test::V90ControlTest {
protected:
    void SetUp() override {
        V90ControlTest::SetUp();
        S[7] = 60;
        S[42] = 1;
        brevon_dspMseFac = 450;
        io_init_dce_rx_fifo();
    }
    void TearDown() override {
        dsp.reset();
        V90ControlTest::TearDown();
    }

    // Ten milliseconds of the call: the DSP, then the controller's tick,
    // then the computer's side reading what arrived.
    void tick() {
        ntsim::clock_advance_ms(10);
        dsp->poll();
        dp_vpcm_background();
        for (std::uint16_t e : pcmtest::take_dce_rx()) received.push_back(e);
    }

    // From the start-up command to the connection (or whatever the control
    // does instead); true on CONNECT.
    bool dial(const sim::PcmNetwork& net, std::uint16_t noise) {
        dsp = std::make_unique<sim::V90Personality>(*card, net, noise);
        if (dp_vpcm_init() != 1) return false;
        dsp->start();
        for (int i = 0; i < 2000 && io->count(IO_MSG_CONNECT) == 0 && dp_vpcm_state > VpcmState::IN_V34; ++i) tick();
        return io->count(IO_MSG_CONNECT) == 1 && dp_vpcm_state == VpcmState::ON_LINE;
    }

    // Start-stop characters from the server, received whole.
    void expect_characters_arrive(std::size_t n, std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<std::uint8_t> chars(n);
        for (auto& c : chars) c = static_cast<std::uint8_t>(rng());
        received.clear();
        const std::size_t chunk = 4096;
        for (std::size_t at = 0; at < n; at += chunk) {
            pcmtest::Bits bits;
            pcmtest::put_chars(bits, std::vector<std::uint8_t>(chars.begin() + static_cast<std::ptrdiff_t>(at),
                                                                chars.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + chunk))), 0);
            dsp->send_bits(bits);
            while (dsp->bits_waiting() > 0) tick();
        }
        for (int i = 0; i < 50; ++i) tick();
        ASSERT_EQ(received.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            if (received[i] != chars[i]) FAIL() << "character " << i << " differs";
    }

    std::unique_ptr<sim::V90Personality> dsp;
    std::vector<std::uint16_t> received;
};

sim::PcmNetwork path(int loss, std::array<RobbedBit, 6> robbed = {}) {
    sim::PcmNetwork n;
    n.loss_db = loss;
    n.robbed = robbed;
    return n;
}

TEST_F(V90Call, CleanNetworkConnectsAtFortyThousandOrMoreAndCarriesAMegabyte) {
    ASSERT_TRUE(dial(path(0), 400));
    EXPECT_GE(VpcmRate, 10) << "40000 bit/s or more";
    EXPECT_EQ(x_line_rate, VpcmRate + 33u);
    EXPECT_EQ(dsp->constellation().drn, VpcmRate) << "the server sends at the rate the host chose";
    EXPECT_EQ(x_status.connection, 5);
    EXPECT_EQ(x_status.digital_loss, 0);
    EXPECT_EQ(x_status.robbed_bits, 0u);
    EXPECT_EQ(S[107], 1);
    expect_characters_arrive(1 << 20, 1);
}

// The DSP's data mode may begin anywhere in a frame; the first block's
// phase tells where, and the decoder groups the symbols into frames from
// the first whole one.
TEST_F(V90Call, DataStartingMidFrameIsDecodedFromTheFirstWholeFrame) {
    for (int position : {1, 2, 3, 4, 5}) {
        SetUp();
        dsp = std::make_unique<sim::V90Personality>(*card, path(0), 400);
        dsp->set_data_start_position(position);
        ASSERT_EQ(dp_vpcm_init(), 1);
        dsp->start();
        for (int i = 0; i < 2000 && io->count(IO_MSG_CONNECT) == 0 && dp_vpcm_state > VpcmState::IN_V34; ++i) tick();
        ASSERT_EQ(io->count(IO_MSG_CONNECT), 1u) << position;
        EXPECT_EQ(RBS_tick_rx.load(), position);
        expect_characters_arrive(1 << 14, static_cast<std::uint32_t>(position));
    }
}

TEST_F(V90Call, PadOrRobbedBitsConnectLower) {
    const RobbedBit N = RobbedBit::None;
    ASSERT_TRUE(dial(path(0), 400));
    const std::uint16_t clean = VpcmRate;
    struct Case {
        const char* name;
        sim::PcmNetwork net;
        std::uint8_t loss;
        std::uint32_t robbed;
    };
    const Case cases[] = {
        {"6 dB pad", path(6), 6, 0},
        {"robbed bit at position 2", path(0, {N, N, RobbedBit::Forced, N, N, N}), 0, 0x04},
        {"3 dB and two robbed positions", path(3, {RobbedBit::Forced, N, N, N, RobbedBit::HalfStep, N}), 3, 0x1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dp_vpcm_idle();
        io->clear();
        dp_state = DP_V90;
        ASSERT_TRUE(dial(c.net, 400));
        EXPECT_LE(VpcmRate, clean);
        EXPECT_EQ(x_status.digital_loss, c.loss);
        EXPECT_EQ(x_status.robbed_bits, c.robbed);
        expect_characters_arrive(20000, VpcmRate);
    }
    EXPECT_LT(VpcmRate, clean);
}

TEST_F(V90Call, UnusableNetworkFallsBackToV34) {
    EXPECT_FALSE(dial(path(6), 1500));
    EXPECT_EQ(dp_vpcm_state, VpcmState::IN_V34) << "handed to the V.34 path";
    EXPECT_EQ(dp_state, DP_CONNECTING);
    EXPECT_EQ(V34Mode, 1);
}

TEST_F(V90Call, NoiseOnLineRetrainsWithinV90) {
    ASSERT_TRUE(dial(path(0), 400));
    const std::uint16_t rate = VpcmRate;
    dsp->set_noise(0x7000);
    for (int i = 0; i < 800 && dp_vpcm_state == VpcmState::ON_LINE; ++i) tick();
    EXPECT_EQ(dp_vpcm_state, VpcmState::RETRAIN_LOAD) << "a retrain within V.90";
    EXPECT_LT(VpcmMaxRate, rate) << "at a lower rate";
    EXPECT_EQ(x_status.local_retrains, 1);
}

}  // namespace
