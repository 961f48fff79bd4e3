/*
 * Checks the + commands and -V90 against the S registers that hold their settings, and the report
 * lines sent ahead of CONNECT. The table tests snapshot the registers, run a set line, compare the
 * changes and then read the setting back. They call SetUp before each case so that the cases do
 * not build on one another. The report tests choose lines through S134, set the connection
 * globals, and only then post the connect mail.
 */
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

class V25ter : public rig::ControllerTest {
protected:
    void SetUp() override {
        rig::ControllerTest::SetUp();
        S[87] = 0;  // no echo
    }

    std::string run(const std::string& line) { return transcript("AT" + line + "\r"); }
    static std::string info(const std::string& text) { return escape("\r\n" + text + "\r\n"); }
    // Chained reads share one OK, so a text holding several answers has to carry the line ends
    // between them itself.
    static std::string answers(const std::string& text) { return escape("\r\n" + text + "\r\n" + kOk); }
};

// Each set line changes exactly the listed registers and reads back as given.
TEST_F(V25ter, SetThenRead) {
    // The four report switches share S134: +DR adds 1, +ILRR 2, +MR 4 and +ER 8. Setting +DR and
    // +ER therefore gives 9, and +MR=1 followed by +MR=0 leaves only the 2 of +ILRR.
    const struct {
        const char* set;
        std::vector<std::string> changes;
        // An empty string marks a line that answers ERROR although it has already changed a
        // register.
        const char* read;
        // Several set forms end in the same stored codes, so the answer can differ from what was
        // typed: +ES=2,3,5 reads back as 3,3,5, V90 as V90C, and V22B limited to 1200 as V22.
        // Where both rate limits are given, the lower one is read back for both directions, as
        // 28800 with 9600 shows.
        const char* answer;
    } cases[] = {
        {"+DR=1;+ER=1", {"S134: 0 -> 9"}, "+DR?;+ER?;+MR?", "+DR:1\r\n\r\n+ER:1\r\n\r\n+MR:0"},
        {"+ILRR=1;+MR=1;+MR=0", {"S134: 0 -> 2"}, "+ILRR?", "+ILRR:1"},
        {"+DS=3,0", {"S57: 3 -> 2"}, "+DS?", "+DS:3,0"},
        {"+DS=0,0", {"S57: 3 -> 0"}, "+DS?", "+DS:0"},
        {"+DS=0", {"S57: 3 -> 0"}, "+DS?", "+DS:0"},
        {"+ES=1,0,1", {"S56: 6 -> 0"}, "+ES?", "+ES:1,0,1"},
        {"+ES=2,3,5", {"S56: 6 -> 3"}, "+ES?", "+ES:3,3,5"},
        {"+ES=3,3,5", {"S56: 6 -> 3"}, "+ES?", "+ES:3,3,5"},
        {"+ES=3,2,4", {"S56: 6 -> 7"}, "+ES?", "+ES:3,2,4"},
        {"+ESR=0", {}, "+ESR?", "+ESR:0"},
        {"+ETBM=0,,0;+ETBM", {}, "+ETBM?", "+ETBM:0,0,0"},
        {"+EB=1,0,30", {}, "+EB?", "+EB:1,0,30"},
        {"+EB=3,,90", {"S123: 5 -> 1", "S124: 3 -> 9"}, "+EB?", "+EB:3,0,90"},
        {"+EB=2,0,", {"S123: 5 -> 3"}, "+EB?", "+EB:2,0,30"},
        {"+EB=,0,10", {"S124: 3 -> 1"}, "+EB?", "+EB:1,0,10"},  // no type: S123 stays
        {"+IFC=0,0", {"S88: 2 -> 0"}, "+IFC?", "+IFC:0,0"},
        {"+IFC=1,1", {"S88: 2 -> 1"}, "+IFC?", "+IFC:1,1"},
        {"+IFC=3,1", {"S88: 2 -> 1", "S118: 0 -> 1"}, "+IFC?", "+IFC:3,1"},
        {"+IPR=57600.5", {"S16: 9 -> 11"}, "+IPR?", "+IPR:57600"},
        {"+IPR=230400", {"S16: 9 -> 12"}, "+IPR?", "+IPR:115200"},
        {"+IPR=99999999999999999999", {"S16: 9 -> 12"}, "+IPR?", "+IPR:115200"},
        {"+IPR=100", {}, "+IPR?", "+IPR:19200"},
        {"+IPR=299", {"S16: 9 -> 1"}, "+IPR?", "+IPR:110"},
        {"+ICF=2,1", {"S19: 0 -> 2"}, "+ICF?", "+ICF:2,1"},
        {"+ICF=6", {"S13: 8 -> 7"}, "+ICF?", "+ICF:6"},
        {"+ICF=1", {"S15: 0 -> 1"}, "+ICF?", "+ICF:1"},
        {"+ICF=5,3", {"S13: 8 -> 7", "S19: 0 -> 4"}, "+ICF?", "+ICF:5,3"},
        {"+ICF=2,9", {"S19: 0 -> 1"}, "", ""},  // odd parity, the 9 left: ERROR after the change
        {"+ICF=0", {}, "+ICF?", "+ICF:3"},
        {"+MS=V32,1,0,9600", {"S28: 1 -> 0", "S37: 0 -> 9", "S131: 1 -> 0"}, "+MS?", "+MS:V32,1,0,9600,0,9600"},
        {"+MS=V34,0", {"S43: 1 -> 0", "S131: 1 -> 0"}, "+MS?", "+MS:V34,0,0,0,0,0"},
        {"+MS=V34,1,0,28800,0,9600", {"S37: 0 -> 9", "S131: 1 -> 0"}, "+MS?", "+MS:V34,1,0,9600,0,9600"},
        // A receive limit with no transmit limit is the limit.
        {"+MS=V34,1,0,,0,9600", {"S37: 0 -> 9", "S131: 1 -> 0"}, "+MS?", "+MS:V34,1,0,9600,0,9600"},
        {"+MS=V34,1,0,0,0,4800", {"S37: 0 -> 7", "S131: 1 -> 0"}, "+MS?", "+MS:V34,1,0,4800,0,4800"},
        {"+MS=V32B,1,0,0,0,7200", {"S28: 1 -> 0", "S37: 0 -> 8", "S131: 1 -> 0"}, "+MS?", "+MS:V32,1,0,7200,0,7200"},
        {"+MS=V90,1,0,0,0,50666", {"S131: 1 -> 19"}, "+MS?", "+MS:V90C,1,0,0,0,50666"},
        {"+MS=K56,,,,,40000", {"S38: 0 -> 6", "S131: 1 -> 0"}, "+MS?", "+MS:K56,1,0,0,0,40000"},
        {"+MS=V22B,0,0,2400,0,1200", {"S28: 1 -> 0", "S37: 0 -> 5", "S43: 1 -> 0", "S131: 1 -> 0"}, "+MS?",
         "+MS:V22,0,0,1200,0,1200"},
        {"+MS=V21", {"S28: 1 -> 0", "S37: 0 -> 3", "S131: 1 -> 0"}, "+MS?", "+MS:V21,1,0,300,0,300"},
        {"+MS=V23", {"S28: 1 -> 0", "S37: 0 -> 2", "S131: 1 -> 0"}, "+MS?;+MA?", "+MS:V23,1,0,1200,0,1200\r\n\r\n+MA:"},
        {"+MS=,0", {"S43: 1 -> 0"}, "+MS?", "+MS:V90C,0,0,0,0,0"},
        // A legacy carrier's own rate, or 0 for its highest, keeps the carrier.
        {"+MS=V21,1,0,300", {"S28: 1 -> 0", "S37: 0 -> 3", "S131: 1 -> 0"}, "+MS?", "+MS:V21,1,0,300,0,300"},
        {"+MS=V23,1,0,1200", {"S28: 1 -> 0", "S37: 0 -> 2", "S131: 1 -> 0"}, "+MS?", "+MS:V23,1,0,1200,0,1200"},
        {"+MS=V22,1,0,0", {"S28: 1 -> 0", "S37: 0 -> 5", "S131: 1 -> 0"}, "+MS?", "+MS:V22,1,0,1200,0,1200"},
        {"+MS=V32,1,0,0", {"S28: 1 -> 0", "S37: 0 -> 11", "S131: 1 -> 0"}, "+MS?", "+MS:V32,1,0,14400,0,14400"},
        {"+MA=V34,V32B,V32,V22B,V22,V21,V23", {}, "+MA?", "+MA:V34,V32B,V32,V22B,V22,V21,V23"},
        {"-V90=0", {"S131: 1 -> 0"}, "-V90?", "0 (Disabled)"},
        {"-V90=23", {"S131: 1 -> 23"}, "-V90?", "023 (56000)"},
        {"-V90=2", {"S131: 1 -> 2"}, "-V90?", "002 (28000)"},
        {"-V90=3", {"S131: 1 -> 3"}, "-V90?;+MS?", "003 (29333)\r\n\r\n+MS:V90C,1,0,0,0,29333"},
    };
    for (const auto& c : cases) {
        // The old values in the change lists, such as 6 for S56, hold only on freshly set up
        // registers.
        SetUp();
        rig::SSnapshot before;
        const std::string set_reply = run(c.set);
        // The comparison comes before the read because reading can store too: the reads in
        // StoredValuesOutsideTheTables take S131 from 30 to 1.
        EXPECT_EQ(before.diff(), c.changes) << c.set;
        if (*c.read == '\0') {
            EXPECT_EQ(set_reply, escape(kError)) << c.set;
            continue;
        }
        EXPECT_EQ(set_reply, escape(kOk)) << c.set;
        EXPECT_EQ(run(c.read), answers(c.answer)) << c.set;
    }
}

