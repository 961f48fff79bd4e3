// +A8E, +A8T, the +ES forms of V.80, +ESA and +ITF.
#include "controller/core/at_commands.h"
#include "controller/datalink/v42bis.h"
#include "controller/datalink/v80.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/v8bis.h"
#include "tests/atcommands/fax_voice_v8/fixture.h"

using namespace modem;
using namespace fvtest;

namespace {

using V8 = fvtest::CommandTest;

// Bytes 0-7 hold the +ESA fields and bytes 8-11 the +ITF thresholds, off then on, low byte first.
// The defaults 1024 and 256 thus read 00 04 00 01.
Bytes v80_options() { return Bytes(V80_Options, V80_Options + V80_OPTIONS_SIZE); }
Bytes message(const std::uint8_t* buffer, int count) { return Bytes(buffer, buffer + count); }

TEST_F(V8, A8eSetsTheV8Options) {
    EXPECT_EQ(at("+A8E?"), answer("1,1,C1,1"));
    // Cleared so that the 1 written by +A8E=6 shows up, as the diff lists only registers whose
    // value changed.
    S[35] = 0;
    rig::SSnapshot before;
    EXPECT_EQ(at("+A8E=6"), ok());
    EXPECT_EQ(before.diff(), (std::vector<std::string>{"S35: 0 -> 1", "S85: 1 -> 6"}));

    rig::SSnapshot cf_only;
    // Fields left out keep their values, and the third is read as hex: C1 is 193 and C2 is 194.
    EXPECT_EQ(at("+A8E=,,C2"), ok());
    EXPECT_EQ(cf_only.diff(), std::vector<std::string>{"S84: 193 -> 194"});
    // Only a given fourth field resets the V.8bis receiver, and neither command so far had one.
    EXPECT_TRUE(dp->mails().empty());

    EXPECT_EQ(at("+A8E=1,5,C1,0"), ok());
    EXPECT_EQ(dp->messages(), Messages{DP_MSG_V8BIS_RX_RESET});
    EXPECT_EQ(at("+A8E?"), answer("1,5,C1,0"));
    EXPECT_EQ(at("+A8E=?"), answer("(1,6),(1,5),(0-FF),(0-2)"));
}

TEST_F(V8, A8eRefusals) {
    // One snapshot spans the whole list, so a command that stores its good fields before meeting a
    // bad one fails the test. The row starting with 6 is what shows this: 1,1,C1 are the values
    // already set, so storing them would go unnoticed.
    rig::SSnapshot before;
    for (const char* cmd : {"+A8E=2", "+A8E=,,1FF", "+A8E=1X", "+A8E=1,2", "+A8E=1,1,C1,3", "+A8E=6,1,C1,3",
                            "+A8E", "+A8EX", "+A8X", "+A9E", "+A"}) {
        EXPECT_EQ(at(cmd), error()) << cmd;
    }
    EXPECT_TRUE(before.diff().empty());
    EXPECT_TRUE(dp->mails().empty());
}

TEST_F(V8, A8eLeavesACharacterAfterTheAnswerModeForTheNextCommand) {
    // The '+' ends the first command without an error, and the second runs from the same line. The
    // line gets one OK, and the 5 read back proves that the first part was stored.
    EXPECT_EQ(at("+A8E=1,5+A8E?"), answer("1,5,C1,1"));
}

TEST_F(V8, A8tSignalAndMessages) {
    const struct {
        const char* cmd;
        std::uint32_t dp_message;
        std::uint8_t signal;
        Bytes msg1, msg2;
    } cases[] = {
        {"+A8T=3", DP_MSG_V8BIS_NEW, 3, {}, {}},
        {"+A8T=0", DP_MSG_V8BIS_CMD, 0, {}, {}},
        {"+A8T=1,C1D0", DP_MSG_V8BIS_NEW, 1, {0xC1, 0xD0}, {}},
        {"+A8T=1,,0", DP_MSG_V8BIS_NEW, 1, {}, {}},
        {"+A8T=,C10,D200", DP_MSG_V8BIS_NEW, 0, {0xC1, 0x00}, {0xD2, 0x00}},
        {"+A8T=2,0", DP_MSG_V8BIS_NEW, 2, {0x00}, {}},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh start, because the data pump must have received exactly one
        // message and a message left out must count zero bytes.
        SetUp();
        EXPECT_EQ(at(c.cmd), ok()) << c.cmd;
        // Signal 0 alone goes out as DP_MSG_V8BIS_CMD. A signal above 0, or signal 0 with
        // messages, goes out as DP_MSG_V8BIS_NEW.
        EXPECT_EQ(dp->messages(), Messages{c.dp_message}) << c.cmd;
        EXPECT_EQ(V8bis_Options[0], c.signal) << c.cmd;
        // Digits are taken in pairs, and a single 0 at the end makes a byte of its own: C10 gives
        // C1 00. C1D is refused in A8tRefusals.
        EXPECT_EQ(message(v8bis_msg1, v8bis_ptr->msg1_count), c.msg1) << c.cmd;
        EXPECT_EQ(message(v8bis_msg2, v8bis_ptr->msg2_count), c.msg2) << c.cmd;
    }
    // The messages are kept in the dictionary storage.
    EXPECT_EQ(v8bis_msg1, symbol);
    // Both messages share one array, the second starting V8BIS_MSG_SIZE elements in, so a longer
    // first message would run into it.
    EXPECT_EQ(v8bis_msg2, symbol + V8BIS_MSG_SIZE);
    EXPECT_EQ(static_cast<void*>(v8bis_ptr), static_cast<void*>(right));
}

TEST_F(V8, A8tOptionsReadBack) {
    EXPECT_EQ(at("+A8T?"), answer(",,,0,0,0"));
    EXPECT_EQ(at("+A8T=0,,,1,1,1"), ok());
    EXPECT_EQ(at("+A8T?"), answer(",,,1,1,1"));
    // The enables are not treated alike when left out: the fourth field reads back blank, while
    // the fifth and sixth keep the 1 set above.
    EXPECT_EQ(at("+A8T=4"), ok());
    EXPECT_EQ(at("+A8T?"), answer(",,,,1,1"));  // signal enable not given
    EXPECT_EQ(at("+A8T=?"), answer("(0-10),(0-64),(0-64),(0-1),(0-1),(0-1)"));
    // Each of the six commands sends one message, the read and range forms included. Only +A8T=4
    // sends DP_MSG_V8BIS_NEW.
    EXPECT_EQ(dp->messages(), (Messages{DP_MSG_V8BIS_CMD, DP_MSG_V8BIS_CMD, DP_MSG_V8BIS_CMD, DP_MSG_V8BIS_NEW,
                                        DP_MSG_V8BIS_CMD, DP_MSG_V8BIS_CMD}));
}

TEST_F(V8, A8tRefusals) {
    for (const char* cmd : {"+A8T=11", "+A8T=1,C1D", "+A8T=", "+A8T=1,,,2", "+A8T=1,,,,2", "+A8T=1,,,,,0", "+A8T"}) {
        EXPECT_EQ(at(cmd), error()) << cmd;
    }
    EXPECT_TRUE(dp->mails().empty());
}

TEST_F(V8, A8tRefusedWhileTheDictionaryIsInUse) {
    // This accepted command leaves out the signal enable, which is why the fourth field reads back
    // blank in the loop below.
    EXPECT_EQ(at("+A8T=1,C1D0"), ok());
    for (std::uint32_t mode : {0u, 1u}) {
        x_modem_state = MODEM_ON_LINE;
        x_modem_mode = mode;
        // Markers at the start of both arrays. Had the refused command stored its message, AA
        // would replace the 0x55.
        symbol[0] = 0x55;
        right[0] = 0x1234;
        EXPECT_EQ(at("+A8T=3,AABB"), error()) << mode;
        EXPECT_EQ(symbol[0], 0x55) << mode;
        EXPECT_EQ(right[0], 0x1234) << mode;
        EXPECT_EQ(at("+A8T?"), answer(",,,,0,0")) << mode;  // reading stays open
    }
}

// The V.8bis use field resets the V.8bis receiver, whose records live in the
// V.42bis dictionary: refused while a data or fax call is on line, where the
// other fields stay open.
TEST_F(V8, A8eV8bisFieldRefusedWhileTheDictionaryIsInUse) {
    for (std::uint32_t mode : {0u, 1u}) {
        SetUp();
        x_modem_state = MODEM_ON_LINE;
        x_modem_mode = mode;
        rig::SSnapshot before;
        EXPECT_EQ(at("+A8E=,,,1"), error()) << mode;
        // The first three fields are valid and differ from the current 1,1,C1, so the empty diff
        // shows that the refusal comes before anything is stored.
        EXPECT_EQ(at("+A8E=6,5,C2,0"), error()) << mode;
        EXPECT_TRUE(before.diff().empty()) << mode;
        EXPECT_TRUE(dp->mails().empty()) << mode;
        EXPECT_EQ(at("+A8E=,5,C2"), ok()) << mode;
        EXPECT_EQ(at("+A8E?"), answer("1,5,C2,1")) << mode;
    }
    // Off line, or with a voice call on line, it resets the receiver.
    for (std::uint32_t state : {MODEM_IDLE, MODEM_ON_LINE}) {
        SetUp();
        x_modem_state = state;
        x_modem_mode = state == MODEM_IDLE ? MODE_DATA : MODE_VOICE;
        EXPECT_EQ(at("+A8E=,,,2"), ok()) << state;
        EXPECT_EQ(dp->messages(), Messages{DP_MSG_V8BIS_RX_RESET}) << state;
        EXPECT_EQ(S[106], 2) << state;
    }
}

TEST_F(V8, SyncModeSelectsV80) {
    for (const char* rest : {"S=6,,8", "S=6", "S=,,8", "S=6,,"}) {
        // Set back before each form, so that the 8 must come from this call. Either the 6 or the 8
        // may be left out, but not both: "S=,," is refused below.
        S[56] = 6;
        EXPECT_EQ(call(at_sync_mode, rest), ok()) << rest;
        EXPECT_EQ(S[56], 8) << rest;
    }
    EXPECT_EQ(call(at_sync_mode, "S?"), answer("+ES:6,,8"));
    S[56] = 9;
    EXPECT_EQ(call(at_sync_mode, "S?"), answer("+ES:,,"));
    S[56] = 6;
    for (const char* rest : {"S=6,,7", "S=5", "S=,,", "S=6,0,8", "S=6,,8X", "S", "SX"}) {
        EXPECT_EQ(call(at_sync_mode, rest), error()) << rest;
    }
    EXPECT_EQ(S[56], 6);
}

TEST_F(V8, SyncAccessOptions) {
    EXPECT_EQ(call(at_sync_mode, "SA?"), answer("0,,,,0,0,,"));
    EXPECT_EQ(call(at_sync_mode, "SA=?"), answer("(0),(0),,,(0-1),(0),,"));
    EXPECT_EQ(call(at_sync_mode, "SA=0,0,,,1"), ok());
    // 99 marks a field that was not given, and "SA?" prints it as blank. The two fields given as 0
    // and 1 land in bytes 1 and 4.
    EXPECT_EQ(v80_options(), (Bytes{0, 0, 99, 99, 1, 0, 99, 99, 0x00, 0x04, 0x00, 0x01}));
    EXPECT_EQ(call(at_sync_mode, "SA?"), answer("0,0,,,1,0,,"));
    EXPECT_EQ(call(at_sync_mode, "SA"), error());
}

TEST_F(V8, SyncAccessOptionsOddEndings) {
    const struct {
        const char* rest;
        Bytes options;  // bytes 0-7
    } cases[] = {
        {"SA=1", {0, 99, 99, 99, 0, 0, 99, 99}},       // refused field, left for the next command
        {"SA=0,1", {0, 99, 99, 99, 0, 0, 99, 99}},
        {"SA=0;", {0, 0, 0, 0, 0, 0, 0, 0}},           // ';' read as fields without digits
        {"SA=,,,,1,", {0, 99, 99, 99, 1, 0, 99, 99}},  // a ',' ending the line
    };
    for (const auto& c : cases) {
        SetUp();
        V80_Options[0] = 0;
        EXPECT_EQ(call(at_sync_mode, c.rest), error()) << c.rest;
        // ERROR does not mean that nothing was stored: "SA=,,,,1," leaves its 1 in byte 4.
        EXPECT_EQ(Bytes(V80_Options, V80_Options + 8), c.options) << c.rest;
    }
    SetUp();
    EXPECT_EQ(call(at_sync_mode, "SA=0+ITF?"), answer("1024,256"));
    // The '+' is read like the ';' above, as fields without digits, so all eight bytes become 0.
    // The parentheses matter: Bytes{8, 0} would be two bytes.
    EXPECT_EQ(Bytes(V80_Options, V80_Options + 8), Bytes(8, 0));
}

TEST_F(V8, TransmitFlowThresholds) {
    const struct {
        const char* cmd;
        bool accepted;
        std::uint16_t off, on;
    } cases[] = {
        {"+ITF=512,128", true, 512, 128}, {"+ITF=100,200", false, 1024, 256}, {"+ITF=0", true, 0, 0},
        {"+ITF=100,0", true, 0, 0},       {"+ITF=100", false, 1024, 256},     {"+ITF=100,", false, 1024, 256},
        {"+ITF=2000", false, 1024, 256},  {"+ITF=1024,1025", false, 1024, 256}, {"+ITF=300,300", false, 1024, 256},
        {"+ITF=1024,1023", true, 1024, 1023},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(at(c.cmd), c.accepted ? ok() : error()) << c.cmd;
        // On must be below off: 1024,1023 passes and 300,300 does not. An on of 0 also clears off,
        // so 100,0 stores 0,0. Refused rows keep 1024 and 256.
        EXPECT_EQ(v80_options(), (Bytes{0, 99, 99, 99, 0, 0, 99, 99, static_cast<std::uint8_t>(c.off),
                                        static_cast<std::uint8_t>(c.off >> 8), static_cast<std::uint8_t>(c.on),
                                        static_cast<std::uint8_t>(c.on >> 8)}))
            << c.cmd;
    }
}

TEST_F(V8, TransmitFlowReadForms) {
    EXPECT_EQ(at("+ITF?"), answer("1024,256"));
    EXPECT_EQ(at("+ITF=?"), answer("+ITF:(0-1024),(0-1024)"));
    for (const char* cmd : {"+ITF", "+IX", "+ITX=1", "+I"}) EXPECT_EQ(at(cmd), error()) << cmd;
    // A character behind off is an on threshold of 0; it is then run.
    EXPECT_EQ(at("+ITF=100+ITF?"), answer("0,0"));
}

}  // namespace
