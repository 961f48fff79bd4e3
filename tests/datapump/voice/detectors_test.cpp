// The voice tone detectors polled every 10 ms against detector bits and
// levels that the DSP model presents, and the DLE events they report.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/voice.h"
#include "platform/nt/ntkern.h"
#include "tests/datapump/voice/fixture.h"

namespace {

using namespace modem;

// What the DSP shows at one moment: DTMF row and column bits (register
// 0x30) and the tone bits of registers 0x31 and 0x32.
struct Line {
    std::uint8_t dtmf = 0;
    std::uint8_t r31 = 0;
    std::uint8_t r32 = 0;
};

class VoiceDetectors : public voicetest::VoiceTest {
protected:
    void SetUp() override {
        VoiceTest::SetUp();
        // Strong DTMF levels and a clean band.
        for (std::uint16_t a = 41; a <= 48; ++a) card->set_ram(a, 400);
        card->set_ram(0x794, 1000);
        card->set_ram(0x796, 10);
    }

    void present(const Line& l) {
        card->present(0x30, l.dtmf);
        card->present(0x31, l.r31);
        card->present(0x32, l.r32);
    }

    // Arms the detectors and polls as the voice-on-line state does, every
    // 10 ms for limit_ms; events as "time:event" pairs.
    std::string run(const std::function<Line(std::uint32_t)>& line, std::uint32_t limit_ms) {
        dp_detect_dtmf();
        events();
        std::uint32_t start = x_current_time();
        std::string out;
        for (std::uint32_t t = 0; t < limit_ms; t += 10) {
            // Polls come every 10 ms; the clock reads within one may have
            // moved the clock on a little.
            if (static_cast<std::int32_t>(start + t - x_current_time()) > 0) ntsim::clock_set_ms(start + t);
            present(line(t));
            if (!dp_tones_detected()) dp_silence_detected();
            std::string e = events();
            if (!e.empty()) out += std::to_string(t) + ":" + e + " ";
        }
        return out;
    }
};

// A tone on for on_ms and off for off_ms, after an initial gap of off_ms.
std::function<Line(std::uint32_t)> cadence(std::uint32_t on_ms, std::uint32_t off_ms, Line on,
                                           std::uint32_t cycles = 100) {
    return [=](std::uint32_t t) {
        std::uint32_t period = on_ms + off_ms;
        if (t / period >= cycles) return Line{};
        return t % period >= off_ms ? on : Line{};
    };
}

TEST_F(VoiceDetectors, HeldDigitIsReportedOnceValidThenEvery70msAndItsEnd) {
    std::string got = run([](std::uint32_t t) { return t < 160 ? Line{0x22} : Line{}; }, 200);
    EXPECT_EQ(got, "10:^/^5 80:^5 150:^5 160:^~ ");
}

TEST_F(VoiceDetectors, DigitShorterThanTwoPollsOrWeakIsNotReported) {
    EXPECT_EQ(run([](std::uint32_t t) { return t < 10 ? Line{0x11} : Line{}; }, 100), "");
    card->set_ram(41, 349);  // column 1209 Hz below its limit of 350
    EXPECT_EQ(run([](std::uint32_t) { return Line{0x11}; }, 100), "");
}

TEST_F(VoiceDetectors, DtmfNeedsItsEventBit) {
    S[80] = static_cast<std::uint8_t>(~0x10);
    EXPECT_EQ(run([](std::uint32_t) { return Line{0x84}; }, 100), "");
}

TEST_F(VoiceDetectors, DigitCodes) {
    const char* keys = "123A456B789C*0#D";
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            dp_reg20 = static_cast<std::uint8_t>((0x10 << r) | (1 << c));
            EXPECT_EQ(dp_get_dtmf_digit(), keys[r * 4 + c]) << std::hex << int(dp_reg20);
        }
    }
    for (std::uint8_t bad : {0x00, 0x10, 0x01, 0x33, 0x1F}) {
        dp_reg20 = bad;
        EXPECT_EQ(dp_get_dtmf_digit(), 0) << std::hex << int(bad);
    }
}

