// V.80 synchronous access between the computer (through the serial side) and
// the DCE rings, with the real io and at tasks and a recorder as data pump.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/mnp.h"
#include "controller/datalink/protocols.h"
#include "controller/datalink/v80.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

using Entries = std::vector<std::uint16_t>;
using Messages = std::vector<std::uint32_t>;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

class V80 : public datalink::DataLinkTest {
protected:
    void SetUp() override {
        DataLinkTest::SetUp();
        S[87] = 0;  // no echo
    }

    // A V.80 call at line-rate code `rate` in both directions: the connect
    // report, the drain, then the synchronous set-up. Returns what the
    // computer got after CONNECT.
    std::string start(bool framed, bool fcs, std::uint32_t rate = 18) {
        V80_Options[V80_OPT_START_MODE] = framed ? 0 : 1;
        V80_Options[V80_OPT_FCS] = fcs ? 1 : 0;
        S[56] = 8;
        x_modem_state = MODEM_ON_LINE;
        x_modem_mode = MODE_DATA;
        x_line_rate = x_line_rate_tx = rate;
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
        EXPECT_NE(computer_reads().find("CONNECT"), std::string::npos);
        for (int i = 0; i < 5 && io_state != IO_V80; ++i) tick();
        EXPECT_EQ(io_state, IO_V80);
        return computer_reads();
    }

    // The computer's bytes, carried by one tick.
    void send(const std::string& data) {
        computer_writes(data);
        tick();
    }

    std::string receive(const Entries& entries) {
        line_gives(entries);
        tick();
        return computer_reads();
    }
};

TEST_F(V80, StartReportsTheRatesAndSelectsTheSubMode) {
    const struct {
        bool framed, fcs;
        std::uint32_t rate;
        Messages to_dp;
        std::uint8_t active;
        std::string report;
    } rows[] = {
        {true, false, 18, {DP_MSG_HDLC_MODE, DP_MSG_HDLC_NOCRC_MODE}, 1, bytes({0x19, 0xBE, 0x2E, 0x2E, 0x19, 0xB1})},
        {true, true, 8, {DP_MSG_HDLC_MODE}, 1, bytes({0x19, 0xBE, 0x24, 0x24, 0x19, 0xB1})},
        {false, false, 4, {DP_MSG_SYNC_MARK_MODE}, 2, bytes({0x19, 0xBE, 0x20, 0x20, 0x19, 0xB1})},
        {false, true, 17, {DP_MSG_SYNC_MARK_MODE}, 2, bytes({0x19, 0xBE, 0x2D, 0x2D, 0x19, 0xB1})},
    };
    for (const auto& r : rows) {
        SetUp();
        S[42] = 0;
        line_gives({0x41, 0x42});  // left from before: emptied
        std::string report = start(r.framed, r.fcs, r.rate);
        EXPECT_EQ(rig::escape(report), rig::escape(r.report)) << r.rate;
        Messages modes;
        for (auto m : dp->messages()) {
            if (m == DP_MSG_HDLC_MODE || m == DP_MSG_HDLC_NOCRC_MODE || m == DP_MSG_SYNC_MARK_MODE) modes.push_back(m);
        }
        EXPECT_EQ(modes, r.to_dp) << r.rate;
        EXPECT_EQ(x_status.v80_active, r.active);
        EXPECT_EQ(S[42], 1);
        EXPECT_EQ(io_get_dce_rx_count(), 0u);
        EXPECT_EQ(io_get_dce_tx_count(), V80_DCE_TX_ENTRIES - 1);
    }
}

