// +F commands: service class, T.31 modulations, identification, flow
// control, +FPR and +FAA.
#include "controller/core/at_commands.h"
#include "controller/core/board.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "tests/atcommands/fax_voice_v8/fixture.h"

using namespace modem;
using namespace fvtest;

namespace {

// Starts every test as a board without voice, so service class 8 is not offered unless a test
// changes these two flags.
class Fax : public fvtest::CommandTest {
protected:
    void SetUp() override {
        fvtest::CommandTest::SetUp();
        brevon_data_fax_only = 1;
        brevon_data_fax_tam = 0;
    }
    // The modulation and silence commands need both fax mode and the on-line state. Both are set
    // directly, with no call being made, so no mails from a call reach the recorders.
    void fax_call_on_line() {
        x_modem_mode = MODE_FAX;
        x_modem_state = MODEM_ON_LINE;
    }
};

TEST_F(Fax, ClassOneSelectsFaxMode) {
    EXPECT_EQ(at("+FCLASS=1"), ok());
    EXPECT_EQ(x_modem_mode, MODE_FAX);
    // State 1 with rate 2 is the same pair that +FTH=3 selects.
    EXPECT_EQ(x_fax_state, 1u);
    EXPECT_EQ(x_fax_rate, 2u);
    EXPECT_EQ(dp->messages(), Messages{DP_MSG_FCLASS});
    EXPECT_EQ(at("+FCLASS?"), answer("1"));
    EXPECT_EQ(at("+FCLASS=0"), ok());
    EXPECT_EQ(x_modem_mode, MODE_DATA);
}

TEST_F(Fax, VoiceClassDependsOnTheBoard) {
    // Class 8 is offered when the board is not limited to data and fax, or when the tam flag is
    // set.
    const struct {
        std::uint8_t data_fax_only, tam;
        const char* range;
    } rows[] = {{1, 0, "0,1"}, {0, 0, "0,1,8"}, {1, 1, "0,1,8"}};
    for (const auto& r : rows) {
        SetUp();
        brevon_data_fax_only = r.data_fax_only;
        brevon_data_fax_tam = r.tam;
        EXPECT_EQ(at("+FCLASS=?"), answer(r.range)) << r.range;
        // "0,1" is three characters long, so a longer range is one that includes class 8.
        bool voice = std::string(r.range).size() > 3;
        // Starts away from 0 to show that accepting class 8 clears S114 and refusing it does not.
        S[114] = 2;
        EXPECT_EQ(at("+FCLASS=8"), voice ? ok() : error()) << r.range;
        EXPECT_EQ(x_modem_mode, voice ? MODE_VOICE : MODE_DATA) << r.range;
        EXPECT_EQ(S[114], voice ? 0 : 2) << r.range;
        EXPECT_TRUE(dp->mails().empty()) << r.range;
    }
}

TEST_F(Fax, ClassReadAndVoiceClassKeepsSpeakerphone) {
    brevon_data_fax_only = 0;
    // Indexed by modem mode: voice and speakerphone both read as class 8.
    const char* answers[] = {"0", "1", "8", "8"};
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
        x_modem_mode = mode;
        EXPECT_EQ(at("+FCLASS?"), answer(answers[mode])) << mode;
    }
    // The loop ended in mode 3, the speakerphone. Selecting class 8 again must not drop it back to
    // plain voice.
    EXPECT_EQ(at("+FCLASS=8"), ok());
    EXPECT_EQ(x_modem_mode, MODE_SPEAKERPHONE);
}

TEST_F(Fax, ClassChangeRefusedOnLine) {
    // Voice is allowed on this board, so the refusal of class 8 below comes from the call and not
    // from the board.
    brevon_data_fax_only = 0;
    x_modem_state = MODEM_ON_LINE;
    for (const char* cmd : {"+FCLASS=0", "+FCLASS=1", "+FCLASS=8", "+FCLASS=2", "+FCLASS"}) {
        EXPECT_EQ(at(cmd), error()) << cmd;
    }
    EXPECT_EQ(x_modem_mode, MODE_DATA);
    EXPECT_TRUE(dp->mails().empty());
    // A voice call is not a data or fax call: voice-mode switching stays.
    x_modem_state = 12;
    x_modem_mode = MODE_VOICE;
    EXPECT_EQ(at("+FCLASS=0"), ok());
    EXPECT_EQ(x_modem_mode, MODE_DATA);
}