// A refused parameter answers ERROR and stores nothing of its command;
// earlier commands of the line stay.
TEST_F(V25ter, RefusedParameters) {
    // Several cases sit just outside a limit: 27999 is one below the lowest V90 rate, 56001 one
    // above the highest K56 rate. 4294967296 and 65536 would become 0, an accepted value, if they
    // were cut to 32 and 16 bits, so they must be refused before any narrowing.
    const struct {
        const char* line;
        std::vector<std::string> changes;
    } cases[] = {
        {"+DR=2", {}},
        {"+DR=", {}},
        {"+DS=3", {}},
        {"+DS=3,0,0", {}},
        {"+ESR=1", {}},
        {"+IFC=1,0", {}},
        {"+IPR=", {}},
        {"+IPR=.5", {}},
        {"+EB=1", {}},
        {"+EB=4,0,30", {}},
        {"+EB=1,1,30", {}},
        {"+ICF=2", {}},
        {"+ICF=7", {}},
        {"+ICF=3,1", {}},
        {"+ICF=,1", {}},  // the current format has no parity
        {"+MS=V32,1,0,16800", {}},
        {"+MS=V32B,1,0,21600", {}},
        {"+MS=V21,1,0,1200", {}},
        {"+MS=V34,1,0,36000", {}},
        {"+MS=V34,1,0,4294967296", {}},
        {"+MS=V90,1,0,0,0,27999", {}},
        {"+MS=K56,1,0,0,0,56001", {}},
        {"+MS=V22,1,0,0,0,2400", {}},
        {"+MS=V99", {}},
        {"+MS=V90CXXXXXXX", {}},
        {"+MA=V34", {}},
        {"-V90=24", {}},
        {"-V90=65536", {}},
        {"-V90=", {}},
        {"-V9", {}},
        {"+DR=1;+DS=9", {"S134: 0 -> 1"}},
    };
    for (const auto& c : cases) {
        SetUp();
        rig::SSnapshot before;
        EXPECT_EQ(run(c.line), escape(kError)) << c.line;
        EXPECT_EQ(before.diff(), c.changes) << c.line;
    }
    // S43 at 0 is what +MS=,0 stores. In that state +MA has no carrier list to give, even for the
    // range query.
    S[43] = 0;
    EXPECT_EQ(run("+MA?"), escape(kError));
    EXPECT_EQ(run("+MA=?"), escape(kError));
}

