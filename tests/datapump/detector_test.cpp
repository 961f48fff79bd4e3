// The call-progress detectors against cadences presented in DSP RAM, polled
// every 10 ms as the state machine polls them.
#include <gtest/gtest.h>

#include <functional>

#include "controller/core/country.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datapump/dialling.h"
#include "controller/datapump/dp_task.h"
#include "platform/nt/ntkern.h"
#include "tests/datapump/dsp_fixture.h"

namespace {

using namespace modem;

// A call-progress tone: on_ms on, off_ms off, bursts times (0: for ever),
// then silence; noisy adds wide-band energy far above the tone's band.
struct Tone {
    std::uint32_t on_ms;
    std::uint32_t off_ms;
    std::uint32_t bursts = 0;
    bool noisy = false;
    // A drop-out of that many ms in the middle of every on-phase.
    std::uint32_t dropout_ms = 0;
    bool on_at(std::uint32_t t) const {
        if (off_ms == 0) return true;
        if (bursts != 0 && t / (on_ms + off_ms) >= bursts) return false;
        const std::uint32_t in = t % (on_ms + off_ms);
        if (dropout_ms != 0 && in >= on_ms / 2 && in < on_ms / 2 + dropout_ms) return false;
        return in < on_ms;
    }
};

class Detectors : public dsptest::DspTest {
protected:
    void SetUp() override {
        DspTest::SetUp();
        unmask_normal();
    }

    // Polls the detector every 10 ms for limit_ms while the line carries the
    // tone; the time of the first report, or -1.
    int first_report(const Tone& tone, const std::function<std::uint8_t()>& detector, std::uint32_t limit_ms,
                     std::uint16_t bit = 0x1000) {
        dp_detect_tones_cmd();
        dp_ringback_init();
        std::uint32_t start = x_current_time();
        for (std::uint32_t t = 0; t < limit_ms; t = x_current_time() - start) {
            bool on = tone.on_at(t);
            card->set_ram(58, on ? bit : 0);
            card->set_ram(0x794, on ? 2000 : 0);
            card->set_ram(0x354, on ? (tone.noisy ? 30000 : 2400) : 0);
            if (detector()) return static_cast<int>(t);
            ntsim::clock_advance_ms(10);
        }
        return -1;
    }

