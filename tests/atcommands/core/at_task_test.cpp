/*
 * Drives the AT command task by typing bytes or posting mail to it, and checks the bytes it sends
 * back, its state and the mail it passes on. Typed bytes pass prefix detection and parity sensing
 * and collect in a line that runs at the end-of-line character; mail reports rings, connections
 * and call ends. Both ways in share globals such as at_state, x_modem_mode and the S registers, so
 * several tables call SetUp() before each case.
 */
#include <string>

#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

class AtTask : public rig::ControllerTest {
protected:
    // Returns the raw bytes, not the escaped form that transcript() gives, so that a caller can
    // test for a literal CR LF ending.
    std::string output_after(const std::string& bytes) {
        type(bytes);
        return output();
    }
};

// In the expected text the first CR is the echo of the typed one and the CR LF after it belongs to
// the result. The limit of sixty counts the characters behind AT as typed: blanks use it up even
// though they are dropped before the line runs.
TEST_F(AtTask, LineEditor) {
    const std::string sixty(60, ' ');
    const struct {
        const char* name;
        std::string typed;
        std::string expected;
    } cases[] = {
        {"empty line", "AT\r", "AT\r\r\nOK\r\n"},
        {"unknown command", "ATQ9\r", "ATQ9\r\r\nERROR\r\n"},
        {"lower-case prefix echoed as typed", "at\r", "at\r\r\nOK\r\n"},
        {"stray character before the prefix", "XAT\r", "AT\r\r\nOK\r\n"},
        {"A then another letter erases the A", "AB", "A\b \b"},
        {"repeated A keeps waiting for T", "AAAT\r", "AAAT\r\r\nOK\r\n"},
        {"A/ after start runs the empty line", "A/", "A/\r\r\nOK\r\n"},
        {"backspace removes a character", "ATX\b\r", "ATX\b \b\r\r\nOK\r\n"},
        {"backspace on an empty line is ignored", "AT\b\r", "AT\r\r\nOK\r\n"},
        {"blanks are dropped", "AT   \r", "AT   \r\r\nOK\r\n"},
        {"sixty characters are accepted, the end not echoed", "AT" + sixty + "\r", "AT" + sixty + "\r\nOK\r\n"},
        // Sixty commands E, then a sixty-first: the line is refused at its
        // exact limit, the 61st character neither echoed nor stored.
        {"the 61st character refuses the line", "AT" + std::string(61, 'E') + "\r",
         "AT" + std::string(60, 'E') + "\r\nERROR\r\n"},
        // The tail of the refused line holds an "AT" that must not open a
        // line of its own: ERROR once, at the end of the line.
        {"the 61st character refuses the line and its tail runs nothing", "AT" + sixty + "Q1 DATS0=3\r",
         "AT" + sixty + "\r\nERROR\r\n"},
    };
    for (const auto& c : cases) {
        // The A/ row needs a controller that has run no line yet; otherwise it would repeat the
        // line of an earlier case.
        SetUp();
        EXPECT_EQ(transcript(c.typed), escape(c.expected)) << c.name;
        EXPECT_EQ(at_state, 0u) << c.name;
    }
}

TEST_F(AtTask, OverlongLineIsRefusedWhenItEnds) {
    const std::string sixty(60, 'E');
    // The 0 is the 61st character. Neither the AT behind it nor the two backspaces may bring the
    // line back to life: it stays refused, in state 3, until the CR.
    type("AT" + sixty + "0ATS0=3\b\b");
    EXPECT_EQ(escape(output()), escape("AT" + sixty)) << "nothing before the end of the line";
    EXPECT_EQ(at_state, 3u);
    type("\r");
    EXPECT_EQ(escape(output()), escape("\r\nERROR\r\n"));
    EXPECT_EQ(S[0], 0);
    EXPECT_EQ(S[87], 1) << "no command of the line ran";
    EXPECT_TRUE(dp->mails().empty());
    EXPECT_EQ(at_state, 0u);
    EXPECT_EQ(transcript("ATS0=3\r"), escape("ATS0=3\r\r\nOK\r\n")) << "the next line is a line again";
    EXPECT_EQ(S[0], 3);
}