// A class change leaves the modem idle; a line off hook with no call on it
// (after H1, on a voice line, in the speakerphone) is put on hook first.
TEST_F(Fax, ClassChangeWithTheLineOffHookHangsUp) {
    brevon_data_fax_only = 0;
    // The speakerphone hangs up even when the state is idle, whereas idle voice mode does not, so
    // the decision needs both state and mode.
    const struct {
        std::uint32_t state, mode;
        const char* cmd;
        bool hang_up;
    } cases[] = {
        {MODEM_OFF_HOOK, MODE_DATA, "+FCLASS=0", true},
        {MODEM_OFF_HOOK, MODE_DATA, "+FCLASS=1", true},
        {MODEM_VOICE_ON_LINE, MODE_VOICE, "+FCLASS=0", true},
        {MODEM_TAD, MODE_VOICE, "+FCLASS=1", true},
        {MODEM_IDLE, MODE_SPEAKERPHONE, "+FCLASS=0", true},
        {MODEM_IDLE, MODE_VOICE, "+FCLASS=0", false},
        {MODEM_IDLE, MODE_DATA, "+FCLASS=1", false},
        {MODEM_RINGING, MODE_DATA, "+FCLASS=1", false},
    };
    for (const auto& c : cases) {
        SetUp();
        // SetUp puts this flag back to 1, so it must be cleared again for each case.
        brevon_data_fax_only = 0;
        x_modem_state = c.state;
        x_modem_mode = c.mode;
        EXPECT_EQ(at(c.cmd), ok()) << c.cmd << " state " << c.state << " mode " << c.mode;
        // The hang-up must come before the class message; comparing whole lists checks that order.
        const Messages expected = c.hang_up ? Messages{DP_MSG_HANGUP, DP_MSG_FCLASS} : Messages{DP_MSG_FCLASS};
        EXPECT_EQ(dp->messages(), expected) << c.cmd << " state " << c.state << " mode " << c.mode;
    }
}

TEST_F(Fax, T31RateTable) {
    // The codes 72, 73 and 74 share rate 7 and differ only in the v17 value, 0, 1 or 2; the same
    // pattern holds for the 96 group.
    const struct {
        int code;
        std::uint32_t rate, v17;
    } table[] = {{3, 2, 0},   {24, 5, 0},   {48, 6, 0},  {72, 7, 0},  {73, 7, 1},   {74, 7, 2},   {96, 8, 0},
                 {97, 8, 1},  {98, 8, 2},   {121, 9, 1}, {122, 9, 2}, {145, 10, 1}, {146, 10, 2}};
    fax_call_on_line();
    for (const auto& t : table) {
        // Neither 0 as a rate nor 9 as a v17 value occurs in the table, so a command that stored
        // nothing would be caught.
        x_fax_rate = 0;
        x_fax_v17 = 9;
        // An accepted command prints nothing yet; its result comes when the data pump reports.
        EXPECT_EQ(at("+FRM=" + std::to_string(t.code)), "") << t.code;
        EXPECT_EQ(x_fax_rate, t.rate) << t.code;
        EXPECT_EQ(x_fax_v17, t.v17) << t.code;
    }
    for (const char* cmd : {"+FTM=99", "+FTM=0", "+FTM=", "+FTM=96X", "+FTM=?X", "+FXY=1", "+FTS=?"}) {
        EXPECT_EQ(at(cmd), error()) << cmd;
    }
    EXPECT_EQ(at("+FTH=?"), answer("3,24,48,72,73,74,96,97,98,121,122,145,146"));
    EXPECT_EQ(at("+FRH=?"), at("+FTM=?"));
}

TEST_F(Fax, ModulationCommandsStartTheDataPumpAndLeaveTheResult) {
    // Sending only puts the data pump in its fax idle state, while receiving starts it and also
    // tells the io task. The fax state records direction and kind: 1 and 2 are +FTH and +FRH, 3
    // and 4 are +FTM and +FRM.
    const struct {
        const char* cmd;
        std::uint32_t fax_state;
        Messages dp, io;
    } cases[] = {
        {"+FTM=96", 3, {DP_MSG_FAX_IDLE}, {}},
        {"+FTH=3", 1, {DP_MSG_FAX_IDLE}, {}},
        {"+FRM=146", 4, {DP_MSG_FAX_START}, {IO_MSG_FAX_COMMAND}},
        {"+FRH=3", 2, {DP_MSG_FAX_START}, {IO_MSG_FAX_COMMAND}},
    };
    for (const auto& c : cases) {
        SetUp();
        fax_call_on_line();
        EXPECT_EQ(at(c.cmd), "") << c.cmd;
        EXPECT_EQ(x_fax_state, c.fax_state) << c.cmd;
        EXPECT_EQ(dp->messages(), c.dp) << c.cmd;
        EXPECT_EQ(io->messages(), c.io) << c.cmd;
    }
}

