/*
 * Checks the record kept of a call and the two ways to read it out, the paged ATI11 screen and the
 * #UD key report. A test fills x_status, and where it needs the modem on line it then calls
 * go_on_line(), which copies those values into a simulated DSP card. Off line the reports load the
 * stored copy instead, so screen() and ud_lines() first store a record marked as saved. The screen
 * stops after its first page with at_view_more at 11 until a key, a call or at_drop_line() ends
 * the wait.
 */
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/datapump/connection.h"
#include "controller/core/eeprom.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "port/serial/dsp_interrupt.h"
#include "sim/dsp_card.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

// Each text followed by CR LF.
std::string lines(std::initializer_list<const char*> texts) {
    std::string out;
    for (const char* t : texts) out += std::string(t) + "\r\n";
    return out;
}

const std::string kHeader = lines({"", "", "    Description                         Status",
                                   "    ---------------                     ------------ "});
// Has no line end of its own. The header of the second page begins with an empty line, and that CR
// LF closes the prompt.
const std::string kPrompt = "Press any key to continue; ESC to quit.";

class Diagnostics : public rig::ControllerTest {
protected:
    // Clears what the reports read besides x_status, then starts an empty record and stores it, in
    // that order. Without the store, an off-line report could load the call that an earlier test
    // left behind.
    void SetUp() override {
        rig::ControllerTest::SetUp();
        S[87] = 0;  // no echo
        x_modem_state = MODEM_IDLE;
        std::memset(rx_v8bis_cl_msg, 0, sizeof rx_v8bis_cl_msg);
        rx_manuf_id_2nd_byte = 0;
        V34Mode = 0;
        at_init_diagnostics();
        ll_save_diagnostics();
    }

    void TearDown() override {
        // The interrupt is disconnected while the card still exists. This also runs after tests
        // that never made a card, for which the reset does nothing.
        port_nt4::disconnect_dsp_interrupt();
        card.reset();
        rig::ControllerTest::TearDown();
    }

    // On line the reports refresh the record from the DSP: a card whose DSP
    // holds the measurements the record has, with the rates and results of
    // the call in the status words.
    void go_on_line() {
        // The card and the controller's variables have to agree: base 0x300, with the two others
        // at 0x301 and 0x302, and interrupt 10 both in the card and in the connect call.
        constexpr std::uint16_t kBase = 0x300;
        card = std::make_unique<sim::DspCard>(kBase, 10);
        BaseAddress = kBase;
        BaseAddressData = kBase + 1;
        BaseAddress2 = kBase + 2;
        BaseAddressIndex = kBase;
        port_nt4::connect_dsp_interrupt(10);
        dp_regwrite(HPR_IRQ_SELECT, 0x01);  // routed as the DSP start leaves it
        dp_bamil_rd7 = 0xF3;
        dp_regwrite(HPR_INT, 0xF3);
        // DSP memory addresses paired with the fields that the reports refresh from them. The
        // values come from x_status, so the record must be filled before this call; the refresh
        // then brings back the same numbers instead of replacing them with those of an empty card.
        const std::pair<std::uint16_t, std::uint16_t> words[] = {
            {76, x_status.noise_level},       {74, x_status.rx_level},  {3, x_status.tx_level},
            {84, x_status.round_trip_delay},  {85, x_status.near_echo}, {86, x_status.far_echo},
            {2058, x_status.tx_symbol_index}, {2059, x_status.rx_symbol_index},
        };
        for (auto [address, value] : words) card->set_ram(address, value);
        // The rates and results are not in the DSP's memory but in these variables. x_line_rate is
        // the receive rate, and the transmit rate has its own.
        x_line_rate = x_status.final_rx_rate;
        x_line_rate_tx = x_status.final_tx_rate;
        x_modem_ec = x_status.ec_mode;
        x_dial_residual = x_status.dial_residual;
        x_modem_state = MODEM_ON_LINE;
    }

    std::unique_ptr<sim::DspCard> card;

    // A closed record is what the reports load off line: store it so that
    // the stored copy is this record.
    static void store_closed_record() {
        // A record with saved at 0 belongs to a call still in progress. It is left alone, since
        // the reports use it as it is and the stored copy must stay that of the last call.
        if (x_status.saved) ll_save_diagnostics();
    }

    // A V.34 call with LAPM and V.42bis.
    static void v34_call() {
        // Everything is zeroed first, so fields not set here, such as the remote retrains and the
        // V.8 octets, read as 0 or empty. saved at 1 makes it a closed record, which the helpers
        // will store.
        x_status = {};
        x_status.saved = 1;
        x_status.connection = 2;
        // Rates are codes into the table of line rates: 16 is 28800 and 15 is 26400.
        x_status.init_tx_rate = 16;
        x_status.init_rx_rate = 16;
        x_status.final_tx_rate = 15;
        x_status.final_rx_rate = 16;
        x_status.ec_mode = 2;
        x_status.noise_level = 30;
        // For this call the level is in the high byte and is shown with 4 added: 0x1A is 26, shown
        // as 30. The echo levels also use the high byte but add nothing, so 0x2300 is 35.
        x_status.rx_level = 0x1A00;
        x_status.tx_level = 10;
        x_status.round_trip_delay = 5;
        x_status.near_echo = 0x2300;
        x_status.far_echo = 0x3C00;
        x_status.tx_frames = 100;
        x_status.tx_frame_errors = 1;
        x_status.rx_frames = 200;
        x_status.rx_frame_errors = 2;
        x_status.local_retrains = 1;
        x_status.termination = 1;
        // Codes into the symbol rates: 4 is 3200 and 5 is 3429, which the report gives as 0C80 and
        // 0D65.
        x_status.tx_symbol_index = 4;
        x_status.rx_symbol_index = 5;
    }

