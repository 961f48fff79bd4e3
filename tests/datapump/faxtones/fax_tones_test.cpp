// Fax tones, the fax modulation start-up, the fax connection and carrier
// tests, adaptive answering, the activity lamp and the extension handset,
// against the DSP card model.
#include <gtest/gtest.h>

#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/fax_tones.h"
#include "platform/nt/ntkern.h"
#include "sim/clock.h"
#include "tests/datapump/call_fixture.h"

namespace {

using namespace modem;
using calltest::CallTest;

class FaxTones : public CallTest {
protected:
    // Time passes without a controller tick.
    static void advance(std::uint32_t ms) { ntsim::clock_advance_ms(ms); }

    // Searches from the newest command back and returns null if the code was never taken. The
    // pointer leads into the card's own list, so it should be used before more commands are sent
    // or the list is cleared.
    const sim::DspCard::Command* last_command(std::uint8_t code) const {
        const auto& all = card->commands();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->code == code) return &*it;
        }
        return nullptr;
    }
};

TEST_F(FaxTones, CallingAndAnswerTonesAreSingleTonesOfTheirPairLevelAndLength) {
    // The two words describe one angle on a circle of radius 16384: for the calling tone, 13420
    // squared plus 9397 squared is 268400009, against 268435456 for 16384 squared. The second word
    // may be negative, as 0xEF70 is (-4240).
    struct Case {
        void (*send)();
        std::uint16_t cos_word, sin_word, ms;
    };
    // A value of its own, so that the 11 expected in RAM 17 can only be S184 passed on as the
    // level.
    S[184] = 11;
    for (Case c : {Case{dp_fax_cng_tone_cmd, 13420, 9397, 500}, Case{dp_fax_ced_tone_cmd, 15825, 0xEF70, 3925}}) {
        taken.clear();
        c.send();
        EXPECT_EQ(card->ram(5), c.cos_word);
        EXPECT_EQ(card->ram(6), c.sin_word);
        EXPECT_EQ(card->ram(23), c.ms);
        EXPECT_EQ(card->ram(17), 11);
        ASSERT_EQ(taken_codes(0x07).size(), 1u);
        EXPECT_EQ(taken_codes(0x07)[0].p1, 1) << "single tone";
    }
}