TEST_F(Fax, ModulationCommandsRefusedUnlessAFaxCallIsOnLine) {
    const struct {
        // Each row breaks one of the two conditions: fax mode without a call on line, or a call on
        // line in data mode. Off hook does not count as on line.
        std::uint32_t state, mode;
    } cases[] = {{MODEM_IDLE, 1}, {MODEM_ON_LINE, 0}, {MODEM_OFF_HOOK, 1}};
    for (const auto& c : cases) {
        x_modem_state = c.state;
        x_modem_mode = c.mode;
        for (const char* cmd : {"+FTM=96", "+FRM=96", "+FTH=3", "+FRH=3", "+FTS=8", "+FRS=8"}) {
            // Cleared before each command to show that a refusal comes before the rate is stored.
            x_fax_rate = 0;
            EXPECT_EQ(at(cmd), error()) << cmd << " state " << c.state << " mode " << c.mode;
            EXPECT_EQ(x_fax_rate, 0u) << cmd;
        }
    }
    EXPECT_TRUE(dp->mails().empty());
    // The io task may receive the ERROR texts but no fax command, so the list is compared with one
    // of equal length made only of text mails.
    EXPECT_TRUE(io->messages() == Messages(io->mails().size(), IO_MSG_TEXT));
}

TEST_F(Fax, SilenceCommandsPassTheTime) {
    fax_call_on_line();
    // The time is sent as a 16-bit word, low byte first, and p2 gives the number of digits typed,
    // so 255 arrives as FF 00 with p2 at 3. The largest time accepted is 255.
    record_block(DP_MSG_FAX_SILENCE, 2);
    EXPECT_EQ(at("+FTS=8"), "");
    EXPECT_EQ(x_fax_state, 3u);
    EXPECT_EQ(at("+FRS=255"), "");
    EXPECT_EQ(x_fax_state, 5u);
    EXPECT_EQ(blocks, (std::vector<Bytes>{{8, 0}, {255, 0}}));
    ASSERT_EQ(dp->mails().size(), 2u);
    EXPECT_EQ(dp->mails()[0].p2, 1u);  // digits
    EXPECT_EQ(dp->mails()[1].p2, 3u);
    // Only +FRS involves the io task; +FTS sends it nothing.
    EXPECT_EQ(io->messages(), Messages{IO_MSG_FAX_COMMAND});
    EXPECT_EQ(at("+FTS=256"), error());
    EXPECT_EQ(at("+FRS=8X"), error());
    EXPECT_EQ(dp->mails().size(), 2u);
}

TEST_F(Fax, ModulationDropsAnEarlierPendingResult) {
    fax_call_on_line();
    // The class query leaves an OK pending for the end of the line. The modulation must discard
    // it, or the line would report success before the modulation has finished.
    EXPECT_EQ(at("+FCLASS?;+FTM=96"), rig::escape("\r\n1\r\n"));
    EXPECT_EQ(at("+FCLASS?;+FRS=8"), rig::escape("\r\n1\r\n"));
}

TEST_F(Fax, FlowControlRateAndAdaptiveAnswer) {
    // The rows run in order on one controller, so each query reads what earlier rows stored. The
    // refused values and the forms without "=" must leave the settings alone, which the checks
    // after the loop confirm.
    const struct {
        const char* cmd;
        std::string expected;
    } cases[] = {
        {"+FLO=3", error()},       {"+FLO=", error()},        {"+FLO=1X", error()},
        {"+FLO=2", ok()},          {"+FLO?", answer("2")},    {"+FLOX", ok()},
        {"+FLO", ok()},            {"+FPR=1234", ok()},       {"+FPR?", answer("1234")},
        {"+FPR=12A", error()},     {"+FAA=1", ok()},          {"+FAA?", answer("1")},
        {"+FAA=2", error()},       {"+FAA=?", answer("0,1")}, {"+FAAX", ok()},
        {"+FMI", answer("Brevon")}, {"+FMM?", answer("Nimbrel2 CardBus Modem 56 Vantuo")},
        {"+FMR", answer("1.86.2")}, {"+FMR?", answer("1.86.2")}, {"+FMX", error()},
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.cmd), c.expected) << c.cmd;
    EXPECT_EQ(S[88], 2);
    EXPECT_EQ(fprsetting, 1234);
    EXPECT_EQ(S[128], 1);
}

