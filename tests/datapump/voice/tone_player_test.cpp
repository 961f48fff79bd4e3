// The tone generator's coefficients and the tone-string player run by the
// data-pump task: elements, durations, separators, errors, and the wait
// between elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/voice.h"
#include "platform/nt/ntkern.h"
#include "tests/datapump/voice/fixture.h"

namespace {

using namespace modem;

class TonePlayer : public voicetest::VoiceTest {
protected:
    void SetUp() override {
        VoiceTest::SetUp();
        x_modem_mode = MODE_DATA;
        S[11] = 70;
        s_set16(75, 10);
        S[175] = 5;
        S[184] = 10;
        // Runs after each command the card gets and turns some into log words: code 0x0A is a
        // digit, 0x07 a tone with its count, and 0x03 with first parameter 25 the hook, where 0xFF
        // is off hook and other values on hook.
        card->after_command = [this](const sim::DspCard::Command& c) {
            std::uint32_t t = x_current_time() - start_;
            if (c.code == 0x0A) {
                log_ += "D" + std::to_string(c.p(1)) + " ";
                digit_times_.push_back(t);
            }
            if (c.code == 0x07) log_ += "T" + std::to_string(c.p(1)) + " ";
            if (c.code == 0x03 && c.p(1) == 25) log_ += c.p(2) == 0xFF ? "OFF " : "ON ";
        };
        at->script(AT_MSG_OK, [this](const rig::Mail&) {
            log_ += "OK";
            done_ = true;
            return 0u;
        });
        at->script(AT_MSG_ERROR, [this](const rig::Mail&) {
            log_ += "ERROR";
            done_ = true;
            return 0u;
        });
    }
    void TearDown() override {
        // The hook captures this object, so it is taken off before the base teardown.
        card->after_command = nullptr;
        VoiceTest::TearDown();
    }

    // Plays the string with a tick every 10 ms until the result or limit_ms.
    std::string play(const char* text, std::uint32_t limit_ms = 5000) {
        log_.clear();
        digit_times_.clear();
        done_ = false;
        start_ = x_current_time();
        dp_task(DP_MSG_VTS, reinterpret_cast<std::uintptr_t>(text), std::char_traits<char>::length(text));
        for (std::uint32_t t = 10; t < limit_ms && !done_; t += 10) {
            // The clock only moves forward: when reads in the last tick carried it past this time,
            // the signed difference is not positive and the step is skipped.
            if (static_cast<std::int32_t>(start_ + t - x_current_time()) > 0) ntsim::clock_set_ms(start_ + t);
            dp_task(DP_MSG_TICK, 0, 0);
        }
        return log_;
    }

