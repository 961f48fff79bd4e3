// Whole calls through the data-pump task against the DSP card model: the
// DSP start, originate and answer, call-progress failures, a digital line.
#include <gtest/gtest.h>

#include <algorithm>

#include "controller/core/board.h"
#include "controller/core/country.h"
#include "controller/core/diagnostics.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/blacklist.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "port/serial/message_log.h"
#include "sim/clock.h"
#include "tests/datapump/call_fixture.h"
#include "tests/rig/state_names.h"

namespace {

using namespace modem;
using calltest::CallTest;

class DspStart : public CallTest {};

TEST_F(DspStart, RetriesWithWaitsShorteningTo10msAndReportsTheResult) {
    struct Case {
        const char* name;
        int failures;  // starts that get no answer before one does
        std::uint8_t started;
    };
    for (Case c : {Case{"good DSP", 0, 1}, Case{"fourth try", 3, 1}, Case{"dead DSP", 99, 0}}) {
        int attempts = 0;
        auto script = card->after_command;
        card->after_command = [&, script](const sim::DspCard::Command& cmd) {
            script(cmd);
            // Command 0x2D opens each start; the RAM reads that decide follow.
            if (cmd.code == 0x2D && ++attempts > c.failures) card->fault_clear();
        };
        if (c.failures > 0) card->fault_no_reply();
        taken.clear();
        x_modem_state = 0;
        std::uint8_t started = 0xEE;
        x_send_mail(DP_MSG_INIT, TASK_DP, reinterpret_cast<std::uintptr_t>(&started), 1);
        card->after_command = script;
        card->fault_clear();

        EXPECT_EQ(started, c.started) << c.name;
        EXPECT_EQ(x_modem_state, MODEM_IDLE) << c.name;
        // The newer family, identified, or known before the start when the
        // DSP never answered.
        EXPECT_EQ(x_dsp_vorn, 1) << c.name;
        auto starts = taken_codes(0x2D);
        ASSERT_EQ(starts.size(), static_cast<std::size_t>(std::min(c.failures + 1, 16))) << c.name;
        if (c.failures < 99) continue;
        // Every start takes as long as the last, so the gaps between them
        // shrink by the waits: 100, 90, ... 20, then 10 ms five times more.
        std::vector<int> shrink;
        for (std::size_t i = 0; i + 2 < starts.size(); ++i) {
            int d = static_cast<int>(starts[i + 1].at - starts[i].at) - static_cast<int>(starts[i + 2].at - starts[i + 1].at);
            shrink.push_back(d);
        }
        const std::vector<int> expected = {10, 10, 10, 10, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0};
        ASSERT_EQ(shrink.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(shrink[i], expected[i], 1) << i;
    }
}

class Calls : public CallTest {
protected:
    // Dials and runs until the digits are out; the dial tone stays.
    void dial_with_dial_tone(const char* line, std::size_t digits) {
        call_progress_tone(1000000);
        type(line);
        ASSERT_TRUE(run_until([&] { return taken_codes(0x0A).size() == digits; }, 15000));
        no_call_progress_tone();
    }

    // An originated V.34 call at 28800 bit/s, on line.
    void establish_call() {
        taken.clear();
        io->clear();
        dial_with_dial_tone("ATDT1\r", 1);
        answer_tone(true);
        ASSERT_TRUE(run_until([&] { return !taken_codes(0x0E).empty(); }, 10000));
        answer_tone(false);
        connect(16, true);
        ASSERT_TRUE(run_until([&] { return dp_state == DP_ON_LINE; }, 1000));
        run_ms(600);
        io->take_text();
        io->clear();
    }
};

TEST_F(Calls, OriginateFromDialToneToConnectAndCarrierLossGivesNoCarrier) {
    dial_with_dial_tone("ATDT123\r", 3);
    auto hook = taken_codes(0x11);
    ASSERT_EQ(hook.size(), 1u);
    auto digits = taken_codes(0x0A);
    EXPECT_EQ((std::vector<int>{digits[0].p1, digits[1].p1, digits[2].p1}), (std::vector<int>{1, 2, 3}));
    // S145: dial tone counts only 2 s after going off hook.
    EXPECT_GE(digits[0].at - hook[0].at, 2000u);
    EXPECT_EQ(x_modem_state, MODEM_DIALLING);

    answer_tone(true);
    ASSERT_TRUE(run_until([&] { return !taken_codes(0x0E).empty(); }, 10000));
    EXPECT_EQ(taken_codes(0x0E).back().p1, 1) << "originate";
    EXPECT_EQ(x_status.ud_call_setup, 7);
    answer_tone(false);

    connect(16, true);
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CONNECT) == 1; }, 1000));
    EXPECT_EQ(x_modem_state, MODEM_ON_LINE);
    EXPECT_EQ(x_line_rate, 16u);
    EXPECT_EQ(x_status.connection, 2);
    run_ms(200);
    EXPECT_NE(text().find("CONNECT"), std::string::npos);
    EXPECT_EQ(dp_state, DP_ON_LINE);

    carrier(false);
    std::uint32_t lost = x_current_time();
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 5000));
    // S10 tenths of a second without carrier end the call.
    EXPECT_GE(x_current_time() - lost, S[10] * 100u);
    EXPECT_EQ(x_dial_residual, CALL_NO_CARRIER);
    EXPECT_EQ(x_status.ud_termination, 0x3C);
    EXPECT_EQ(x_status.termination, 1);
    EXPECT_EQ(text(), "\\r\\nNO CARRIER\\r\\n");
    EXPECT_EQ(x_modem_state, MODEM_IDLE);
    EXPECT_FALSE(taken_codes(0x12).empty()) << "on hook";
}