TEST_F(FaxTones, StartUpWritesTheRateWordsDataModeAndDirectionOfEachModulation) {
    // Inputs are the rate code, the V.17 setting and the fax state; the rest is what start-up must
    // leave in the DSP and the controller. States 1 and 3 transmit, 2 and 4 receive.
    struct Case {
        std::uint32_t rate, v17, fax_state;
        std::uint16_t ram2, ram12, ram57;
        std::uint8_t mode;  // data-mode byte of command 0x29: 0x40 HDLC, 0 synchronous
        std::uint8_t transmit;
        std::uint16_t mse_thresh;
        std::uint32_t v17_after;
    };
    // RAM 2 carries the rate without V.17, halving from 2048 at code 5 to 256 at code 8. With V.17
    // it is 0 and RAM 12 doubles from 1 at code 7 to 8 at code 10. Code 5 has no V.17 form, so the
    // setting is put back to 0. The quality threshold falls from 6500 to 450 and 220 for the two
    // fastest codes.
    const Case cases[] = {
        {2, 0, 2, 4096, 0, 2048, 0x40, 0, 6500, 0},  // +FRH=3
        {2, 0, 1, 4096, 0, 2048, 0x40, 1, 6500, 0},  // +FTH=3
        {5, 0, 3, 2048, 0, 2049, 0x00, 1, 6500, 0},  // +FTM=24
        {6, 0, 4, 1024, 0, 2049, 0x00, 0, 6500, 0},  // +FRM=48
        {5, 1, 3, 2048, 0, 2049, 0x00, 1, 6500, 0},  // a stale V.17 setting is dropped
        {7, 0, 3, 512, 0, 2048, 0x00, 1, 6500, 0},
        {7, 1, 4, 0, 1, 2050, 0x00, 0, 6500, 1},
        {8, 2, 3, 0, 2, 2058, 0x00, 1, 6500, 2},
        {8, 0, 4, 256, 0, 2048, 0x00, 0, 6500, 0},
        {9, 1, 4, 0, 4, 2050, 0x00, 0, 450, 1},
        {10, 2, 3, 0, 8, 2058, 0x00, 1, 220, 2},
    };
    S[205] = 20;
    S[184] = 10;
    for (const Case& c : cases) {
        x_fax_rate = c.rate;
        x_fax_v17 = c.v17;
        x_fax_state = c.fax_state;
        // A nonzero value, so that the 0 expected afterwards proves that start-up wrote the word.
        card->set_ram(0x80D, 0x1234);
        card->clear_commands();
        dp_fax_startup(7);
        EXPECT_EQ(card->ram(2), c.ram2) << c.rate << "/" << c.v17;
        EXPECT_EQ(card->ram(12), c.ram12) << c.rate << "/" << c.v17;
        EXPECT_EQ(card->ram(57), c.ram57) << c.rate << "/" << c.v17;
        EXPECT_EQ(fax_mse_thresh, c.mse_thresh) << c.rate;
        EXPECT_EQ(x_fax_v17, c.v17_after) << c.rate;
        EXPECT_EQ(card->ram(0x80D), 0);
        EXPECT_EQ(card->ram(55), 13);
        EXPECT_EQ(card->ram(3), 10) << "transmit level";
        EXPECT_EQ(card->ram(60), 290);
        EXPECT_EQ(card->ram(71), 291);
        const auto* mode = last_command(0x29);
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->p(3), c.mode) << c.rate << " state " << c.fax_state;
        // Command 0x0E has to be the last one, after the rate words and the data mode are in
        // place. It carries the direction and the argument given to dp_fax_startup, here 7.
        ASSERT_EQ(card->commands().back().code, 0x0E);
        EXPECT_EQ(card->commands().back().p(1), c.transmit);
        EXPECT_EQ(card->commands().back().p(2), 7);
    }
}

TEST_F(FaxTones, FaxOverlayLoadsOnceAndTheV17PatchEveryTime) {
    x_fax_rate = 2;
    x_fax_state = 2;
    // This flag records that the overlay is in the DSP. Clearing it forces the full load, and the
    // second start-up then sends fewer blocks.
    dp_fax_downloaded = 0;
    card->clear_blocks();
    dp_fax_startup(0);
    std::size_t first = card->blocks().size();
    EXPECT_EQ(dp_fax_downloaded, 1);
    card->clear_blocks();
    dp_fax_startup(0);
    std::size_t again = card->blocks().size();
    EXPECT_GT(again, 0u) << "the V.17 patch";
    EXPECT_LT(again, first);
    // Each block of the repeated load must also arrive with a correct check.
    for (const auto& b : card->blocks()) EXPECT_TRUE(b.check_ok);
}

TEST_F(FaxTones, ConnectionNeedsASteadyCarrierOrAV21ConnectionWhereTheCountryAllowsIt) {
    struct Case {
        const char* name;
        bool carrier;
        std::uint8_t status32;
        std::uint8_t country;
        std::uint16_t ram59;
        std::uint8_t connected;
        std::uint32_t line_rate;
    };
    // Status 0x56 is 0x46 with bit 4 set, and that alone refuses the connection although the
    // carrier is there. Without a carrier, bit 0x800 of RAM 59 counts as a V.21 connection in
    // country 11 but not in country 25.
    const Case cases[] = {
        {"carrier, steady status", true, 0x46, 25, 0, 1, 8},
        {"carrier, retrain running", true, 0x56, 25, 0, 0, 8},
        {"V.21 in country 11", false, 0, 11, 0x800, 1, 2},
        {"V.21 not counted in country 25", false, 0, 25, 0x800, 0, 8},
        {"no carrier, no V.21", false, 0, 11, 0, 0, 8},
    };
    for (const Case& c : cases) {
        S[137] = c.country;
        S[117] = 0;
        // Starts at 8, so that a change to 2 shows that the connection was made as V.21; in the
        // other cases it must stay.
        x_line_rate = 8;
        card->set_ram(142, c.carrier ? 0x02 : 0);
        card->set_ram(59, c.ram59);
        dsp_status(c.status32);
        card->present(0x32, c.status32);
        EXPECT_EQ(dp_fax_connect_success(), c.connected) << c.name;
        EXPECT_EQ(x_line_rate, c.line_rate) << c.name;
    }
}

