// The extended-command framework, its parameter readers and message buffer,
// and the "+G" identification commands.
#include <string>

#include "controller/core/at_task.h"
#include "controller/core/at_extended.h"
#include "controller/core/regs.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

using Extended = rig::ControllerTest;

TEST_F(Extended, IdentificationAndTableLookups) {
    // A bad separator is noticed only after the command before it has run, which is why "+GMI+GMR"
    // prints its text and then ERROR. Commands joined by ";" share one final OK.
    const struct {
        const char* line;
        const char* reply;  // after the echo
    } cases[] = {
        {"AT+GMI;+GMR\r", "\r\nBrevon\r\n\r\n1.86.2\r\n\r\nOK\r\n"},
        {"AT+GMM\r", "\r\nNimbrel2 CardBus Modem 56 Vantuo\r\n\r\nOK\r\n"},
        {"AT+GMR=?\r", "\r\nOK\r\n"},
        {"AT+GMI?\r", "\r\nERROR\r\n"},
        {"AT+GMI=1\r", "\r\nERROR\r\n"},
        {"AT+GCAP\r", "\r\nERROR\r\n"},
        {"AT!XPM\r", "\r\nERROR\r\n"},
        {"AT!XGC=?\r", "\r\nERROR\r\n"},
        {"AT+GXYZ\r", "\r\nERROR\r\n"},
        {"AT+GMIX\r", "\r\nERROR\r\n"},
        {"AT!XNOPE\r", "\r\nERROR\r\n"},
        // After a complete command only ";" or the end of the line may follow.
        {"AT+GMI+GMR\r", "\r\nBrevon\r\n\r\nERROR\r\n"},
        // A name longer than 15 characters is cut, so it matches nothing.
        {"AT+GMIAAAAAAAAAAAAAAAAAAAAA\r", "\r\nERROR\r\n"},
    };
    for (const auto& c : cases) {
        // A fresh setup for each line keeps the state one line leaves behind out of the next.
        SetUp();
        std::string line = c.line;
        EXPECT_EQ(transcript(line), escape(line + c.reply)) << line;
    }
}

TEST_F(Extended, ErrorEndsTheLine) {
    EXPECT_EQ(transcript("AT+GCAP;S12=60\r"), escape("AT+GCAP;S12=60\r\r\nERROR\r\n"));
    // S12 still has its default of 50, because the failed +GCAP discards everything behind it on
    // the line. The second line shows that the same assignment runs after a command that succeeds.
    EXPECT_EQ(S[12], 50);
    EXPECT_EQ(transcript("AT+GMI;S12=60\r"), escape("AT+GMI;S12=60\r\r\nBrevon\r\n\r\nOK\r\n"));
    EXPECT_EQ(S[12], 60);
}

TEST_F(Extended, NumericResultsFrameTheTextAlone) {
    S[50] = 0;
    // Numeric mode drops the line end before the text but keeps the one after it, and the final 0
    // has only a carriage return.
    EXPECT_EQ(transcript("AT+GMI\r"), escape("AT+GMI\rBrevon\r\n0\r"));
}

// Runs a parameter reader over a text and returns what it answered.
struct Reading {
    std::uint8_t ok;
    // Holds 0xBEEF if the reader stored nothing.
    std::uint16_t value;
    char next;  // the character the parse position is left on
};

// The reader takes its text from the global command position and not from an argument, so the text
// is copied into at_cmd_buf and at_cmd_ptr is set to its start.
Reading read_word(const char* text, std::uint8_t flags, std::uint16_t default_value) {
    x_strcpy(at_cmd_buf, text);
    at_cmd_ptr = at_cmd_buf;
    std::uint16_t v = 0xBEEF;
    std::uint8_t ok = at_GetDecWord(flags, &v, default_value);
    return {ok, v, *at_cmd_ptr};
}

TEST_F(Extended, ParameterReaders) {
    // A refusal does not mean that the value is untouched: a missing required number stores the
    // default 3, and "6" is stored although only the default 5 is allowed. Only a number too large
    // for 16 bits leaves 0xBEEF. An accepted comma is consumed, so "7,9" stops on '9'; with
    // AT_PARM_NO_COMMA the position stays on the comma.
    const struct {
        const char* text;
        std::uint8_t flags;
        std::uint16_t default_value;
        Reading expected;
    } cases[] = {
        {"12;", 0, 0, {1, 12, ';'}},
        {"", 0, 3, {1, 3, '\0'}},
        {";", AT_PARM_REQUIRED, 3, {0, 3, ';'}},
        {"7,9", 0, 0, {1, 7, '9'}},
        {"7,9", AT_PARM_NO_COMMA, 0, {0, 7, ','}},
        {"5", AT_PARM_DEFAULT_ONLY, 5, {1, 5, '\0'}},
        {"6", AT_PARM_DEFAULT_ONLY, 5, {0, 6, '\0'}},
        {"FF", AT_PARM_HEX, 0, {1, 255, '\0'}},
        {"1X", 0, 0, {0, 1, 'X'}},
        {"65535", 0, 0, {1, 65535, '\0'}},
        {"65536", 0, 0, {0, 0xBEEF, '\0'}},  // too many digits, no wrap to 0
        {"10000", AT_PARM_HEX, 0, {0, 0xBEEF, '\0'}},
        {"000000000012", 0, 0, {1, 12, '\0'}},
    };
    for (const auto& c : cases) {
        Reading r = read_word(c.text, c.flags, c.default_value);
        EXPECT_EQ(r.ok, c.expected.ok) << c.text;
        EXPECT_EQ(r.value, c.expected.value) << c.text;
        EXPECT_EQ(r.next, c.expected.next) << c.text;
    }
    x_strcpy(at_cmd_buf, "256");
    at_cmd_ptr = at_cmd_buf;
    std::uint8_t b = 0;
    // 256 is one more than a byte holds and is refused, not cut to 0.
    EXPECT_EQ(at_GetDecByte(0, &b, 0), 0);
}

