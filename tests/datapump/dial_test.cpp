// Dial strings: what reaches the DSP for each modifier, the digits' DSP
// writes, and the bounds of the dialler's copies and waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dialling.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "sim/clock.h"
#include "sim/exchange.h"
#include "tests/datapump/call_fixture.h"

namespace {

using namespace modem;
using Strings = std::vector<std::string>;

class Dialling : public calltest::CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        // Dial tone counts as soon as it is there.
        S[145] = 0;
        S[191] = 0;
    }

    // The DSP's view of the dial: hook, digits and calling tone in order,
    // with the time before an event when it is half a second or more.
    Strings trace() const {
        Strings out;
        std::uint32_t last = taken.empty() ? 0 : taken.front().at;
        for (const Taken& t : taken) {
            std::string event;
            switch (t.code) {
                case 0x11: event = "off"; break;
                case 0x12: event = "on"; break;
                case 0x0A: event = "dtmf " + std::to_string(t.p1); break;
                case 0x0B: event = "pulse " + std::to_string(t.p1); break;
                case 0x07: event = "calling tone"; break;
                default: continue;
            }
            std::uint32_t gap = t.at - last;
            if (gap >= 500) out.push_back("+" + std::to_string(gap / 100 * 100));
            out.push_back(event);
            last = t.at;
        }
        return out;
    }

    void hang_up() {
        type("ATH\r");
        run_ms(1500);
        io->take_text();
        io->clear();
        taken.clear();
    }

    // DSP commands since index first as text: RAM writes and other
    // commands, RAM reads left out.
    Strings dsp_ops(std::size_t first) const {
        Strings out;
        const auto& commands = card->commands();
        for (std::size_t i = first; i < commands.size(); ++i) {
            const auto& c = commands[i];
            char line[40];
            if (c.code == 0x04) continue;
            if (c.code == 0x01) {
                unsigned address = c.params[4] | (c.params[5] << 8);
                unsigned value = c.params[2] | (c.params[3] << 8);
                std::snprintf(line, sizeof line, "ram[%u]=%u", address, value);
            } else {
                std::snprintf(line, sizeof line, "cmd %02X %u", c.code, c.p(1));
            }
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(Dialling, DialStringsReachTheDspAsDigitsPausesAndHookFlashes) {
    store_number(1, "456");
    struct Case {
        const char* dial;
        std::function<void()> setup;
        Strings expected;
        std::uint32_t second_dial_tone_ms;
    };
    const Case cases[] = {
        {"T123", nullptr, {"off", "dtmf 1", "dtmf 2", "dtmf 3"}, 0},
        {"T*#AD", nullptr, {"off", "dtmf 10", "dtmf 11", "dtmf 12", "dtmf 15"}, 0},
        {"T*#AD", [] { S[198] = 1; }, {"off", "dtmf 10", "dtmf 11"}, 0},
        {"P1230", nullptr, {"off", "pulse 1", "+900", "pulse 2", "+900", "pulse 3", "+900", "pulse 10"}, 0},
        {"P90", [] { S[140] = 2; }, {"off", "pulse 10", "+900", "pulse 1"}, 0},
        {"P10", [] { S[140] = 3; }, {"off", "pulse 9", "+900", "pulse 10"}, 0},
        // Country index 35 pauses 550 ms between pulse digits.
        {"P12", [] { S[137] = 35; }, {"off", "pulse 1", "+600", "pulse 2"}, 0},
        {"P1", [] { S[195] = 1; }, {"off", "dtmf 1"}, 0},
        {"T1P2", nullptr, {"off", "dtmf 1", "pulse 2"}, 0},
        {"T1,,,5", [] { S[8] = 2; S[199] = 4; }, {"off", "dtmf 1", "+4000", "dtmf 5"}, 0},
        {"T1,5", [] { S[8] = 3; S[199] = 255; }, {"off", "dtmf 1", "+3000", "dtmf 5"}, 0},
        {"T1,5", [] { S[8] = 100; S[199] = 255; }, {"off", "dtmf 1", "+100000", "dtmf 5"}, 0},
        {"T,,555", [] { S[185] = 1; S[8] = 2; }, {"off", "dtmf 5", "dtmf 5", "dtmf 5"}, 0},
        {"T1W5", nullptr, {"off", "dtmf 1", "+1000", "dtmf 5"}, 1000},
        {"T1!5", nullptr, {"off", "dtmf 1", "on", "+500", "off", "+500", "dtmf 5"}, 0},
        {"T1!5", [] { S[175] = 0; }, {"off", "dtmf 1", "dtmf 5"}, 0},
        {"T1@5", nullptr, {"off", "dtmf 1", "+5000", "dtmf 5"}, 0},
        {"TS=1", nullptr, {"off", "dtmf 4", "dtmf 5", "dtmf 6"}, 0},
        // The number takes the place of S=n; what follows is dialled too.
        {"T12S=17", nullptr, {"off", "dtmf 1", "dtmf 2", "dtmf 4", "dtmf 5", "dtmf 6", "dtmf 7"}, 0},
        {"TS=1S=1", nullptr, {"off", "dtmf 4", "dtmf 5", "dtmf 6", "dtmf 4", "dtmf 5", "dtmf 6"}, 0},
        {"T1", [] { S[35] = 1; }, {"off", "dtmf 1", "calling tone"}, 0},
        {"T^1", [] { S[35] = 1; S[168] = 1; }, {"off", "dtmf 1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dial);
        std::uint8_t saved[S_SIZE];
        for (int i = 0; i < S_SIZE; ++i) saved[i] = S[i];
        if (c.setup) c.setup();
        exchange_dial_tone(c.second_dial_tone_ms);
        type(std::string("ATD") + c.dial + "\r");
        ASSERT_TRUE(run_until([] { return dp_state != DP_DIALLING; }, 120000));
        run_ms(100);
        EXPECT_EQ(dp_state, DP_CALL_PROGRESS);
        EXPECT_EQ(trace(), c.expected);
        for (int i = 0; i < S_SIZE; ++i) S[i] = saved[i];
        hang_up();
    }
}

// Blind dialling (X0, X1 or X3 where the country allows it, S169): the
// first digit goes S6 seconds after the line settled, dial tone or not
// (after the off-hook's own 250 ms and 55 ms of settling); X2 dials once it
// hears dial tone.
TEST_F(Dialling, BlindDiallingWaitsS6SecondsBeforeTheFirstDigit) {
    const struct {
        const char* x;
        std::uint8_t s6;
        Strings expected;
    } cases[] = {
        {"X0", 2, {"off", "+2300", "dtmf 1"}},
        {"X1", 4, {"off", "+4300", "dtmf 1"}},
        {"X3", 7, {"off", "+7300", "dtmf 1"}},
        {"X2", 7, {"off", "dtmf 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        S[169] = 1;
        exchange_dial_tone();
        type(std::string("AT") + c.x + "S6=" + std::to_string(c.s6) + "DT1\r");
        ASSERT_TRUE(run_until([] { return dp_state != DP_DIALLING; }, 20000));
        run_ms(100);
        EXPECT_EQ(trace(), c.expected);
        hang_up();
    }
}

// On a line through the exchange every digit arrives, a repeated one as
// often as it is dialled: the dialler gives each digit its tone and
// silence, or its pulses, before the next. A pulse share (S14 bit 6) that
// would leave no break dials with the standard share.
class DiallingThroughTheExchange : public Dialling {
protected:
    void SetUp() override {
        Dialling::SetUp();
        exchange = std::make_unique<sim::Exchange>();
        auto [card_end, exchange_end] = sim::make_line_pair();
        card_link = std::move(card_end);
        exchange->add_line("1001", std::move(exchange_end));
        auto [far_end, exchange_far_end] = sim::make_line_pair();
        far_link = std::move(far_end);
        exchange->add_line("2255", std::move(exchange_far_end));
        card->attach_line(card_link.get());
        line_script = [this](std::uint32_t) {
            exchange->poll();
            card->poll();
        };
    }
    void TearDown() override {
        line_script = nullptr;
        card->attach_line(nullptr);
        exchange.reset();
        far_link.reset();
        card_link.reset();
        Dialling::TearDown();
    }

    std::unique_ptr<sim::Exchange> exchange;
    std::unique_ptr<sim::LineLink> card_link;
    std::unique_ptr<sim::LineLink> far_link;
};

TEST_F(DiallingThroughTheExchange, EveryDigitArrivesRepeatedOnesToo) {
    const struct {
        const char* dial;
        std::uint8_t s14, s138;
    } cases[] = {{"T2255", 0, 36}, {"P2255", 0, 36}, {"P2255", 0x40, 36}, {"P2255", 0x40, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dial) + " S138=" + std::to_string(c.s138));
        S[14] = static_cast<std::uint8_t>((S[14] & ~0x40) | c.s14);
        S[138] = c.s138;
        type(std::string("ATD") + c.dial + "\r");
        ASSERT_TRUE(run_until([] { return dp_state != DP_DIALLING; }, 30000));
        run_ms(500);
        EXPECT_EQ(exchange->dialled("1001"), "2255");
        EXPECT_EQ(exchange->state("2255"), sim::Exchange::State::ringing);
        EXPECT_EQ(card->dtmf_lost(), 0);
        hang_up();
    }
}

TEST_F(Dialling, StoredNumbersShowTheDialledTextAndOnlyNumbers0To3Exist) {
    store_number(1, "456");
    exchange_dial_tone();
    type("ATDTS=1\r");
    ASSERT_TRUE(run_until([] { return dp_state != DP_DIALLING; }, 5000));
    EXPECT_EQ(text(), "\\r\\nDialing...T456");
    hang_up();

    exchange_dial_tone();
    type("ATDT123S=1,9\r");
    ASSERT_TRUE(run_until([] { return dp_state != DP_DIALLING; }, 5000));
    EXPECT_EQ(text(), "\\r\\nDialing...T123456,9");
    hang_up();

    // An empty or missing stored number ends the dial with OK, on hook, and
    // so does a stored number that refers to another one (numbers that
    // refer to each other never expand).
    store_number(0, "S=3");
    store_number(3, "7S=0");
    for (const char* dial : {"ATDS=2\r", "ATDS=7\r", "ATDS=x\r", "ATDS=\r", "ATDS=0\r", "ATD1S=3\r"}) {
        SCOPED_TRACE(dial);
        type(dial);
        ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) > 0; }, 3000));
        EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
        EXPECT_TRUE(taken_codes(0x11).empty());
        hang_up();
    }
}

TEST_F(Dialling, SemicolonReturnsToCommandModeWithTheLineKept) {
    exchange_dial_tone();
    type("ATDT12;\r");
    ASSERT_TRUE(run_until([] { return dp_state != DP_DIALLING; }, 5000));
    EXPECT_EQ(dp_state, DP_COMMAND_MODE_WATCH);
    EXPECT_EQ(x_modem_state, MODEM_OFF_HOOK);
    EXPECT_EQ(text(), "\\r\\nOK\\r\\n");
    EXPECT_EQ(taken_codes(0x0A).size(), 2u);
    EXPECT_TRUE(taken_codes(0x12).empty()) << "the line stays off hook";
}

TEST_F(Dialling, WaitForSecondDialToneEndsWithNoDialtoneAfterS202Seconds) {
    S[202] = 3;
    exchange_dial_tone();
    std::uint32_t start = x_current_time();
    type("ATDT1W5\r");
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CARRIER_LOST) > 0; }, 10000));
    EXPECT_EQ(text(), "\\r\\nNO DIALTONE\\r\\n");
    EXPECT_GE(x_current_time() - start, 3000u);
    EXPECT_EQ(taken_codes(0x0A).size(), 1u);
}