// Starts from a page in progress: carrier present, no dropout timed yet and no poor samples
// counted. dp_timer1 is set to the present so that earlier time does not count towards a loss.
class FaxCarrier : public FaxTones {
protected:
    void SetUp() override {
        FaxTones::SetUp();
        S[137] = 25;
        x_fax_rate = 8;
        x_fax_v17 = 0;
        cl1_flag = 0;
        fax_mse_count = 0;
        card->set_ram(142, 0x02);
        card->set_ram(94, 1000);  // energy reference: threshold 500
        dp_timer1 = dp_now();
    }

    // Tests every 10 ms until the carrier is lost or limit_ms pass; the time
    // the loss was found, or 0.
    std::uint32_t run(std::uint32_t limit_ms) {
        // Begins at 10, so a result of 0 can only mean that the carrier was never lost.
        for (std::uint32_t t = 10; t <= limit_ms; t += 10) {
            advance(10);
            if (dp_fax_carrier_loss()) return t;
        }
        return 0;
    }
};

TEST_F(FaxCarrier, CarrierGoneIsLostAtOnce) {
    card->set_ram(142, 0);
    EXPECT_TRUE(dp_fax_carrier_loss());
}

TEST_F(FaxCarrier, DropoutEndsAfter920msUnlessTheEnergyComesBack) {
    // RAM 429 reports a dropout in the DSP. With no energy seen, the loss has to come just after
    // 920 ms; the steps of 10 ms make the exact time a little later.
    card->set_ram(429, 1);
    std::uint32_t lost = run(2000);
    EXPECT_GT(lost, 920u);
    EXPECT_LT(lost, 1000u);
    EXPECT_EQ(card->ram(170), 3) << "without V.17 the DSP is told of the dropout";
    // Half of the reference 1000 in RAM 94.
    EXPECT_EQ(fax_cd_threshold, 500);

    // Energy back above the threshold for more than 120 ms: the carrier is
    // back and the dropout does not end the page.
    cl1_flag = 0;
    dp_timer1 = dp_now();
    // 800 is above the threshold of 500, so the dropout is forgiven although RAM 429 still reports
    // it. Bit 0x02 of cl1_flag records that the energy came back.
    card->set_ram(542, 800);
    EXPECT_EQ(run(3000), 0u);
    EXPECT_EQ(cl1_flag & 0x02, 0x02);

    // The DSP's dropout ends: a new one starts afresh.
    card->set_ram(429, 0);
    card->set_ram(542, 0);
    EXPECT_EQ(run(200), 0u);
    // Bit 0x01 marks a dropout being timed; it must be clear, or the next dropout would be
    // measured from the old start.
    EXPECT_EQ(cl1_flag & 0x01, 0);
}

TEST_F(FaxCarrier, V21FlagsDuringADropoutEndThePageUnlessV17) {
    for (std::uint32_t v17 : {0u, 1u}) {
        x_fax_v17 = v17;
        cl1_flag = 0;
        dp_timer1 = dp_now();
        card->set_ram(429, 1);
        card->set_ram(40, 0x02);
        // The limit of 800 ms lies below the 920 ms after which a dropout ends the page by itself,
        // so a loss found here is due to the V.21 flags in bit 0x02 of RAM 40.
        std::uint32_t lost = run(800);
        if (v17 == 0) {
            EXPECT_GT(lost, 60u);
            EXPECT_LE(lost, 200u);
        } else {
            EXPECT_EQ(lost, 0u) << "V.17 ignores the flags";
        }
    }
}