TEST_F(Extended, OperationKinds) {
    const struct {
        const char* text;
        std::uint8_t op;
        char next;
    } cases[] = {{"=?;", AT_OP_TEST, ';'}, {"=5", AT_OP_SET, '5'}, {"?", AT_OP_READ, '\0'}, {";", AT_OP_ACTION, ';'}};
    for (const auto& c : cases) {
        x_strcpy(at_cmd_buf, c.text);
        at_cmd_ptr = at_cmd_buf;
        EXPECT_EQ(at_get_cmd_op(), c.op) << c.text;
        EXPECT_EQ(*at_cmd_ptr, c.next) << c.text;
    }
}

// The number readers every command shares: all digits of the base are
// consumed; 16 bits saturate (and say so), 32 bits saturate.
TEST_F(Extended, NumberReaders) {
    // Too long refers to the value, not to the count of digits: 22 digits worth 12 are fine, while
    // 65536 saturates at 0xFFFF. Hexadecimal digits must be upper case here, so "1FfA" stops at
    // 'f' after two.
    const struct {
        const char* text;
        std::uint16_t base;
        std::uint16_t digits;
        std::uint16_t value;
        bool too_long;
    } cases[] = {
        {"65535;", 10, 5, 0xFFFF, false}, {"65536;", 10, 5, 0xFFFF, true}, {"0000000000000000000012,", 10, 22, 12, false},
        {"1FfA", 16, 2, 0x1F, false},     {"10000", 16, 5, 0xFFFF, true},  {"AB", 10, 0, 0, false},
    };
    for (const auto& c : cases) {
        const char* p = c.text;
        std::uint16_t value = 0xBEEF;
        // Starts as the opposite of the expected answer, so the test fails if the reader does not
        // write it.
        bool too_long = !c.too_long;
        EXPECT_EQ(at_read_digits(p, c.base, &value, &too_long), c.digits) << c.text;
        EXPECT_EQ(p, c.text + c.digits) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(too_long, c.too_long) << c.text;
    }

    std::uint32_t v = 1;
    x_strcpy(at_cmd_buf, "4294967295,99999999999999999999;X");
    at_cmd_ptr = at_cmd_buf;
    EXPECT_TRUE(at_atoint(&v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // The reader stops on the separator without consuming it, so the caller must step over it
    // before reading the next number.
    ++at_cmd_ptr;
    EXPECT_TRUE(at_atoint(&v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(*at_cmd_ptr, ';');
    ++at_cmd_ptr;
    // No digit at the position means failure, and the position does not move.
    EXPECT_FALSE(at_atoint(&v));
    EXPECT_EQ(*at_cmd_ptr, 'X');
}

TEST_F(Extended, MessageBufferStaysWithinItsHundredCharacters) {
    at_msg_buf msg;
    at_InitMessage(&msg, 1, "+G", "CI");
    // The leading line end belongs to word mode; with S50 at 0 the same call starts directly with
    // the prefix.
    EXPECT_EQ(std::string(msg.text, msg.count), "\r\n+GCI: ");
    S[50] = 0;
    at_InitMessage(&msg, 1, "!", "XPAR");
    EXPECT_EQ(std::string(msg.text, msg.count), "!XPAR: ");

    at_ClearMessage(&msg);
    // Hexadecimal takes as many digit pairs as the value needs, so 0xAB adds two characters and
    // 0x1234 adds four.
    at_PutMsgHex(&msg, 0xAB);
    at_PutMsgHex(&msg, 0x1234);
    at_PutMsgHexByte(&msg, 0x0C);
    at_PutMsgDec(&msg, 65535);
    EXPECT_EQ(std::string(msg.text, msg.count), "AB12340C65535");

    // Every way of appending stops at the end of the buffer.
    for (int i = 0; i < 30; ++i) at_PutMsgStr(&msg, "0123");
    EXPECT_EQ(msg.count, AT_MSG_SIZE);
    at_PutMsgDec(&msg, 12345);
    at_PutMsgHex(&msg, 0xFFFF);
    at_PutMsgHexByte(&msg, 0xFF);
    at_PutMsgCRLF(&msg);
    at_PutMsgChar(&msg, 'x');
    EXPECT_EQ(msg.count, AT_MSG_SIZE);
    // The buffer already held 13 characters, so the last one is number 99 - 13 = 86 of the
    // repeated "0123". 86 modulo 4 is 2, hence '2': the text that did not fit was cut in
    // mid-string and the later appends overwrote nothing.
    EXPECT_EQ(msg.text[AT_MSG_SIZE - 1], '2');

    // 32-bit numbers; a null text adds nothing.
    at_ClearMessage(&msg);
    // Decimal 230400 is followed by 0x12345 padded to six digits.
    at_PutMsgDecLong(&msg, 230400);
    at_PutMsgHexLong(&msg, 0x12345);
    at_PutMsgStr(&msg, nullptr);
    EXPECT_EQ(std::string(msg.text, msg.count), "230400012345");
}

}  // namespace