    std::string output_of(const char* typed) {
        type(typed);
        return output();
    }

    // Both pages of the screen.
    std::string screen() {
        store_closed_record();
        // The first output ends with the prompt. The space is a key other than ESC, so it brings
        // the second page, and the two are joined as they were sent.
        type("ATI11\r");
        std::string out = output();
        type(" ");
        return out + output();
    }

    // The #UD report to the computer, without the empty line and OK.
    std::string ud_lines() {
        store_closed_record();
        type("AT#UD\r");
        std::string out = output();
        const std::string head = "\r\n", tail = "\r\nOK\r\n";
        // Both ends of the frame are checked before they are cut off, so that a reply with a
        // second empty line or another result fails here and not in a test of one key.
        EXPECT_EQ(out.substr(0, head.size()), head);
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        return out.substr(head.size(), out.size() - head.size() - tail.size());
    }

    // The value of one #UD key, "" when the report has no line for it.
    std::string ud_key(const std::string& report, const char* key) {
        // The prefix includes the equals sign and the value runs up to the next closing bracket.
        // From DIAG <2A4D3263 10 = 1E> key 10 gives 1E; the octet strings keep their quotation
        // marks.
        const std::string prefix = std::string("DIAG <2A4D3263 ") + key + " = ";
        std::size_t at = report.find(prefix);
        if (at == std::string::npos) return "";
        at += prefix.size();
        return report.substr(at, report.find('>', at) - at);
    }
};

// ------------------------------------------------------------ record

TEST_F(Diagnostics, StoredFormIsLittleEndianAtFixedOffsets) {
    // The offsets listed below hold for this size alone, so a change of the record stops the build
    // here.
    static_assert(X_STATUS_SIZE == 108);
    x_status_t r{};
    r.saved = 1;
    r.connection = 5;
    r.init_tx_rate = 0x0102;
    r.final_rx_rate = 0x0304;
    r.ec_mode = 0x0A0B0C0D;
    r.rx_level = 0xFC10;
    r.remote_retrains = 0x1122;
    r.termination = 4;
    r.robbed_bits = 0x20202020;
    r.digital_loss = 6;
    r.rx_symbol_index = 0x0005;
    r.dial_residual = 0x01020304;
    r.ud_termination = 0x3C;
    r.v80_active = 2;
    r.v8_cm[0] = 0xE0;
    r.v8_jm[21] = 0x77;
    r.reserved_41[1] = 0x99;

    std::uint8_t bytes[X_STATUS_SIZE];
    // None of the expected values is EE, so a listed offset that the conversion leaves unwritten
    // cannot pass.
    std::memset(bytes, 0xEE, sizeof bytes);
    x_status_to_bytes(r, bytes);
    const std::vector<std::pair<int, std::uint8_t>> expected = {
        {0, 1},     {1, 5},     {2, 0x02},  {3, 0x01},  {8, 0x04},  {9, 0x03},  {12, 0x0D}, {15, 0x0A},
        {18, 0x10}, {19, 0xFC}, {38, 0x22}, {39, 0x11}, {40, 4},    {42, 0x99}, {44, 0x20}, {47, 0x20},
        {48, 6},    {52, 5},    {53, 0},    {56, 0x04}, {59, 0x01}, {60, 0x3C}, {63, 2},    {64, 0xE0},
        {107, 0x77},
    };
    // The low byte comes first: ec_mode 0x0A0B0C0D starts at offset 12 with 0D and ends at 15 with
    // 0A.
    for (auto [offset, value] : expected) EXPECT_EQ(bytes[offset], value) << "offset " << offset;

    // Converted back and forth again, which covers the offsets that the list leaves out, the
    // reserved bytes among them.
    x_status_t back{};
    x_status_from_bytes(back, bytes);
    std::uint8_t again[X_STATUS_SIZE];
    x_status_to_bytes(back, again);
    EXPECT_EQ(0, std::memcmp(bytes, again, sizeof bytes));
    EXPECT_EQ(back.ec_mode, 0x0A0B0C0Du);
    EXPECT_EQ(back.rx_level, 0xFC10);
}

