// The one-letter and ampersand commands, the dial command and the paths of
// the command-line dispatcher that reach them.
#include <cstring>
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/eeprom.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "tests/atcommands/commands/command_table.h"

using namespace modem;
using namespace cmdtest;

namespace {

using BasicCommands = CommandTest;

TEST_F(BasicCommands, OneLetterCommands) {
    run({
        // B: ITU or Bell modulations; Bell only where the country allows it.
        {"B", [] { S[58] = 1; }, OK, {"S58: 1 -> 0", "S59: 0 -> 1"}, {}},
        {"B0", [] { S[58] = 1; }, OK, {"S58: 1 -> 0", "S59: 0 -> 1"}, {}},
        {"B15", [] { S[58] = 1; }, OK, {"S58: 1 -> 0", "S59: 0 -> 1"}, {}},
        {"B1", [] { S[58] = 0; }, OK, {"S59: 0 -> 1"}, {}},
        {"B1", [] { S[58] = 0; S[172] = 1; }, OK, {"S58: 0 -> 1", "S59: 0 -> 1"}, {}},
        {"B16", [] { S[58] = 0; S[172] = 1; }, OK, {"S58: 0 -> 1", "S59: 0 -> 1"}, {}},
        {"B2", [] { S[59] = 1; }, OK, {"S59: 1 -> 0"}, {}},
        {"B3", [] { S[59] = 1; }, OK, {"S59: 1 -> 0"}, {}},
        {"B17", nullptr, ERR, {}, {}},
        {"B10", nullptr, ERR, {}, {}},
        {"B4", nullptr, ERR, {}, {}},
        // C1 and F1 only.
        {"C1F1", nullptr, OK, {}, {}},
        {"C", nullptr, ERR, {}, {}},
        {"F0", nullptr, ERR, {}, {}},
        {"E0", nullptr, OK, {"S87: 1 -> 0"}, {}},
        {"E1", [] { S[87] = 0; }, OK, {"S87: 0 -> 1"}, {}},
        {"E2", nullptr, ERR, {}, {}},
        // L0 and L1 send the same message; only S54 differs.
        {"L0", nullptr, OK, {"S54: 2 -> 0"}, {to_dp(DP_MSG_VOLUME_LOW)}},
        {"L1", nullptr, OK, {"S54: 2 -> 1"}, {to_dp(DP_MSG_VOLUME_LOW)}},
        {"L2", [] { S[54] = 0; }, OK, {"S54: 0 -> 2"}, {to_dp(DP_MSG_VOLUME_MEDIUM)}},
        {"L3", nullptr, OK, {"S54: 2 -> 3"}, {to_dp(DP_MSG_VOLUME_HIGH)}},
        {"L4", nullptr, ERR, {}, {}},
        // M: the speaker; voice mode 3 keeps it as it is.
        {"M", nullptr, OK, {"S55: 1 -> 0"}, {to_dp(DP_MSG_SPEAKER_OFF)}},
        {"M0", [] { x_modem_mode = MODE_VOICE; }, OK, {"S55: 1 -> 0"}, {to_dp(DP_MSG_SPEAKER_OFF)}},
        {"M0", [] { x_modem_mode = MODE_SPEAKERPHONE; }, OK, {"S55: 1 -> 0"}, {}},
        {"M1", [] { S[55] = 0; }, OK, {"S55: 0 -> 1"}, {}},
        {"M2", nullptr, OK, {"S55: 1 -> 2"}, {}},
        {"M2", on_line, OK, {"S55: 1 -> 2"}, {to_dp(DP_MSG_SPEAKER)}},
        {"M2", [] { x_modem_state = MODEM_OFF_HOOK; }, OK, {"S55: 1 -> 2"}, {to_dp(DP_MSG_SPEAKER)}},
        {"M2", [] { on_line(); x_modem_mode = MODE_SPEAKERPHONE; }, OK, {"S55: 1 -> 2"}, {}},
        {"M3", nullptr, OK, {"S55: 1 -> 3"}, {}},
        {"M4", nullptr, ERR, {}, {}},
        {"N0", nullptr, OK, {"S42: 1 -> 0", "S43: 1 -> 0"}, {}},
        {"N1", [] { S[42] = S[43] = 0; }, OK, {"S42: 0 -> 1", "S43: 0 -> 1"}, {}},
        {"N2", nullptr, ERR, {}, {}},
        // O: only with a call or loop up; the line ends.
        {"O", nullptr, ERR, {}, {}},
        {"O", on_line, "", {}, {to_io(IO_MSG_ONLINE)}},
        {"O0E0", [] { x_modem_state = 7; }, "", {}, {to_io(IO_MSG_ONLINE)}},
        {"O1", [] { x_modem_state = 10; }, "", {}, {to_dp(DP_MSG_RETRAIN)}},
        {"O3", on_line, "", {}, {to_dp(DP_MSG_RENEGOTIATE)}},
        {"O2", on_line, ERR, {}, {}},
        // A fax call has no data mode to go back to.
        {"O", [] { on_line(); x_modem_mode = MODE_FAX; }, ERR, {}, {}},
        {"O0", [] { on_line(); x_modem_mode = MODE_FAX; }, ERR, {}, {}},
        {"P", nullptr, OK, {"S47: 1 -> 0"}, {}},
        {"P", [] { S[195] = 1; }, OK, {}, {}},
        {"T", [] { S[47] = 0; }, OK, {"S47: 0 -> 1"}, {}},
        {"Q1", nullptr, "", {"S49: 0 -> 1"}, {}},
        {"Q0", [] { S[49] = 1; }, OK, {"S49: 1 -> 0"}, {}},
        {"Q2", nullptr, ERR, {}, {}},
        {"V0", nullptr, "0\r", {"S14: 8 -> 0", "S50: 1 -> 0"}, {}},
        {"V1", [] { S[14] = 0; S[50] = 0; }, OK, {"S14: 0 -> 8", "S50: 0 -> 1"}, {}},
        {"V2", nullptr, ERR, {}, {}},
        {"W0", nullptr, OK, {"S44: 1 -> 2", "S112: 0 -> 1"}, {}},
        {"W1", nullptr, OK, {"S112: 0 -> 1"}, {}},
        {"W2", [] { S[44] = 2; S[112] = 1; }, OK, {"S44: 2 -> 1", "S112: 1 -> 0"}, {}},
        {"W3", nullptr, ERR, {}, {}},
        // X: result-code level; the country bytes S169 and S170 turn off
        // the detection the level does not ask for.
        {"X", nullptr, OK, {"S22: 112 -> 0", "S44: 1 -> 0"}, {}},
        {"X0", [] { S[169] = S[170] = 1; }, OK, {"S22: 112 -> 0", "S44: 1 -> 0", "S45: 1 -> 0", "S46: 1 -> 0"}, {}},
        {"X1", nullptr, OK, {"S22: 112 -> 64"}, {}},
        {"X2", [] { S[45] = 0; S[169] = S[170] = 1; }, OK, {"S22: 112 -> 80", "S45: 0 -> 1", "S46: 1 -> 0"}, {}},
        {"X3", [] { S[169] = 1; }, OK, {"S22: 112 -> 96", "S45: 1 -> 0"}, {}},
        {"X4", [] { S[22] = 0x85; S[45] = S[46] = 0; }, OK, {"S22: 133 -> 245", "S45: 0 -> 1", "S46: 0 -> 1"}, {}},
        {"X5", [] { S[44] = S[45] = S[46] = 0; }, OK, {"S44: 0 -> 1", "S45: 0 -> 1", "S46: 0 -> 1"}, {}},
        {"X7", [] { S[45] = S[46] = 0; }, OK, {"S44: 1 -> 0", "S45: 0 -> 1", "S46: 0 -> 1"}, {}},
        {"X8", nullptr, ERR, {}, {}},
        {"YY0", nullptr, OK, {}, {}},
        {"Y1", nullptr, ERR, {}, {}},
    });
}

TEST_F(BasicCommands, AnswerAndHook) {
    const auto fax_answer = [] {
        EXPECT_EQ(x_fax_state, 1u);
        EXPECT_EQ(x_fax_rate, 2u);
        EXPECT_EQ(x_fax_v17, 0u);
    };
    run({
        {"AE0", nullptr, "", {}, {to_dp(DP_MSG_ANSWER)}},
        {"A", [] { x_modem_state = MODEM_RINGING; }, "", {}, {to_dp(DP_MSG_ANSWER)}},
        {"A", [] { x_modem_state = MODEM_OFF_HOOK; }, "", {}, {to_dp(DP_MSG_ANSWER)}},
        {"A", [] { x_modem_mode = MODE_FAX; x_fax_v17 = 1; }, "", {}, {to_dp(DP_MSG_ANSWER)}, fax_answer},
        {"A", on_line, ERR, {}, {}},
        // H1: off hook while idle or ringing, unless the country forbids it.
        {"H1E0", nullptr, OK, {"S87: 1 -> 0"}, {to_dp(DP_MSG_OFFHOOK)}},
        {"H1", [] { x_modem_state = MODEM_RINGING; }, OK, {}, {to_dp(DP_MSG_OFFHOOK)}},
        {"H1", [] { S[173] = 2; }, ERR, {}, {}},
        {"H1", on_line, ERR, {}, {}},
        {"H1E0", [this] { dp->script_result_byte(DP_MSG_OFFHOOK, 1); }, "\r\nDLP ERROR\r\n", {}, {to_dp(DP_MSG_OFFHOOK)}},
        // H0 idle or in voice: the data pump hangs up and the line goes on.
        {"H0", [] { io_at_esc_detect = 1; }, OK, {}, {to_dp(DP_MSG_HANGUP)}, [] { EXPECT_EQ(io_at_esc_detect, 0); }},
        {"H", [] { x_modem_state = 11; x_modem_mode = MODE_VOICE; }, OK, {}, {to_dp(DP_MSG_HANGUP)}},
        // H0 during a call: the io task clears it down; alone on the line
        // the result comes with the end of the call, with more behind it OK
        // comes now.
        {"H", on_line, "", {}, {to_io(IO_MSG_HANGUP)}},
        {"H0E0", [] { on_line(); io_at_esc_detect = 1; }, OK, {"S87: 1 -> 0"}, {to_io(IO_MSG_HANGUP)},
         [] { EXPECT_EQ(io_at_esc_detect, 0); }},
        {"H2", nullptr, ERR, {}, {}},
    });
}

// In on-line command mode a hang-up with more behind it on the line answers
// for the line; the end of the call it asked for then adds no second final
// result. Alone on the line (or followed by a command that ends the line
// waiting for the call to end) it leaves the result to the end of the call.
TEST_F(BasicCommands, OneFinalResultForALineThatHangsUp) {
    const struct {
        const char* line;
        std::string reply;     // at once
        std::string call_end;  // when the call has ended
    } cases[] = {
        {"HE0", OK, ""},  {"H0S7=40", OK, ""}, {"&FE0", OK, ""}, {"HQ9", ERR, ""},
        {"H", "", OK},    {"H0", "", OK},      {"HZ", "", OK},   {"&F", "", OK},
    };
    for (const auto& c : cases) {
        fresh();
        on_line();
        io_at_esc_detect = 1;
        S[87] = 0;
        EXPECT_EQ(transcript(std::string("AT") + c.line + "\r"), rig::escape(c.reply)) << c.line;
        EXPECT_EQ(io->count(IO_MSG_HANGUP), std::string(c.line).find('Z') != std::string::npos ? 2u : 1u)
            << c.line;
        x_modem_state = MODEM_IDLE;
        x_dial_residual = CALL_OK;
        x_send_mail(AT_MSG_CALL_END, TASK_AT, 0, 0);
        EXPECT_EQ(rig::escape(output()), rig::escape(c.call_end)) << c.line;
        // The next call's end is reported again.
        x_dial_residual = CALL_NO_CARRIER;
        x_send_mail(AT_MSG_CALL_END, TASK_AT, 0, 0);
        EXPECT_EQ(rig::escape(output()), rig::escape(NO_CARRIER)) << c.line;
    }
}

TEST_F(BasicCommands, OffHookReplyIsReadOnlyWhenWritten) {
    // The data pump answers H1 without writing the reply byte: the command
    // must not read what happened to be there.
    for (int i = 0; i < 4; ++i) {
        fresh();
        dp->script(DP_MSG_OFFHOOK, [](const rig::Mail& m) {
            EXPECT_EQ(m.p2, 1u);
            EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(m.p1), 0) << "reply byte not preset";
            return 0u;
        });
        S[87] = 0;
        EXPECT_EQ(transcript("ATH1\r"), rig::escape(OK));
    }
}

