// The K56flex receive decoder: set-up from what the DSP reports, and round
// trips from a sender written for the test through the DSP card model's
// dual port, the PDM ring, the decoder, the descrambler and the deframers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "controller/core/regs.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/pcm/k56flex.h"
#include "controller/pcm/pcm_intake.h"
#include "platform/nt/ntkern.h"
#include "sim/clock.h"
#include "tests/datapump/dsp_fixture.h"
#include "tests/pcm/pcm_peer.h"

namespace {

using namespace modem;
using Entries = std::vector<std::uint16_t>;

struct Line {
    std::uint8_t rate;
    std::uint8_t pad;
    std::array<std::uint16_t, 6> rbs;
};

class Decoder : public dsptest::DspTest {
protected:
    void SetUp() override {
        DspTest::SetUp();
        unmask_normal();  // RAM reads are answered by interrupt
        S[107] = 1;       // dual-port data goes to the PDM ring
        V34Mode = 0;      // (in V.34 the dual port carries no PCM symbols)
        io_init_dce_rx_fifo();
    }

    void set_up(const Line& line) {
        card->set_ram(8183, line.pad);
        for (int i = 0; i < 6; ++i) card->set_ram(static_cast<std::uint16_t>(935 + i), line.rbs[static_cast<std::size_t>(i)]);
        k56b_MP24 = line.rate;
        io_init_pdm();
        dp_init_decoder();
    }