TEST_F(Diagnostics, ImageRoundTripKeepsTheSavedFlag) {
    v34_call();
    // Stored with the flag at 0, while at_init_diagnostics() sets it to 1. The two differ on
    // purpose, to show which of them is left after the load.
    x_status.saved = 0;
    x_status.v8_cm[0] = 0xE1;
    std::uint8_t stored[X_STATUS_SIZE];
    x_status_to_bytes(x_status, stored);
    ll_save_diagnostics();

    at_init_diagnostics();
    ll_load_diagnostics();
    // The fresh record has connection 0 and the stored one 2, so 0 here means that nothing was
    // loaded and the comparison would say nothing.
    if (x_status.connection == 0) GTEST_SKIP() << "needs the EEPROM image";
    EXPECT_EQ(x_status.saved, 1);  // the flag of the record loaded into
    std::uint8_t loaded[X_STATUS_SIZE];
    x_status_to_bytes(x_status, loaded);
    // Starts at offset 1, because byte 0 is the flag, 0 in the stored bytes and 1 in the loaded
    // ones.
    EXPECT_EQ(0, std::memcmp(stored + 1, loaded + 1, X_STATUS_SIZE - 1));
}

TEST_F(Diagnostics, InitClearsTheCallButNotTheEcModeOrReservedBytes) {
    // With 5A in each byte beforehand, a cleared byte reads 0 and an untouched one still reads 5A.
    std::memset(&x_status, 0x5A, sizeof x_status);
    std::memset(rx_v8bis_cl_msg, 0x5A, sizeof rx_v8bis_cl_msg);
    at_init_diagnostics();
    std::uint8_t bytes[X_STATUS_SIZE];
    x_status_to_bytes(x_status, bytes);
    for (std::size_t i = 0; i < X_STATUS_SIZE; ++i) {
        // Offsets 12 to 15 are ec_mode. The two V.8 strings start at 64 and 86 with 22 octets
        // each, and just their first octet is cleared: a leading zero is enough to make a string
        // empty.
        const bool kept = (i >= 10 && i < 16) || (i >= 41 && i < 44) || i == 49 || i == 54 || i == 55 ||
                          (i > 64 && i < 86) || i > 86;
        const std::uint8_t want = i == 0 ? 1 : kept ? 0x5A : 0;
        EXPECT_EQ(bytes[i], want) << "offset " << i;
    }
    // Of this message the length octet and octets 13 to 16 are cleared. Octets 12 and 17 are
    // checked as the neighbours that must stay.
    EXPECT_EQ(rx_v8bis_cl_msg[0], 0);
    EXPECT_EQ(rx_v8bis_cl_msg[12], 0x5A);
    EXPECT_EQ(rx_v8bis_cl_msg[13], 0);
    EXPECT_EQ(rx_v8bis_cl_msg[16], 0);
    EXPECT_EQ(rx_v8bis_cl_msg[17], 0x5A);
}

TEST_F(Diagnostics, LinearLevelToDecibels) {
    const std::pair<std::uint16_t, int> cases[] = {
        {0, 46}, {245, 46}, {246, 45}, {1000, 33}, {19442, 8}, {19443, 7}, {21814, 7}, {21815, 4}, {65535, 4},
    };
    // The pairs stand on both sides of a step: 245 still gives 46 and 246 gives 45. The result
    // stays between 46 and 4, and at 21815 it goes from 7 straight to 4.
    for (auto [level, db] : cases) {
        x_status.rx_level = level;
        EXPECT_EQ(dp_lin_to_db(), db) << level;
    }
}

TEST_F(Diagnostics, RateTextsFollowTheLineRates) {
    for (std::uint32_t code = 1; code < LINE_RATE_CODES; ++code) {
        // The texts and the numeric rates are two tables with the same index. This keeps them in
        // step when a rate is added to one. Code 0 means no rate and has no number to compare.
        EXPECT_EQ(sRate[code], std::to_string(io_line_rate[code])) << code;
    }
    EXPECT_STREQ(sRate_text(0), "NA");
    EXPECT_STREQ(sRate_text(56), "NA");
}

// ------------------------------------------------------------ ATI11

TEST_F(Diagnostics, ScreenOfAV34Call) {
    v34_call();
    // Called after the record is filled, since it copies the measurements from there. ec_mode 2
    // becomes two rows, LAPM and V42bis, and the last three rows of the second page are NA for a
    // V.34 call.
    go_on_line();
    EXPECT_EQ(escape(screen()),
              escape(kHeader + lines({
                                   "    Last Connection                     V.34            ",
                                   "    Initial Transmit Carrier Rate       28800           ",
                                   "    Initial Receive  Carrier Rate       28800           ",
                                   "    Final   Transmit Carrier Rate       26400           ",
                                   "    Final   Receive  Carrier Rate       28800           ",
                                   "    Protocol Negotiation Result         LAPM            ",
                                   "    Data Compression Result             V42bis          ",
                                   "    Estimated Noise Level               30              ",
                                   "    Receive  Signal Power Level  (-dBm) 30              ",
                                   "    Transmit Signal Power Level  (-dBm) 10              ",
                                   "    Round Trip Delay             (msec) 5               ",
                               }) +
                     kPrompt + kHeader +
                     lines({
                         "    Near Echo Level              (-dBm) 35              ",
                         "    Far  Echo Level              (-dBm) 60              ",
                         "    Transmit Frame Count                100             ",
                         "    Transmit Frame Error Count          1               ",
                         "    Receive  Frame Count                200             ",
                         "    Receive  Frame Error Count          2               ",
                         "    Retrain by Local  Modem             1               ",
                         "    Retrain by Remote Modem             0               ",
                         "    Call Termination Cause              1               ",
                         "    Robbed-Bit Signaling                NA              ",
                         "    Digital Loss                   (dB) NA              ",
                         "    Remote Server ID                    NA              ",
                         "",
                         "OK",
                     })));
}