TEST_F(BasicCommands, LowVolumeIsSentBeforeL0IsStored) {
    std::vector<int> seen;
    for (const char* line : {"ATL0\r", "ATL1\r"}) {
        fresh();
        S[54] = 3;
        dp->script(DP_MSG_VOLUME_LOW, [&seen](const rig::Mail&) {
            seen.push_back(S[54]);
            return 0u;
        });
        type(line);
    }
    EXPECT_EQ(seen, (std::vector<int>{3, 1}));
}

TEST_F(BasicCommands, ResetCommands) {
    const auto defaults_back = [] {
        EXPECT_EQ(S[54], 2);
        EXPECT_EQ(S[87], 1);
        EXPECT_EQ(x_modem_mode, MODE_DATA);
    };
    const auto changed = [](std::uint32_t state, std::uint32_t mode) {
        return [state, mode] {
            x_modem_state = state;
            x_modem_mode = mode;
            S[54] = 3;
        };
    };
    const std::vector<std::string> z_idle = {to_dp(DP_MSG_HANGUP), to_dp(DP_MSG_REINIT), to_io(IO_MSG_LINE_SETTINGS)};
    run({
        // Z: defaults and the stored profile; OK when idle or in voice, the
        // end of the call otherwise. Nothing behind Z runs.
        {"Z", changed(MODEM_IDLE, 0), OK, {}, z_idle, defaults_back, true},
        {"Z1", changed(11, 2), OK, {}, z_idle, defaults_back, true},
        {"ZE0", changed(MODEM_ON_LINE, 0), "", {}, {to_io(IO_MSG_HANGUP)}, [] { EXPECT_EQ(S[87], 1); }, true},
        {"Z2", nullptr, ERR, {}, {}},
        // &F: defaults only.
        {"&FE0", changed(MODEM_IDLE, 0), OK, {}, {to_dp(DP_MSG_HANGUP), to_io(IO_MSG_LINE_SETTINGS)},
         [] { EXPECT_EQ(S[54], 2); EXPECT_EQ(S[87], 0); }, true},
        {"&F0", changed(11, 3), OK, {}, {to_dp(DP_MSG_HANGUP), to_io(IO_MSG_LINE_SETTINGS)}, defaults_back, true},
        {"&FE0", changed(11, 3), OK, {}, {to_io(IO_MSG_LINE_SETTINGS)}, [] { EXPECT_EQ(x_modem_mode, MODE_SPEAKERPHONE); }, true},
        {"&F", changed(MODEM_ON_LINE, 0), "", {}, {to_io(IO_MSG_HANGUP)}, nullptr, true},
        {"&FE0", changed(MODEM_ON_LINE, 1), OK, {}, {to_io(IO_MSG_HANGUP), to_io(IO_MSG_LINE_SETTINGS)},
         [] { EXPECT_EQ(x_modem_mode, MODE_DATA); }, true},
        {"&F1", nullptr, ERR, {}, {}},
    });
}

