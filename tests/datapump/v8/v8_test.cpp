// V.8 on the host side: CI as raw V.21 bits, CI received, the two-tone CI
// detector, the CM report and the +A8 indications.
#include <gtest/gtest.h>

#include "controller/core/at_task.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/v8.h"
#include "tests/rig/param_names.h"
#include "tests/rig/rig.h"
#include "tests/datapump/v8/v8_fixture.h"

using namespace modem;
using v8test::Octets;

namespace {

using V8 = v8test::V8Test;

Octets low_bytes(const std::vector<std::uint16_t>& entries) {
    Octets out;
    for (std::uint16_t e : entries) out.push_back(static_cast<std::uint8_t>(e));
    return out;
}

TEST_F(V8, CiOctetsForTheDefaultCallFunction) {
    std::uint16_t e[V8_CI_ENTRIES];
    v8_ci_build(0xC1, e);
    EXPECT_EQ(low_bytes({e, e + V8_CI_ENTRIES}),
              (Octets{0xFF, 0x03, 0x28, 0xF8, 0xFF, 0x00, 0x0A, 0xFE, 0x3F, 0x80, 0x82, 0xFF, 0x0F, 0xA0, 0xE0}));
}

// Read least significant bit first, the 15 octets hold four CIs: ten 1 bits,
// then 0x00 and the call-function octet, each with a start and a stop bit.
TEST_F(V8, CiBitStreamHoldsFourCisForEveryOctet) {
    for (int c = 0; c < 256; ++c) {
        std::uint16_t e[V8_CI_ENTRIES];
        v8_ci_build(static_cast<std::uint8_t>(c), e);
        std::vector<int> bits;
        for (std::uint16_t entry : e) {
            ASSERT_EQ(entry & 0xFF00, DCE_FLAG_RAW);
            for (int b = 0; b < 8; ++b) bits.push_back((entry >> b) & 1);
        }
        std::vector<int> want;
        for (int ci = 0; ci < 4; ++ci) {
            for (int i = 0; i < 10; ++i) want.push_back(1);
            for (int octet : {0, c}) {
                want.push_back(0);
                for (int b = 0; b < 8; ++b) want.push_back((octet >> b) & 1);
                want.push_back(1);
            }
        }
        ASSERT_EQ(bits, want) << "call function " << c;
    }
}

TEST_F(V8, CiOrigQueuesTwentyCisOnTheOriginateChannel) {
    S[84] = 0xC1;
    S[58] = 1;
    S[37] = 9;
    v8_ci_orig();
    EXPECT_EQ(S[58], 1);
    EXPECT_EQ(S[37], 9);
    EXPECT_NE(card->ram(57) & 0x2000, 0);
    EXPECT_EQ(x_line_rate, 2u);
    EXPECT_EQ(command_p1(0x0E), Octets{1});
    std::uint32_t lost = io_dce_tx_lost;
    drain();
    EXPECT_EQ(io_dce_tx_lost, lost);
    std::uint16_t e[V8_CI_ENTRIES];
    v8_ci_build(0xC1, e);
    ASSERT_EQ(line.size(), 75u);
    for (std::size_t i = 0; i < line.size(); ++i) EXPECT_EQ(line[i], e[i % 15]) << i;
}

struct CiCase {
    const char* name;
    std::uint8_t s83;
    Octets received;
    bool detected;
    const char* text;  // "" none
    std::size_t rings;
};

class CiReception : public V8, public ::testing::WithParamInterface<CiCase> {};

TEST_P(CiReception, CountsOnlyAWholeRepeatedCi) {
    const CiCase& c = GetParam();
    S[83] = c.s83;
    S[84] = 0xC1;
    x_modem_mode = MODE_VOICE;
    v8_ci_ans_init();
    EXPECT_EQ(x_modem_mode, MODE_VOICE);
    EXPECT_EQ(command_p1(0x0E), Octets{0});
    at->clear();
    io->take_text();
    receive_octets(c.received);
    int detected = 0;
    for (std::size_t i = 0; i < c.received.size() + 2; ++i) detected += v8_ci_sequence_detected();
    EXPECT_EQ(detected, c.detected ? 1 : 0);
    EXPECT_EQ(rig::escape(io->take_text()), rig::escape(c.text));
    EXPECT_EQ(at->count(AT_MSG_RING), c.rings);
}

INSTANTIATE_TEST_SUITE_P(
    V8, CiReception,
    ::testing::Values(CiCase{"matching", 1, {0x00, 0xC1, 0x00, 0xC1}, true, "\x10R", 1},
                      CiCase{"other octet", 1, {0x00, 0x21, 0x00, 0x21}, false, "", 0},
                      // In voice mode the indication is framed by the voice events DLE X and DLE . (with S3 S4).
                      CiCase{"indicated", 5, {0x00, 0x21, 0x00, 0x21}, true, "\x10X\r\n+A8I:21\r\n\x10.\r\n", 0},
                      CiCase{"indicated bits 1-4 set", 5, {0x00, 0x23, 0x00, 0x23}, false, "", 0},
                      CiCase{"second differs", 5, {0x00, 0x21, 0x00, 0x41}, false, "", 0},
                      CiCase{"noise first", 1, {0x55, 0x00, 0xC1, 0x00, 0xC1}, true, "\x10R", 1}),
    rig::ByName());

TEST_F(V8, A8aOnlyWithIndicationsOnOriginate) {
    S[85] = 1;
    dp_v8_originate_msg();
    dp_v8_orig_no_ans_msg();
    EXPECT_EQ(io->take_text(), "");
    S[85] = 6;
    dp_v8_originate_msg();
    dp_v8_orig_no_ans_msg();
    EXPECT_EQ(rig::escape(io->take_text()), rig::escape("\r\n+A8A:1\r\n\r\n+A8A:0\r\n"));
}

// The detector result alternates 0x20, 0x10, 0x20, 0x10 within 100 ms per
// step.
TEST_F(V8, TwoToneDetectorWantsThePatternInTime) {
    struct Case {
        std::uint8_t s83;
        std::uint32_t gap_ms;
        bool detected;
    };
    for (Case c : {Case{5, 50, true}, Case{5, 150, false}, Case{1, 50, false}}) {
        S[83] = c.s83;
        dp_detect_v8_tones_cmd();
        EXPECT_EQ(card->ram(32), 0x20F1);
        EXPECT_EQ(card->ram(31), 0xCB2E);
        int hits = 0;
        for (std::uint16_t value : {0x20, 0x10, 0x20, 0x10}) {
            card->set_ram(40, value);
            hits += dp_v8_tone_detected();
            card->set_ram(40, 0);
            ntsim::clock_advance_ms(c.gap_ms);
            hits += dp_v8_tone_detected();
        }
        EXPECT_EQ(hits, c.detected ? 1 : 0) << "S83 " << int(c.s83) << " gap " << c.gap_ms;
    }
}

TEST_F(V8, CmReport) {
    S[84] = 0xC1;
    // No call-function word: an empty indication.
    dp_detect_cm();
    EXPECT_EQ(rig::escape(io->take_text()), rig::escape("\r\n+A8M: \r\n"));

    // Call function 0xC1 in the third word, four more octets after it.
    const std::uint16_t words[] = {0x0182, 0x0A6, 0x0F0, 0x012, 0x154};
    for (int i = 0; i < 5; ++i) card->set_ram(static_cast<std::uint16_t>(2435 + i), words[i]);
    x_modem_originate = 1;
    dp_detect_cm();
    EXPECT_EQ(rig::escape(io->take_text()), rig::escape("\r\n+A8M: C1537809AA\r\n"));
    EXPECT_EQ(card->ram(3794), 0);

    // Answering with the same call function: the DSP is told which.
    x_modem_originate = 0;
    card->set_ram(2082, 0xFF8F);
    dp_detect_cm();
    EXPECT_EQ(card->ram(2082), 0xFF8F | (((0x0182 >> 6) & 7) << 4));
    EXPECT_EQ(card->ram(3794), 4);
    io->take_text();

    // A call-function word near the end of the CM area: only the words
    // inside the area are reported, not the DSP RAM behind it.
    for (std::uint16_t a = 2433; a <= 2457; ++a) card->set_ram(a, 0x1FE);
    card->set_ram(2452, 0x0182);
    card->set_ram(2453, 0x0A6);
    x_modem_originate = 1;
    dp_detect_cm();
    EXPECT_EQ(rig::escape(io->take_text()), rig::escape("\r\n+A8M: C153\r\n"));
    x_modem_originate = 0;

    // Answering a different call function clears the call down.
    S[84] = 0xC2;
    dp->script(DP_MSG_CLEARDOWN_NO_CARRIER, [](const rig::Mail&) { return 0u; });
    dp_detect_cm();
    EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN_NO_CARRIER), 1u);
}

}  // namespace