TEST_F(Calls, CleardownMessagesEndTheCallWithOkOrNoCarrier) {
    const std::pair<std::uint32_t, const char*> cases[] = {{DP_MSG_CLEARDOWN, "\\r\\nOK\\r\\n"},
                                                           {DP_MSG_CLEARDOWN_NO_CARRIER, "\\r\\nNO CARRIER\\r\\n"}};
    for (auto [message, result] : cases) {
        establish_call();
        x_send_mail(message, TASK_DP, 0, 0);
        ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 2000));
        EXPECT_EQ(text(), result);
        EXPECT_EQ(x_modem_state, MODEM_IDLE);
        carrier(false);
        run_ms(200);
    }
}

TEST_F(Calls, RemoteRetrainReturnsOnLineAndAStalledOneEndsTheCall) {
    establish_call();
    dsp_status(0x50 | 14);  // retrain running
    ASSERT_TRUE(run_until([&] { return dp_state == DP_REMOTE_RETRAIN; }, 1000));
    EXPECT_EQ(io->count(IO_MSG_RETRAIN_START), 1u);
    EXPECT_EQ(x_status.remote_retrains, 1);
    // The DSP moves through its start-up states, then the retrain ends.
    for (std::uint16_t w : {0x100, 0x200, 0x300}) {
        card->set_ram(0x80, w);
        run_ms(3000);
        EXPECT_EQ(dp_state, DP_REMOTE_RETRAIN);
    }
    dsp_status(0x40 | 14);
    ASSERT_TRUE(run_until([&] { return dp_state == DP_ON_LINE; }, 1000));
    EXPECT_EQ(io->count(IO_MSG_RETRAIN_DONE), 1u);

    // No progress for 5 s ends the call.
    dsp_status(0x50 | 14);
    ASSERT_TRUE(run_until([&] { return dp_state == DP_REMOTE_RETRAIN; }, 1000));
    std::uint32_t start = x_current_time();
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 8000));
    EXPECT_GE(x_current_time() - start, 5000u);
    EXPECT_EQ(x_status.ud_termination, 0x3F);
    EXPECT_EQ(text(), "\\r\\nNO CARRIER\\r\\n");
}

