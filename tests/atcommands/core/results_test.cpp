/*
 * Checks how the at task words its answers: connect reports, result codes and free texts. Most
 * tests set the format registers, send a connect mail or call at_report or at_output_msg, then
 * compare the characters that output() collected. S50 picks words or numbers, S44 the connect
 * form, S112 which rate is shown, and S49 silences results. The line rate and protocol come from
 * globals that must be set before the connect is reported.
 */
#include <string>

#include "controller/core/at_task.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

using Results = rig::ControllerTest;

std::string connect_at(std::uint32_t code) {
    // The mail carries no rate; the connect report takes it from this global, so it must be set
    // first.
    x_line_rate = code;
    x_send_mail(AT_MSG_CONNECT, TASK_AT, 0, 0);
    return "";
}

TEST_F(Results, EveryLineRateConnectsWithItsRate) {
    S[44] = 2;  // rate without suffix
    for (std::uint32_t code = 1; code < LINE_RATE_CODES; ++code) {
        connect_at(code);
        EXPECT_EQ(output(), "\r\nCONNECT " + std::to_string(io_line_rate[code]) + "\r\n") << code;
    }
    // Code 0 and code 56, which is past the last rate code, still connect but show no rate.
    connect_at(0);
    EXPECT_EQ(output(), "\r\nCONNECT\r\n");
    connect_at(56);
    EXPECT_EQ(output(), "\r\nCONNECT\r\n");
}

TEST_F(Results, NumericCodes) {
    S[50] = 0;
    // The numbers come from a lookup and are not unique: codes 3 and 6 both give "11", and 19 and
    // 37 both give "70". A numeric result ends in a carriage return alone.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {1, "9"},   {2, "40"},  {3, "11"},  {4, "5"},   {5, "10"},  {6, "11"},  {16, "58"},
        {18, "60"}, {19, "70"}, {33, "84"}, {34, "100"}, {35, "101"}, {37, "70"}, {55, "82"},
    };
    for (auto [code, number] : cases) {
        connect_at(code);
        EXPECT_EQ(escape(output()), escape(std::string(number) + "\r")) << code;
    }
    // This result keeps its "+F4" text even in numeric mode.
    at_report(RESULT_FCERROR);
    EXPECT_EQ(escape(output()), escape("+F4\r"));
    at_report(RESULT_DLP_ERROR);
    EXPECT_EQ(escape(output()), escape("91\r"));
}

TEST_F(Results, ProtocolSuffix) {
    const char* suffixes[] = {"NoEC", "V42", "V42bis", "MNP2", "MNP3", "MNP4", "MNP5"};
    for (std::uint32_t ec = 0; ec < 7; ++ec) {
        // The protocol value selects the suffix directly, from 0 for "NoEC" to 6 for "MNP5". Code
        // 16 is 28800, and S44 is still at its default of 1, the form with a suffix.
        x_modem_ec = ec;
        connect_at(16);
        EXPECT_EQ(output(), std::string("\r\nCONNECT 28800 ") + suffixes[ec] + "\r\n");
    }
}

TEST_F(Results, ConnectForms) {
    // S44 gives a bare CONNECT for 0, rate and protocol for 1, and rate alone for 2. S112 replaces
    // the line rate with the computer's rate from S16, so 9 shows 19200 and 10 shows 38400 on the
    // same 28800 line. S134 forces the bare form even with S44 at 1.
    const struct {
        std::uint8_t s44, s112, s134, s16;
        const char* text;
    } cases[] = {
        {0, 0, 0, 9, "CONNECT"},
        {1, 0, 0, 9, "CONNECT 28800 V42bis"},
        {1, 1, 0, 9, "CONNECT 19200 V42bis"},
        {2, 1, 0, 10, "CONNECT 38400"},
        {2, 0, 0, 9, "CONNECT 28800"},
        {1, 0, 1, 9, "CONNECT"},
    };
    x_modem_ec = 2;
    for (const auto& c : cases) {
        S[44] = c.s44;
        S[112] = c.s112;
        S[134] = c.s134;
        S[16] = c.s16;
        connect_at(16);
        // With S134 the V.25ter reports come first (here +DR).
        const std::string reports = c.s134 ? "\r\n\r\n+DR:V42B\r\n" : "";
        EXPECT_EQ(output(), reports + "\r\n" + c.text + "\r\n") << int(c.s44) << int(c.s112) << int(c.s134);
    }
}

TEST_F(Results, ComputerRateCodes) {
    S[112] = 1;
    S[44] = 2;
    // Indexed by S16: 0 shows the same 115200 as 12, and 1 and 2 both show 300.
    const char* rates[] = {"115200", "300",   "300",   "600",   "1200",  "2400", "4800",
                           "9600",   "14400", "19200", "38400", "57600", "115200"};
    for (std::uint8_t s16 = 0; s16 <= 12; ++s16) {
        S[16] = s16;
        connect_at(16);
        EXPECT_EQ(output(), std::string("\r\nCONNECT ") + rates[s16] + "\r\n") << int(s16);
    }
}

TEST_F(Results, QuietModeSuppressesResultsButNotTexts) {
    S[49] = 1;
    connect_at(16);
    at_report(RESULT_OK);
    EXPECT_EQ(output(), "");
    EXPECT_EQ(at_connect_code_flag, 0);
    // Texts that a command asks for are not results, so they still go out, framing included.
    at_output_msg("050", 3);
    EXPECT_EQ(escape(output()), escape("\r\n050\r\n"));
}

TEST_F(Results, GivenTextFraming) {
    S[50] = 0;
    at_output_msg("ab", 2);
    EXPECT_EQ(escape(output()), escape("ab\r\n"));
    // A text longer than the 100-byte output is cut so that it and its
    // framing fill it exactly.
    const std::string long_text(200, 'x');
    // Numeric mode adds only the closing pair, leaving 100 - 2 = 98 characters. With S50 at 1 a
    // leading pair is added as well, leaving 96.
    at_output_msg(long_text.data(), static_cast<std::uint16_t>(long_text.size()));
    EXPECT_EQ(output(), std::string(98, 'x') + "\r\n");
    S[50] = 1;
    at_output_msg(long_text.data(), static_cast<std::uint16_t>(long_text.size()));
    EXPECT_EQ(output(), "\r\n" + std::string(96, 'x') + "\r\n");
    at_output_msg(long_text.data(), 96);
    EXPECT_EQ(output(), "\r\n" + std::string(96, 'x') + "\r\n");
    // One byte over the room left, in either form.
    at_output_msg(long_text.data(), 97);
    EXPECT_EQ(output(), "\r\n" + std::string(96, 'x') + "\r\n");
    S[50] = 0;
    at_output_msg(long_text.data(), 98);
    EXPECT_EQ(output(), std::string(98, 'x') + "\r\n");
    at_output_msg(long_text.data(), 99);
    EXPECT_EQ(output(), std::string(98, 'x') + "\r\n");
}

TEST_F(Results, ParityCoversEveryByteSentEvenZeroes) {
    // With both line-end characters set to zero, a length found by looking for a zero byte would
    // stop at the start. All six bytes must go out, each with bit 7 set by parity 3: 0 becomes
    // 0x80 and 'O' (0x4F) becomes 0xCF.
    S[3] = 0;
    S[4] = 0;
    at_parity = 3;
    at_report(RESULT_OK);
    EXPECT_EQ(escape(output()), escape("\x80\x80\xCF\xCB\x80\x80"));
    EXPECT_EQ(S[19], 0) << "S19 is restored";
}

}  // namespace