TEST_F(VoiceDetectors, DtmfLevelLimitsByModeAndCountry) {
    struct Case {
        std::uint8_t ctl;
        std::uint8_t country;
        std::uint16_t column, row, e, n;
        bool valid;
    };
    const Case cases[] = {
        {0, 0, 350, 250, 1000, 99, true},    // ratio 10 met exactly
        {0, 0, 349, 250, 1000, 99, false},   // column level short
        {0, 0, 350, 249, 1000, 99, false},   // row level short
        {0, 0, 350, 250, 1000, 100, false},  // 1000 / 101 = 9
        {0, 0, 350, 250, 4001, 665, true},   // outside 500-4000 the ratio is 6
        {0, 0, 350, 250, 400, 66, false},    // 400 / 67 = 5
        {0x30, 0, 100, 150, 400, 99, true},  // recording: 100, 150, ratio 4
        {0x40, 0, 99, 150, 400, 99, false},
        {0x40, 0, 100, 150, 400, 100, false},
        {0, 5, 100, 150, 1000, 99, true},    // France: 100 and 150
        {0, 5, 100, 150, 1000, 100, false},  // ... with the usual ratio
    };
    for (const Case& c : cases) {
        dp_vt_cntrl = c.ctl;
        S[137] = c.country;
        dp_reg20 = 0x42;  // 852 Hz row (RAM 47), 1336 Hz column (RAM 42)
        card->set_ram(42, c.column);
        card->set_ram(47, c.row);
        card->set_ram(0x794, c.e);
        card->set_ram(0x796, c.n);
        EXPECT_EQ(dp_validate_dtmf(), c.valid) << int(c.ctl) << " " << int(c.country) << " " << c.column << " "
                                               << c.row << " " << c.e << "/" << c.n;
    }
}

TEST_F(VoiceDetectors, CallingTonesAfterOneFullCycle) {
    // The gap from arming counts as the first burst's off time.
    EXPECT_EQ(run(cadence(500, 3000, Line{0, 0x01}), 3600), "3500:^c ");
    EXPECT_EQ(run(cadence(500, 3000, Line{0, 0x04}), 3600), "3500:^c ") << "second 1100 Hz detector";
    EXPECT_EQ(run(cadence(600, 2000, Line{0, 0x02}), 2700), "2600:^e ");
    EXPECT_EQ(run(cadence(800, 3000, Line{0, 0x01}), 4000), "") << "burst too long";
    EXPECT_EQ(run(cadence(500, 1000, Line{0, 0x01}), 3000), "") << "gap too short";
    S[80] = static_cast<std::uint8_t>(~0x0C);
    EXPECT_EQ(run(cadence(500, 3000, Line{0, 0x03}), 3600), "") << "event bits off";
}

TEST_F(VoiceDetectors, FaxCallingToneInFranceNeedsALevel) {
    S[137] = 5;
    EXPECT_EQ(run(cadence(500, 3000, Line{0, 0x01}), 3600), "");
    card->set_ram(0xFD8, 501);
    EXPECT_EQ(run(cadence(500, 3000, Line{0, 0x01}), 3600), "3500:^c ");
}

TEST_F(VoiceDetectors, BusyAfterFiveMatchingCycles) {
    // 500 ms gap then 500 ms burst: the fifth burst's end.
    EXPECT_EQ(run(cadence(500, 500, Line{0, 0, 0x08}), 5200), "5000:^b ");
    // Cycles that differ by a quarter or more start the count again.
    // 1000 ms cycles whose bursts alternate between 500 and 300 ms.
    auto uneven = [](std::uint32_t t) {
        std::uint32_t on = (t / 1000) % 2 == 0 ? 500 : 300;
        return (t % 1000) >= 1000 - on ? Line{0, 0, 0x08} : Line{};
    };
    EXPECT_EQ(run(uneven, 8000), "");
    // The trouble-tone band resets the busy count.
    EXPECT_EQ(run(cadence(500, 500, Line{0, 0, 0x0C}, 5), 5200), "");
}