TEST_F(Calls, ASecondCallWaitsSixSecondsAfterTheLastOutsideNorthAmerica) {
    x_init_country_block(14);
    S[137] = 14;
    S[145] = 0;
    S[191] = 0;
    S[161] = 0;
    exchange_dial_tone();
    type("ATDT1\r");
    ASSERT_TRUE(run_until([&] { return taken_codes(0x0A).size() == 1; }, 3000)) << "the first call goes at once";
    type("ATH\r");
    ASSERT_TRUE(run_until([] { return dp_state == DP_IDLE; }, 3000));
    std::uint32_t idle = x_current_time();
    type("ATDT2\r");
    ASSERT_TRUE(run_until([&] { return taken_codes(0x0A).size() == 2; }, 10000));
    EXPECT_GE(taken_codes(0x0A).back().at - idle, 6000u);
}

TEST_F(Calls, BusyAndNoDialToneEndTheCallWithTheirResults) {
    // Dial tone, the digit, then the busy cadence of North America.
    dial_with_dial_tone("ATDT5\r", 1);
    call_progress_tone(500, 500);
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 10000));
    EXPECT_EQ(x_dial_residual, CALL_BUSY);
    EXPECT_EQ(text(), "\\r\\nBUSY\\r\\n");
    no_call_progress_tone();
    run_ms(7000);  // the next call waits 6 s after the last

    std::uint32_t start = x_current_time();
    type("ATDT5\r");
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 2; }, 15000));
    EXPECT_EQ(x_dial_residual, CALL_NO_DIALTONE);
    EXPECT_EQ(text(), "\\r\\nNO DIALTONE\\r\\n");
    EXPECT_GE(x_current_time() - start, 10000u);
    EXPECT_TRUE(taken_codes(0x0A).size() == 1) << "no digit without dial tone";
}

TEST_F(Calls, RingsAreReportedAndTheModemAnswersAtTheEndOfTheS0thRingCycle) {
    S[0] = 2;
    std::uint32_t start = x_current_time();
    ring(2000, 4000);
    ASSERT_TRUE(run_until([&] { return !taken_codes(0x11).empty(); }, 15000));
    std::uint32_t off_hook = taken_codes(0x11).front().at - start;
    // Two cycles of 2 s ring and 4 s silence: the second completes once its
    // burst has been followed by S153 x 20 ms of silence, after 8 s.
    EXPECT_GE(off_hook, 8000u + S[153] * 20u);
    EXPECT_LT(off_hook, 9000u);
    EXPECT_EQ(text(), "\\r\\nRING\\r\\n\\r\\nRING\\r\\n");
    EXPECT_EQ(S[1], 2);
    EXPECT_EQ(x_modem_originate, 0u);
    no_ring();

    // The answer waits 2 s, then starts the modulation as answerer.
    ASSERT_TRUE(run_until([&] { return !taken_codes(0x0E).empty(); }, 5000));
    EXPECT_EQ(taken_codes(0x0E).front().p1, 0);
    EXPECT_GE(taken_codes(0x0E).front().at - start - off_hook, 2000u);
    EXPECT_EQ(dp_state, DP_CONNECTING);
}

TEST_F(Calls, RingBurstsAreMeasuredAgainstS152AndJapansCarSignal) {
    struct Case {
        std::uint8_t country;
        std::uint32_t burst_ms;
        bool counted;
    };
    const Case cases[] = {{25, 450, true}, {16, 450, false}, {16, 700, true}, {25, 100, false}};
    for (const Case& c : cases) {
        x_init_country_block(c.country);
        S[0] = 0;
        run_ms(200);
        io->take_text();
        ring(c.burst_ms, 3000, 1);
        run_ms(3000);
        EXPECT_EQ(text() == "\\r\\nRING\\r\\n", c.counted) << int(c.country) << " " << c.burst_ms;
        no_ring();
        run_ms(S[147] * 100u + 500);
        EXPECT_EQ(dp_state, DP_IDLE) << "the ringing ends";
    }
}