TEST_F(FaxCarrier, PoorLineQualityInCountry24EndsAtTheEleventhSample) {
    S[137] = 24;
    fax_mse_thresh = 6500;
    // Equal to the threshold, which already counts as poor; 6499 further down counts as good.
    card->set_ram(76, 6500);
    int tests = 0;
    bool lost = false;
    while (!lost && tests < 30) {
        // One sample is taken per 60 ms step, so the number of tests equals the number of samples.
        // The limit of 30 ends the loop if the loss never comes.
        advance(60);
        lost = dp_fax_carrier_loss();
        ++tests;
    }
    EXPECT_TRUE(lost);
    EXPECT_EQ(tests, 11);

    // A good sample clears the count; rate code 2 is not watched.
    fax_mse_count = 5;
    card->set_ram(76, 6499);
    advance(60);
    EXPECT_FALSE(dp_fax_carrier_loss());
    EXPECT_EQ(fax_mse_count, 0);
    x_fax_rate = 2;
    card->set_ram(76, 9000);
    // One poor sample short of the limit: the next would end the page if rate code 2 were watched.
    fax_mse_count = 10;
    advance(60);
    EXPECT_FALSE(dp_fax_carrier_loss());
}

TEST_F(FaxTones, SilenceDetectorUsesDetectorSet12WithS203) {
    S[203] = 33;
    dp_fax_silence_detect();
    // The value of S203 goes to the DSP unchanged.
    EXPECT_EQ(card->ram(38), 33);
    EXPECT_EQ(card->ram(28), 14968);
    EXPECT_EQ(card->ram(37), 59266);
    EXPECT_EQ(card->ram(4032), 64812);
    EXPECT_EQ(card->ram(4033), 2129);
    ASSERT_EQ(taken_codes(0x08).size(), 1u);
    EXPECT_EQ(taken_codes(0x08)[0].p1, 12);
}

// ------------------------------------------------------------ adaptive answer

class AdaptiveAnswer : public FaxTones {
protected:
    // Runs look_4_cng every 10 ms with the calling-tone bits of RAM 40 given
    // by tone(t) (t ms since the start); the time it decided, or 0.
    std::uint32_t listen(const std::function<bool(std::uint32_t)>& tone, std::uint32_t limit_ms) {
        // Sets up the detector and starts the listening time, so it comes before the start is
        // noted and before the first look_4_cng.
        init_cng_detect();
        std::uint32_t start = x_current_time();
        // The time is read from the clock and not counted in steps of 10, so time that passes
        // inside look_4_cng is included. This is why the cases allow a small range.
        for (std::uint32_t t = 0; t <= limit_ms; t = x_current_time() - start) {
            card->set_ram(40, tone(t) ? 0x01 : 0);
            if (look_4_cng() != 0) return t;
            advance(10);
        }
        return 0;
    }
};