TEST_F(V25ter, RangeAnswers) {
    // The +IPR list is also the order of the S16 codes, counted from 0: 19200 is entry 9 and
    // 115200 entry 12. A rate between two entries takes the lower, so 299 stores 1 for 110, while
    // 100, below 110, leaves S16 alone. Only -V90 answers without its name.
    const std::pair<const char*, const char*> cases[] = {
        {"+DR=?", "+DR:(0,1)"},
        {"+ILRR=?", "+ILRR:(0,1)"},
        {"+MR=?", "+MR:(0,1)"},
        {"+ER=?", "+ER:(0,1)"},
        {"+DS=?", "+DS:(3,0),(0)"},
        {"+ES=?", "+ES:(0,1,2,3,4,6),(0-4),(0,1,2,4,5,6,8)"},
        {"+ESR=?", "+ESR:(0)"},
        {"+ETBM=?", "+ETBM:(0),(0),(0)"},
        {"+EB=?", "+EB:(0,1,2,3),(0),(10,20,30,40,50,60,70,80,90)"},
        {"+IFC=?", "+IFC:(0-3),(0-2)"},
        {"+IPR=?", "+IPR:(0,110,300,600,1200,2400,4800,9600,14400,19200,38400,57600,115200)"},
        {"+ICF=?", "+ICF:(0-6),(0-3)"},
        {"+MS=?", "+MS:(V21,V22,V22B,V23,V32,V32B,V34,V90C,K56),(0,1),(0),(0,300-33600),(0),(0,300-56000)"},
        {"+MA=?", "+MA:V34,V32B,V32,V22B,V22,V21,V23"},
        {"-V90=?", "[0-23]"},
    };
    for (auto [line, answer] : cases) EXPECT_EQ(run(line), answers(answer)) << line;
    // The bare commands are accepted without effect.
    rig::SSnapshot before;
    EXPECT_EQ(run("+DR;+DS;+ESR;+ETBM;+EB;+IFC;+IPR;+ICF;+MS;+MA;-V90"), escape(kOk));
    EXPECT_TRUE(before.diff().empty());
}