TEST_F(Dialling, DigitsWriteTheirTimingAndLevelsThenTheCommand) {
    S[11] = 95;
    S[141] = 6;
    S[193] = 2;
    std::size_t first = card->commands().size();
    dp_DTMF_dial_cmd(7);
    EXPECT_EQ(dsp_ops(first), (Strings{"ram[23]=95", "ram[24]=95", "ram[17]=8", "ram[18]=10", "cmd 0A 7"}));

    S[138] = 36;
    S[139] = 64;
    S[14] = 0;
    first = card->commands().size();
    dp_pulse_dial_cmd(10);
    EXPECT_EQ(dsp_ops(first), (Strings{"ram[25]=36", "ram[26]=64", "ram[27]=0", "cmd 0B 10"}));
    // With S14 bit 6, S138 is the make share of a 50 ms pulse in per cent:
    // the make time is half of it and the break fills the rest. A share
    // that leaves no make or no break is refused for the standard 36 %.
    S[14] = 0x40;
    const struct {
        std::uint8_t s138;
        const char* make;
        const char* brk;
    } shares[] = {{36, "ram[25]=18", "ram[26]=32"}, {40, "ram[25]=20", "ram[26]=30"}, {99, "ram[25]=49", "ram[26]=1"},
                  {100, "ram[25]=18", "ram[26]=32"}, {200, "ram[25]=18", "ram[26]=32"}, {1, "ram[25]=18", "ram[26]=32"}};
    for (const auto& c : shares) {
        SCOPED_TRACE(c.s138);
        S[138] = c.s138;
        first = card->commands().size();
        dp_pulse_dial_cmd(1);
        EXPECT_EQ(dsp_ops(first), (Strings{c.make, c.brk, "ram[27]=0", "cmd 0B 1"}));
    }
}