TEST_F(AdaptiveAnswer, CallingToneCadenceSelectsFaxElseData) {
    struct Case {
        const char* name;
        std::uint32_t on_ms, off_ms;  // 0 on: silence
        std::uint32_t decided_min, decided_max;
        const char* text;
    };
    // For 500 on and 4200 off, the decision is expected near 4700, when the second tone starts,
    // and not at 500 + 4050 = 4550 when the limit passes. A tone of 760 ms is already refused when
    // it ends. Silence is given up after 5 s, while a repeating tone gets the full 10 s.
    const Case cases[] = {
        // Tone at once: the first off time is 0, so the second start decides.
        {"500 on, 3000 off", 500, 3000, 3500, 3520, "\\r\\nFAX\\r\\n"},
        {"silent caller", 0, 0, 4990, 5010, "\\r\\nDATA\\r\\n"},
        {"760 ms tone", 760, 3000, 760, 780, "\\r\\nDATA\\r\\n"},
        {"off time over 4050", 500, 4200, 4650, 4720, "\\r\\nDATA\\r\\n"},
        // A repeating tone whose cadence is outside the window never decides
        // by itself: listening ends after 10 s with data.
        {"300 on, 1000 off", 300, 1000, 9990, 10010, "\\r\\nDATA\\r\\n"},
        {"720 on, 4040 off", 720, 4040, 9990, 10010, "\\r\\nDATA\\r\\n"},
    };
    for (const Case& c : cases) {
        S[128] = 1;
        // Starts in fax mode so that a DATA result has to change it. The fax state and rate start
        // at values other than the 1 and 2 expected when fax is chosen.
        x_modem_mode = MODE_FAX;
        x_fax_state = 0;
        x_fax_rate = 8;
        io->take_text();
        taken.clear();
        auto tone = [&](std::uint32_t t) { return c.on_ms != 0 && t % (c.on_ms + c.off_ms) < c.on_ms; };
        std::uint32_t when = listen(tone, 60000);
        EXPECT_GE(when, c.decided_min) << c.name;
        EXPECT_LE(when, c.decided_max) << c.name;
        EXPECT_EQ(text(), c.text) << c.name;
        bool fax = std::string(c.text).find("FAX") != std::string::npos;
        EXPECT_EQ(x_modem_mode, fax ? MODE_FAX : MODE_DATA) << c.name;
        if (fax) {
            // State 1 with rate code 2 is the V.21 transmit setting that +FTH=3 uses, as the
            // answering side sends first.
            EXPECT_EQ(x_fax_state, 1u);
            EXPECT_EQ(x_fax_rate, 2u);
        }
        ASSERT_FALSE(taken_codes(0x08).empty());
        EXPECT_EQ(taken_codes(0x08)[0].p1, 3) << "calling-tone detector set";
        EXPECT_FALSE(taken_codes(0x13).empty()) << "DSP idle";
    }
}

// The fax window at its edges, on the measured times: on 400-700 ms and off
// 1500-4000 ms select fax; just outside, listening goes on.
TEST_F(AdaptiveAnswer, FaxWindowAtItsEdges) {
    const struct {
        std::uint16_t on, off;
        std::uint8_t decided;
    } rows[] = {
        {400, 1500, 1}, {700, 4000, 1}, {400, 4000, 1}, {700, 1500, 1},
        {399, 1500, 0}, {400, 1499, 0}, {701, 4000, 0}, {700, 4001, 0},
    };
    for (const auto& r : rows) {
        S[128] = 1;
        x_modem_mode = MODE_DATA;
        io->take_text();
        init_cng_detect();
        card->set_ram(40, 0);
        // The two times are put in after init_cng_detect, so that starting to listen cannot
        // disturb them. With no tone present, the single look_4_cng call decides on them alone.
        dp_fax_tone_on = r.on;
        dp_fax_tone_off = r.off;
        EXPECT_EQ(look_4_cng(), r.decided) << r.on << "/" << r.off;
        EXPECT_EQ(text(), r.decided ? "\\r\\nFAX\\r\\n" : "") << r.on << "/" << r.off;
    }
}

TEST_F(AdaptiveAnswer, SkippedInVoiceModeAndWithoutS128) {
    struct Case {
        std::uint32_t mode;
        std::uint8_t s128;
    };
    // Mode 2 is skipped even with S128 set; modes 0 and 1 are skipped because S128 is 0. A result
    // of 1 means that listening is over, here without a message, a mode change or a DSP command.
    for (Case c : {Case{2, 1}, Case{0, 0}, Case{1, 0}}) {
        S[128] = c.s128;
        x_modem_mode = c.mode;
        taken.clear();
        io->take_text();
        init_cng_detect();
        EXPECT_EQ(look_4_cng(), 1);
        EXPECT_EQ(x_modem_mode, c.mode);
        EXPECT_EQ(text(), "");
        EXPECT_TRUE(taken.empty());
    }
}