// V.80 selected, but the call connected as plain data (300 or 1200 bit/s,
// or S27=1): nothing synchronous starts when the drain after CONNECT ends.
// Text crosses unchanged both ways and the ring towards the DSP keeps its
// full length.
TEST_F(V80, PlainCallWithV80SelectedStaysPlain) {
    const struct {
        std::uint32_t rate;
        std::uint8_t s27;
        const char* connect;
    } rows[] = {{4, 1, "\r\nCONNECT 1200 NoEC\r\n"}, {2, 0, "\r\nCONNECT 300 NoEC\r\n"},
                {8, 1, "\r\nCONNECT 9600 NoEC\r\n"}};
    for (const auto& r : rows) {
        SetUp();
        S[56] = 8;
        S[27] = r.s27;
        x_modem_state = MODEM_ON_LINE;
        x_modem_mode = MODE_DATA;
        x_line_rate = x_line_rate_tx = r.rate;
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
        EXPECT_EQ(rig::escape(computer_reads()), rig::escape(r.connect)) << r.rate;
        tick(5);
        EXPECT_EQ(io_state, IO_ASYNC_DATA) << r.rate;
        EXPECT_EQ(computer_reads(), "") << r.rate;
        for (auto m : dp->messages()) {
            EXPECT_TRUE(m != DP_MSG_HDLC_MODE && m != DP_MSG_HDLC_NOCRC_MODE && m != DP_MSG_SYNC_MARK_MODE)
                << r.rate << ": " << m;
        }
        EXPECT_EQ(x_status.v80_active, 0) << r.rate;
        EXPECT_EQ(io_get_dce_tx_count(), DCE_TX_SIZE - 1) << r.rate;
        send(bytes({'h', 0x19, 'i'}));
        EXPECT_EQ(line_takes(), (Entries{'h', 0x19, 'i'})) << r.rate;
        EXPECT_EQ(rig::escape(receive({'o', 0x13, 'k'})), rig::escape(bytes({'o', 0x13, 'k'}))) << r.rate;
    }
}

// S56 set to 8 in on-line command mode of a call under LAPM, MNP or plain
// data: ATO returns to the call as it was.
TEST_F(V80, V80ChosenInOnLineCommandModeLeavesTheCallAsItIs) {
    for (std::uint32_t state : {IO_ASYNC_DATA, IO_LAPM, IO_MNP}) {
        SetUp();
        x_modem_state = MODEM_ON_LINE;
        x_modem_mode = MODE_DATA;
        x_line_rate = x_line_rate_tx = 8;
        io_state = state;
        lapm_state = state == IO_LAPM ? LAPM_DATA : 0;  // links standing
        mnp_state = state == IO_MNP ? MNP_DATA : 0;
        io_at_esc_detect = 1;
        S[56] = 8;
        send("ATO\r");
        for (int i = 0; i < 20 && io_at_esc_detect != 0; ++i) tick();
        std::string read = computer_reads();
        for (int i = 0; i < 5 && io_state == IO_DRAIN; ++i) tick();
        EXPECT_EQ(io_state, state);
        read += computer_reads();
        EXPECT_NE(read.find("CONNECT"), std::string::npos) << state << ": " << rig::escape(read);
        EXPECT_EQ(read.find('\x19'), std::string::npos) << state << ": " << rig::escape(read);
        for (auto m : dp->messages()) {
            EXPECT_TRUE(m != DP_MSG_HDLC_MODE && m != DP_MSG_HDLC_NOCRC_MODE && m != DP_MSG_SYNC_MARK_MODE)
                << state << ": " << m;
        }
        EXPECT_EQ(x_status.v80_active, 0) << state;
        EXPECT_EQ(io_get_dce_tx_count() + io_get_dce_queue_count(), DCE_TX_SIZE - 1) << state;
    }
}