TEST_F(BasicCommands, AmpersandCommands) {
    const auto japan = [] {
        S[137] = 16;
        S[138] = S[139] = 0;
    };
    run({
        {"&B1", nullptr, OK, {}, {}},
        {"&B", nullptr, ERR, {}, {}},
        {"&C0", nullptr, OK, {"S51: 1 -> 0"}, {to_io(IO_MSG_LINE_SETTINGS)}},
        {"&C2", nullptr, ERR, {}, {}},
        {"&D3", nullptr, OK, {"S52: 2 -> 3"}, {}},
        {"&D4", nullptr, ERR, {}, {}},
        {"&G2", [] { S[53] = 0; }, OK, {"S53: 0 -> 2"}, {}},
        {"&G2", [] { S[53] = 0; S[171] = 1; }, OK, {}, {}},
        {"&G3", nullptr, ERR, {}, {}},
        {"&J&J0", nullptr, OK, {}, {}},
        {"&J1", nullptr, ERR, {}, {}},
        {"&K", nullptr, OK, {"S88: 2 -> 0"}, {}},
        {"&K3", [] { S[88] = 0; }, OK, {"S88: 0 -> 2"}, {}},
        {"&K4", nullptr, OK, {"S88: 2 -> 1"}, {}},
        {"&K1", nullptr, ERR, {}, {}},
        {"&M", nullptr, OK, {"S56: 6 -> 0"}, {}},
        {"&M1", nullptr, ERR, {}, {}},
        // &P: pulse ratios, in Japan only.
        {"&P1", nullptr, OK, {}, {}},
        {"&P0", japan, OK, {"S22: 112 -> 240", "S138: 0 -> 39", "S139: 0 -> 61"}, {}},
        {"&P2", japan, OK, {"S14: 8 -> 72", "S138: 0 -> 36", "S139: 0 -> 64"}, {}},
        {"&P1", [japan] { japan(); S[14] = 0x48; S[22] = 0xF0; }, OK,
         {"S14: 72 -> 8", "S22: 240 -> 112", "S138: 0 -> 33", "S139: 0 -> 67"}, {}},
        {"&P3", japan, ERR, {}, {}},
        // &Q: error-control mode; &Q8 and &Q9 follow the fall-back S36.
        {"&Q5", [] { S[56] = 0; }, OK, {"S56: 0 -> 6"}, {}},
        {"&Q6", nullptr, OK, {"S56: 6 -> 0"}, {}},
        {"&Q8", [] { S[36] = 7; }, OK, {"S56: 6 -> 4"}, {}},
        {"&Q8", [] { S[36] = 6; }, OK, {"S56: 6 -> 2"}, {}},
        {"&Q9", [] { S[36] = 0; }, OK, {"S56: 6 -> 7"}, {}},
        {"&Q9", [] { S[36] = 7; S[56] = 0; }, OK, {"S56: 0 -> 6"}, {}},
        {"&Q7", nullptr, ERR, {}, {}},
        {"&Q1", nullptr, ERR, {}, {}},
        {"&R&R7", nullptr, OK, {}, {}},
        // &S: only a 1 is taken; &S2 stores 0 and then fails on the 2.
        {"&S1", nullptr, OK, {"S81: 0 -> 1"}, {to_io(IO_MSG_LINE_SETTINGS)}},
        {"&S2", [] { S[81] = 1; }, ERR, {"S81: 1 -> 0"}, {to_io(IO_MSG_LINE_SETTINGS)}},
        {"&S0", [] { S[81] = 1; }, OK, {"S81: 1 -> 0"}, {to_io(IO_MSG_LINE_SETTINGS)}},
        {"&S0E0", nullptr, OK, {"S87: 1 -> 0"}, {to_io(IO_MSG_LINE_SETTINGS)}},
        {"&W0E0", nullptr, OK, {"S87: 1 -> 0"}, {}},
        {"&W1", nullptr, ERR, {}, {}},
        {"&Y&Y0", nullptr, OK, {}, {}},
        {"&Y1", nullptr, ERR, {}, {}},
        // &Zn=number: the rest of the line, at most 40 characters.
        {"&Z0=5551234", nullptr, OK, {}, {}},
        {"&Z3=", nullptr, OK, {}, {}},
        {"&Z1=" + std::string(40, '9'), nullptr, OK, {}, {}},
        {"&Z1=" + std::string(41, '9'), nullptr, ERR, {}, {}},
        {"&Z4=123", nullptr, ERR, {}, {}},
        {"&Z0123", nullptr, ERR, {}, {}},
        {"&Z=1", nullptr, ERR, {}, {}},
        {"&X", nullptr, ERR, {}, {}},
        {"&", nullptr, ERR, {}, {}},
    });
}