// Forms that are not a plain error-control triple belong to synchronous
// access.
TEST_F(V25ter, OtherErrorControlFormsGoToSynchronousAccess) {
    for (const char* line : {"+ES", "+ES=1,0,10"}) {
        SetUp();
        rig::SSnapshot before;
        EXPECT_EQ(run(line), escape(kError)) << line;
        EXPECT_TRUE(before.diff().empty()) << line;
    }
    // The refused forms left the registers unchanged, so this starts from the usual values. It
    // stores 8 in S56, and the read then leaves the middle field empty.
    EXPECT_EQ(run("+ES=6,,8"), escape(kOk));
    EXPECT_EQ(S[56], 8);
    EXPECT_EQ(run("+ES?"), answers("+ES:6,,8"));
    EXPECT_EQ(run("+ESA?"), answers("0,,,,0,0,,"));
}

TEST_F(V25ter, StoredValuesOutsideTheTables) {
    // The registers are written directly because the commands would refuse such values. The reads
    // must still end in OK: +IPR and +IFC print only their names, +EB keeps just the length field,
    // and +ICF falls back to 0.
    S[16] = 200;
    S[88] = 9;
    S[123] = 9;
    S[13] = 5;
    EXPECT_EQ(run("+IPR?;+IFC?;+EB?;+ICF?"), answers("+IPR:\r\n\r\n+IFC:\r\n\r\n+EB:30\r\n\r\n+ICF:0"));
    // The first values past the tables.
    S[16] = 14;
    S[123] = 6;
    EXPECT_EQ(run("+IPR?;+EB?"), answers("+IPR:\r\n\r\n+EB:30"));
    // S38 automatic (1 or 0xFA) or past the K56flex rates reads 0.
    S[131] = 0;
    // +MS? names K56 here because S131 is 0 and S38 is not.
    for (std::uint8_t s38 : {1, 0xFA, 15, 255}) {
        S[38] = s38;
        EXPECT_EQ(run("+MS?"), answers("+MS:K56,1,0,0,0,0")) << int(s38);
    }
    S[38] = 0;
    // 30 is past the highest code, 23. Being other than 0, it still makes +MS? answer V90C, but
    // with no receive limit.
    S[131] = 30;
    EXPECT_EQ(run("+MS?"), answers("+MS:V90C,1,0,0,0,0"));
    EXPECT_EQ(run("-V90?"), answers("001 (Auto Rate)"));  // reset to automatic
    EXPECT_EQ(S[131], 1);
}

// Table codes 34 to 55 become 2 to 23 in S131, the numbers -V90 takes. Code 51, for example, gives
// 19, which is 28000 plus 17 steps of 4000/3, or 50666.
TEST_F(V25ter, EveryPcmReceiveRateMapsToItsCode) {
    for (std::uint32_t code = 34; code <= 55; ++code) {
        const std::string rate = std::to_string(io_line_rate[code]);
        EXPECT_EQ(run("+MS=V90,1,0,0,0," + rate), escape(kOk)) << rate;
        EXPECT_EQ(S[131], code - 32) << rate;
        EXPECT_EQ(run("+MS?"), answers("+MS:V90C,1,0,0,0," + rate)) << rate;
    }
    // S131 still holds 23 from the loop above, so +MS=K56 must clear it or the read would answer
    // V90C. Codes 19 to 31 become 2 to 14 in S38, and 15 is the first value read as 0.
    for (std::uint32_t code = 19; code <= 31; ++code) {
        const std::string rate = std::to_string(io_line_rate[code]);
        EXPECT_EQ(run("+MS=K56,1,0,0,0," + rate), escape(kOk)) << rate;
        EXPECT_EQ(S[38], code - 17) << rate;
        EXPECT_EQ(run("+MS?"), answers("+MS:K56,1,0,0,0," + rate)) << rate;
    }
}

