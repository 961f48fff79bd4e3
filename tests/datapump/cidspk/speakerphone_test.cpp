// The speakerphone against the DSP model: its half-duplex start, the duplex
// decision, the gain arithmetic, mute and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "controller/core/board.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/speakerphone.h"
#include "controller/datapump/voice.h"
#include "tests/datapump/cidspk/ops.h"
#include "tests/datapump/call_fixture.h"

namespace {

using namespace modem;
using cidspk::concat;
using cidspk::ram_writes;
using cidspk::Strings;

const Strings kHalfDuplexParameters = {"ram[8E6]=21",  "ram[86E]=FFFD", "ram[87B]=8100", "ram[87E]=800",
                                       "ram[724]=400", "ram[87F]=1000", "ram[723]=8",    "ram[880]=4000",
                                       "ram[747]=14",  "ram[86C]=20",   "ram[71E]=4000"};

class Speakerphone : public calltest::CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        S[66] = 0;  // speaker gain 0: the gain step writes RAM 0x887 alone
        brevon_data_fax_only = 0;  // a board with voice
        type("AT+FCLASS=8\r");
        EXPECT_EQ(x_modem_mode, MODE_VOICE);
        computer_reads();
    }

    Strings ops_since(std::size_t first) const { return cidspk::dsp_ops(*card, first); }

    // +VSP=1 from voice mode: off hook and the half-duplex start.
    void start() {
        type("AT+VSP=1\r");
        ASSERT_EQ(x_modem_mode, MODE_SPEAKERPHONE);
        ASSERT_EQ(dp_state, DP_SPEAKERPHONE_START);
    }

    // Ticks the speakerphone to its duplex decision (state 39).
    void to_duplex_decision() {
        start();
        // The handset watch takes 500 ms to find the handset on hook.
        ASSERT_TRUE(run_until([] { return dp_state == DP_SPEAKERPHONE_CHOOSE_DUPLEX; }, 1000));
    }
};

TEST_F(Speakerphone, StartsOffHookInHalfDuplexWithTheCallingToneWatch) {
    S[141] = 10;
    S[193] = 5;
    s_set16(60, 0x8AB8);
    card->set_ram(20, 0x1234);
    card->set_ram(21, 0x0567);
    std::size_t first = card->commands().size();
    start();
    EXPECT_EQ(x_modem_state, MODEM_OFF_HOOK);
    EXPECT_EQ(dp_dtmf_high_level, 0x1234);
    EXPECT_EQ(dp_dtmf_low_level, 0x0567);

    Strings ops = ops_since(first);
    auto pos = [&ops](const std::string& op) {
        return static_cast<std::size_t>(std::find(ops.begin(), ops.end(), op) - ops.begin());
    };
    // DTMF levels, DSP idle, overlay, speaker off and codec on, the start
    // command: in that order.
    std::size_t levels = pos("ram[11]=A");
    ASSERT_LT(levels + 2, ops.size());
    EXPECT_EQ(ops[levels + 1], "ram[12]=F");
    EXPECT_EQ(ops[levels + 2], "cmd 0A 0 0");
    std::size_t overlay = pos("block 00B0");
    std::size_t start_cmd = pos("cmd 20 0 E0 10 96 A7 81 4");
    EXPECT_LT(levels, overlay);
    EXPECT_LT(pos("ram[86]=0"), overlay);
    EXPECT_LT(overlay, pos("cmd 31 6 0"));
    EXPECT_LT(pos("ram[800]=1C"), start_cmd);
    ASSERT_LT(start_cmd, ops.size());

    // After the start command every write in its order: the half-duplex
    // set, the microphone word, the speaker gain, then the calling-tone
    // detectors.
    Strings after(ops.begin() + static_cast<long>(start_cmd) + 1, ops.end());
    const Strings expected = concat({kHalfDuplexParameters,
                                     {"ram[885]=8AB8", "ram[724]=400", "ram[85]=905", "ram[85]=9205",
                                      "ram[887]=E000", "ram[725]=B6A"},
                                     {"ram[10]=32", "ram[91]=32", "ram[95]=FFF9", "ram[1C]=2990", "ram[1D]=2170",
                                      "ram[1E]=F074", "ram[1F]=D5F6", "ram[20]=2668", "ram[21]=2DF2",
                                      "ram[22]=1E25", "ram[23]=FFDD"}});
    EXPECT_EQ(ram_writes(after), expected);
    EXPECT_EQ(dp_fax_tone_state, 2u);
    EXPECT_EQ(dp_data_tone_state, 2u);

    // The calling-tone watch reads its detector bits from DSP RAM 40.
    answer_tone(true);  // the line's DSP presents 0x10 in RAM 40
    S[1] = 1;           // a call that rang: the watch runs from the start
    tick();
    EXPECT_EQ(dp_reg16, 0x10);
}