TEST_F(BasicCommands, DialHandsTheStringToTheDataPump) {
    const struct {
        std::string line;
        std::uint32_t state;
        std::string handed;  // terminators included
    } cases[] = {
        {"D123;", MODEM_IDLE, std::string("123;\0", 5)},
        {"DT555,W1", MODEM_OFF_HOOK, std::string("T555,W1\0", 8)},
        {"D", MODEM_IDLE, std::string("\0", 1)},
        {"D;", MODEM_RINGING, std::string(";\0", 2)},
        {"D" + std::string(59, '7'), MODEM_IDLE, std::string(59, '7') + '\0'},
        {"D" + std::string(58, '7') + ";", MODEM_IDLE, std::string(58, '7') + ";" + '\0'},
    };
    for (const auto& c : cases) {
        fresh();
        x_modem_state = c.state;
        std::string handed;
        dp->script(DP_MSG_DIAL, [&handed](const rig::Mail& m) {
            handed.assign(reinterpret_cast<const char*>(m.p1), m.p2);
            return 0u;
        });
        S[87] = 0;
        EXPECT_EQ(transcript("AT" + c.line + "\r"), "") << c.line;
        EXPECT_EQ(rig::escape(handed), rig::escape(c.handed)) << c.line;
        EXPECT_EQ(dp->messages(), std::vector<std::uint32_t>{DP_MSG_DIAL}) << c.line;
    }
}