// A NUL inside a line is passed over: the commands on both sides of it run.
TEST_F(AtTask, NulInsideTheLineIsPassedOver) {
    // The lengths are given because a string built from a plain literal would stop at the first
    // NUL. In the last row the literal is split after \0, since \040 would be read as one octal
    // escape, a blank.
    const struct {
        std::string line;
        std::uint8_t s7, s87;
    } cases[] = {
        {std::string("AT\0S7=30\r", 9), 30, 1},
        {std::string("ATE1\0S7=20\r", 11), 20, 1},
        {std::string("ATE0S7=\0""40\r", 11), 40, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string out = output_after(c.line);
        EXPECT_TRUE(out.ends_with("\r\nOK\r\n")) << escape(c.line) << ": " << escape(out);
        EXPECT_EQ(S[7], c.s7) << escape(c.line);
        EXPECT_EQ(S[87], c.s87) << escape(c.line);
    }
    // A NUL chosen as the end-of-line character still ends the line.
    SetUp();
    // With S3 at 0 the NUL is the terminator, so this meaning must win over passing it over. The
    // length 8 keeps the NUL in the typed string.
    S[3] = 0;
    type(std::string("ATS7=33\0", 8));
    EXPECT_EQ(S[7], 33);
}

// at_drop_line() discards a half-typed line, so S7 keeps its 50 instead of taking the 6, but it
// must not disturb the finished line that A/ repeats.
TEST_F(AtTask, DroppedLineLeavesNothingForTheNextProgram) {
    type("ATS7=6");
    at_drop_line();
    EXPECT_EQ(at_state, 0u);
    output();
    EXPECT_EQ(transcript("AT\r"), escape("AT\r\r\nOK\r\n"));
    EXPECT_EQ(S[7], 50);
    EXPECT_TRUE(dp->mails().empty());
    // A finished line stays for A/.
    type("ATS7=44\r");
    type("A");
    at_drop_line();
    output();
    // Put back to 50 so that the 44 checked below can only come from the repeated line.
    S[7] = 50;
    EXPECT_EQ(transcript("A/"), escape("A/\r\r\nOK\r\n"));
    EXPECT_EQ(S[7], 44);
}

TEST_F(AtTask, RepeatRunsThePreviousLineAgain) {
    type("ATQ9\r");
    output();
    EXPECT_EQ(transcript("A/"), escape("A/\r\r\nERROR\r\n"));
}

// A/ right after a ring answers the repeated line's own result, not the ring.
TEST_F(AtTask, RepeatAfterARingAnswersTheLinesResult) {
    const std::pair<const char*, const char*> cases[] = {{"ATS7=44\r", "OK"}, {"ATQ9\r", "ERROR"}};
    for (auto [line, result] : cases) {
        SCOPED_TRACE(line);
        type(line);
        output();
        // Reset in each pass. After the ATQ9 pass S7 must still be 50; had A/ repeated the older
        // ATS7=44, it would be 44.
        S[7] = 50;
        x_send_mail(AT_MSG_RING, TASK_AT, 0, 0);
        EXPECT_EQ(escape(output()), escape("\r\nRING\r\n"));
        EXPECT_EQ(transcript("A/"), escape(std::string("A/\r\r\n") + result + "\r\n"));
    }
    EXPECT_EQ(S[7], 50) << "ATQ9 stores nothing";
    // Nor the end of a call reported in between.
    type("ATS7=44\r");
    output();
    // Set before the mail is sent, because the result text is chosen from it when the call end is
    // handled.
    x_dial_residual = CALL_NO_CARRIER;
    x_send_mail(AT_MSG_CALL_END, TASK_AT, 0, 0);
    EXPECT_EQ(escape(output()), escape("\r\nNO CARRIER\r\n"));
    EXPECT_EQ(transcript("A/"), escape("A/\r\r\nOK\r\n"));
    type("ATS7=44\r");
    S[7] = 50;
    x_send_mail(AT_MSG_RING, TASK_AT, 0, 0);
    type("A/");
    EXPECT_EQ(S[7], 44) << "the line ran again";
}

TEST_F(AtTask, EchoOffSendsOnlyResults) {
    S[87] = 0;
    EXPECT_EQ(transcript("AT\r"), escape("\r\nOK\r\n"));
}

TEST_F(AtTask, FilterDropsBlanksAndUpperCases) {
    // The filter works in place and sets at_cmd_ptr back to the start of the buffer. Only the
    // blanks go; the hyphen in the number stays.
    x_strcpy(at_cmd_buf, "s 7 ? d 5 5 5-1 2");
    at_cmd_filter();
    EXPECT_STREQ(at_cmd_buf, "S7?D555-12");
    EXPECT_EQ(at_cmd_ptr, at_cmd_buf);
}

// Parity is worked out from bit 7 of the two prefix letters. T is 0x54 with three bits set, so
// 0xD4 makes four, which is even, while A is 0x41 with two and stays as it is. The result is then
// sent with the same parity: CR 0x0D becomes 0x8D, LF 0x0A stays, O 0x4F becomes 0xCF and K 0x4B
// stays.
TEST_F(AtTask, ParitySensedFromThePrefix) {
    const struct {
        std::string prefix;
        std::uint8_t parity;
        std::uint8_t mask;
        std::string reply;  // the result after the echoed prefix and CR
    } cases[] = {
        {"AT", 0, 0xFF, "\r\nOK\r\n"},
        {"A\xD4", 2, 0x7F, "\x8D\x0A\xCF\x4B\x8D\x0A"},            // even
        {"\xC1T", 1, 0x7F, "\x0D\x8A\x4F\xCB\x0D\x8A"},            // odd
        {"\xE1\xF4", 3, 0x7F, "\x8D\x8A\xCF\xCB\x8D\x8A"},         // mark: t and a both with bit 7
        {"aT", 0, 0xFF, "\r\nOK\r\n"},                                // mixed case senses nothing
    };
    for (const auto& c : cases) {
        SetUp();
        type(c.prefix);
        EXPECT_EQ(at_parity, c.parity) << escape(c.prefix);
        EXPECT_EQ(x_parity_mask, c.mask) << escape(c.prefix);
        output();
        type("\r");
        // The echoed CR comes back as it was typed; only the result carries the sensed parity.
        EXPECT_EQ(escape(output()), escape("\r" + c.reply)) << escape(c.prefix);
    }
}

TEST_F(AtTask, NoParitySensingWithSevenDataBits) {
    // The same even-parity T as above, but with S13 at 7 bit 7 tells nothing about parity, and the
    // mask still strips it.
    S[13] = 7;
    type("A\xD4");
    EXPECT_EQ(at_parity, 0);
    EXPECT_EQ(x_parity_mask, 0x7F);
}

TEST_F(AtTask, CallEndFollowsTheDialResidual) {
    // The last row, 77, stands for a code without a text of its own: it falls back to NO CARRIER.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "OK"},       {2, "NO DIALTONE"}, {3, "BUSY"},           {5, "NO ANSWER"}, {9, "NO CARRIER"},
        {13, "DELAYED"}, {14, "BLACKLISTED"}, {15, "BLACKLIST FULL"}, {16, "DLP ERROR"}, {77, "NO CARRIER"},
    };
    for (auto [residual, text] : cases) {
        x_dial_residual = residual;
        x_send_mail(AT_MSG_CALL_END, TASK_AT, 0, 0);
        EXPECT_EQ(escape(output()), escape(std::string("\r\n") + text + "\r\n")) << residual;
    }
}