TEST_F(V80, EmSequencesFromTheComputer) {
    const struct {
        std::string in;
        Entries out;
    } rows[] = {
        {"A", {0x41}},
        {bytes({0x19, 0x5C}), {0x19}},
        {bytes({0x19, 0x42}), {0x19, 0x42}},
        {bytes({0x19, 0x19}), {0x19}},
        {bytes({0x99, 0x5C}), {0x19}},
        {bytes({0x19, 0x99}), {0x99}},
        {bytes({0x19, 0x76}), {0x99}},
        {bytes({0x19, 0xA0}), {0x11}},
        {bytes({0x19, 0xA1}), {0x13}},
        {bytes({0x19, 0x5D}), {0x19, 0x19}},
        {bytes({0x19, 0x77}), {0x99, 0x99}},
        {bytes({0x19, 0xA2}), {0x11, 0x11}},
        {bytes({0x19, 0xA3}), {0x13, 0x13}},
        {bytes({0x19, 0xA4}), {0x19, 0x99}},
        {bytes({0x19, 0xA5}), {0x19, 0x11}},
        {bytes({0x19, 0xA6}), {0x19, 0x13}},
        {bytes({0x19, 0xA7}), {0x99, 0x19}},
        {bytes({0x19, 0xA8}), {0x99, 0x11}},
        {bytes({0x19, 0xA9}), {0x99, 0x13}},
        {bytes({0x19, 0xAA}), {0x11, 0x19}},
        {bytes({0x19, 0xAB}), {0x11, 0x99}},
        {bytes({0x19, 0xAC}), {0x11, 0x13}},
        {bytes({0x19, 0xAD}), {0x13, 0x19}},
        {bytes({0x19, 0xAE}), {0x13, 0x99}},
        {bytes({0x19, 0xAF}), {0x13, 0x11}},
        {bytes({0x11, 0x13, 0x7E}), {0x11, 0x13, 0x7E}},
    };
    start(false, false);
    for (const auto& r : rows) {
        send(r.in);
        EXPECT_EQ(line_takes(), r.out) << rig::escape(r.in);
    }
    // An EM split across two ticks still pairs with its character.
    send(bytes({0x19}));
    EXPECT_TRUE(line_takes().empty());
    send(bytes({0xA0}));
    EXPECT_EQ(line_takes(), Entries{0x11});
}

TEST_F(V80, LineOctetsAreShieldedForTheComputer) {
    start(false, false);
    EXPECT_EQ(rig::escape(receive({0x11, 0x13, 0x19, 0x99, 0x41, 0xB1})),
              rig::escape(bytes({0x19, 0xA0, 0x19, 0xA1, 0x19, 0x5C, 0x19, 0x76, 0x41, 0xB1})));
}

// The frame end is marked with or without the FCS option: without the mark
// the DSP never closes the frame.
TEST_F(V80, FramedTransmitHoldsBackTheLastOctet) {
    for (bool fcs : {true, false}) {
        SetUp();
        start(true, fcs);
        const std::uint16_t eof = DCE_FLAG_EOF;
        send("AB");
        EXPECT_EQ(line_takes(), Entries{0x4041}) << fcs;
        send(bytes({0x19, 0xB1, 'C', 0x19, 0xB1, 0x19, 0xB1}));
        // The empty frame behind the one-octet frame sends nothing.
        EXPECT_EQ(line_takes(), (Entries{static_cast<std::uint16_t>(eof | 0x42), static_cast<std::uint16_t>(0x4043 | eof)}))
            << fcs;
        // A shielded octet is data like any other.
        send(bytes({0x19, 0xA0, 0x19, 0x5D, 0x19, 0xB1}));
        EXPECT_EQ(line_takes(), (Entries{0x4011, 0x19, static_cast<std::uint16_t>(eof | 0x19)})) << fcs;
    }
}