TEST_F(Diagnostics, ScreenOfAV90Call) {
    // saved stays 0 here, so screen() stores nothing and the report works on the live record.
    x_status = {};
    x_status.connection = 5;
    x_status.init_tx_rate = 16;
    // This call uses other codes for the receive side: 49 is 48000 and 47 is 45333, while the
    // transmit side keeps 16 and 15 as in a V.34 call.
    x_status.init_rx_rate = 49;
    x_status.final_tx_rate = 15;
    x_status.final_rx_rate = 47;
    x_status.ec_mode = 6;
    x_status.noise_level = 12;
    x_status.rx_level = 0x1500;
    x_status.tx_level = 9;
    // Larger than a byte, as is the count of 65535 below, so a field read or printed with eight
    // bits would show.
    x_status.round_trip_delay = 310;
    x_status.near_echo = 0x2300;  // not shown for 56K calls
    x_status.tx_frames = 1000;
    x_status.tx_frame_errors = 3;
    x_status.rx_frames = 65535;
    x_status.rx_frame_errors = 4;
    x_status.remote_retrains = 2;
    x_status.termination = 3;
    // Printed in hexadecimal without the empty top byte, as 202000. A map of 0 is printed as 00.
    x_status.robbed_bits = 0x00202000;
    x_status.digital_loss = 3;
    rx_v8bis_cl_msg[0] = 16;  // octets 13-16
    rx_manuf_id_2nd_byte = 0x4A;
    const std::uint8_t id[4] = {0x0A, 0x1B, 0x2C, 0x3D};
    // The length octet of 16 makes octet 16 the last one shown, so the row is these four octets.
    // It is not filled up with spaces like the other rows.
    std::memcpy(rx_v8bis_cl_msg + 13, id, sizeof id);
    go_on_line();
    EXPECT_EQ(escape(screen()),
              escape(kHeader + lines({
                                   "    Last Connection                     V.90            ",
                                   "    Initial Transmit Carrier Rate       28800           ",
                                   "    Initial Receive  Carrier Rate       48000           ",
                                   "    Final   Transmit Carrier Rate       26400           ",
                                   "    Final   Receive  Carrier Rate       45333           ",
                                   "    Protocol Negotiation Result         MNP             ",
                                   "    Data Compression Result             MNP5            ",
                                   "    Estimated Noise Level               12              ",
                                   "    Receive  Signal Power Level  (-dBm) 25              ",
                                   "    Transmit Signal Power Level  (-dBm) 9               ",
                                   "    Round Trip Delay             (msec) 310             ",
                               }) +
                     kPrompt + kHeader +
                     lines({
                         "    Near Echo Level              (-dBm) NA              ",
                         "    Far  Echo Level              (-dBm) NA              ",
                         "    Transmit Frame Count                1000            ",
                         "    Transmit Frame Error Count          3               ",
                         "    Receive  Frame Count                65535           ",
                         "    Receive  Frame Error Count          4               ",
                         "    Retrain by Local  Modem             0               ",
                         "    Retrain by Remote Modem             2               ",
                         "    Call Termination Cause              3               ",
                         "    Robbed-Bit Signaling                202000          ",
                         "    Digital Loss                   (dB) 3               ",
                         "    Remote Server ID                    0A1B2C3D",
                         "",
                         "OK",
                     })));
}

TEST_F(Diagnostics, ScreenOfAK56flexCall) {
    x_status = {};
    x_status.connection = 3;
    x_status.init_tx_rate = 16;
    // 27 also stands for 48000, as 49 does in the V.90 call, and 26 is 46000. The two kinds of 56K
    // call have separate codes even where the speed is the same.
    x_status.init_rx_rate = 27;
    x_status.final_tx_rate = 16;
    x_status.final_rx_rate = 26;
    x_status.ec_mode = 1;
    x_status.noise_level = 7;
    x_status.rx_level = 1000;  // linear without V.34: 33 dB
    x_status.tx_level = 11;
    x_status.round_trip_delay = 2;
    x_status.digital_loss = 6;
    // A length byte beyond the message: the row stops at its last octet.
    rx_v8bis_cl_msg[0] = 40;
    rx_manuf_id_2nd_byte = 0x20;
    // Each octet is seven times its index, cut to a byte, so the row itself tells where it starts
    // and stops: 62 is octet 14 and CB is octet 29.
    for (int i = 1; i < RX_V8BIS_CL_MSG_SIZE; ++i) rx_v8bis_cl_msg[i] = static_cast<std::uint8_t>(i * 7);
    go_on_line();
    EXPECT_EQ(escape(screen()),
              escape(kHeader + lines({
                                   "    Last Connection                     56K             ",
                                   "    Initial Transmit Carrier Rate       28800           ",
                                   "    Initial Receive  Carrier Rate       48000           ",
                                   "    Final   Transmit Carrier Rate       28800           ",
                                   "    Final   Receive  Carrier Rate       46000           ",
                                   "    Protocol Negotiation Result         LAPM            ",
                                   "    Data Compression Result             NONE            ",
                                   "    Estimated Noise Level               7               ",
                                   "    Receive  Signal Power Level  (-dBm) 33              ",
                                   "    Transmit Signal Power Level  (-dBm) 11              ",
                                   "    Round Trip Delay             (msec) 2               ",
                               }) +
                     kPrompt + kHeader +
                     lines({
                         "    Near Echo Level              (-dBm) NA              ",
                         "    Far  Echo Level              (-dBm) NA              ",
                         "    Transmit Frame Count                0               ",
                         "    Transmit Frame Error Count          0               ",
                         "    Receive  Frame Count                0               ",
                         "    Receive  Frame Error Count          0               ",
                         "    Retrain by Local  Modem             0               ",
                         "    Retrain by Remote Modem             0               ",
                         "    Call Termination Cause              0               ",
                         "    Robbed-Bit Signaling                00              ",
                         "    Digital Loss                   (dB) 6               ",
                         "    Remote Server ID                    626970777E858C939AA1A8AFB6BDC4CB",
                         "",
                         "OK",
                     })));
}