TEST_F(AtTask, RingReports) {
    x_send_mail(AT_MSG_RING, TASK_AT, 0, 0);
    EXPECT_EQ(escape(output()), escape("\r\nRING\r\n"));
    EXPECT_EQ(x_status.ud_termination, 45);

    // In voice mode a ring is reported as DLE and R, without CR LF. 0xFF and 0xDF differ only in
    // bit 5 (0x20) of S80, so clearing that bit silences the report.
    x_modem_mode = MODE_VOICE;
    S[80] = 0xFF;
    x_send_mail(AT_MSG_RING, TASK_AT, 0, 0);
    EXPECT_EQ(escape(output()), escape("\x10R"));
    S[80] = 0xDF;
    x_send_mail(AT_MSG_RING, TASK_AT, 0, 0);
    EXPECT_EQ(output(), "");
}

TEST_F(AtTask, FaxConnectChecksTheRate) {
    x_modem_mode = MODE_FAX;
    // The report depends on the two rates being equal: 8 against 8 gives CONNECT, 6 against 8
    // gives +FCERROR. Neither case drains the io task, unlike a data connection.
    x_fax_rate = x_line_rate = 8;
    x_send_mail(AT_MSG_CONNECT, TASK_AT, 0, 0);
    EXPECT_EQ(escape(output()), escape("\r\nCONNECT\r\n"));
    x_fax_rate = 6;
    x_send_mail(AT_MSG_CONNECT, TASK_AT, 0, 0);
    EXPECT_EQ(escape(output()), escape("\r\n+FCERROR\r\n"));
    EXPECT_EQ(io->count(IO_MSG_DRAIN), 0u);
}