TEST_F(V80, FramedReceiveMarksEveryFrameEnd) {
    for (bool fcs : {true, false}) {
        SetUp();
        start(true, fcs);
        // Octets before a frame start are skipped; a good frame ends with the
        // flag report; a bad one ends with the error report only under the
        // FCS option, and without it with nothing.
        const std::string bad_end = fcs ? bytes({0x19, 0xB2}) : std::string();
        auto then = [](const std::string& a, const std::string& b) { return a + b; };
        EXPECT_EQ(rig::escape(receive({0x55, 0x4041, 0x13, 0x8042, 0x77, 0xC043})),
                  rig::escape(bytes({0x41, 0x19, 0xA1, 0x42, 0x19, 0xB1, 0x43, 0x19, 0xB1})))
            << fcs;
        EXPECT_EQ(rig::escape(receive({0x4041, 0xA842, 0x4043, 0x8044})),
                  rig::escape(then(then(bytes({0x41, 0x42}), bad_end), bytes({0x43, 0x44, 0x19, 0xB1}))))
            << fcs;
        // A frame the deframer aborted (a lone 0x2800 entry, no end entry)
        // ends there as bad: no octet for the mark, and what follows before
        // the next frame start is skipped.
        EXPECT_EQ(rig::escape(receive({0x4041, 0x42, 0x2800, 0x55, 0x4043, 0x8044})),
                  rig::escape(then(then(bytes({0x41, 0x42}), bad_end), bytes({0x43, 0x44, 0x19, 0xB1}))))
            << fcs;
        // A lone mark between frames reports nothing.
        EXPECT_EQ(rig::escape(receive({0x2800, 0xC045})), rig::escape(bytes({0x45, 0x19, 0xB1}))) << fcs;
        // A frame start inside an open frame ends that one as bad.
        EXPECT_EQ(rig::escape(receive({0x4041, 0x4043, 0x8044})),
                  rig::escape(then(then(bytes({0x41}), bad_end), bytes({0x43, 0x44, 0x19, 0xB1}))))
            << fcs;
    }
}

TEST_F(V80, SubModeSwitches) {
    start(false, false);
    dp->clear();
    // Transparent to framed.
    send(bytes({'A', 0x19, 0xB1, 'B', 'C', 0x19, 0xB0, 'D'}));
    EXPECT_EQ(dp->count(DP_MSG_HDLC_MODE), 1u);
    EXPECT_EQ(dp->count(DP_MSG_HDLC_NOCRC_MODE), 1u);
    EXPECT_EQ(dp->count(DP_MSG_SYNC_MARK_MODE), 1u);
    // The frame begun before the switch back is closed, with its end marked,
    // not lost.
    EXPECT_EQ(line_takes(), (Entries{0x41, 0x4042, 0x8043, 0x44}));
    EXPECT_EQ(io_sync_state, V80_TRANSPARENT);
    // EM 0xB0 in the transparent sub-mode changes nothing.
    send(bytes({0x19, 0xB0}));
    EXPECT_EQ(dp->count(DP_MSG_SYNC_MARK_MODE), 1u);
    EXPECT_TRUE(line_takes().empty());
}

TEST_F(V80, RateLimitsRetrainAndRenegotiation) {
    start(true, true);
    S[37] = 0;
    S[42] = 0;
    send(bytes({0x19, 0xBE, 0x24, 0x28}));
    EXPECT_EQ(v80_max_tx_rate, 9);
    EXPECT_EQ(v80_max_rx_rate, 13);
    EXPECT_EQ(S[37], 0);
    send(bytes({0x19, 0xBD}));
    EXPECT_EQ(S[37], 9);
    EXPECT_EQ(S[42], 1);
    EXPECT_EQ(dp->count(DP_MSG_RETRAIN), 1u);
    send(bytes({0x19, 0xBE, 0x2E, 0x20, 0x19, 0xBC}));
    EXPECT_EQ(S[37], 5);
    EXPECT_EQ(dp->count(DP_MSG_RENEGOTIATE), 1u);
    // A character outside the rate range clears the limit: no S37 change.
    S[37] = 30;
    send(bytes({0x19, 0xBE, 0x41, 0x41, 0x19, 0xBD}));
    EXPECT_EQ(v80_max_tx_rate, 0);
    EXPECT_EQ(S[37], 30);
    EXPECT_EQ(dp->count(DP_MSG_RETRAIN), 2u);
    EXPECT_TRUE(line_takes().empty());
}

