// One final result for each command line, after all of its output, when a
// command of the line hands its work to the data pump: a dial that returns
// to command mode, a tone string, a fax silence; and the analog loopback's
// end. Whole command lines through the at, io and data-pump tasks over the
// DSP card model.
#include <gtest/gtest.h>

#include <string>


#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "tests/datapump/call_fixture.h"

namespace {

using namespace modem;
using calltest::CallTest;

const char* const kOk = "\\r\\nOK\\r\\n";

class LineResult : public CallTest {
protected:
    // The line's output once the modem has had `ms` to finish it; nothing
    // more may follow in the next 30 s.
    std::string settle(std::uint32_t ms) {
        run_ms(ms);
        std::string out = text();
        run_ms(30000);
        std::string later = text();
        EXPECT_EQ(later, "") << "after " << out;
        return out;
    }

    // The hook command the DSP took last: 0x11 off hook, 0x12 on hook.
    int hook() const {
        int last = 0;
        for (const Taken& t : taken) {
            if (t.code == 0x11 || t.code == 0x12) last = t.code;
        }
        return last;
    }
};

// A dial string ended by ';' gives the line back in mid-dial; what the rest
// of the line does stands: a hang-up or reset puts the line on hook and the
// line gives its one result, a second dial goes on dialling on the same line.
// The cases run one after another as a modem is used: Z and &F bring back
// the sleep timer, and the lines after them wake the modem.
TEST_F(LineResult, DialThatReturnsToCommandModeLeavesTheRestOfItsLineInCharge) {
    struct Case {
        const char* line;
        std::uint32_t modem_state;
        int hook;
        std::size_t digits;
    };
    const Case cases[] = {
        {"ATDT1;H\r", MODEM_IDLE, 0x12, 1},
        {"ATDT1;HE0\r", MODEM_IDLE, 0x12, 1},
        {"ATDT1;Z\r", MODEM_IDLE, 0x12, 1},
        {"ATDT1;&F\r", MODEM_IDLE, 0x12, 1},
        {"ATDT1;DT2;\r", MODEM_OFF_HOOK, 0x11, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        taken.clear();
        exchange_dial_tone();
        type(c.line);
        EXPECT_EQ(settle(8000), kOk);
        EXPECT_EQ(x_modem_state, c.modem_state);
        EXPECT_EQ(hook(), c.hook);
        EXPECT_EQ(taken_codes(0x0A).size(), c.digits);
        if (c.modem_state == MODEM_OFF_HOOK) {
            EXPECT_EQ(dp_state, DP_COMMAND_MODE_WATCH);
        }
        // The next line is answered as a line.
        S[87] = 0;
        type("ATH\r");
        EXPECT_EQ(settle(2000), kOk);
        EXPECT_EQ(x_modem_state, MODEM_IDLE);
    }
}

// A program that dialled with ';' and more behind it and left the port while
// the dial went on (the dial goes on when DTR is not watched): the next
// program's open drops the rest, so the dial hands back nothing to run.
TEST_F(LineResult, PortOpenDropsTheRestBehindADialOnItsWay) {
    S[52] = 0;
    S[7] = 50;
    exchange_dial_tone();
    type("ATDT1;S7=55S7?\r");
    run_ms(300);
    ASSERT_EQ(x_modem_state, MODEM_DIALLING);
    at_drop_line();
    const std::string out = settle(8000);
    EXPECT_EQ(out.find("055"), std::string::npos) << out;
    EXPECT_EQ(S[7], 50) << "the rest ran";
    type("ATH\r");
    EXPECT_EQ(settle(2000), kOk);
    EXPECT_EQ(x_modem_state, MODEM_IDLE);
}

// A hang-up behind the dial with more behind it gives the line's result; the
// end of that call reports nothing, and the next call's end its own.
TEST_F(LineResult, AfterDialHangUpAndMoreTheNextCallBringsItsResult) {
    exchange_dial_tone();
    type("ATDT1;HE0\r");
    EXPECT_EQ(settle(8000), kOk);
    ASSERT_EQ(x_modem_state, MODEM_IDLE);
    // Nobody answers the next call: it ends after S7 seconds.
    S[7] = 5;
    type("ATDT5\r");
    ASSERT_TRUE(run_until([&] { return x_modem_state == MODEM_IDLE; }, 30000)) << x_modem_state << " " << dp_state;
    run_ms(100);
    EXPECT_EQ(text(), "\\r\\nNO CARRIER\\r\\n");
}

class TonesAndSilence : public LineResult {
protected:
    void SetUp() override {
        LineResult::SetUp();
        brevon_data_fax_only = 0;
        brevon_disable_tel_answ_mach = 0;
        type("AT+FCLASS=8\r");
        run_ms(50);
        ASSERT_EQ(text(), kOk);
        // One DTMF tone of 100 ms.
        S[11] = 100;
        s_set16(75, 10);
    }
};

// A tone string followed by more commands: the rest of the line runs once the
// string has been played, and the line ends with the rest's one result.
TEST_F(TonesAndSilence, ToneStringHoldsTheRestOfItsLineUntilItHasPlayed) {
    struct Case {
        const char* line;
        const char* result;
    };
    const Case cases[] = {
        {"AT+VTS=1;+VGT=128\r", kOk},
        {"AT+VTS=[1000,1000,100];\r", kOk},
        {"AT+VCID=1;+VTS=1\r", kOk},
        {"AT+VTS=1;+VGT=999\r", "\\r\\nERROR\\r\\n"},
        {"AT+VTS=1;V0\r", "0\\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        S[66] = 0;
        S[50] = 1;
        type(c.line);
        run_ms(20);
        EXPECT_EQ(text(), "") << "nothing while the tones play";
        EXPECT_EQ(settle(2000), c.result);
    }
    EXPECT_EQ(S[66], 0);  // +VGT=999 refused
    S[50] = 1;
    type("AT+VTS=1;+VGT=128\r");
    settle(2000);
    EXPECT_EQ(S[66], 128) << "the rest ran";
    // A string the player refuses ends the line: the rest is not run.
    type("AT+VTS=Z;+VGT=7\r");
    EXPECT_EQ(settle(2000), "\\r\\nERROR\\r\\n");
    EXPECT_EQ(S[66], 128);
}

// A new line typed while a tone string plays drops the rest of the old one,
// also when the tones end between its first two characters.
TEST_F(TonesAndSilence, NewLineDropsTheRestOfAToneStringsLine) {
    s_set16(75, 100);  // a second of tone
    type("AT+VTS=1;+VGT=55\r");
    run_ms(100);
    type("AT\r");
    run_ms(50);
    EXPECT_EQ(text(), kOk);
    settle(2000);
    EXPECT_NE(S[66], 55);

    type("AT+VTS=1;+VGT=55\r");
    type("A");
    run_ms(1500);
    type("TS7=33\r");
    EXPECT_EQ(settle(100), kOk);
    EXPECT_EQ(S[7], 33);
    EXPECT_NE(S[66], 55);
}

// A new program on the port (its open drops what the last one typed) never
// gets the rest of the last program's line: the held command ends, and
// nothing behind it runs.
TEST_F(TonesAndSilence, PortOpenDropsAHeldRest) {
    struct Case {
        const char* line;
        bool fax;
    };
    const Case cases[] = {
        {"AT+VTS=1;S7=55S7?\r", false},
        {"AT+FTS=8;S7=55S7?\r", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        S[7] = 50;
        if (c.fax) {
            type("AT+FCLASS=1\r");
            EXPECT_EQ(settle(100), kOk);
            x_modem_mode = MODE_FAX;
            x_modem_state = MODEM_ON_LINE;
        }
        type(c.line);
        run_ms(20);
        at_drop_line();
        const std::string out = settle(2000);
        EXPECT_EQ(S[7], 50) << "the rest ran";
        EXPECT_EQ(out.find("055"), std::string::npos) << out;
        // The next program's line is answered as its own.
        type("ATS7=33\r");
        EXPECT_EQ(settle(100), kOk);
        EXPECT_EQ(S[7], 33);
    }
}

// In a fax call the silence commands hold the rest of their line until the
// silence has passed.
TEST_F(LineResult, FaxSilenceHoldsTheRestOfItsLine) {
    for (const char* line : {"AT+FTS=8;E1\r", "AT+FRS=5;E1\r"}) {
        SCOPED_TRACE(line);
        S[87] = 0;
        x_modem_mode = MODE_FAX;
        x_modem_state = MODEM_ON_LINE;
        type(line);
        EXPECT_EQ(text(), "");
        EXPECT_EQ(S[87], 0);
        EXPECT_EQ(settle(500), kOk);
        EXPECT_EQ(S[87], 1) << "the rest ran";
    }
}

// Analog loopback: the loop stands once the DSP shows its carrier for a
// second; a DSP that never shows it ends the test with NO CARRIER after S7
// seconds, and the modem is idle again.
TEST_F(LineResult, AnalogLoopbackEndsWithConnectOrNoCarrier) {
    S[7] = 5;
    type("AT&T1\r");
    ASSERT_EQ(taken_codes(0x0C).size(), 1u);
    EXPECT_EQ(x_modem_state, MODEM_ANALOG_LOOP);
    run_ms(4800);
    EXPECT_EQ(text(), "");
    run_ms(1500);
    EXPECT_EQ(text(), "\\r\\nNO CARRIER\\r\\n");
    EXPECT_EQ(x_modem_state, MODEM_IDLE);
    type("AT\r");
    EXPECT_EQ(settle(100), kOk);

    // The carrier bit of DSP RAM 58 comes half a second after the command.
    taken.clear();
    line_script = [this](std::uint32_t now) {
        auto loop = taken_codes(0x0C);
        if (!loop.empty() && now >= loop.front().at + 500) card->set_ram(58, card->ram(58) | 0x08);
    };
    type("AT&T1\r");
    ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CONNECT) == 1; }, 3000));
    run_ms(100);
    EXPECT_NE(text().find("CONNECT"), std::string::npos);
    EXPECT_EQ(x_modem_state, MODEM_ANALOG_LOOP);
    line_script = nullptr;
    card->set_ram(58, card->ram(58) & ~0x08);
    io_at_esc_detect = 1;  // command mode within the loop
    type("AT&T0\r");
    ASSERT_TRUE(run_until([&] { return x_modem_state == MODEM_IDLE; }, 3000));
    EXPECT_EQ(settle(100), kOk);
}

}  // namespace