// In on-line command mode a hang-up with more behind it on the line gives the
// line's result; the end of the call adds no second one. Alone on the line
// it leaves the result to the end of the call.
TEST_F(Calls, AHangUpOnLineGivesOneFinalResultForItsLine) {
    // &F last: it brings back the options the fixture changed for its calls.
    for (const char* line : {"ATHE0\r", "ATH0S7=40\r", "ATH\r", "AT&FE0\r"}) {
        SCOPED_TRACE(line);
        establish_call();
        io_at_esc_detect = 1;  // on-line command mode
        type(line);
        ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 3000));
        run_ms(200);
        EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
        EXPECT_EQ(x_modem_state, MODEM_IDLE);
        carrier(false);
        run_ms(200);
    }
}

// A class change leaves the modem idle, and the line with it: off hook after
// H1 or on a voice line, the change puts it on hook (DSP command 0x12).
TEST_F(Calls, ClassChangePutsAnOffHookLineOnHook) {
    brevon_data_fax_only = 0;
    // The hook command the DSP took last: 0x11 off hook, 0x12 on hook.
    const auto hook = [this] {
        int last = 0;
        for (const Taken& t : taken) {
            if (t.code == 0x11 || t.code == 0x12) last = t.code;
        }
        return last;
    };
    const std::vector<std::vector<const char*>> cases = {
        {"ATH1\r", "AT+FCLASS=0\r"},
        {"ATH1\r", "AT+FCLASS=1\r"},
        {"AT+FCLASS=8\r", "AT+VLS=1\r", "AT+FCLASS=0\r"},
    };
    for (const auto& lines : cases) {
        SCOPED_TRACE(lines[lines.size() - 2]);
        for (const char* line : lines) {
            if (line == lines.back()) {
                ASSERT_EQ(hook(), 0x11);
                ASSERT_NE(x_modem_state, MODEM_IDLE);
            }
            type(line);
            run_ms(100);
            EXPECT_EQ(text(), "\\r\\nOK\\r\\n") << line;
        }
        EXPECT_EQ(hook(), 0x12);
        EXPECT_EQ(x_modem_state, MODEM_IDLE);
        type("AT+FCLASS=0\r");
        run_ms(100);
        text();
    }
}

// A class change that puts the line on hook while a hang-up of it is still
// being cleared: each line keeps its one result, and the next call's end
// brings its own (the hang-up's call end is not left owed, to swallow it).
TEST_F(Calls, ClassChangeDuringAHangUpKeepsOneResultForEachLine) {
    struct Case {
        const char* typed;     // after ATH1, all at once
        const char* results;
    };
    const Case cases[] = {
        {"ATH+FCLASS=0\r", "\\r\\nOK\\r\\n"},
        {"ATH\rAT+FCLASS=0\r", "\\r\\nOK\\r\\n\\r\\nOK\\r\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        type("ATH1\r");
        run_ms(100);
        ASSERT_EQ(text(), "\\r\\nOK\\r\\n");
        type(c.typed);
        run_ms(1500);
        EXPECT_EQ(text(), c.results);
        EXPECT_EQ(x_modem_state, MODEM_IDLE);
        const auto on_hook = std::find_if(taken.rbegin(), taken.rend(),
                                          [](const Taken& t) { return t.code == 0x11 || t.code == 0x12; });
        ASSERT_NE(on_hook, taken.rend());
        EXPECT_EQ(on_hook->code, 0x12) << "the line goes on hook";
        // The next call's end brings its result.
        const auto ends = io->count(IO_MSG_CARRIER_LOST);
        type("ATDT5\r");
        ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == ends + 1; }, 15000));
        run_ms(100);
        EXPECT_EQ(text(), "\\r\\nNO DIALTONE\\r\\n");
        run_ms(7000);  // the next call waits 6 s after the last
    }
}