TEST_F(V80, RetrainReportsAndDropsWhatWaits) {
    start(false, false, 8);
    x_send_mail(IO_MSG_RETRAIN_START, TASK_IO, 0, 0);
    EXPECT_EQ(rig::escape(computer_reads()), rig::escape(bytes({0x19, 0xBD})));
    EXPECT_EQ(S[42], 1);
    // During the retrain nothing reaches the computer and what was queued
    // for the DSP is dropped.
    line_gives({0x41});
    send("xy");
    tick();
    EXPECT_EQ(computer_reads(), "");
    EXPECT_TRUE(line_takes().empty());
    for (std::uint8_t limit : {V80_NOT_GIVEN, std::uint8_t{9}}) {
        v80_max_tx_rate = limit;
        x_line_rate = 10;
        x_line_rate_tx = 9;
        x_send_mail(IO_MSG_RETRAIN_DONE, TASK_IO, 0, 0);
        EXPECT_EQ(rig::escape(computer_reads()), rig::escape(bytes({0x19, 0xBE, 0x25, 0x26})));
        EXPECT_EQ(S[42], limit == V80_NOT_GIVEN ? 1 : 0);
    }
    tick();
    EXPECT_EQ(computer_reads(), "A");
}

// A retrain drops what waits for the DSP. A frame whose beginning went to
// the DSP and whose middle was dropped is never closed with a later tail
// (the far end would take the splice for one good frame): the rest of it is
// dropped up to the computer's frame end, and no end mark goes for it. A
// frame the drop did not cut goes whole.
TEST_F(V80, RetrainNeverClosesACutFrameWithALaterTail) {
    const std::uint16_t eof = DCE_FLAG_EOF;
    const std::string end = bytes({0x19, 0xB1});
    auto retrain = [this] {
        x_send_mail(IO_MSG_RETRAIN_START, TASK_IO, 0, 0);
        tick();
        x_send_mail(IO_MSG_RETRAIN_DONE, TASK_IO, 0, 0);
        computer_reads();
    };
    const struct {
        const char* name;
        std::string before;          // sent, and taken by the DSP
        std::string queued;          // sent, still queued at the retrain
        std::string after;           // sent after the retrain
        Entries taken_before;
        Entries taken_after;
    } cases[] = {
        {"cut in the middle: the tail and its end are dropped", "ABCDEFGH", "IJKLMNOPQR", "STUV" + end + "XY" + end,
         {0x4041, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47},
         {0x4058, static_cast<std::uint16_t>(eof | 0x59)}},
        {"its first octets dropped: none of it goes", "", "ABCD", "E" + end + "XY" + end,
         {}, {0x4058, static_cast<std::uint16_t>(eof | 0x59)}},
        {"nothing queued: the frame goes on", "AB", "", "C" + end,
         {0x4041}, {0x42, static_cast<std::uint16_t>(eof | 0x43)}},
        {"only whole frames queued: the next one goes whole", "", "ab" + end + "c", "d" + end,
         {}, {0x4063, static_cast<std::uint16_t>(eof | 0x64)}},
        {"a frame end during the retrain ends the dropping", "AB", "CD", end + "XY" + end,
         {0x4041}, {0x4058, static_cast<std::uint16_t>(eof | 0x59)}},
    };
    for (const auto& c : cases) {
        SetUp();
        start(true, true);
        send(c.before);
        EXPECT_EQ(line_takes(), c.taken_before) << c.name;
        send(c.queued);
        retrain();
        send(c.after);
        EXPECT_EQ(line_takes(), c.taken_after) << c.name;
    }
}