TEST_F(Speakerphone, DuplexDecision) {
    const struct {
        const char* name;
        std::uint8_t s31;
        std::uint8_t s1;
        std::uint16_t r8c1;
        Strings writes;
    } cases[] = {
        {"converged: full duplex", 0, 0, 2,
         {"ram[85]=9F05", "ram[86]=1", "ram[97]=0", "ram[86]=0", "ram[880]=9A54", "ram[86C]=20", "ram[86E]=FFF8",
          "ram[85]=9F05", "ram[871]=C004", "ram[887]=E000"}},
        {"converged during a ringing call", 1, 1, 0,
         {"ram[85]=9F05", "ram[8DA]=400", "ram[86]=1", "ram[97]=0", "ram[86]=0", "ram[880]=9A54", "ram[86C]=20",
          "ram[86E]=FFF8", "ram[85]=9F05", "ram[871]=C004", "ram[887]=E000"}},
        {"converged, RAM 0x8C1 above 2", 0, 0, 3,
         {"ram[85]=9F05", "ram[8DA]=400", "ram[86]=1", "ram[97]=0", "ram[86]=0", "ram[880]=9A54", "ram[86C]=20",
          "ram[86E]=FFF8", "ram[85]=9F05", "ram[871]=C004", "ram[887]=E000"}},
        {"S31 = 2 keeps half duplex at once", 2, 0, 0,
         concat({{"ram[86]=0"}, kHalfDuplexParameters,
                 {"ram[85]=905", "ram[85]=9205", "ram[871]=8104", "ram[87B]=8020", "ram[887]=E000"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            TearDown();
            SetUp();
        }
        S[31] = c.s31;
        to_duplex_decision();
        S[1] = c.s1;
        card->set_ram(0x8C1, c.r8c1);
        if (c.s31 < 2) {
            // Not converged: the decision waits.
            tick(3);
            EXPECT_EQ(dp_state, DP_SPEAKERPHONE_CHOOSE_DUPLEX);
            card->set_ram(0x871, 0x4000);
        }
        card->set_ram(0x86, 0x21);
        std::size_t first = card->commands().size();
        tick();
        EXPECT_EQ(dp_state, DP_SPEAKERPHONE_RUNNING);
        EXPECT_EQ(ram_writes(ops_since(first)), c.writes);
    }
}

TEST_F(Speakerphone, SpeakerGainAndEchoCancellerLevels) {
    const struct {
        std::uint8_t s66;
        std::uint8_t s67;
        bool converged;
        Strings writes;
    } cases[] = {
        {0, 128, true, {"ram[887]=E000"}},
        {64, 128, false, {"ram[887]=E800"}},
        // v = 0x1FE0: m = 0x810, i raised to 0x4000, m halved.
        {255, 128, true, {"ram[881]=408", "ram[871]=C004", "ram[87F]=4000", "ram[887]=FFE0"}},
        // v = 0x800: m = 0x2000, six reductions by an eighth; i = 2m is
        // below 0x4000 and raised.
        {64, 200, true, {"ram[881]=E5D", "ram[871]=C004", "ram[87F]=4000", "ram[887]=E800"}},
        // v = 320: m = 0x3B00, i = 2m.
        {10, 0, true, {"ram[881]=3B00", "ram[871]=C004", "ram[87F]=7600", "ram[887]=E140"}},
        // Two reductions for S67 = 130.
        {10, 130, true, {"ram[881]=2D2C", "ram[871]=C004", "ram[87F]=5A58", "ram[887]=E140"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.s66) + "/" + std::to_string(c.s67));
        S[66] = c.s66;
        S[67] = c.s67;
        card->set_ram(0x871, c.converged ? 0xC004 : 0x8104);
        std::size_t first = card->commands().size();
        dp_set_speakerphone_gain();
        EXPECT_EQ(ram_writes(ops_since(first)), c.writes);
    }
}

TEST_F(Speakerphone, MicrophoneGainFromS67) {
    const struct {
        std::uint8_t s67;
        std::uint16_t word;
        const char* mic;
    } cases[] = {
        {0, 0x8AB8, "ram[885]=8AB8"},    // unchanged
        {100, 0x8AB8, "ram[885]=855C"},  // halved
        {125, 0x8AB8, "ram[885]=872F"},  // three eighths off: 2744, 2401, 2101, 1839
        {128, 0x8AB8, "ram[885]=8AB8"},
        {130, 0x8AB8, "ram[885]=8D90"},  // two eighths on: 3087, 3472
        {134, 0x8AB8, "ram[885]=8F42"},  // doubled, capped at 3906
        {134, 0x9000, "ram[885]=8F42"},  // 0x1000 doubled and capped; bit 12 is gain, not control
    };
    S[66] = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.s67));
        S[67] = c.s67;
        s_set16(60, c.word);
        s_set16(62, 0);
        std::size_t first = card->commands().size();
        dp_set_spk_mic_gain();
        EXPECT_EQ(ram_writes(ops_since(first)), (Strings{c.mic, "ram[887]=E000"}));
        EXPECT_EQ(s_get16(62), 0x7FFF);
        EXPECT_EQ(s_get16(60), c.word);
    }
    // 255 changes nothing.
    S[67] = 255;
    s_set16(62, 0x1234);
    std::size_t first = card->commands().size();
    dp_set_spk_mic_gain();
    EXPECT_TRUE(ops_since(first).empty());
    EXPECT_EQ(s_get16(62), 0x1234);
}