// ------------------------------------------------------------ reports

class V25terReports : public V25ter {
protected:
    // Returns only the output since the last read, so one test can connect several times under
    // different settings.
    std::string connect() {
        x_send_mail(AT_MSG_CONNECT, TASK_AT, 0, 0);
        return escape(output());
    }
};

// The switches are set in a different order from the one in which the reports appear, which shows
// that the report order is fixed. Unequal rates print as a pair in +MRR, equal ones as a single
// figure.
TEST_F(V25terReports, ReportsComeInOrderBeforeConnect) {
    EXPECT_EQ(run("+ER=1;+MR=1;+ILRR=1;+DR=1"), escape(kOk));
    x_modem_ec = 2;
    x_status.connection = 2;
    x_line_rate = 16;
    x_line_rate_tx = 15;
    EXPECT_EQ(connect(), escape("\r\n\r\n+DR:V42B\r\n+ILRR:19200\r\n+MCR:V34\r\n+MRR:26400,28800\r\n+ER:LAPM\r\n"
                                "\r\nCONNECT\r\n"));
    // All the report lines together cost one drain request.
    EXPECT_EQ(io->count(IO_MSG_DRAIN), 1u);
}

TEST_F(V25terReports, OnlySelectedReportsAndOnlyWithWords) {
    S[134] = 0x09;  // +DR and +ER
    // Value 4 has a word for error control but none for compression, so +DR says NONE while +ER
    // says ALT.
    x_modem_ec = 4;
    EXPECT_EQ(connect(), escape("\r\n\r\n+DR:NONE\r\n+ER:ALT\r\n\r\nCONNECT\r\n"));
    x_modem_ec = 0;
    S[134] = 0x08;
    EXPECT_EQ(connect(), escape("\r\n\r\n+ER:NONE\r\n\r\nCONNECT\r\n"));
    // S134 still selects +ER, so it is the result format alone that silences the report.
    S[50] = 0;  // numeric results: no reports
    EXPECT_EQ(connect(), escape("1\r"));
}

TEST_F(V25terReports, ModulationReport) {
    S[134] = 0x04;
    x_line_rate = x_line_rate_tx = 8;
    std::uint16_t dsp_word = 0;
    // The request carries the address in block[0] and takes the answer in block[1]. Capturing
    // dsp_word by reference lets one script serve every case, since the loop only changes the
    // variable.
    dp->script(DP_MSG_RAM_READ, [&dsp_word](const rig::Mail& m) {
        auto* block = reinterpret_cast<std::uint16_t*>(m.p1);
        EXPECT_EQ(block[0], 59);
        block[1] = dsp_word;
        return 0u;
    });
    // Connections 2, 3 and 5 give a carrier name even with the word at 0, while connection 1
    // depends on the word. At rate code 4, word 17 gives V22 but 99 gives nothing, and S37 is then
    // consulted: 2 gives V23.
    const struct {
        std::uint8_t connection;
        std::uint16_t word;
        std::uint32_t rate;
        std::uint8_t s37;
        // An empty string is not the same as nullptr: the +MCR line is then sent with no name
        // after the colon.
        const char* mcr;  // nullptr: no +MCR line
    } cases[] = {
        {2, 0, 8, 0, "V34"},    {3, 0, 8, 0, "56K"},    {5, 0, 8, 0, "V90C"},   {0, 0, 8, 0, nullptr},
        {4, 0, 8, 0, nullptr},  {1, 2, 8, 0, "V32"},    {1, 130, 9, 0, "V32B"}, {1, 135, 10, 0, "V32B"},
        {1, 8, 11, 0, "V32"},   {1, 17, 4, 0, "V22"},   {1, 137, 4, 0, "V22"},  {1, 19, 5, 0, "V22B"},
        {1, 136, 5, 0, "V22B"}, {1, 99, 4, 2, "V23"},   {1, 99, 2, 3, "V21"},   {1, 99, 4, 0, ""},
    };
    for (const auto& c : cases) {
        x_status.connection = c.connection;
        dsp_word = c.word;
        x_line_rate = x_line_rate_tx = c.rate;
        S[37] = c.s37;
        const std::string mcr = c.mcr ? std::string("+MCR:") + c.mcr + "\r\n" : "";
        EXPECT_EQ(connect(), escape("\r\n\r\n" + mcr + "+MRR:" + sRate[c.rate] + "\r\n\r\nCONNECT\r\n"))
            << int(c.connection) << " " << c.word;
    }
}

}  // namespace