TEST_F(Calls, DigitalLineRefusesOffHookAndReportsDlpError) {
    brevon_show_message_for_digital_line = 1;
    nt4::msg_applet_log().clear();
    card->set_line_inputs(1, 0x00);  // the digital-line detector reads low

    type("ATH1\r");
    EXPECT_EQ(text(), "\\r\\nDLP ERROR\\r\\n");
    EXPECT_EQ(dp_dlp_active, 1);
    EXPECT_EQ(x_modem_state, MODEM_IDLE);

    type("ATDT5\r");
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 3000));
    EXPECT_EQ(text(), "\\r\\nDLP ERROR\\r\\n");
    EXPECT_TRUE(taken_codes(0x0A).empty());
    EXPECT_EQ(nt4::msg_applet_log(), (std::vector<std::uint32_t>{MSG_DIGITAL_LINE, MSG_DIGITAL_LINE}));
}

// Milliseconds as the card counts them.
std::uint32_t card_ms() { return static_cast<std::uint32_t>(sim::clock_ticks() * ntsim::kTimeIncrement / 10000u); }

// The off-hook waits for a ring that is on to end, 3000 ms at most.
TEST_F(Calls, OffHookWaitsAtMost3000msForTheRingToEnd) {
    struct Case {
        const char* name;
        std::uint32_t ring_ms;  // 0: no ring; the ring bit clears after that long
        std::uint32_t hook_after;
    };
    for (Case c : {Case{"no ring", 0, 0}, Case{"a ring ending", 1200, 1200}, Case{"a ring going on", 100000, 3000}}) {
        taken.clear();
        const std::uint32_t start = card_ms();
        auto script = card->after_command;
        card->after_command = [&, script](const sim::DspCard::Command& cmd) {
            script(cmd);
            const bool ringing = card_ms() - start < c.ring_ms;
            const std::uint16_t r58 = card->ram(58);
            card->set_ram(58, static_cast<std::uint16_t>(ringing ? r58 | 0x20 : r58 & ~0x20));
        };
        if (c.ring_ms != 0) card->set_ram(58, static_cast<std::uint16_t>(card->ram(58) | 0x20));
        type("ATH1\r");
        card->after_command = script;
        auto hook = taken_codes(0x11);
        ASSERT_EQ(hook.size(), 1u) << c.name;
        EXPECT_NEAR(static_cast<double>(hook[0].at - start), c.hook_after, 30) << c.name;
        EXPECT_EQ(text(), "\\r\\nOK\\r\\n") << c.name;
        type("ATH0\r");
        run_ms(1500);
        text();
    }
}

class BlacklistCalls : public Calls {
protected:
    void SetUp() override {
        Calls::SetUp();
        S[161] = 1;    // blacklist on
        S[162] = 20;   // never barred here
        S[163] = 2;    // minutes of delay after a failure
        S[165] = 7;    // after a failure with ringback
        S[166] = 255;  // no expiry
        S[188] = 0;    // delays from the first failure
        S[189] = 255;
        S[190] = 3;    // weight of a failure after ringback
        S[122] = 0;
        dp_init_blacklist();
    }

    const dp_blacklist_entry* entry(const char* number) {
        const std::uint8_t i = dp_search_list(number);
        return i < BLACKLIST_ENTRIES ? &dp_blacklist[i] : nullptr;
    }
};

// A busy tone heard while waiting for dial tone fails the call before any
// digit, and the failure is recorded against the number.
TEST_F(BlacklistCalls, BusyBeforeDiallingIsRecorded) {
    S[46] = 1;
    S[192] = 1;
    S[191] = 20;  // dial tone must last 2 s: the busy bursts never count as one
    call_progress_tone(500, 500);
    type("ATDT5\r");
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 15000));
    EXPECT_EQ(text(), "\\r\\nBUSY\\r\\n");
    EXPECT_TRUE(taken_codes(0x0A).empty()) << "no digit dialled";
    const dp_blacklist_entry* e = entry("5");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->last_result, 1u);
    EXPECT_EQ(e->count, 1);
    EXPECT_EQ(dp_get_delay(static_cast<std::uint8_t>(e - dp_blacklist)), 2);
}