TEST_F(Diagnostics, ScreenWithNoCallShowsNA) {
    // SetUp has stored an empty record, and that is what this report loads.
    type("ATI11\r");
    const std::string first = output();
    EXPECT_NE(first.find("    Last Connection                     NA              \r\n"), std::string::npos);
    EXPECT_NE(first.find("    Round Trip Delay             (msec) NA              \r\n"), std::string::npos);
    std::size_t rows = 0;
    // Counts the values padded to full width at the end of a row. Eleven is the number of rows on
    // the first page, so none of them shows a 0 in place of NA.
    for (std::size_t at = 0; (at = first.find("NA              \r\n", at)) != std::string::npos; ++at) ++rows;
    EXPECT_EQ(rows, 11u);
}

TEST_F(Diagnostics, ReceiveLevelWrapsOnScreenButNotInTheReport) {
    v34_call();
    x_status.rx_level = 0xFC00;  // 252 + 4
    go_on_line();
    // 256 does not fit the byte that the screen prints from, so the row reads 0. The report takes
    // the sum in full and gives 0100.
    EXPECT_NE(screen().find("(-dBm) 0               \r\n"), std::string::npos);
    EXPECT_EQ(ud_key(ud_lines(), "10"), "0100");
}

TEST_F(Diagnostics, EscapeEndsTheScreenAndDropsTheLine) {
    v34_call();
    type("ATI11\r");
    EXPECT_NE(output().find(kPrompt), std::string::npos);
    // The variable keeps the number of the command whose next page is waiting, and 0 means that
    // input is a command line again.
    EXPECT_EQ(at_view_more, 11);
    EXPECT_EQ(transcript("\x9B"), escape("\r\nOK\r\n"));  // ESC with the parity bit
    EXPECT_EQ(at_view_more, 0);
    EXPECT_EQ(transcript("AT\r"), escape("\r\nOK\r\n"));
}

