// &&C, &&R, &&L, &&S, &&N? and %T.
#include "controller/core/at_commands.h"
#include "controller/datapump/dp_task.h"
#include "tests/atcommands/fax_voice_v8/fixture.h"

using namespace modem;
using namespace fvtest;

namespace {

using DspDebug = fvtest::CommandTest;

TEST_F(DspDebug, RegisterReadAnswersTheReplyByte) {
    // The block is recorded before the callback fills in the reply. That is why blocks shows 0x00
    // in the second byte while the answer shows 5A.
    record_block(DP_MSG_REG_READ, 2, [](std::uint8_t* b) { b[1] = 0x5A; });
    EXPECT_EQ(at("&&C0B"), answer("5A"));
    ASSERT_EQ(dp->mails().size(), 1u);
    EXPECT_EQ(dp->mails()[0].p2, 0u);
    EXPECT_EQ(blocks, (std::vector<Bytes>{{0x0B, 0x00}}));
}

TEST_F(DspDebug, RegisterWriteAnswersOnlyOk) {
    // The layout matches the read, but the second byte now carries the value to write.
    record_block(DP_MSG_REG_WRITE, 2);
    EXPECT_EQ(at("&&C0B,5A"), ok());
    EXPECT_EQ(dp->messages(), (std::vector<std::uint32_t>{DP_MSG_REG_WRITE}));
    EXPECT_EQ(blocks, (std::vector<Bytes>{{0x0B, 0x5A}}));
}

TEST_F(DspDebug, ShortRegisterFieldAtTheEndOfTheLine) {
    record_block(DP_MSG_REG_READ, 2, [](std::uint8_t* b) { b[1] = 0x07; });
    // A single digit is accepted because the line ends after it; the answer still has two digits.
    EXPECT_EQ(at("&&C5"), answer("07"));
    EXPECT_EQ(blocks, (std::vector<Bytes>{{0x05, 0x00}}));
}

TEST_F(DspDebug, RamReadAndWriteBlocksAreLittleEndian) {
    // The address is in the first two bytes and the data in the last two, low byte first: 0x0400
    // is sent as 00 04, and the reply AB 12 reads as 12AB.
    record_block(DP_MSG_RAM_READ, 4, [](std::uint8_t* b) {
        b[2] = 0xAB;
        b[3] = 0x12;
    });
    record_block(DP_MSG_RAM_WRITE, 4);
    EXPECT_EQ(at("&&R0400"), answer("12AB"));
    EXPECT_EQ(at("&&R0400,BEEF"), ok());
    ASSERT_EQ(dp->mails().size(), 2u);
    // RAM mails carry 4, equal to the size of their block, whereas a register read carries 0.
    EXPECT_EQ(dp->mails()[0].p2, 4u);
    EXPECT_EQ(dp->mails()[1].message, DP_MSG_RAM_WRITE);
    EXPECT_EQ(dp->mails()[1].p2, 4u);
    EXPECT_EQ(blocks, (std::vector<Bytes>{{0x00, 0x04, 0x00, 0x00}, {0x00, 0x04, 0xEF, 0xBE}}));
}

TEST_F(DspDebug, BadFieldsAnswerErrorAndSendNothing) {
    // "R4,12" fails because a short field is allowed only at the end of the line. "R0400,12G4" has
    // a good address and bad data, and the empty mail list shows that both fields are checked
    // before anything is sent.
    for (const char* rest : {"R04G0", "R4,12", "R0400,12G4", "C0G", "C0B,5G", "X", ""}) {
        EXPECT_EQ(at(std::string("&&") + rest), error()) << rest;
    }
    EXPECT_TRUE(dp->mails().empty());
}

TEST_F(DspDebug, CountryIndexAndAnsweringMachineModes) {
    EXPECT_EQ(at("&&N?"), answer("0119"));
    EXPECT_EQ(at("&&N"), ok());
    EXPECT_EQ(at("&&L"), ok());
    EXPECT_EQ(at("&&S"), ok());
    // Only &&L and &&S reach the data pump; both forms of &&N are answered without a mail.
    EXPECT_EQ(dp->messages(), (std::vector<std::uint32_t>{53, 54}));
}

TEST_F(DspDebug, FactoryTestBlocksAndReplies) {
    // The test number is decimal and travels in p2, while the arguments are hexadecimal words in
    // the block. A missing first argument is sent as 0 and a missing second as 0xFFFF. The reply
    // replaces the second word, and one of 0xFFFF means there is nothing to show but OK. So
    // "7,ABCD,1234" sends CD AB 34 12, and a reply of 3 prints "03".
    const struct {
        const char* rest;
        std::uint16_t reply;  // written by the test in place of b
        std::uint32_t test;
        Bytes block;
        std::string expected;
    } cases[] = {
        {"5", 0xFFFF, 5, {0x00, 0x00, 0xFF, 0xFF}, ok()},
        {"5,1F,80", 0xFFFF, 5, {0x1F, 0x00, 0x80, 0x00}, ok()},
        {"20,12", 0x00A5, 20, {0x12, 0x00, 0xFF, 0xFF}, answer("A5")},
        {"7,ABCD,1234", 0x0003, 7, {0xCD, 0xAB, 0x34, 0x12}, answer("03")},
        // A reply wider than a byte is shown with four digits.
        {"33", 0x1234, 33, {0x00, 0x00, 0xFF, 0xFF}, answer("1234")},
        {"", 0xFFFF, 0, {0x00, 0x00, 0xFF, 0xFF}, ok()},
    };
    for (const auto& c : cases) {
        // Each case expects exactly one mail and one block, so it needs empty recorders.
        SetUp();
        std::uint16_t reply = c.reply;
        record_block(DP_MSG_TEST, 4, [reply](std::uint8_t* b) {
            b[2] = static_cast<std::uint8_t>(reply);
            b[3] = static_cast<std::uint8_t>(reply >> 8);
        });
        EXPECT_EQ(at(std::string("%T") + c.rest), c.expected) << c.rest;
        ASSERT_EQ(dp->mails().size(), 1u) << c.rest;
        EXPECT_EQ(dp->mails()[0].p2, c.test) << c.rest;
        EXPECT_EQ(blocks, std::vector<Bytes>{c.block}) << c.rest;
    }
}

TEST_F(DspDebug, FactoryTestRefusesArgumentsThatAreNotHexadecimal) {
    // The second line is refused for its count: at most two arguments may follow the test number.
    for (const char* rest : {"5,12G", "5,1,2,3"}) {
        EXPECT_EQ(at(std::string("%T") + rest), error()) << rest;
    }
    EXPECT_TRUE(dp->mails().empty());
}

TEST(DspDebugHelpers, HexCharacterAndHexText) {
    EXPECT_EQ(decdigit_to_hexchar(0), '0');
    EXPECT_EQ(decdigit_to_hexchar(15), 'F');
    EXPECT_EQ(decdigit_to_hexchar(16), '\0');
    std::uint16_t v = 7;
    EXPECT_TRUE(at_atohex("beEF", &v));
    EXPECT_EQ(v, 0xBEEF);
    // An empty text is a valid 0, not a failure. When the text is bad, the caller's value is left
    // as it was.
    EXPECT_TRUE(at_atohex("", &v));
    EXPECT_EQ(v, 0);
    v = 7;
    EXPECT_FALSE(at_atohex("1x", &v));
    EXPECT_EQ(v, 7);
}

}  // namespace