TEST_F(AdaptiveAnswer, FaxCallerAnsweredInDataModeGetsTheFaxAnswerTone) {
    S[0] = 1;
    S[128] = 1;
    x_modem_mode = MODE_DATA;
    std::uint32_t cng_from = 0;
    // Gives the line a tone of 500 ms in every 3500 ms once cng_from is set; 0 keeps the line
    // silent. This uses bit 0x04 of RAM 40 where listen() uses 0x01, so either bit has to count as
    // the calling tone.
    line_script = [&](std::uint32_t now) {
        bool on = cng_from != 0 && now >= cng_from && (now - cng_from) % 3500 < 500;
        card->set_ram(40, on ? 0x04 : 0);
    };
    ring(1000, 4000);
    ASSERT_TRUE(run_until([&] { return dp_state == DP_LOOK_FOR_CNG; }, 10000));
    no_ring();
    // Clock ticks times the increment gives units of 100 ns, and 10000 of them make a millisecond.
    // The caller's first tone starts 200 ms from now, when the modem is already listening.
    cng_from = static_cast<std::uint32_t>(sim::clock_ticks() * ntsim::kTimeIncrement / 10000u) + 200;
    ASSERT_TRUE(run_until([&] { return dp_state == DP_FAX_SILENCE_BEFORE_CED; }, 6000));
    EXPECT_NE(text().find("\\r\\nFAX\\r\\n"), std::string::npos);
    EXPECT_EQ(x_modem_mode, MODE_FAX);
    // Two seconds of silence, then the answer tone.
    taken.clear();
    ASSERT_TRUE(run_until([&] { return !taken_codes(0x07).empty(); }, 2100));
    // The second word of the answer-tone pair, which tells it from the calling tone.
    EXPECT_EQ(card->ram(6), 0xEF70);
    EXPECT_EQ(dp_state, DP_FAX_CED);
}

// ------------------------------------------------------------ lamp, handset

TEST_F(FaxTones, LampFlickers20msOn30msOffWhileDataMoves) {
    std::uint8_t group = 0xBB;
    x_output(OUT_ACTIVITY_LAMP_ON);
    // Both lamp states are learned by switching the output directly, so the test need not know
    // which bit of the latch is the lamp or its polarity.
    std::uint8_t on = card->host_latch(group);
    x_output(OUT_ACTIVITY_LAMP_OFF);
    std::uint8_t off = card->host_latch(group);
    ASSERT_NE(on, off);
    auto lamp_on = [&] { return card->host_latch(group) == on; };

    dp_init_led_task();
    dp_led_task();
    EXPECT_FALSE(lamp_on()) << "no data, no light";
    dp_activity_detect = 1;
    std::string seen;
    // Ten samples 10 ms apart cover two periods of 50 ms: two lit and three dark in each.
    for (int t = 0; t < 100; t += 10) {
        dp_led_task();
        seen += lamp_on() ? '#' : '.';
        // Set again on every pass because the flag stands for data seen since the last look; the
        // flicker must repeat while it keeps coming.
        dp_activity_detect = 1;  // data keeps moving
        advance(10);
    }
    EXPECT_EQ(seen, "##...##...");
    dp_activity_detect = 0;
    advance(50);
    dp_led_task();
    dp_led_task();
    EXPECT_FALSE(lamp_on());
    EXPECT_EQ(dp_led_state, 0u);
}