TEST_F(V80, CallControlsFromTheComputer) {
    start(false, false);
    // End of call.
    send(bytes({0x19, 0xBA}));
    EXPECT_EQ(rig::escape(computer_reads()), rig::escape(bytes({0x19, 0xBA})));
    EXPECT_EQ(dp->count(DP_MSG_HANGUP_IO), 1u);
    // On-line command mode with the EM the computer used; what follows is a
    // command line, and O returns to data.
    send(bytes({0x99, 0xBB, 'A', 'T', '\r'}));
    tick();
    EXPECT_EQ(rig::escape(computer_reads()), rig::escape(bytes({0x99, 0xBB}) + "\r\nOK\r\n\r\nOK\r\n"));
    EXPECT_TRUE(line_takes().empty());
    send("ATO\r");
    EXPECT_EQ(io_at_esc_detect, 0);
    send("AT");
    EXPECT_EQ(line_takes(), (Entries{'A', 'T'}));
}

TEST_F(V80, CallEndRestoresTheErrorControlMode) {
    for (std::uint32_t residual : {0u, 3u}) {
        SetUp();
        V80_Options[0] = 0;
        start(false, false);
        S[84] = 0;
        x_dial_residual = residual;
        x_send_mail(IO_MSG_CARRIER_LOST, TASK_IO, 0, 0);
        std::string end = residual != 0 ? bytes({0x19, 0xBA}) : "";
        EXPECT_EQ(rig::escape(computer_reads()), rig::escape(end + "\r\nNO CARRIER\r\n")) << residual;
        EXPECT_EQ(S[56], 6);
        EXPECT_EQ(S[84], 0xC1);
        EXPECT_EQ(V80_Options[V80_OPT_START_MODE], V80_NOT_GIVEN);
        EXPECT_EQ(io_state, IO_COMMAND_ENTRY);
        EXPECT_EQ(io_get_dce_tx_count(), DCE_TX_SIZE - 1);
    }
}

TEST_F(V80, BothDirectionsWaitForRoom) {
    start(false, false);
    // Towards the line: taken while more than 6 of the 83 entries are free;
    // the rest waits in the computer's ring.
    std::string data(200, 'd');
    send(data);
    auto first = line_takes();
    EXPECT_EQ(first.size(), 77u);
    std::size_t sent = first.size();
    for (int i = 0; i < 3; ++i) {
        tick();
        sent += line_takes().size();
    }
    EXPECT_EQ(sent, 200u);
    // Towards the computer: entries wait in the DCE ring while fewer than six
    // octets beside the 20 kept for the call's end are free in the
    // computer's ring; nothing is lost.
    line_gives(Entries(DCE_RX_SIZE - 1, 0x19));
    tick();
    EXPECT_EQ(io_get_dce_rx_count(), 12u);
    EXPECT_EQ(io_get_dte_tx_count(), 25u);
    EXPECT_EQ(computer_reads().size(), 2u * (DCE_RX_SIZE - 13));
    tick();
    EXPECT_EQ(computer_reads().size(), 24u);
    EXPECT_EQ(io_dte_tx_lost.load(), 0u);
}

// The retrain and rate reports reach a computer that lags whole: with a few
// bytes free in its ring they wait, and the line's data waits behind them.
TEST_F(V80, ReportsWaitForRoomForTheWholeSequence) {
    for (std::uint32_t free : {1u, 3u, 5u, 21u}) {
        SetUp();
        start(false, false, 8);
        const std::string fill(DTE_TX_SIZE - 1 - free, 'f');
        io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(fill.data()), static_cast<std::uint32_t>(fill.size()));
        x_send_mail(IO_MSG_RETRAIN_START, TASK_IO, 0, 0);
        tick();
        EXPECT_EQ(rig::escape(computer_reads()), rig::escape(fill)) << free;
        tick();
        EXPECT_EQ(rig::escape(computer_reads()), rig::escape(bytes({0x19, 0xBD}))) << free;

        io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(fill.data()), static_cast<std::uint32_t>(fill.size()));
        x_line_rate = 10;
        x_line_rate_tx = 9;
        line_gives({'A'});
        x_send_mail(IO_MSG_RETRAIN_DONE, TASK_IO, 0, 0);
        tick();
        EXPECT_EQ(rig::escape(computer_reads()), rig::escape(fill)) << free;
        tick();
        EXPECT_EQ(rig::escape(computer_reads()), rig::escape(bytes({0x19, 0xBE, 0x25, 0x26, 'A'}))) << free;
        EXPECT_EQ(io_dte_tx_lost.load(), 0u) << free;
    }
}