TEST_F(Dialling, PulseDigitWaitEndsAfterTheDigitsLengthAndASecond) {
    S[138] = 40;
    S[139] = 60;
    S[137] = 25;
    digit_ms = 100000;  // the DSP never reports the digit done
    std::uint32_t start = x_current_time();
    dp_pulse_dial_cmd(5);
    std::uint32_t took = x_current_time() - start;
    // 50 ms settling, then 5 x 100 ms and a second.
    EXPECT_GE(took, 1550u);
    EXPECT_LT(took, 1650u);
}

// A DSP that never clears its digit bit holds neither digit kind for ever.
TEST_F(Dialling, DigitBitThatNeverClearsEndsTheDigitAfterItsTimeAndASecond) {
    S[11] = 100;
    for (const char* dial : {"T12", "P12"}) {
        SCOPED_TRACE(dial);
        digit_ms = 1000000;
        exchange_dial_tone();
        type(std::string("ATD") + dial + "\r");
        ASSERT_TRUE(run_until([] { return dp_state != DP_DIALLING; }, 20000));
        EXPECT_EQ(taken_codes(dial[0] == 'T' ? 0x0A : 0x0B).size(), 2u);
        digit_ms = 0;
        hang_up();
    }
}

// The pause before a new call counts from when the last one went idle,
// however long ago that was.
TEST_F(Dialling, NewCallWaitsSixSecondsAfterIdleOnlyOnce) {
    const struct {
        std::uint32_t idle_ms;
        std::uint32_t min_wait, max_wait;
    } cases[] = {{2000, 3900, 4200}, {66536, 0, 300}};
    S[137] = 1;  // North America has no such pause
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idle_ms);
        exchange_dial_tone();
        dp_first_call = 0;
        dp_state = DP_IDLE_ENTRY;
        run_ms(c.idle_ms);
        taken.clear();
        auto start = static_cast<std::uint32_t>(sim::clock_ticks() / sim::kTicksPerMs);  // the DSP's clock
        type("ATDT1\r");
        ASSERT_TRUE(run_until([this] { return !taken_codes(0x11).empty(); }, 10000));
        std::uint32_t waited = taken_codes(0x11).front().at - start;
        EXPECT_GE(waited, c.min_wait);
        EXPECT_LE(waited, c.max_wait);
        hang_up();
    }
}