// A call that heard ringback and then no answer within S7 is a failure
// after ringback: result 3, weight S190, delay S165.
TEST_F(BlacklistCalls, NoAnswerAfterRingbackIsRecordedAsResult3) {
    S[7] = 20;
    dial_with_dial_tone("ATDT5\r", 1);
    call_progress_tone(1000, 3000);
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 1; }, 30000));
    no_call_progress_tone();
    EXPECT_EQ(text(), "\\r\\nNO CARRIER\\r\\n");
    const dp_blacklist_entry* e = entry("5");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->last_result, 3u);
    EXPECT_EQ(e->count, 3);
    EXPECT_EQ(dp_get_delay(static_cast<std::uint8_t>(e - dp_blacklist)), 7);
    // Still delayed when the delay of a plain failure would have ended.
    run_ms(3 * 60000);
    type("ATDT5\r");
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == 2; }, 3000));
    EXPECT_EQ(text(), "\\r\\nDELAYED\\r\\n");
}

// The diagnostics program reads the report at every off-hook, so during the
// dialling: the report says 02 then, and what the call records is what is
// stored at its end.
TEST_F(Calls, AReportReadWhileDiallingLeavesTheCallsOwnCause) {
    struct Case {
        const char* name;
        bool busy;
        const char* key01;
        const char* key60;
    };
    for (Case c : {Case{"busy", true, "03", "00"}, Case{"no dial tone", false, "01", "00"}}) {
        const auto ends = io->count(IO_MSG_CARRIER_LOST);
        if (c.busy) call_progress_tone(1000000);
        type("ATDT5\r");
        run_ms(300);
        ASSERT_EQ(x_modem_state, MODEM_DIALLING) << c.name;
        char report[2048];
        std::uint32_t n = 0;
        ud_response(reinterpret_cast<std::uint8_t*>(report), sizeof report, &n);
        EXPECT_NE(std::string(report, n).find("DIAG <2A4D3263 60 = 02>"), std::string::npos) << c.name;
        if (c.busy) {
            ASSERT_TRUE(run_until([&] { return !taken_codes(0x0A).empty(); }, 15000)) << c.name;
            call_progress_tone(500, 500);
        }
        ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) == ends + 1; }, 15000)) << c.name;
        no_call_progress_tone();
        text();
        type("AT#UD\r");
        const std::string ud = text();
        EXPECT_NE(ud.find(std::string("DIAG <2A4D3263 01 = ") + c.key01 + ">"), std::string::npos) << c.name << ud;
        EXPECT_NE(ud.find(std::string("DIAG <2A4D3263 60 = ") + c.key60 + ">"), std::string::npos) << c.name << ud;
        taken.clear();
        run_ms(7000);  // the next call waits 6 s after the last
    }
}

// Every off-hook the diagnostics event signalled gets its on-hook signalled,
// whatever the kind of call: a program that follows the hook by the event
// counts two signals for each.
TEST_F(Calls, EverySignalledOffHookHasItsOnHookSignalled) {
    struct Case {
        const char* name;
        const char* setup;
        const char* off;
    };
    const Case cases[] = {
        {"data", "ATE0\r", "ATH1\r"},
        {"voice", "AT+FCLASS=8\r", "AT+VLS=1\r"},
        {"speakerphone", "AT+FCLASS=8\r", "AT+VSP=1\r"},
        {"voice line with the speaker", "AT+FCLASS=8\r", "AT+VLS=5\r"},
    };
    brevon_data_fax_only = 0;  // a board with voice
    for (const Case& c : cases) {
        type(c.setup);
        text();
        const std::uint32_t before = nt4::diag_event_signals();
        type(c.off);
        EXPECT_EQ(text(), "\\r\\nOK\\r\\n") << c.name;
        EXPECT_EQ(nt4::diag_event_signals(), before + 1) << c.name << ": the off-hook";
        type("ATH\r");
        run_ms(1500);
        EXPECT_EQ(text(), "\\r\\nOK\\r\\n") << c.name;
        EXPECT_EQ(nt4::diag_event_signals(), before + 2) << c.name << ": its on-hook";
        type("AT+FCLASS=0\r");
        text();
    }
}