// The answer to EM 0xBB and the OK after it, and the call's end with its
// result, reach a computer that lags whole.
TEST_F(V80, AnswersAndTheCallEndAreNeverCut) {
    start(false, false);
    const std::string fill(DTE_TX_SIZE - 1 - 10, 'f');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(fill.data()), static_cast<std::uint32_t>(fill.size()));
    send(bytes({0x19, 0xBB}));
    EXPECT_EQ(io_at_esc_detect, 0);
    EXPECT_EQ(rig::escape(computer_reads()), rig::escape(fill));
    tick();
    EXPECT_EQ(rig::escape(computer_reads()), rig::escape(bytes({0x19, 0xBB}) + "\r\nOK\r\n"));
    x_send_mail(IO_MSG_ONLINE, TASK_IO, 0, 0);

    // The line fills the computer's ring as far as it goes; the carrier
    // then goes.
    line_gives(Entries(DCE_RX_SIZE - 1, 0x13));
    tick();
    ASSERT_GT(io_get_dce_rx_count(), 0u);
    x_dial_residual = 3;
    x_send_mail(IO_MSG_CARRIER_LOST, TASK_IO, 0, 0);
    std::string read = computer_reads();
    const std::string end = bytes({0x19, 0xBA}) + "\r\nNO CARRIER\r\n";
    ASSERT_GE(read.size(), end.size());
    EXPECT_EQ(rig::escape(read.substr(read.size() - end.size())), rig::escape(end));
    EXPECT_EQ(io_dte_tx_lost.load(), 0u);
}

TEST_F(V80, StalledTransmitterIsRestarted) {
    start(false, false);
    send("a");
    line_takes();
    dp_dsp_data_in_progress = 1;
    dp->clear();
    tick(1, 19000);
    EXPECT_EQ(dp->count(DP_MSG_START_TX), 0u);
    tick(1, 1500);
    EXPECT_EQ(dp_dsp_data_in_progress.load(), 0);
    EXPECT_EQ(dp->count(DP_MSG_START_TX), 1u);
}

// Random bytes from the computer and random entries from the line, in both
// sub-modes, never overrun a ring and never drop what a writer was given
// room for.
TEST_F(V80, RandomTrafficStaysInBounds) {
    std::mt19937 rng(80);
    for (bool framed : {true, false}) {
        SetUp();
        start(framed, rng() & 1);
        // Command lines typed in on-line command mode go nowhere.
        at = std::make_unique<rig::MailRecorder>(TASK_AT);
        for (int t = 0; t < 400; ++t) {
            std::string data;
            int n = static_cast<int>(rng() % 300);
            for (int i = 0; i < n; ++i) {
                // Favour the characters that mean something.
                static const int kInteresting[] = {0x19, 0x99, 0xB0, 0xB1, 0xBB, 0xBE, 0x5C, 0xA4};
                data.push_back(static_cast<char>(rng() % 3 == 0 ? kInteresting[rng() % 8] : rng() & 0xFF));
            }
            computer_writes(data);
            Entries entries(rng() % 400);
            for (auto& e : entries) e = static_cast<std::uint16_t>(rng());
            line_gives(entries);
            tick();
            // Both sides read now and then, so the rings run full.
            if (rng() % 16 == 0) computer_reads();
            if (rng() % 4 == 0) line_takes();
            if (io_at_esc_detect) x_send_mail(IO_MSG_ONLINE, TASK_IO, 0, 0);
            ASSERT_EQ(io_state, IO_V80);
        }
        EXPECT_EQ(io_dte_tx_lost.load(), 0u);
        EXPECT_EQ(io_dce_tx_lost.load(), 0u);
    }
}

}  // namespace