TEST_F(BasicCommands, DialRefusals) {
    run({
        {"D1", [] { x_modem_state = MODEM_RINGING; }, ERR, {}, {}},
        {"D1", on_line, ERR, {}, {}},
    });
    fresh();
    x_modem_mode = MODE_FAX;
    x_fax_v17 = 1;
    type("ATD1\r");
    EXPECT_EQ(x_fax_state, 2u);
    EXPECT_EQ(x_fax_rate, 2u);
    EXPECT_EQ(x_fax_v17, 0u);
}

TEST_F(BasicCommands, LineResumesBehindTheSemicolon) {
    fresh();
    S[87] = 0;
    std::vector<std::string> dialled;
    dp->script(DP_MSG_DIAL, [&dialled](const rig::Mail& m) {
        dialled.emplace_back(reinterpret_cast<const char*>(m.p1));
        return 0u;
    });
    type("ATD123;E1D45;\r");
    EXPECT_EQ(output(), "");  // nothing further runs until the data pump hands the line back
    EXPECT_EQ(S[87], 0);
    x_send_mail(AT_MSG_PARSE, TASK_AT, 0, 0);
    EXPECT_EQ(S[87], 1);
    EXPECT_EQ(output(), "");
    x_send_mail(AT_MSG_PARSE, TASK_AT, 0, 0);
    EXPECT_EQ(rig::escape(output()), rig::escape(OK));
    EXPECT_EQ(dialled, (std::vector<std::string>{"123;", "45;"}));
}