TEST_F(Fax, AdaptiveAnswerRefusedInVoiceMode) {
    x_modem_mode = MODE_VOICE;
    // Voice mode refuses even the query and the range, not just a change.
    for (const char* cmd : {"+FAA?", "+FAA=0", "+FAA=?"}) EXPECT_EQ(at(cmd), error()) << cmd;
    x_modem_state = MODEM_ON_LINE;
    EXPECT_EQ(at("+FAA=0"), error());
}

TEST_F(Fax, SemicolonContinuesWithOneFinalOk) {
    EXPECT_EQ(at("+FCLASS?;+FAA?"), rig::escape("\r\n0\r\n\r\n0\r\n\r\nOK\r\n"));
    EXPECT_EQ(at("+FLO=1;+FLO=5"), error());
    // The first assignment stands: an error later on the line does not undo what has already run.
    EXPECT_EQ(S[88], 1);
}

}  // namespace

// A modulation or silence command with more commands behind it: the rest of
// the line runs once the command has ended well (the io task hands it back
// from command mode), so the line gives one final result, after the
// command's CONNECT and data; a failure ends the line with the rest unrun.
TEST_F(Fax, CommandsBehindAModulationRunWhenItEnds) {
    const struct {
        const char* line;
        std::vector<std::uint32_t> events;  // the command's own reports
        std::string before_rest;            // what they show
        bool rest_runs;
    } cases[] = {
        {"+FTH=3;E1", {AT_MSG_CONNECT, AT_MSG_FAX_OK}, rig::escape("\r\nCONNECT\r\n"), true},
        {"+FRH=3;E1", {AT_MSG_CONNECT, AT_MSG_FAX_OK}, rig::escape("\r\nCONNECT\r\n"), true},
        {"+FTM=96;E1", {AT_MSG_CONNECT, AT_MSG_FAX_OK}, rig::escape("\r\nCONNECT\r\n"), true},
        {"+FRM=96;E1", {AT_MSG_CONNECT, AT_MSG_OK}, rig::escape("\r\nCONNECT\r\n"), true},
        {"+FTS=8;E1", {AT_MSG_OK}, "", true},
        {"+FRS=5;E1", {AT_MSG_OK}, "", true},
        {"+FRH=3;E1", {AT_MSG_CONNECT, AT_MSG_FAX_ERROR}, rig::escape("\r\nCONNECT\r\n\r\nERROR\r\n"), false},
        {"+FRM=96;E1", {AT_MSG_CONNECT, AT_MSG_CALL_END}, rig::escape("\r\nCONNECT\r\n\r\nNO CARRIER\r\n"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        fax_call_on_line();
        // The call-end report takes its wording from this value, which gives the last row its NO
        // CARRIER.
        x_dial_residual = CALL_NO_CARRIER;
        EXPECT_EQ(at(c.line), "");
        // The connect report reads x_line_rate, so it gets the fax rate. CONNECT still appears
        // without a number in a fax call.
        x_line_rate = x_fax_rate;
        for (std::uint32_t event : c.events) x_send_mail(event, TASK_AT, 0, 0);
        EXPECT_EQ(rig::escape(output()), c.before_rest);
        // E1 sets S87 to 1, so the register shows whether the rest of the line has run.
        EXPECT_EQ(S[87], 0) << "nothing behind the command ran yet";
        // A good ending leaves the rest waiting and prints no OK of its own, while an error or a
        // lost call drops the rest for good.
        EXPECT_EQ(at_rest_due(), c.rest_runs);
        if (at_rest_due()) x_send_mail(AT_MSG_PARSE, TASK_AT, 0, 0);  // the io task's hand-back
        EXPECT_EQ(rig::escape(output()), c.rest_runs ? ok() : "");
        EXPECT_EQ(S[87], c.rest_runs ? 1 : 0);
        // Running the rest also clears the pending mark, so it cannot run twice.
        EXPECT_FALSE(at_rest_due());
    }
    // Last on its line, the command's result is the line's.
    SetUp();
    fax_call_on_line();
    EXPECT_EQ(at("+FTS=8"), "");
    // With nothing behind the command, the same mail that would have released the rest prints the
    // final OK at once.
    x_send_mail(AT_MSG_OK, TASK_AT, 0, 0);
    EXPECT_EQ(rig::escape(output()), ok());
    EXPECT_FALSE(at_rest_due());
}