    void country(std::uint8_t index) {
        x_init_country_block(index);
        S[137] = index;
    }
};

TEST_F(Detectors, BusyCadencesByCountryRule) {
    struct Case {
        const char* rule;
        std::uint8_t country;
        std::uint8_t s154, s155, s157, s158;
        Tone tone;
        bool busy;
    };
    const Case cases[] = {
        // S155 = 0: on 100-850 ms, a short tone with a long enough period or
        // a long one no more than 1.5 times its gap plus 75 ms.
        {"generic", 14, 0, 0, 0, 0, {500, 500}, true},
        {"generic", 14, 0, 0, 0, 0, {500, 200}, false},
        {"generic", 14, 0, 0, 0, 0, {120, 200}, true},
        {"generic", 14, 0, 0, 0, 0, {900, 900}, false},
        // The tolerance of a long tone: on up to 1.5 times the gap plus 75 ms,
        // as measured (the tone's end is taken 30 ms after it dropped, about
        // 40 ms late at a 10 ms poll, and the gap that much short).
        {"generic", 14, 0, 0, 0, 0, {600, 450}, true},
        {"generic", 14, 0, 0, 0, 0, {700, 400}, false},
        {"S154-S158 window", 14, 40, 60, 40, 60, {500, 500}, true},
        {"S154-S158 window", 14, 40, 60, 40, 60, {250, 250}, false},
        // North America and Canada: 250/200 or 500/500 whatever the window.
        {"North America", 25, 40, 60, 40, 60, {250, 200}, true},
        {"North America", 25, 0, 0, 0, 0, {500, 500}, true},
        {"Canada", 28, 0, 0, 0, 0, {400, 400}, false},
        // A tone that drops for up to 30 ms is still the one tone; a longer
        // drop splits it into two that match no cadence.
        {"North America, 20 ms drop-out", 25, 0, 0, 0, 0, {500, 500, 0, false, 20}, true},
        {"North America, 60 ms drop-out", 25, 0, 0, 0, 0, {500, 500, 0, false, 60}, false},
        {"generic, 20 ms drop-out", 14, 0, 0, 0, 0, {500, 500, 0, false, 20}, true},
    };
    for (const Case& c : cases) {
        country(c.country);
        S[154] = c.s154;
        S[155] = c.s155;
        S[157] = c.s157;
        S[158] = c.s158;
        S[156] = 2;
        int at = first_report(c.tone, dp_busy_tone_detected, 6000);
        EXPECT_EQ(at >= 0, c.busy) << c.rule << " " << c.tone.on_ms << "/" << c.tone.off_ms;
    }
}

TEST_F(Detectors, DialToneNeedsItsLengthAndItalyAndGreeceCountTheirCadences) {
    struct Case {
        const char* name;
        std::uint8_t country;
        std::uint8_t s191;
        Tone tone;
        int reported_at;  // ms, or -1
    };
    const Case cases[] = {
        {"steady", 25, 4, {1, 0}, 400},
        {"steady, noise above it", 25, 4, {1, 0, 0, true}, -1},
        {"steady, short", 25, 4, {300, 10000, 1}, -1},
        // 200 ms gaps: accepted for two cycles, refused from the third.
        {"Italy, 200/200, 0.5 s", 8, 5, {200, 200}, 500},
        {"Italy, 200/200, 0.9 s", 8, 9, {200, 200}, -1},
        {"Italy, 400/400 refused", 8, 5, {400, 400}, -1},
        {"Greece, 200/300, 0.5 s", 33, 5, {200, 300}, 500},
        {"Greece, 200/300, 1.1 s", 33, 11, {200, 300}, -1},
    };
    for (const Case& c : cases) {
        country(c.country);
        S[146] = 100;
        S[191] = c.s191;
        S[204] = 0;
        int at = first_report(c.tone, dp_dial_tone_detected, 3000);
        if (c.reported_at < 0) {
            EXPECT_EQ(at, -1) << c.name;
        } else {
            EXPECT_NEAR(at, c.reported_at, 20) << c.name;
        }
    }
}

TEST_F(Detectors, RingbackCyclesAndTheEndOfRinging) {
    country(25);
    S[69] = 50;
    S[70] = 10;
    // 1 s on, 3 s off: a cycle; ringing that stops is reported
    // S69 x 100 + 150 ms after the silence began to count.
    int at = first_report({1000, 3000, 2}, dp_ringback_detected, 20000);
    EXPECT_GE(dp_ringback_cycles, 1);
    EXPECT_NEAR(at, 5000 + 200 + 5150, 40);
    // 3 s on is no ringback: only the S70 wait without one ends it.
    at = first_report({3000, 3000, 2}, dp_ringback_detected, 30000);
    EXPECT_EQ(dp_ringback_cycles, 0);
    EXPECT_NEAR(at, 9000 + 10000, 40);
    // No ringback at all for S70 seconds; S70 may pass 65 s.
    S[70] = 100;
    at = first_report({1, 0, 1}, dp_ringback_detected, 120000, 0);
    EXPECT_NEAR(at, 100000, 20);
}

TEST_F(Detectors, AnswerToneQuietAnswerAndCarSignal) {
    country(25);
    S[160] = 10;
    S[106] = 1;
    card->set_ram(40, 0x10);
    dp_answer_state = 0;
    int at = -1;
    for (int t = 0; t < 1000 && at < 0; t += 10, ntsim::clock_advance_ms(10)) {
        if (dp_answer_tone_detected()) at = t;
    }
    EXPECT_NEAR(at, 100, 20) << "S160 x 10 ms of answer tone";

    // Quiet answer: any line energy restarts the 5 s.
    dp_detect_tones_cmd();
    card->set_ram(39, 1);
    ntsim::clock_advance_ms(3000);
    EXPECT_FALSE(dp_quiet_answer_detected());
    card->set_ram(39, 0);
    ntsim::clock_advance_ms(4990);
    EXPECT_FALSE(dp_quiet_answer_detected());
    ntsim::clock_advance_ms(20);
    EXPECT_TRUE(dp_quiet_answer_detected());

    // The CAR signal: 500 ms rings with 500 ms gaps, reported at the end of
    // the second.
    dp_car_ring_init();
    at = -1;
    Tone car{500, 500, 3};
    for (std::uint32_t t = 0; t < 4000 && at < 0; t += 10, ntsim::clock_advance_ms(10)) {
        card->set_ram(58, car.on_at(t) ? 0x20 : 0);
        if (dp_car_ring_detect()) at = static_cast<int>(t);
    }
    EXPECT_NEAR(at, 1500, 20);
}

}  // namespace