TEST_F(Speakerphone, VspZeroMutesTheMicrophoneAndVspOneRestoresIt) {
    start();
    s_set16(60, 0x8AB8);
    std::size_t first = card->commands().size();
    type("AT+VSP=0\r");
    EXPECT_EQ(ram_writes(ops_since(first)), (Strings{"ram[885]=0"}));
    first = card->commands().size();
    type("AT+VSP=1\r");
    EXPECT_EQ(ram_writes(ops_since(first)), (Strings{"ram[885]=8AB8"}));
    EXPECT_EQ(x_modem_mode, MODE_SPEAKERPHONE);
}

TEST_F(Speakerphone, StopPutsTheDspBackForData) {
    Strings taps;
    for (std::size_t i = 0; i < V34taps.size(); ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "ram[%X]=%X", static_cast<unsigned>(0x1AD7 + i), V34taps[i]);
        taps.push_back(line);
    }
    const struct {
        std::uint8_t vorn3;
        Strings head;
    } cases[] = {
        {0, {"cmd 13 0 0"}},
        {3, {"cmd 13 0 0", "cmd 03 0 0 E1", "cmd 03 1 0 1E"}},
        {4, concat({{"cmd 13 0 0", "cmd 03 0 0 E1", "cmd 03 1 0 1E"}, taps})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.vorn3));
        x_dsp_vorn3 = c.vorn3;
        std::size_t first = card->commands().size();
        dp_stop_fdsp();
        Strings ops = ops_since(first);
        ASSERT_GE(ops.size(), c.head.size());
        EXPECT_EQ(Strings(ops.begin(), ops.begin() + static_cast<long>(c.head.size())), c.head);
        EXPECT_NE(std::find(ops.begin(), ops.end(), "cmd 27 1 0"), ops.end());
    }
}

TEST_F(Speakerphone, HangUpStopsTheSpeakerphone) {
    start();
    std::size_t first = card->commands().size();
    type("ATH\r");
    EXPECT_EQ(x_modem_mode, MODE_DATA);
    Strings ops = ops_since(first);
    EXPECT_NE(std::find(ops.begin(), ops.end(), "cmd 27 1 0"), ops.end());
}

}  // namespace