TEST_F(FaxTones, HandsetIsFoundOnHookOnThisBoardAndAHeldChangeIsReported) {
    // Input 58 (on hook) reads 1 on these boards.
    S[90] = 1;
    dp_init_local_phone_state();
    // The result is 2 while there is nothing to report and 0 once the handset is taken to be on
    // hook.
    EXPECT_EQ(dp_local_phone_detect(), 2);
    advance(500);
    EXPECT_EQ(dp_local_phone_detect(), 2);
    EXPECT_EQ(dp_local_phone_state, 1u);
    EXPECT_EQ(S[90], 0);
    // Two steps of 50 ms make up one sampling interval of 100 ms: the first call falls between
    // samples, the second takes one.
    advance(50);
    EXPECT_EQ(dp_local_phone_detect(), 2) << "between samples";
    advance(50);
    EXPECT_EQ(dp_local_phone_detect(), 0);

    // Thought off hook: the on-hook input held for a second puts it back,
    // with the voice event h.
    x_modem_mode = MODE_VOICE;
    S[80] = 0x02;
    dp_local_phone_state = 2;
    S[90] = 1;
    dp_init_local_phone_timer();
    // Exactly one second is not yet enough; the change is reported at the look 10 ms later.
    advance(1000);
    EXPECT_EQ(dp_local_phone_detect(), 2);
    advance(10);
    EXPECT_EQ(dp_local_phone_detect(), 0);
    EXPECT_EQ(dp_local_phone_state, 1u);
    EXPECT_EQ(S[90], 0);
    EXPECT_EQ(text(), "\\x10h");

    // Speakerphone with S194 = 1: on hook at once.
    x_modem_mode = MODE_SPEAKERPHONE;
    // No time is advanced here, so the report does not wait for the input to be held.
    S[194] = 1;
    dp_local_phone_state = 2;
    EXPECT_EQ(dp_local_phone_detect(), 0);
}

TEST_F(FaxTones, VoiceEventsPassByModeAndTheirS79S80Bits) {
    struct Case {
        std::uint32_t mode;
        std::uint8_t s79, s80;
        char c;
        const char* text;
    };
    S[3] = '\r';
    S[4] = '\n';
    // H needs bit 0x02 of S80, s bit 0x01, b bit 0x80 of S79 and d bit 0x40, while R needs none.
    // The dot and the zero byte are followed by the characters in S3 and S4, which is why both are
    // set above. Modes 0 and 1 report nothing even with all bits set.
    const Case cases[] = {
        {2, 0, 0x02, 'H', "\\x10H"},      {2, 0, 0x01, 'H', ""},
        {3, 0, 0x01, 's', "\\x10s"},      {2, 0, 0x02, 's', ""},
        {2, 0x80, 0, 'b', "\\x10b"},      {2, 0x40, 0, 'b', ""},
        {2, 0x40, 0, 'd', "\\x10d"},      {2, 0, 0, 'R', "\\x10R"},
        {2, 0, 0, '.', "\\x10.\\r\\n"},   {2, 0, 0, '\0', "\\x10\\x00\\r\\n"},
        {0, 0xFF, 0xFF, 'R', ""},         {1, 0xFF, 0xFF, 'H', ""},
    };
    for (const Case& c : cases) {
        x_modem_mode = c.mode;
        S[79] = c.s79;
        S[80] = c.s80;
        dp_report_voice_event(c.c);
        EXPECT_EQ(text(), c.text) << c.mode << " " << int(c.c);
    }
}

}  // namespace