TEST_F(BasicCommands, DispatcherPaths) {
    const auto ran_z = [] { EXPECT_EQ(x_modem_mode, MODE_DATA); };
    run({
        // Lower case and blanks reach the handlers upper-cased and packed.
        {"e0 l 3", nullptr, OK, {"S54: 2 -> 3", "S87: 1 -> 0"}, {to_dp(DP_MSG_VOLUME_HIGH)}},
        {" Z", [] { x_modem_mode = MODE_VOICE; }, OK, {}, {to_dp(DP_MSG_HANGUP), to_dp(DP_MSG_REINIT), to_io(IO_MSG_LINE_SETTINGS)},
         ran_z, true},
        // ERROR ends the chain; what ran before it stays.
        {"E0K", nullptr, ERR, {"S87: 1 -> 0"}, {}},
        {"E0Q1V0", nullptr, "", {"S14: 8 -> 0", "S49: 0 -> 1", "S50: 1 -> 0", "S87: 1 -> 0"}, {}},
    });
    // Lower-case prefix and command.
    fresh();
    EXPECT_EQ(transcript("atz\r"), rig::escape("atz\r" + OK));
    EXPECT_EQ(dp->count(DP_MSG_REINIT), 1u);
}

TEST_F(BasicCommands, EchoTurnedOnAfterAnEvenParityPrefix) {
    fresh();
    S[87] = 0;
    type("A\xD4");  // T with bit 7 set: even parity
    EXPECT_EQ(at_parity, 2);
    EXPECT_EQ(transcript("E1\r"), rig::escape("\x8D\x0A\xCF\x4B\x8D\x0A"));
    EXPECT_EQ(S[87], 1);
}

TEST_F(BasicCommands, ZRestoresTheProfileSavedByAndW) {
    fresh();
    type("ATE0L3M2&W\r");
    type("ATE1L1M0X1\r");
    output();
    type("ATZ\r");
    EXPECT_EQ(S[87], 0);
    EXPECT_EQ(S[54], 3);
    EXPECT_EQ(S[55], 2);
    EXPECT_EQ(S[22], 0x70);  // X1 was not stored
    // The line is echoed under E1, before the profile turns the echo off.
    EXPECT_EQ(rig::escape(output()), rig::escape("ATZ\r" + OK));
}

TEST_F(BasicCommands, AndZStoresTheNumber) {
    fresh();
    type("AT&Z2=555 12 34\r");
    char number[41];
    EXPECT_EQ(load_number(2, number), 1);
    EXPECT_STREQ(number, "5551234");
}

}  // namespace