    // Sends the symbols in blocks from robbed-bit phase first_phase, the
    // decoder running every five blocks; returns the entries delivered.
    Entries send(const std::vector<std::uint8_t>& symbols, std::uint8_t first_phase) {
        std::uint8_t phase = first_phase;
        for (std::size_t at = 0; at < symbols.size(); at += 16) {
            std::array<std::uint8_t, 16> b{};
            for (std::size_t k = 0; k < 16; ++k) b[k] = symbols[at + k];
            card->receive_pcm_block(b, phase);
            while (card->receive_waiting()) sim::hardware_poll();
            phase = static_cast<std::uint8_t>((phase + 4) % 6);
            if ((at / 16) % 5 == 4) dp_decoder();
        }
        dp_decoder();
        return pcmtest::take_dce_rx();
    }
};

TEST_F(Decoder, FrameCapacityFromRateAndRobbedBits) {
    struct Case {
        std::uint8_t rate;
        std::array<std::uint16_t, 6> rbs;
        std::uint16_t b_frame;
    };
    const Case cases[] = {
        {5, {0, 0, 0, 0, 0, 0}, 0},
        {2, {1, 1, 0, 0, 0, 0}, 0},    // rate index below 3
        {9, {1, 0, 2, 0, 1, 0}, 0},    // three robbed positions
        {9, {1, 0, 0, 0, 0, 0}, 46},   // 30 + 2 (9 - 1)
        {9, {0, 3, 0, 4, 0, 0}, 44},   // 30 + 2 (9 - 2)
        {9, {1, 1, 1, 1, 0, 0}, 42},   // four count as three
        {9, {1, 1, 0, 1, 1, 1}, 40},   // five count as six, then four
        {9, {2, 2, 2, 2, 2, 2}, 40},
    };
    for (const Case& c : cases) {
        set_up({c.rate, 0, c.rbs});
        EXPECT_EQ(B_frame_56k, c.b_frame) << int(c.rate);
    }
    set_up({9, 0, {1, 1, 0, 1, 1, 1}});
    for (std::uint16_t v : RBS_pattern) EXPECT_EQ(v, 1) << "five robbed positions are treated as six";
}

TEST_F(Decoder, ShellTablesCountEveryRingCombination) {
    for (std::uint16_t M : {9, 13, 15}) {
        form_g2_g4_z8(M, static_cast<std::uint16_t>(8 * M - 6), g2, g4, z8);
        std::uint64_t all = 1;
        for (int i = 0; i < 8; ++i) all *= M;
        EXPECT_EQ(z8[8 * (M - 1) + 1], all) << M;
        std::uint32_t rings[8] = {M - 1u, M - 1u, M - 1u, M - 1u, M - 1u, M - 1u, M - 1u, M - 1u};
        std::uint32_t R = 0;
        ShellDemapper(M, g2, g4, z8, rings, &R);
        EXPECT_EQ(R, all - 1) << "the outermost frame has the last index";
        std::uint32_t zero[8] = {};
        ShellDemapper(M, g2, g4, z8, zero, &R);
        EXPECT_EQ(R, 0u);
    }
}

TEST_F(Decoder, EmptyRingLeavesEverythingAlone) {
    set_up({5, 0, {}});
    descramLong = 0x12345;
    dp_decoder();
    EXPECT_EQ(descramLong, 0x12345u);
    EXPECT_EQ(io_get_dce_rx_count(), 0u);
}

class DecoderRoundTrip : public Decoder, public ::testing::WithParamInterface<Line> {};

TEST_P(DecoderRoundTrip, CharactersAndFramesArriveWhole) {
    const Line line = GetParam();
    std::mt19937 rng(line.rate * 31u + line.pad);
    std::vector<std::uint8_t> chars(300);
    for (auto& c : chars) c = static_cast<std::uint8_t>(rng());

    // Start-stop characters, the first block in robbed-bit phase 2.
    set_up(line);
    {
        pcmtest::Bits bits(40, 1);
        pcmtest::put_chars(bits, chars, 1);
        bits.insert(bits.end(), 200, 1);
        pcmtest::K56Encoder enc(2);
        DpIdleFillChar = 0xFF;
        Entries got = send(enc.encode_blocks(bits), 2);
        Entries want(chars.begin(), chars.end());
        EXPECT_EQ(got, want);
    }
    // HDLC frames, phase 5.
    set_up(line);
    {
        pcmtest::Bits bits;
        for (int i = 0; i < 4; ++i) pcmtest::put_octet(bits, 0x7E);
        std::vector<std::uint8_t> f1(chars.begin(), chars.begin() + 100);
        std::vector<std::uint8_t> f2(chars.begin() + 100, chars.begin() + 101);
        pcmtest::put_hdlc_frame(bits, f1);
        pcmtest::put_hdlc_frame(bits, f2);
        for (int i = 0; i < 30; ++i) pcmtest::put_octet(bits, 0x7E);
        pcmtest::K56Encoder enc(5);
        DpIdleFillChar = 0x7E;
        Entries got = send(enc.encode_blocks(bits), 5);
        ASSERT_EQ(got.size(), 101u);
        EXPECT_EQ(got[0], DCE_FLAG_SOF | f1[0]);
        EXPECT_EQ(got[99], DCE_FLAG_EOF | f1[99]);
        EXPECT_EQ(got[100], DCE_FLAG_SOF | DCE_FLAG_EOF | f2[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, DecoderRoundTrip,
                         ::testing::Values(Line{1, 0, {0, 0, 0, 0, 0, 0}},     // no Q bits, four signs
                                           Line{2, 0, {1, 0, 0, 2, 0, 0}},     // robbed bits ignored
                                           Line{5, 0, {0, 1, 0, 0, 2, 0}},     // two robbed: capacity cut
                                           Line{8, 1, {1, 0, 0, 3, 0, 4}},     // three robbed, 3 dB
                                           Line{9, 2, {1, 1, 0, 1, 1, 1}},     // five robbed, 6 dB
                                           Line{12, 0, {0, 0, 0, 0, 0, 0}},    // 16 rings
                                           Line{13, 4, {0, 0, 2, 0, 0, 0}},    // 2 dB pad
                                           Line{14, 0, {0, 0, 0, 0, 0, 1}},    // sign pattern alternates
                                           Line{15, 0, {0, 0, 0, 0, 0, 0}}),   // the 60 000 ring order
                         [](const ::testing::TestParamInfo<Line>& p) {
                             std::string name = "Rate" + std::to_string(p.param.rate) + "Pad" +
                                                std::to_string(p.param.pad) + "Robbed";
                             for (std::uint16_t r : p.param.rbs) name += std::to_string(r);
                             return name;
                         });

TEST_F(Decoder, RateWithoutParametersOnlyDrainsTheRing) {
    set_up({0, 0, {}});
    std::vector<std::uint8_t> symbols(64, 0x55);
    DpIdleFillChar = 0xFF;
    EXPECT_TRUE(send(symbols, 0).empty());
    std::uint8_t scratch[16];
    EXPECT_EQ(io_pdm_read(scratch, 16), 0);
}

}  // namespace