// A ring, or the far end's hang-up in on-line command mode, while the screen
// waits for its key is reported once, as it comes; the screen still ends with
// its own OK.
TEST_F(Diagnostics, EventsAtThePromptLeaveTheScreensResult) {
    const struct {
        std::uint32_t message;
        const char* report;
    } cases[] = {{AT_MSG_RING, "\r\nRING\r\n"}, {AT_MSG_CALL_END, "\r\nNO CARRIER\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        v34_call();
        type("ATI11\r");
        ASSERT_NE(output().find(kPrompt), std::string::npos);
        // Set before the mail is sent, because the report of a call's end takes its text from this
        // value. The ring does not depend on it.
        x_dial_residual = CALL_NO_CARRIER;
        x_send_mail(c.message, TASK_AT, 0, 0);
        EXPECT_EQ(escape(output()), escape(c.report));
        type(" ");
        const std::string second = output();
        // The page must end with its own OK, and the event must not be repeated: it was already
        // reported at the prompt.
        EXPECT_TRUE(second.ends_with("\r\n\r\nOK\r\n")) << escape(second);
        EXPECT_EQ(second.find(c.report), std::string::npos) << escape(second);
        EXPECT_EQ(at_view_more, 0);
        EXPECT_EQ(transcript("AT\r"), escape("\r\nOK\r\n"));
    }
}

// A port open drops the screen's wait for its key: the next program's first
// characters are a command line.
TEST_F(Diagnostics, PortOpenDropsTheKeyWait) {
    type("ATI11\r");
    ASSERT_NE(output().find(kPrompt), std::string::npos);
    at_drop_line();
    EXPECT_EQ(at_view_more, 0);
    // Had the wait survived, the A would be taken as the page's key and the rest would not be a
    // command, so S7 would not change.
    EXPECT_EQ(transcript("ATS7=33\r"), escape("\r\nOK\r\n"));
    EXPECT_EQ(S[7], 33);
}

// A call answered (S0) while the screen waits for its key ends the wait: the
// call's CONNECT is the line's result, and after the call the next command
// line runs, its first character not taken as the page's key.
TEST_F(Diagnostics, ACallAnsweredAtThePromptEndsTheKeyWait) {
    const struct {
        const char* name;
        std::uint8_t mode;
    } cases[] = {{"data", MODE_DATA}, {"fax", MODE_FAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        v34_call();
        x_modem_mode = MODE_DATA;
        type("ATI11\r");
        ASSERT_NE(output().find(kPrompt), std::string::npos);
        // The mode changes only once the screen waits, as when a call is answered behind it. Both
        // kinds are tried because each must end the wait, and the fax rate is set so that a fax
        // CONNECT has a rate to report.
        x_modem_mode = c.mode;
        x_fax_rate = x_line_rate;
        x_send_mail(AT_MSG_CONNECT, TASK_AT, 0, 0);
        EXPECT_NE(output().find("CONNECT"), std::string::npos);
        EXPECT_EQ(at_view_more, 0);
        // Ends the call: back to data mode, with the cause in place before the mail that reports
        // it.
        x_modem_mode = MODE_DATA;
        x_dial_residual = CALL_NO_CARRIER;
        x_send_mail(AT_MSG_CALL_END, TASK_AT, 0, 0);
        EXPECT_EQ(escape(output()), escape("\r\nNO CARRIER\r\n"));
        EXPECT_EQ(transcript("ATS7=33\r"), escape("\r\nOK\r\n"));
        EXPECT_EQ(S[7], 33);
        // Back to 50, or the next round would find the 33 of this one and pass without its command
        // having run.
        S[7] = 50;
    }
}

TEST_F(Diagnostics, ElevenOnlyAtTheEndOfTheLine) {
    // Stands in for the DSP's checksum answer by writing the result through the pointer in the
    // mail.
    dp->script(DP_MSG_DSP_CHECKSUM, [](const rig::Mail& m) {
        *reinterpret_cast<std::uint16_t*>(m.p1) = 0xBEEF;
        return 0u;
    });
    // With text behind it the command is read as I1, which shows the checksum, and the second 1 is
    // left over and gives ERROR. No page is shown, so no key is waited for.
    EXPECT_EQ(transcript("ATI11E1\r"), escape("\r\nBEEF\r\n\r\nERROR\r\n"));
    EXPECT_EQ(at_view_more, 0);
}

// The record of a call that is being set up is the live one: the reports do
// not replace it with the stored copy of the last call.
TEST_F(Diagnostics, LiveRecordIsNotReloadedWhileACallIsSetUp) {
    v34_call();
    x_status.saved = 0;
    // Stores the V.34 call directly, since store_closed_record() passes over a record whose flag
    // is 0. The load that follows only proves that the image works.
    ll_save_diagnostics();
    at_init_diagnostics();
    ll_load_diagnostics();
    if (x_status.connection == 0) GTEST_SKIP() << "needs the EEPROM image";

    // The live record now has no connection while the stored one has a V.34 call. Key 20 is sent
    // for such a call, so its absence shows that the stored copy was not loaded.
    at_init_diagnostics();
    x_status.saved = 0;  // off hook for a new call
    x_status.dial_residual = 2;
    x_modem_state = MODEM_DIALLING;
    const std::string report = ud_lines();
    EXPECT_EQ(ud_key(report, "01"), "01");
    EXPECT_EQ(ud_key(report, "20"), "");  // not the V.34 call stored before
}

// ------------------------------------------------------------ #UD

TEST_F(Diagnostics, ReportOfAV34CallKeyByKey) {
    v34_call();
    // The octets are printed as one string up to the first zero, here E0C1. The other string is
    // empty and prints as 0.
    x_status.v8_cm[0] = 0xE0;
    x_status.v8_cm[1] = 0xC1;
    x_status.ec_retransmits = 7;
    const std::string expected = lines({
        "DIAG <2A4D3263 00 = 09>", "DIAG <2A4D3263 02 = 00>", "DIAG <2A4D3263 03 = 00>",
        "DIAG <2A4D3263 04 = \"E0C1\">", "DIAG <2A4D3263 05 = \"0\">", "DIAG <2A4D3263 10 = 1E>",
        "DIAG <2A4D3263 11 = 0A>", "DIAG <2A4D3263 12 = 1E>", "DIAG <2A4D3263 14 = 23>",
        "DIAG <2A4D3263 15 = 3C>", "DIAG <2A4D3263 17 = 05>", "DIAG <2A4D3263 20 = 0C>",
        "DIAG <2A4D3263 21 = 0C>", "DIAG <2A4D3263 22 = 0C80>", "DIAG <2A4D3263 23 = 0D65>",
        "DIAG <2A4D3263 26 = 7080>", "DIAG <2A4D3263 27 = 7080>", "DIAG <2A4D3263 32 = 01>",
        "DIAG <2A4D3263 33 = 00>", "DIAG <2A4D3263 34 = 6720>", "DIAG <2A4D3263 35 = 7080>",
        "DIAG <2A4D3263 40 = 01>", "DIAG <2A4D3263 41 = 80>", "DIAG <2A4D3263 43 = 01>",
        "DIAG <2A4D3263 44 = 01>", "DIAG <2A4D3263 42 = 07>", "DIAG <2A4D3263 56 = 64>",
        "DIAG <2A4D3263 57 = C8>", "DIAG <2A4D3263 58 = 01>", "DIAG <2A4D3263 59 = 02>",
        "DIAG <2A4D3263 60 = 00>",
    });
    // The values are hexadecimal, two digits for small ones and four for larger: noise 30 is 1E
    // and 28800 is 7080. The order is part of the check, with key 42 coming after 44.
    EXPECT_EQ(escape(ud_lines()), escape(expected));

    // The same lines into a caller's buffer, with no empty line and no OK.
    std::uint8_t buffer[2048];
    // Starts from a wrong number to show that the count is set by the call and not added to.
    std::uint32_t count = 12345;
    ud_response(buffer, sizeof buffer, &count);
    EXPECT_EQ(count, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), expected);
    EXPECT_EQ(output(), "");
}

TEST_F(Diagnostics, CallerBufferIsFilledToItsSizeAndNoFurther) {
    std::uint8_t buffer[32];
    // The mark behind the ten permitted bytes must survive, which shows that nothing is written
    // past the given size. The count is what was stored, not the length of the full report.
    std::memset(buffer, '#', sizeof buffer);
    std::uint32_t count = 99;
    ud_response(buffer, 10, &count);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 11), "DIAG <2A4D#");
    EXPECT_EQ(output(), "");
}