    std::string log_;
    std::vector<std::uint32_t> digit_times_;
    bool done_ = false;
    std::uint32_t start_ = 0;
};

TEST_F(TonePlayer, GeneratorCoefficientsAndLevels) {
    struct Case {
        std::uint16_t f1, f2;
        std::uint16_t ram5, ram6, ram7, ram8;
        std::uint8_t tones;
    };
    // The words are the sine and cosine, times 16384, of the angle per sample at 7200 Hz, after
    // rounding to 100 Hz: 1000 Hz is 50 degrees, giving 12550 and 10531 to within one. So 349 Hz
    // counts as 300, 15 degrees, and 350 as 400, 20 degrees.
    const Case cases[] = {
        {1000, 0, 12550, 10531, 0, 0, 1},
        {0, 1000, 12550, 10531, 0, 0, 1},                              // f2 alone is the single tone
        {1000, 1500, 12550, 10531, 15825, 4240, 2},
        {349, 0, 4240, 15825, 0, 0, 1},                                // rounds down to 300
        {350, 0, 5603, 15395, 0, 0, 1},                                // 50 rounds up
        {3000, 2400, 8191, static_cast<std::uint16_t>(-14188), 14188, static_cast<std::uint16_t>(-8192), 2},
    };
    s_set16(75, 50);
    for (const Case& c : cases) {
        for (std::uint16_t a = 5; a <= 8; ++a) card->set_ram(a, 0);
        card->clear_commands();
        dp_generate_tones(c.f1, c.f2);
        EXPECT_EQ(card->ram(5), c.ram5) << c.f1 << "," << c.f2;
        EXPECT_EQ(card->ram(6), c.ram6) << c.f1 << "," << c.f2;
        EXPECT_EQ(card->ram(7), c.ram7) << c.f1 << "," << c.f2;
        EXPECT_EQ(card->ram(8), c.ram8) << c.f1 << "," << c.f2;
        EXPECT_EQ(card->ram(23), 500);
        EXPECT_EQ(card->ram(17), 10);
        EXPECT_EQ(card->ram(18), 12);
        ASSERT_FALSE(card->commands().empty());
        EXPECT_EQ(card->commands().back().code, 0x07);
        EXPECT_EQ(card->commands().back().p(1), c.tones);
    }
}

TEST_F(TonePlayer, NothingInSpeakerphoneModeOrWithoutFrequencies) {
    dp_generate_tones(0, 0);
    x_modem_mode = MODE_SPEAKERPHONE;
    dp_generate_tones(1000, 0);
    for (const auto& c : card->commands()) EXPECT_NE(c.code, 0x07);
}

TEST_F(TonePlayer, Strings) {
    struct Case {
        const char* text;
        const char* played;
        std::uint16_t duration_after;
    };
    // A duration given in brackets or braces goes into S75 and stays for later elements, so
    // {5,20}{7} plays both with 20. A rejected element leaves S75 at 10, as 401 does where 400 is
    // accepted. What precedes an error is still played, like the 5 in "5]".
    const Case cases[] = {
        {"1234", "D1 D2 D3 D4 OK", 10},
        {"", "OK", 10},
        {"1,,#", "D1 D11 OK", 10},
        {"[1000,,50]", "T1 OK", 50},
        {"[1000,1500]", "T2 OK", 10},
        {"[,,20]1", "D1 OK", 20},  // a pause
        {"[200,1000,10]", "ERROR", 10},
        {"[1000,1000,401]", "ERROR", 10},
        {"[1000,1000,400}", "T2 OK", 400},
        {"[1000;]", "ERROR", 10},
        {"5]", "D5 ERROR", 10},
        {"X", "ERROR", 10},
        {"{5,20}{7}", "D5 D7 OK", 20},
        {"{,30}", "OK", 30},
        {"{}9", "D9 OK", 10},
        {"{5,20", "ERROR", 10},
        {"[99999999999]", "ERROR", 10},
    };
    for (const Case& c : cases) {
        // A case may leave its own duration behind, so the default of 10 is set again.
        s_set16(75, 10);
        EXPECT_EQ(play(c.text), c.played) << c.text;
        EXPECT_EQ(s_get16(75), c.duration_after) << c.text;
        EXPECT_EQ(S[11], 70) << c.text;
    }
}

TEST_F(TonePlayer, ElementsFollowEachOtherAfterS11AndTheDuration) {
    // S11 (70 ms) + 10 ms x the duration, on the next 10 ms tick.
    struct Case {
        const char* text;
        std::uint32_t gap;
    };
    // The first string uses the duration 10 from SetUp, 70 + 10 x 10 = 170, and has to come first
    // because the others change S75. Duration 0 in the last one leaves just the 70 ms of S11,
    // after the pause and between 1 and 2.
    for (const Case& c : {Case{"1234", 170}, Case{"{5,20}{7}", 270}, Case{"[,,30]1", 370}, Case{"[,,0]1,2", 70}}) {
        play(c.text);
        ASSERT_GE(digit_times_.size(), 1u) << c.text;
        // A pause sends no digit command, so for a string that opens with one the first digit is
        // timed from the start of play, time 0.
        std::uint32_t previous = c.text[0] == '[' ? 0 : digit_times_[0];
        for (std::size_t i = c.text[0] == '[' ? 0 : 1; i < digit_times_.size(); ++i) {
            EXPECT_GE(digit_times_[i] - previous, c.gap) << c.text << " " << i;
            EXPECT_LT(digit_times_[i] - previous, c.gap + 20) << c.text << " " << i;
            previous = digit_times_[i];
        }
    }
}

TEST_F(TonePlayer, DigitToneTimeIsTheWholeDuration) {
    play("{5,300}");
    // The duration counts 10 ms units, so 300 becomes 3000 ms; word 24 takes the 70 of S11.
    EXPECT_EQ(card->ram(23), 3000);
    EXPECT_EQ(card->ram(24), 70);
}

TEST_F(TonePlayer, FlashGoesOnHookAndBackAfterS175) {
    EXPECT_EQ(play("!"), "ON OFF OK");
}

TEST_F(TonePlayer, SpeakerphoneBracketsPlayNothingButWait) {
    x_modem_mode = MODE_SPEAKERPHONE;
    EXPECT_EQ(play("[1000]"), "OK");
    // No tone is generated, yet the result waits the usual 70 + 10 x 10 ms.
    EXPECT_GE(x_current_time() - start_, 170u);
}

TEST_F(TonePlayer, EndOfStringOnAVoiceCallRestartsTheAnsweringMachine) {
    // SetUp chose data mode; with this mode and state the end of the string starts the answering
    // machine again, seen by dp_tad_downloaded going from 0 to 1.
    x_modem_mode = MODE_VOICE;
    x_modem_state = MODEM_VOICE_ON_LINE;
    EXPECT_EQ(play("1"), "D1 OK");
    EXPECT_EQ(dp_state, DP_VOICE_ON_LINE);
    EXPECT_EQ(dp_tad_downloaded, 1);
    EXPECT_EQ(dp_vt_cntrl, 0);
}

}  // namespace