TEST_F(VoiceDetectors, BusyByCountryWindow) {
    S[154] = 20;
    S[155] = 30;
    S[157] = 20;
    S[158] = 30;
    EXPECT_EQ(run(cadence(250, 250, Line{0, 0, 0x08}), 2700), "2500:^b ");
    EXPECT_EQ(run(cadence(500, 500, Line{0, 0, 0x08}), 5200), "");
}

TEST_F(VoiceDetectors, TroubleToneAfterFiveFastCycles) {
    EXPECT_EQ(run(cadence(100, 100, Line{0, 0, 0x04}), 1100), "1000:^b ");
    EXPECT_EQ(run(cadence(300, 100, Line{0, 0, 0x04}), 2100), "");
}

TEST_F(VoiceDetectors, DialToneAfterThreeSecondsOfSteadyBand) {
    card->set_ram(0x354, 1500);
    card->set_ram(0x796, 1000);
    EXPECT_EQ(run([](std::uint32_t) { return Line{0, 0, 0x08}; }, 3100), "3000:^d ");
    card->set_ram(0x354, 2000);  // 2000 / 1000 = 2: not a dial tone
    EXPECT_EQ(run([](std::uint32_t) { return Line{0, 0, 0x08}; }, 3100), "");
}

TEST_F(VoiceDetectors, SilenceAfterS72TenthsWithoutEnergy) {
    S[72] = 5;
    EXPECT_EQ(run([](std::uint32_t) { return Line{}; }, 1100), "500:^s 1000:^s ");
    EXPECT_EQ(run([](std::uint32_t) { return Line{0, 0, 0x01}; }, 1100), "") << "line energy";
    S[72] = 0;
    EXPECT_EQ(run([](std::uint32_t) { return Line{}; }, 1100), "");
}

TEST_F(VoiceDetectors, VoiceCallOnLineReportsOnItsTicks) {
    dp_task(60, 0, 0);  // answering machine 0xE0 on a voice call
    ASSERT_EQ(dp_state, DP_VOICE_ON_LINE);
    EXPECT_EQ(x_modem_state, MODEM_VOICE_ON_LINE);
    card->set_ram(0x794, 1000);  // the overlay's load covered the band energies
    card->set_ram(0x796, 10);
    events();
    present(Line{0x44});
    for (int i = 0; i < 3; ++i) {
        ntsim::clock_advance_ms(10);
        dp_task(DP_MSG_TICK, 0, 0);
    }
    EXPECT_EQ(events(), "^/^9");
    EXPECT_EQ(dp_state, DP_VOICE_ON_LINE);
}

TEST_F(VoiceDetectors, ArmingWritesThresholdFiltersAndDtmfWords) {
    struct Case {
        std::uint8_t s71, s74, country;
        std::uint16_t threshold, ram36, ram38, ram4032;
    };
    const Case cases[] = {
        {130, 1, 0, 44, 10640, 30, 10640},  // 8000 Hz
        {121, 2, 0, 46, 13268, 30, 13268},  // 11025 Hz; S71 outside 122-138
        {139, 1, 5, 46, 10825, 47, 10453},  // France splits the 1100 Hz pair
        {122, 2, 5, 52, 13371, 47, 13163},
    };
    for (const Case& c : cases) {
        S[71] = c.s71;
        S[74] = c.s74;
        S[137] = c.country;
        card->set_ram(0x86, 0x0101);
        card->clear_commands();
        dp_detect_dtmf();
        EXPECT_EQ(card->ram(55), c.threshold);
        EXPECT_EQ(card->ram(28), c.s74 == 2 ? 12646 : 9536);
        EXPECT_EQ(card->ram(36), c.ram36);
        EXPECT_EQ(card->ram(38), c.ram38);
        EXPECT_EQ(card->ram(4032), c.ram4032);
        EXPECT_EQ(card->ram(0x760), 15);
        EXPECT_EQ(card->ram(0x86), 0x0121);
        bool armed = false;
        for (const auto& cmd : card->commands()) armed |= cmd.code == 0x08 && cmd.p(1) == 11;
        EXPECT_TRUE(armed);
    }
}

}  // namespace