TEST_F(Dialling, DialRequestKeepsAtMost59CharactersAndRedialReusesThem) {
    std::string long_dial(100, '5');
    x_send_mail(DP_MSG_DIAL, TASK_DP, reinterpret_cast<std::uintptr_t>(long_dial.c_str()), long_dial.size() + 1);
    EXPECT_EQ(std::string(dp_dial_string), std::string(59, '5'));
    type("ATH\r");
    run_ms(1500);

    dp_redial = 0;
    x_send_mail(DP_MSG_DIAL, TASK_DP, reinterpret_cast<std::uintptr_t>("L"), 2);
    EXPECT_EQ(dp_redial, 1);
    EXPECT_EQ(std::string(dp_dial_string), std::string(59, '5'));
    type("ATH\r");
    run_ms(1500);

    dp_dial_string[0] = '\0';
    dp_redial = 0;
    x_send_mail(DP_MSG_DIAL, TASK_DP, reinterpret_cast<std::uintptr_t>("L"), 2);
    EXPECT_EQ(dp_redial, 0) << "nothing to redial";
    EXPECT_EQ(dp_dial_string[0], '\0');
}

TEST_F(Dialling, DtmfCharactersAndDialableStrings) {
    const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'*', 10}, {'#', 11}, {'A', 12}, {'D', 15}, {'E', -1}, {',', -1}};
    for (auto [c, code] : digits) {
        std::uint8_t got = 0xFF;
        EXPECT_EQ(convert_dtmf_digit(c, &got), code >= 0) << c;
        if (code >= 0) {
            EXPECT_EQ(got, code) << c;
        }
    }
    EXPECT_TRUE(dp_test_dialstring("x;"));
    EXPECT_TRUE(dp_test_dialstring("^"));
    EXPECT_FALSE(dp_test_dialstring("LSxyz-()"));
}

}  // namespace
