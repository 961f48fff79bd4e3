// +V commands.
#include "controller/core/at_commands.h"
#include "controller/core/board.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "tests/atcommands/fax_voice_v8/fixture.h"

using namespace modem;
using namespace fvtest;

namespace {

// A board with voice and voice data, in voice mode.
class Voice : public fvtest::CommandTest {
protected:
    // The base call comes first because it starts the controller; the board and mode are then set
    // on top. Tests with tables call this again for each row, which also undoes any board change
    // made by the row before.
    void SetUp() override {
        fvtest::CommandTest::SetUp();
        brevon_data_fax_only = 0;
        brevon_disable_tel_answ_mach = 0;
        brevon_BrevonSubDeviceID = 0x0033;
        x_modem_mode = MODE_VOICE;
    }
};

TEST_F(Voice, LineSelectionNeedsVoiceMode) {
    x_modem_mode = MODE_DATA;
    EXPECT_EQ(at("+VLS=1"), error());
    EXPECT_TRUE(dp->mails().empty());
    // Switches to voice mode, after which the line selection refused above is accepted.
    EXPECT_EQ(at("+FCLASS=8"), ok());
    // Starts as a value other than 0, so the check below fails both when the byte goes out
    // uncleared and when the message never arrives.
    std::uint8_t preset = 0xEE;
    dp->script(DP_MSG_OFFHOOK, [&preset](const rig::Mail& m) {
        preset = *reinterpret_cast<std::uint8_t*>(m.p1);
        return 0u;
    });
    EXPECT_EQ(at("+VLS=1"), ok());
    // This is the only message, so neither the refused +VLS=1 nor +FCLASS=8 sent the data pump
    // anything.
    EXPECT_EQ(dp->messages(), Messages{DP_MSG_OFFHOOK});
    EXPECT_EQ(preset, 0);  // the reply byte goes out cleared
    EXPECT_EQ(S[68], 1);
}

TEST_F(Voice, LineSelectionMessagesInBothVoiceModes) {
    const struct {
        int n;
        std::uint32_t mode;
        Messages dp;
        std::uint32_t mode_after;
    } cases[] = {
        {0, 2, {DP_MSG_HANGUP}, 2},         {0, 3, {DP_MSG_HANGUP}, 2},
        {1, 2, {DP_MSG_OFFHOOK}, 2},        {1, 3, {DP_MSG_SPK_TO_TAD}, 2},
        {2, 2, {73}, 2},                    {2, 3, {73}, 3},
        {3, 2, {DP_MSG_OFFHOOK}, 2},        {3, 3, {DP_MSG_OFFHOOK}, 3},
        {4, 2, {}, 2},                      {6, 3, {}, 3},
        {5, 2, {DP_MSG_OFFHOOK, 60}, 2},    {5, 3, {DP_MSG_MUTE_OFF}, 3},
        {7, 2, {DP_MSG_VOICE_OFFHOOK}, 3},  {7, 3, {DP_MSG_MUTE_ON}, 3},
    };
    for (const auto& c : cases) {
        SetUp();
        // Set after SetUp, which would otherwise put the mode back. Selecting 7 moves mode 2 to 3,
        // while 0 and 1 move mode 3 to 2; the other selections keep the mode.
        x_modem_mode = c.mode;
        EXPECT_EQ(at("+VLS=" + std::to_string(c.n)), ok()) << c.n << " mode " << c.mode;
        // The order counts as well: 5 in mode 2 must send DP_MSG_OFFHOOK before 60. Selections 4
        // and 6 send nothing and only set S68.
        EXPECT_EQ(dp->messages(), c.dp) << c.n << " mode " << c.mode;
        EXPECT_EQ(x_modem_mode, c.mode_after) << c.n << " mode " << c.mode;
        EXPECT_EQ(S[68], c.n) << c.n << " mode " << c.mode;
    }
    EXPECT_EQ(at("+VLS=8"), error());
    EXPECT_EQ(at("+VLS="), error());
    // The last row left 7 in S68, and neither refused command has changed it.
    EXPECT_EQ(at("+VLS?"), answer("7"));
}

TEST_F(Voice, LineSelectionReportsARefusedOffHook) {
    dp->script_result_byte(DP_MSG_OFFHOOK, 1);  // digital line found
    for (const char* cmd : {"+VLS=1", "+VLS=3", "+VLS=5"}) {
        // Put back for each command, so that an unchanged 4 shows that S68 is written only once
        // the off-hook has succeeded.
        S[68] = 4;
        EXPECT_EQ(at(cmd), error()) << cmd;
        EXPECT_EQ(S[68], 4) << cmd;
    }
    EXPECT_EQ(dp->count(60), 0u);  // no answering machine after a refused off-hook
}

TEST_F(Voice, LineSelectionRange) {
    // The text is compared to the byte. Each row ends in one CR LF, and the only blank line is the
    // one before OK.
    EXPECT_EQ(at("+VLS=?"), rig::escape("\r\n"
                                        "0,\"\",B0000000,B0000000,B0000000\r\n"
                                        "1,\"T\",0BC01800,0BC01800,0BC01800\r\n"
                                        "2,\"L\",00000000,00000000,B0000000\r\n"
                                        "3,\"LT\",0BC01800,0BC01800,0BC01800\r\n"
                                        "4,\"S\",00000000,00000000,B0000000\r\n"
                                        "5,\"ST\",0BC01800,0BC01800,0BC01800\r\n"
                                        "6,\"M\",00000000,00000000,B0000000\r\n"
                                        "7,\"MST\",0BC01800,0BC01800,0BC01800\r\n"
                                        "\r\nOK\r\n"));
}

TEST_F(Voice, EventMask) {
    EXPECT_EQ(at("+VEM?"), answer("BBC01800"));
    EXPECT_EQ(at("+VEM=?"), rig::escape("\r\n\"C\"\r\n0BC01800\r\n0BC01800\r\nBBC01800\r\n\r\nOK\r\n"));
    const struct {
        const char* set;
        std::uint16_t word;
        const char* read;
    } cases[] = {
        {"00000000", 0x0000, "00000000"},
        {"0BC01800", 0x1FC0, "0BC01800"},
        {"BBC01800", 0xFFC0, "BBC01800"},
        {"8B400000", 0x9D00, "8B400000"},
        {"FFFFFFFF", 0xFFC0, "BBC01800"},  // only the used bits are taken
    };
    for (const auto& c : cases) {
        EXPECT_EQ(at(std::string("+VEM=") + c.set), ok()) << c.set;
        // The ten bits set in BBC01800 are the used ones, packed in order from bit 15 down.
        // 8B400000 has bits 31, 27, 25, 24 and 22 set; these become bits 15, 12, 11, 10 and 8,
        // which is 9D00.
        EXPECT_EQ(s_get16(79), c.word) << c.set;
        EXPECT_EQ(at("+VEM?"), answer(c.read)) << c.set;
    }
    // The mask takes exactly eight hex digits. The refused masks are built from zeros, so one
    // stored by mistake would show against the FFC0 left by the last row.
    for (const char* cmd : {"+VEM=0000000G", "+VEM=0000000", "+VEM=000000000", "+VEM=0000000-", "+VEM?X"}) {
        EXPECT_EQ(at(cmd), error()) << cmd;
    }
    EXPECT_EQ(s_get16(79), 0xFFC0);
}

TEST_F(Voice, CompressionSetAndRead) {
    const struct {
        const char* set;
        std::uint8_t s73, s74;
        const char* read;
    } cases[] = {
        {"4", 131, 1, "4,\"G.711U\",8000"},
        {"0,9600", 129, 1, "0,\"SIGNED PCM\",8000"},
        {"128,7200", 128, 0, "128,\"8-BIT LINEAR\",7200"},
        {"132", 132, 0, "132,\"IMA ADPCM\",7200"},  // no rate: the rate stays
        {"132,11025", 132, 2, "132,\"IMA ADPCM\",11025"},
        {"130,11025", 130, 1, "130,\"8-BIT A-LAW\",8000"},
        {"2", 132, 1, "2,\"IMA ADPCM\",8000"},
        {"5", 130, 1, "5,\"G.711A\",8000"},
        {"1", 128, 1, "1,\"UNSIGNED PCM\",8000"},
        {"129,8000", 129, 1, "129,\"16-BIT LINEAR\",8000"},
    };
    // The rows run in order without a reset, and "132" depends on it: with no rate given it keeps
    // the 7200 of the row before.
    for (const auto& c : cases) {
        EXPECT_EQ(at(std::string("+VSM=") + c.set), ok()) << c.set;
        // The numbers 0-5 share their S73 values with 128-132: 4 stores 131 and 5 stores 130. The
        // read form still returns the number that was typed, so S73 alone does not decide the
        // answer.
        EXPECT_EQ(S[73], c.s73) << c.set;
        // S74 is an index: 0 is 7200, 1 is 8000 and 2 is 11025. A format with 8000 as its only
        // rate stores 1 whatever rate is typed, so "130,11025" reads back 8000.
        EXPECT_EQ(S[74], c.s74) << c.set;
        EXPECT_EQ(at("+VSM?"), answer(c.read)) << c.set;
    }
    // S73 is 129 here. "+VSM=1,8000X" would make it 128 if its fields were stored before the X is
    // seen.
    rig::SSnapshot before;
    for (const char* cmd : {"+VSM=128,9600", "+VSM=3", "+VSM=133", "+VSM=", "+VSM=128,", "+VSM=1,8000X", "+VSM=4X"}) {
        EXPECT_EQ(at(cmd), error()) << cmd;
    }
    EXPECT_TRUE(before.diff().empty());
}

TEST_F(Voice, CompressionRange) {
    // This text opens with an extra CR, and its format names differ from those of the read form: 4
    // is "ULAW" here and "G.711U" there. The two must be changed separately.
    EXPECT_EQ(at("+VSM=?"), rig::escape("\r\r\n"
                                        "0,\"SIGNED LINEAR\",(8000)\r\n"
                                        "1,\"UNSIGNED LINEAR\",(8000)\r\n"
                                        "2,\"IMA ADPCM\",(8000)\r\n"
                                        "4,\"ULAW\",(8000)\r\n"
                                        "5,\"ALAW\",(8000)\r\n"
                                        "128,\"8-BIT LINEAR\",(7200,8000,11025)\r\n"
                                        "129,\"16-BIT LINEAR\",(7200,8000,11025)\r\n"
                                        "130,\"8-BIT ALAW\",(8000)\r\n"
                                        "131,\"8-BIT ULAW\",(8000)\r\n"
                                        "132,\"IMA ADPCM\",(7200,8000,11025)\r\n"
                                        "\r\nOK\r\n"));
    EXPECT_EQ(S[50], 1);
}

TEST_F(Voice, TransferReportsConnectAtOnce) {
    const struct {
        const char* cmd;
        std::uint32_t io_message;
        int dp_by_line[8];  // data-pump message for S68 0-7
    } cases[] = {
        {"+VTX", IO_MSG_VOICE_TX, {56, 59, 71, 56, 56, 60, 56, 60}},
        {"+VRX", IO_MSG_VOICE_RX, {55, 58, 72, 55, 55, 61, 55, 87}},
        {"+VTR", IO_MSG_VOICE_TXRX, {62, 63, 62, 62, 62, 63, 62, 63}},
    };
    for (const auto& c : cases) {
        for (std::uint8_t line = 0; line < 8; ++line) {
            // Restores the mode and empties both message lists, as every pair of command and line
            // is checked for its own messages only.
            SetUp();
            S[68] = line;
            EXPECT_EQ(at(c.cmd), rig::escape("\r\nCONNECT\r\n")) << c.cmd << " S68 " << int(line);
            // The answer text itself goes out as IO_MSG_TEXT, so the voice message is already
            // queued when CONNECT is sent.
            EXPECT_EQ(io->messages(), (Messages{c.io_message, IO_MSG_TEXT})) << c.cmd;
            EXPECT_EQ(dp->messages(), Messages{static_cast<std::uint32_t>(c.dp_by_line[line])})
                << c.cmd << " S68 " << int(line);
        }
    }
}

TEST_F(Voice, TransferRefusedOnBoardsWithoutVoiceData) {
    brevon_disable_tel_answ_mach = 1;
    EXPECT_EQ(at("+VTX"), error());
    EXPECT_EQ(at("+VRX"), error());
    // Cleared again so that the next two refusals can come only from the subdevice ID.
    brevon_disable_tel_answ_mach = 0;
    brevon_BrevonSubDeviceID = 0x000C;
    EXPECT_EQ(at("+VTX"), error());
    EXPECT_EQ(at("+VRX"), error());
    // Has to come before +VTR, which is accepted on this same board and does send.
    EXPECT_TRUE(dp->mails().empty());
    EXPECT_EQ(at("+VTR"), rig::escape("\r\nCONNECT\r\n"));
    EXPECT_EQ(at("+VTXX"), error());
}

TEST_F(Voice, CommandsBehindATransferKeepItsConnect) {
    // The line gives one result, and the OK of +VGT does not replace the CONNECT of +VTX.
    EXPECT_EQ(at("+VTX;+VGT=128"), rig::escape("\r\nCONNECT\r\n"));
    EXPECT_EQ(S[66], 128);
    EXPECT_EQ(dp->messages(), (Messages{56, DP_MSG_VOICE_VOLUME}));
    // Information text is printed while the line runs and the result only at its end, so 128 comes
    // before CONNECT.
    EXPECT_EQ(at("+VTX;+VGT?"), rig::escape("\r\n128\r\n\r\nCONNECT\r\n"));
}

TEST_F(Voice, ToneStringLeavesTheResultToThePlayer) {
    std::string sent;
    dp->script(DP_MSG_VTS, [&sent](const rig::Mail& m) {
        // Copied while the message is being handled, and by the length in p2, so the text needs no
        // terminating zero.
        sent.assign(reinterpret_cast<const char*>(m.p1), m.p2);
        return 0u;
    });
    // The empty answer means that the command itself gives no result. The scripted data pump sends
    // none either, so the output stays empty.
    EXPECT_EQ(at("+VTS=1234"), "");
    EXPECT_EQ(sent, "1234");
    EXPECT_EQ(at("+VTS=[933,0,20]"), "");
    // The bracketed tone arrives exactly as typed, so splitting it into frequencies and duration
    // is left to the receiver.
    EXPECT_EQ(sent, "[933,0,20]");
    EXPECT_EQ(at("+VTS=?"), answer("(300-3000),(300-3000),(0-400)"));
}

TEST_F(Voice, Speakerphone) {
    const std::string connect = rig::escape("\r\nCONNECT\r\n");
    const struct {
        const char* cmd;
        std::uint32_t mode;
        std::uint8_t s68;
        Messages dp, io;
        std::uint32_t mode_after;
        std::string reply;
    } cases[] = {
        {"+VSP=1", 2, 7, {DP_MSG_VOICE_OFFHOOK}, {}, 3, ok()},
        {"+VSP=1", 3, 7, {DP_MSG_MUTE_ON}, {}, 3, ok()},
        {"+VSP=0", 3, 5, {DP_MSG_MUTE_OFF}, {}, 3, ok()},
        {"+VSP=0", 2, 4, {}, {}, 2, ok()},
        // Voice data both ways, as +VTR: CONNECT before the data.
        {"+VSP=2", 2, 1, {63}, {IO_MSG_VOICE_TXRX}, 2, connect},
        {"+VSP=2", 3, 1, {63}, {IO_MSG_VOICE_TXRX}, 3, connect},
    };
    for (const auto& c : cases) {
        SetUp();
        x_modem_mode = c.mode;
        // The rows match other commands: +VSP=1 does what +VLS=7 does, +VSP=0 follows +VLS=5 in
        // mode 3 and +VLS=4 in mode 2, and +VSP=2 sets S68 to 1 and sends the 63 that +VTR sends
        // for that line.
        S[68] = 4;
        EXPECT_EQ(at(c.cmd), c.reply) << c.cmd << " mode " << c.mode;
        EXPECT_EQ(S[68], c.s68) << c.cmd;
        EXPECT_EQ(dp->messages(), c.dp) << c.cmd;
        Messages io_expected = c.io;
        // Every answer, OK or CONNECT, ends the list with its own text message, so the table holds
        // only what comes before it.
        io_expected.push_back(IO_MSG_TEXT);
        EXPECT_EQ(io->messages(), io_expected) << c.cmd;
        EXPECT_EQ(x_modem_mode, c.mode_after) << c.cmd;
    }
    for (const char* cmd : {"+VSP=3", "+VSP=", "+VSP=10", "+VSP?"}) EXPECT_EQ(at(cmd), error()) << cmd;
}

TEST_F(Voice, SpeakerphoneVoiceDataNeedsABoardWithVoiceData) {
    for (bool tam_disabled : {true, false}) {
        // Brings back the full board, so that each pass fails on one condition alone. Without it
        // the flag set in the first pass would hide the subdevice check of the second.
        SetUp();
        if (tam_disabled) brevon_disable_tel_answ_mach = 1;
        else brevon_BrevonSubDeviceID = 0x000C;
        S[68] = 4;
        EXPECT_EQ(at("+VSP=2"), error()) << tam_disabled;
        // The board is checked before S68 is written, so a refusal keeps the old line.
        EXPECT_EQ(S[68], 4) << tam_disabled;
        EXPECT_TRUE(dp->mails().empty()) << tam_disabled;
        EXPECT_EQ(io->messages(), Messages{IO_MSG_TEXT}) << tam_disabled;
    }
}

TEST_F(Voice, SettingsInEveryMode) {
    x_modem_mode = MODE_DATA;
    const struct {
        const char* cmd;
        std::string expected;
    } cases[] = {
        {"+VCID=3", ok()},        {"+VCID?", answer("3")},       {"+VCID=?", answer("(0-2)")},
        {"+VCID=4", error()},     {"+VCID?X", error()},          {"+VCID=1X", error()},
        {"+VDR=1,200", ok()},     {"+VDR?", answer("1,200")},    {"+VDR=?", answer("(0,1),(0-255)")},
        {"+VDR=2,0", error()},    {"+VDR=1,256", error()},       {"+VDR=1", error()},
        {"+VNH=2", ok()},         {"+VNH?", answer("2")},        {"+VNH=?", answer("(0,2)")},
        {"+VNH=1", error()},      {"+VIT=200X", ok()},           {"+VIT?", answer("200")},
        {"+VIT=?", answer("(0-255)")}, {"+VIT=", error()},       {"+VIT=256", error()},
        {"+VGT=1", error()},      {"+VLS?", error()},            {"+VSM?", error()},
        {"+VIP", error()},        {"+VXX", error()},
    };
    // The rows share one controller and depend on their order, as each read form returns what an
    // earlier row set. +VGT=1, +VLS?, +VSM? and +VIP fail here because of data mode; other tests
    // run them in voice mode.
    for (const auto& c : cases) EXPECT_EQ(at(c.cmd), c.expected) << c.cmd;
    EXPECT_EQ(S[65], 3);
    EXPECT_EQ(S[77], 1);
    // Still the 200 of "+VDR=1,200": the later "+VDR=1,256" was refused and stored nothing.
    EXPECT_EQ(S[78], 200);
    EXPECT_EQ(S[114], 2);
    EXPECT_EQ(S[113], 200);
}

TEST_F(Voice, VoiceModeSettings) {
    const struct {
        const char* cmd;
        std::string expected;
    } cases[] = {
        {"+VGR=200", ok()},        {"+VGM?", answer("200")},       {"+VGR=?", answer("(0-255)")},
        {"+VGR=256", error()},     {"+VGS=100", ok()},             {"+VGT?", answer("100")},
        {"+VRA=7", ok()},          {"+VRA?", answer("7")},         {"+VRN=9", ok()},
        {"+VRN?", answer("9")},    {"+VRN=?", answer("(0-255)")},  {"+VRA=", error()},
        {"+VSD=10,20", ok()},      {"+VSD?", answer("10,20")},     {"+VSD=?", answer("(0-255),(0-255)")},
        {"+VSD=10", error()},      {"+VSD=256,1", error()},        {"+VTD=400", ok()},
        {"+VTD?", answer("400")},  {"+VTD=?", answer("(0-400)")},  {"+VTD=401", error()},
        {"+VTD=70000", error()},   {"+VPR=5", ok()},               {"+VPR", error()},
        {"+VPR=", error()},
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.cmd), c.expected) << c.cmd;
    // +VGR and +VGM share S67, and +VGS and +VGT share S66, so a value set through one name is
    // read through the other.
    EXPECT_EQ(S[67], 200);
    EXPECT_EQ(S[66], 100);
    EXPECT_EQ(S[69], 7);
    EXPECT_EQ(S[70], 9);
    EXPECT_EQ(S[71], 10);
    EXPECT_EQ(S[72], 20);
    // 400 is the upper limit and does not fit in a byte, so the value takes two registers starting
    // at S75.
    EXPECT_EQ(s_get16(75), 400);
    // Only the two accepted gain commands reach the data pump; the other settings just change
    // registers, and the refused +VGR=256 sends nothing.
    EXPECT_EQ(dp->messages(), (Messages{DP_MSG_MIC_GAIN, DP_MSG_VOICE_VOLUME}));
}

TEST_F(Voice, FactoryDefaultsKeepEchoAndFlowControl) {
    S[87] = 0;
    S[88] = 0;
    // S66 and S73 get values other than their defaults, so that the 0x80 and 0x81 below prove a
    // reload.
    S[66] = 7;
    S[73] = 132;
    EXPECT_EQ(at("+VIP"), ok());
    EXPECT_EQ(S[66], 0x80);
    EXPECT_EQ(S[73], 0x81);
    // An echo switched back on would put the typed line in front of the answers that follow.
    EXPECT_EQ(S[87], 0);
    EXPECT_EQ(S[88], 0);
    EXPECT_EQ(at("+VIPX"), error());
}

}  // namespace