TEST_F(AtTask, DataConnectDrainsBeforeTheReport) {
    x_line_rate = 16;
    x_modem_ec = 2;
    x_send_mail(AT_MSG_CONNECT, TASK_AT, 0, 0);
    // The list is compared in order, so a report sent ahead of the drain fails the test.
    EXPECT_EQ(io->messages(), (std::vector<std::uint32_t>{IO_MSG_DRAIN, IO_MSG_TEXT}));
    EXPECT_EQ(escape(output()), escape("\r\nCONNECT 28800 V42bis\r\n"));
}

TEST_F(AtTask, FaxResultsAbortTheDataPump) {
    // The abort count adds up over the three mails: still 0 after the OK in state 2, 1 after the
    // OK in state 3, and 2 after the error. The computer gets a result each time, whether or not
    // there was an abort.
    x_fax_state = 2;
    x_send_mail(AT_MSG_FAX_OK, TASK_AT, 0, 0);
    EXPECT_EQ(dp->count(DP_MSG_FAX_ABORT), 0u);
    x_fax_state = 3;
    x_send_mail(AT_MSG_FAX_OK, TASK_AT, 0, 0);
    EXPECT_EQ(dp->count(DP_MSG_FAX_ABORT), 1u);
    x_send_mail(AT_MSG_FAX_ERROR, TASK_AT, 0, 0);
    EXPECT_EQ(dp->count(DP_MSG_FAX_ABORT), 2u);
    EXPECT_EQ(escape(output()), escape("\r\nOK\r\n\r\nOK\r\n\r\nERROR\r\n"));
}

TEST_F(AtTask, PagedDisplayEndsOnEscape) {
    // While this flag is set, typed keys are swallowed without echo and at_state stays 0. Escape
    // clears the flag and brings the final OK.
    at_view_more = 1;
    EXPECT_EQ(transcript("AT"), "");  // keys go to the display, not the line
    EXPECT_EQ(at_state, 0u);
    EXPECT_EQ(transcript("\x1B"), escape("\r\nOK\r\n"));
    EXPECT_EQ(at_view_more, 0);
}

TEST_F(AtTask, ResetAndTickAreIgnored) {
    // Both messages are posted before the output is read, so one check covers the two.
    x_send_mail(1, TASK_AT, 0, 0);
    x_send_mail(2, TASK_AT, 0, 0);
    EXPECT_EQ(output(), "");
}

}  // namespace