// A card that starts again (pulled and put back, or powered again) while its
// line was off hook has put the line on hook with it: the off-hook that was
// signalled gets its on-hook at the start, and the next call's pair is its
// own.
TEST_F(Calls, ACardStartWhileOffHookSignalsTheOnHook) {
    brevon_data_fax_only = 0;  // a board with voice
    for (const char* setup : {"ATE0\r", "AT+FCLASS=8\r"}) {
        SCOPED_TRACE(setup);
        type(setup);
        text();
        const std::uint32_t before = nt4::diag_event_signals();
        type(std::string(setup) == "ATE0\r" ? "ATH1\r" : "AT+VLS=1\r");
        EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
        EXPECT_EQ(nt4::diag_event_signals(), before + 1) << "the off-hook";
        ASSERT_EQ(modem::UART_init(), 1);
        modem::S[87] = 0;  // no echo, no sleep, as the rig starts
        modem::S[89] = 0;
        tick(2);
        io->take_text();
        EXPECT_EQ(nt4::diag_event_signals(), before + 2) << "the start's on-hook";
        type("ATH1\r");
        EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
        type("ATH\r");
        run_ms(1500);
        EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
        EXPECT_EQ(nt4::diag_event_signals(), before + 4) << "the next call's off-hook and on-hook";
    }
}

// On a digital line the modem refuses to go off hook, and so every voice
// selection that would take the line answers ERROR and leaves the mode and
// the line selection as they were.
TEST_F(Calls, DigitalLineRefusesEveryVoiceSelectionThatTakesTheLine) {
    brevon_data_fax_only = 0;  // a board with voice
    card->set_line_inputs(1, 0x00);  // the digital-line detector reads low
    type("AT+FCLASS=8\r");
    EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
    for (const char* line : {"AT+VLS=1\r", "AT+VLS=3\r", "AT+VLS=5\r", "AT+VLS=7\r", "AT+VSP=1\r"}) {
        const auto signals = nt4::diag_event_signals();
        type(line);
        run_ms(100);
        EXPECT_EQ(text(), "\\r\\nERROR\\r\\n") << line;
        EXPECT_EQ(x_modem_mode, MODE_VOICE) << line;
        EXPECT_EQ(S[68], 0) << line;
        EXPECT_EQ(x_modem_state, MODEM_IDLE) << line;
        EXPECT_EQ(nt4::diag_event_signals(), signals) << line << ": no off-hook was signalled";
    }
}

// A DSP that stays silent for a moment at the ROM restart of a hang-up keeps
// its family: the next call reads the digital-line detector on the newer
// family's line and goes off hook on this analog line.
TEST_F(Calls, ADspSilentAtTheRomRestartKeepsItsFamily) {
    ASSERT_EQ(x_dsp_vorn, 1);
    type("ATH1\r");
    EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
    card->fault_no_reply(0x04);  // the restart's RAM reads get no answer
    type("ATH0\r");
    card->fault_clear();
    run_ms(1500);
    EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
    EXPECT_EQ(x_dsp_vorn, 1);
    type("ATH1\r");
    EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
    EXPECT_EQ(dp_dlp_active, 0);
    type("ATH0\r");
    run_ms(1500);
    text();

    // The same at a wake-up.
    card->fault_no_reply(0x04);
    x_send_mail(DP_MSG_WAKE, TASK_DP, 0, 0);
    card->fault_clear();
    EXPECT_EQ(x_dsp_vorn, 1);
    type("ATDT5\r");
    run_ms(1000);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(x_modem_state, MODEM_DIALLING) << "no DLP ERROR";
}

}  // namespace

namespace {

// A failed comparison of call states names both states.
TEST(CallStateNames, EachStateHasItsOwnNameAndNumber) {
    rig::expect_distinct_state_names(call_state_name, 256);
    EXPECT_EQ(rig::printed(DP_VOICE_ON_LINE), "voice on line (45)");
    EXPECT_EQ(rig::printed(static_cast<CallState>(8)), "? (8)") << "8 is no state";
}

}  // namespace