namespace {

using namespace modem;

class FaxCall : public calltest::CallTest {};

TEST_F(FaxCall, OriginateSendsCngConnectsAtV21AndAReceiveEndsWhenTheCarrierGoes) {
    type("AT+FCLASS=1\r");
    text();
    call_progress_tone(1000000);
    type("ATDT1\r");
    // Command 0x0A dials one digit, so a single one means that the number "1" has gone out. The
    // dial tone must stop then, or the modem would go on hearing it on the line.
    ASSERT_TRUE(run_until([&] { return taken_codes(0x0A).size() == 1; }, 15000));
    no_call_progress_tone();
    ASSERT_TRUE(run_until([&] { return dp_state == DP_FAX_CALLING_TONE; }, 5000));
    EXPECT_EQ(card->ram(5), 13420) << "the fax calling tone";
    EXPECT_EQ(card->ram(23), 500);

    answer_tone(true);
    ASSERT_TRUE(run_until([&] { return dp_state == DP_FAX_CONNECTION; }, 5000));
    answer_tone(false);
    EXPECT_EQ(card->ram(2), 4096) << "V.21";
    EXPECT_EQ(dp_fax_downloaded, 1);
    // A carrier and a steady status together are needed for the connection; until now the carrier
    // had been missing.
    card->set_ram(142, 0x02);
    dsp_status(0x40);
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CONNECT) == 1; }, 2000));
    EXPECT_EQ(x_line_rate, 2u);
    EXPECT_EQ(dp_state, DP_OFF_HOOK);
    EXPECT_EQ(x_modem_state, MODEM_ON_LINE);

    // A 9600 bit/s page: connected in state 31, lost with the carrier.
    x_fax_rate = 8;
    x_fax_v17 = 0;
    x_fax_state = 4;
    // The carrier goes before the new modulation starts, so that the check below can show the
    // modem waiting for one.
    card->set_ram(142, 0);
    x_send_mail(DP_MSG_FAX_START, TASK_DP, 0, 0);
    // Checked without a tick in between: start-up has already written the rate word when
    // x_send_mail returns. 256 is the word for rate code 8 without V.17.
    EXPECT_EQ(card->ram(2), 256);
    tick(3);
    EXPECT_EQ(dp_state, DP_FAX_CONNECTION) << "no carrier yet";
    card->set_ram(142, 0x02);
    dsp_status(0x46);
    ASSERT_TRUE(run_until([&] { return dp_state == DP_FAX_DATA; }, 1000));
    EXPECT_EQ(x_line_rate, 8u);
    // Half a second with a good carrier must not end the page.
    run_ms(500);
    EXPECT_EQ(dp_state, DP_FAX_DATA);
    card->set_ram(142, 0);
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_FAX_END) == 1; }, 1000));
    // Losing the page's carrier ends only the reception; the line is still held for the next fax
    // command.
    EXPECT_EQ(dp_state, DP_OFF_HOOK);
    EXPECT_EQ(x_dial_residual, CALL_NO_CARRIER);
    EXPECT_EQ(x_status.ud_termination, 0x3C);
}

// No fax connection after the answer tone of a dialled call: the modem
// hangs up and is idle, so the next dial works without ATH.
TEST_F(FaxCall, ADialThatNeverConnectsGoesBackOnHook) {
    type("AT+FCLASS=1\r");
    text();
    call_progress_tone(1000000);
    type("ATDT1\r");
    ASSERT_TRUE(run_until([&] { return taken_codes(0x0A).size() == 1; }, 15000));
    no_call_progress_tone();
    ASSERT_TRUE(run_until([&] { return dp_state == DP_FAX_CALLING_TONE; }, 5000));
    answer_tone(true);
    ASSERT_TRUE(run_until([&] { return dp_state == DP_FAX_CONNECTION; }, 5000));
    answer_tone(false);
    EXPECT_EQ(x_modem_state, MODEM_DIALLING);
    // Cleared so that the on-hook command 0x12 found below must have been sent after the
    // connection attempt began.
    taken.clear();
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 12000));
    EXPECT_EQ(x_modem_state, MODEM_IDLE);
    EXPECT_EQ(x_dial_residual, CALL_NO_CARRIER);
    EXPECT_FALSE(taken_codes(0x12).empty()) << "on hook";
    // Gives the controller time to leave the call states after the hang-up before the state is
    // checked.
    run_ms(100);
    EXPECT_NE(dp_state, DP_OFF_HOOK);

    // A modulation asked for during a call that does not come keeps the
    // call standing, as before.
    x_modem_state = MODEM_ON_LINE;
    dp_state = DP_OFF_HOOK;
    x_fax_rate = 8;
    x_fax_v17 = 0;
    x_fax_state = 4;
    card->set_ram(142, 0);
    // Forgets the carrier-lost message of the first half, so that the count of 1 refers to this
    // attempt.
    io->clear();
    x_send_mail(DP_MSG_FAX_START, TASK_DP, 0, 0);
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 12000));
    EXPECT_EQ(dp_state, DP_OFF_HOOK);
    EXPECT_EQ(x_modem_state, MODEM_ON_LINE);
}

}  // namespace