TEST_F(Diagnostics, ReportWithoutAConnection) {
    // Key 01 is the result of the call's setup and key 60 the cause of its end. A recorded cause
    // goes before one worked out from the other fields: residual 2 with 3C recorded gives 3C.
    // While a call is being set up the answer is 02, whatever is recorded. Codes without a result
    // give no line for key 01.
    const struct {
        const char* name;
        std::uint32_t residual;
        std::uint8_t termination, call_setup, recorded;
        std::uint32_t state;
        const char* key01;  // "" = no line
        const char* key60;
    } cases[] = {
        {"never connected", 0, 0, 0, 0, MODEM_IDLE, "00", "01"},
        {"no dial tone keeps the recorded cause", 2, 0, 0, 0x3C, MODEM_IDLE, "01", "3C"},
        {"busy", 3, 0, 0, 0, MODEM_IDLE, "03", "00"},
        {"no answer tone", 9, 2, 0, 0, MODEM_IDLE, "04", "2C"},
        {"answer tone found", 9, 3, 7, 0, MODEM_IDLE, "07", "3D"},
        {"no result recorded", 9, 0, 0, 0x50, MODEM_IDLE, "", "50"},
        {"damaged record", 200, 200, 0, 0x19, MODEM_IDLE, "", "19"},
        {"the first values past the tables", 20, 8, 0, 0x19, MODEM_IDLE, "", "19"},
        {"the last values in the tables", 19, 7, 0, 0x19, MODEM_IDLE, "", "19"},
        {"a call being set up", 0, 4, 0, 0, MODEM_DIALLING, "00", "02"},
        {"a call being set up with a cause recorded", 0, 0, 0, 0x50, MODEM_DIALLING, "00", "02"},
    };
    for (const auto& c : cases) {
        at_init_diagnostics();
        x_status.dial_residual = c.residual;
        x_status.termination = c.termination;
        x_status.ud_call_setup = c.call_setup;
        x_status.ud_termination = c.recorded;
        x_modem_state = c.state;
        // at_init_diagnostics() has set the saved flag, so this stores the case first and the
        // report then loads it back. With the modem idle the value sent as key 60 is also left in
        // ud_termination.
        const std::string report = ud_lines();
        EXPECT_EQ(ud_key(report, "01"), c.key01) << c.name;
        EXPECT_EQ(ud_key(report, "60"), c.key60) << c.name;
        // A report read while a call is up leaves the call's own cause.
        EXPECT_EQ(x_status.ud_termination, c.state == MODEM_IDLE ? std::stoul(c.key60, nullptr, 16) : c.recorded)
            << c.name;
        EXPECT_EQ(ud_key(report, "10"), "") << c.name;
    }
}

TEST_F(Diagnostics, ReportKeysByConnectionAndProtocol) {
    // Key 03 is 00 without V.80, else 01 or 02 by option byte 1. Key 14 is left out for
    // connections 3 and 5, and key 22 is sent for 2 and 5. Keys 40, 41 and 44 depend on ec_mode
    // alone: 2 gives 01, 80 and 01, while 0 has no key 41.
    const struct {
        std::uint8_t connection;
        std::uint32_t ec_mode;
        std::uint8_t v80_active, v80_byte1;
        const char *k03, *k14, *k20, *k21, *k22, *k40, *k41, *k44;
    } cases[] = {
        {1, 0, 0, 0, "00", "23", "0A", "0A", "", "00", "", "00"},
        {2, 1, 1, 1, "01", "23", "0C", "0C", "0C80", "01", "80", "00"},
        {3, 3, 1, 0, "02", "", "0C", "81", "", "02", "80", "00"},
        {4, 6, 0, 0, "00", "23", "", "", "", "02", "80", "80"},
        {5, 2, 0, 0, "00", "", "0C", "0E", "0C80", "01", "80", "01"},
    };
    for (const auto& c : cases) {
        v34_call();
        x_status.connection = c.connection;
        x_status.ec_mode = c.ec_mode;
        x_status.v80_active = c.v80_active;
        V80_Options[1] = c.v80_byte1;
        const std::string report = ud_lines();
        const int conn = c.connection;
        EXPECT_EQ(ud_key(report, "03"), c.k03) << conn;
        EXPECT_EQ(ud_key(report, "14"), c.k14) << conn;
        EXPECT_EQ(ud_key(report, "20"), c.k20) << conn;
        EXPECT_EQ(ud_key(report, "21"), c.k21) << conn;
        EXPECT_EQ(ud_key(report, "22"), c.k22) << conn;
        EXPECT_EQ(ud_key(report, "40"), c.k40) << conn;
        EXPECT_EQ(ud_key(report, "41"), c.k41) << conn;
        EXPECT_EQ(ud_key(report, "44"), c.k44) << conn;
    }
    // The options are a global outside the record, which v34_call() does not reset, so the last
    // row's value is taken out here.
    V80_Options[1] = 0;
}

// A stored rate code past the last line rate (56) reads as no rate.
TEST_F(Diagnostics, RateCodePastTheTable) {
    v34_call();
    // 56 is the first code past the table and 55 the last one in it, so both sides of the limit
    // are tried. The report writes a missing rate as 00 and the screen as NA.
    x_status.init_tx_rate = 56;
    x_status.final_rx_rate = 56;
    x_status.init_rx_rate = 55;
    const std::string report = ud_lines();
    EXPECT_EQ(ud_key(report, "26"), "00");
    EXPECT_EQ(ud_key(report, "35"), "00");
    EXPECT_EQ(ud_key(report, "27"), "DAC0");  // 56000
    const std::string page = screen();
    EXPECT_NE(page.find("    Initial Transmit Carrier Rate       NA              \r\n"), std::string::npos);
    EXPECT_NE(page.find("    Final   Receive  Carrier Rate       NA              \r\n"), std::string::npos);
    EXPECT_NE(page.find("    Initial Receive  Carrier Rate       56000           \r\n"), std::string::npos);
}

// A map whose flags are all in its upper bytes (robbed-bit kinds 3 and 4) is
// not shown as a line without robbed bits.
TEST_F(Diagnostics, RobbedBitMapShownWhole) {
    v34_call();
    // The V.34 screen has NA in this row, so the connection is changed to one that shows the map.
    x_status.connection = 3;
    x_status.robbed_bits = 0x00200000;
    EXPECT_NE(screen().find("    Robbed-Bit Signaling                200000          \r\n"), std::string::npos);
}

// After the call the symbol rates come from the record, whatever the DSP
// holds by then; an index past the table gives no line.
TEST_F(Diagnostics, SymbolRatesComeFromTheRecord) {
    v34_call();
    // 0 is a valid index and gives 2400, which is 0960, so it must not be taken for a missing
    // value. 6 is the first one past the table.
    x_status.tx_symbol_index = 0;
    x_status.rx_symbol_index = 6;
    const std::string report = ud_lines();
    EXPECT_EQ(ud_key(report, "22"), "0960");
    EXPECT_EQ(ud_key(report, "23"), "");
    // No memory read was asked of the DSP, so the two rates cannot have come from there.
    EXPECT_EQ(dp->count(DP_MSG_RAM_READ), 0u);
}

// The record keeps what the call recorded: it is stored at the on-hook.
TEST_F(Diagnostics, ReportWhileOnLineMarksTheCallUp) {
    v34_call();
    x_status.ud_termination = 0;
    x_modem_state = MODEM_ON_LINE;
    // 02 is sent for a call that is up, but the record keeps its 0, so that the cause found at the
    // end can still be entered.
    EXPECT_EQ(ud_key(ud_lines(), "60"), "02");
    EXPECT_EQ(x_status.ud_termination, 0);
}

TEST_F(Diagnostics, V8OctetStrings) {
    at_init_diagnostics();
    // All 22 octets are filled, A0 to B5, so the printing has to stop at the length of the field.
    // The other string keeps the zero that the init put in its first octet.
    for (int i = 0; i < 22; ++i) x_status.v8_jm[i] = static_cast<std::uint8_t>(0xA0 + i);  // no NUL
    const std::string report = ud_lines();
    EXPECT_EQ(ud_key(report, "04"), "\"0\"");
    EXPECT_EQ(ud_key(report, "05"), "\"A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5\"");
}

TEST_F(Diagnostics, PoundCommand) {
    EXPECT_EQ(transcript("AT#UX\r"), escape("\r\nERROR\r\n"));
    EXPECT_EQ(transcript("AT#\r"), escape("\r\nERROR\r\n"));
    // Nothing behind #UD runs: L3 would set the speaker volume.
    S[54] = 1;
    const std::string out = output_of("AT#UDL3\r");
    EXPECT_TRUE(out.ends_with(">\r\n\r\nOK\r\n")) << escape(out);
    // The first OK found is also the last four characters, so the line gave one result and not a
    // second one for the text behind #UD.
    EXPECT_EQ(out.find("OK"), out.size() - 4);
    EXPECT_EQ(S[54], 1);
}

}  // namespace
