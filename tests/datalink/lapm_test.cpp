// V.42 LAPM on the DCE rings: the peer's frames are put into the receive ring
// as the DSP would deliver them, ours are taken from the transmit ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/dp_task.h"
#include "tests/datalink/frame_link.h"
#if __has_include(<spandsp/v42bis.h>)
#include "testkit/spandsp_peer.h"
#endif

using namespace modem;

namespace {

using datalink::Bytes;
using datalink::Sent;

// Eighteen octets: a group octet, a two-octet length of 0x000F = 15, then the 15 octets it counts.
// After the "V42" identifier come P0 = 3, N2 = 0x0800 = 2048 and N7 = 0x20 = 32, the values our
// own XID command offers when S57 is 2.
const Bytes kV42bisCommand = {0xF0, 0x00, 0x0F, 0x00, 0x03, 'V', '4', '2', 0x01, 0x01,
                              0x03, 0x02, 0x02, 0x08, 0x00, 0x03, 0x01, 0x20};

// The same layout as kV42bisCommand with P0, N2 and N7 free. P0 sits at index 10, which the
// negotiation test relies on when it reads the offer back. N2 goes high octet first, so 1024
// becomes 0x04, 0x00.
Bytes v42bis_group(std::uint8_t p0, std::uint16_t n2, std::uint8_t n7) {
    return {0xF0, 0x00, 0x0F, 0x00, 0x03, 'V', '4', '2', 0x01, 0x01, p0, 0x02, 0x02,
            static_cast<std::uint8_t>(n2 >> 8), static_cast<std::uint8_t>(n2), 0x03, 0x01, n7};
}

// Plays the peer at frame level. The peer_ helpers build its frames from the role that start()
// recorded, and the set-up helpers walk the state machine to a known point, so a test can begin
// there with the transmit side already emptied.
class Lapm : public datalink::FrameLinkTest {
protected:
    // Tests that loop over cases call this again for each case, so it must give a fresh start: a
    // new AT mail recorder, and a data pump that reports its transmitter empty, without which the
    // detection pattern would not be repeated.
    void SetUp() override {
        FrameLinkTest::SetUp();
        at = std::make_unique<rig::MailRecorder>(TASK_AT);
        dp->script_result_byte(DP_MSG_TX_EMPTY, 1);
    }

    // The S registers and the line state have to be in place before the mail, because the connect
    // message is handled before x_send_mail returns: io_state is checked without running a tick. A
    // failed ASSERT in a helper leaves just the helper, and the test body goes on.
    void start(bool originate, std::uint8_t s56 = 6, std::uint8_t s57 = 2) {
        originate_ = originate;
        x_modem_state = MODEM_ON_LINE;
        x_modem_originate = originate ? 1 : 0;
        x_line_rate = 8;
        S[56] = s56;
        S[57] = s57;
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
        ASSERT_EQ(io_state, IO_LAPM);
    }

    // The peer's address octet: it answers when we originate.
    std::uint8_t peer_address(bool command) const { return command == originate_ ? 0x01 : 0x03; }

    // Unnumbered frames are two octets, address and control. The caller passes the P/F bit inside
    // the control octet, as 0x10: UA is 0x63 with F = 0 and 0x73 with F = 1.
    void peer_u(std::uint8_t control, bool command) { peer_frame({peer_address(command), control}); }
    // The sequence number takes the upper seven bits and P/F the lowest, so N(R) = 6 with F = 0
    // gives 0x0C. N(R) must stay below 128 or its top bit is lost.
    void peer_s(std::uint8_t control, std::uint8_t nr, bool command, std::uint8_t pf = 0) {
        peer_frame({peer_address(command), control, static_cast<std::uint8_t>(nr << 1 | pf)});
    }
    void peer_i(std::uint8_t ns, std::uint8_t nr, const std::string& data, std::uint8_t p = 0) {
        Bytes f = {peer_address(true), static_cast<std::uint8_t>(ns << 1), static_cast<std::uint8_t>(nr << 1 | p)};
        f.insert(f.end(), data.begin(), data.end());
        peer_frame(f);
    }

    // The peer's XID: the negotiation group's parameters, then any other
    // group.
    void peer_xid(bool command, const Bytes& parameters, const Bytes& more = {}, std::uint8_t control = 0xAF) {
        // The length field counts the negotiation parameters alone; a V.42bis group in `more`
        // brings its own length. The high length octet is fixed at zero, so the parameters must
        // stay under 256 octets.
        Bytes f = {peer_address(command), control, 0x82, 0x80, 0x00, static_cast<std::uint8_t>(parameters.size())};
        f.insert(f.end(), parameters.begin(), parameters.end());
        f.insert(f.end(), more.begin(), more.end());
        peer_frame(f);
    }

    // The answerer's detection phase up to HDLC framing.
    void answer_odp() {
        // The first tick recognises the ODP and sends the ADP, the second moves on to HDLC
        // framing. The ADP characters are then dropped so that later checks see frames of the
        // negotiation alone.
        start(false);
        peer_chars({0x11, 0x91, 0x11});
        run(2);
        ASSERT_EQ(lapm_state, LAPM_HDLC_WAIT);
        take();
    }

    // The originator's detection phase up to the XID command.
    void originate_until_xid(std::uint8_t s56 = 6) {
        // One tick sends the first ODP. Of the 31 that follow the ADP, the first recognises it, 29
        // pass in silence and the last sends the XID command, which is dropped here.
        start(true, s56);
        run();
        peer_chars({0x45, 0x43, 0x45, 0x43});
        run(31);
        ASSERT_EQ(lapm_state, LAPM_XID_SENT);
        take();
    }

    // Detection and negotiation up to the data state; the frames of the
    // set-up are taken off the line.
    void establish(bool originate, const Bytes& v42bis = {}) {
        // Both branches follow the same pattern: one tick for the XID, then the frame that
        // completes establishment, UA when we originate and SABME when we answer. The peer's
        // V.42bis group is left out by default, which gives a link without compression.
        if (originate) {
            originate_until_xid();
            peer_xid(false, kParameters, v42bis);
            run();
            ASSERT_EQ(lapm_state, LAPM_SABME_SENT);
            peer_u(0x73, false);
        } else {
            answer_odp();
            peer_xid(true, kParameters, v42bis);
            run();
            ASSERT_EQ(lapm_state, LAPM_XID_ANSWERED);
            peer_u(0x7F, true);
        }
        // Three ticks let the link settle in the data state and whatever it sends on the way leave
        // the line.
        run(3);
        ASSERT_EQ(lapm_state, LAPM_DATA);
        take();
        // The CONNECT mail and the data pump messages of the set-up are forgotten, so the tests
        // can expect exact counts for what happens in the data phase.
        at->clear();
        dp->clear();
    }

    // Nineteen octets, 0x13. Parameters 5 and 6 are N401 in bits, 0x0400 = 1024 or 128 octets, and
    // 7 and 8 are the window k = 8. They match what our own XID offers, so negotiating with them
    // changes nothing.
    const Bytes kParameters = {0x03, 0x03, 0x8A, 0x89, 0x00, 0x05, 0x02, 0x04, 0x00, 0x06, 0x02,
                               0x04, 0x00, 0x07, 0x01, 0x08, 0x08, 0x01, 0x08};
    // Set by start() and read by peer_address(), so start() must come before any frame built with
    // the peer_ helpers; SetUp() does not reset it.
    bool originate_ = true;
};

// ------------------------------------------------------------ establishment

TEST_F(Lapm, OriginatorDetectsAdpAndSendsAByteExactXid) {
    // S57 = 2 offers compression and 0 does not. The two commands differ just in the V.42bis group
    // at the end: 43 octets against 25.
    for (std::uint8_t s57 : {2, 0}) {
        SetUp();
        start(true, 6, s57);
        run();
        EXPECT_EQ(take().raw, 60);  // ten ODP repetitions
        EXPECT_EQ(dp->count(DP_MSG_ASYNC8_MODE), 1u);
        peer_chars({0x45, 0x43, 0x45, 0x43});
        run();
        EXPECT_EQ(lapm_state, LAPM_ADP_SEEN);
        EXPECT_EQ(dp->count(DP_MSG_HDLC_MODE), 1u);
        // With the tick that saw the ADP this makes 30 ticks of 10 ms, one short of the tick in
        // which the XID may go.
        run(29);
        EXPECT_TRUE(take().frames.empty()) << "300 ms pass before the XID";
        run();
        Bytes xid = {0x03, 0xAF, 0x82, 0x80, 0x00, 0x13, 0x03, 0x03, 0x8A, 0x89, 0x00, 0x05, 0x02, 0x04,
                     0x00, 0x06, 0x02, 0x04, 0x00, 0x07, 0x01, 0x08, 0x08, 0x01, 0x08};
        if (s57 == 2) xid.insert(xid.end(), kV42bisCommand.begin(), kV42bisCommand.end());
        Sent s = take();
        ASSERT_EQ(s.frames.size(), 1u);
        EXPECT_EQ(s.frames[0], xid) << "S57=" << int(s57);
    }
}

TEST_F(Lapm, AnswererNegotiatesParameters) {
    const struct {
        const char* name;
        Bytes parameters;
        Bytes v42bis;
        // What our side must end up with. P0 = 0 stands for compression declined.
        std::uint8_t n401, k, p0;
        // When compression is declined these are the defaults, 2048 and 32, and not the values the
        // peer offered: an offer of N2 = 256 must leave no trace.
        std::uint16_t n2;
        std::uint8_t n7;
    } cases[] = {
        {"512 bits: 64 octets", {0x05, 0x02, 0x02, 0x00, 0x06, 0x02, 0x02, 0x00}, {}, 64, 8, 0, 2048, 32},
        {"2048 bits: 128 kept", {0x05, 0x02, 0x08, 0x00}, {}, 128, 8, 0, 2048, 32},
        {"k = 0 ignored, k = 4 taken", {0x07, 0x01, 0x00, 0x08, 0x01, 0x04}, {}, 128, 4, 0, 2048, 32},
        // A peer that runs N2 = 256 or N7 = 5 could not agree with our
        // dictionaries: compression is declined.
        {"N2 = 256 declines compression", {}, v42bis_group(3, 256, 32), 128, 8, 0, 2048, 32},
        {"N7 = 5 declines compression", {}, v42bis_group(3, 2048, 5), 128, 8, 0, 2048, 32},
        // Each frame must hold the encoder's longest code for a character.
        {"N401 of 7 octets declines compression", {0x05, 0x01, 0x38, 0x06, 0x01, 0x38}, v42bis_group(3, 2048, 32),
         7, 8, 0, 2048, 32},
        {"N401 of 8 octets keeps compression", {0x05, 0x01, 0x40, 0x06, 0x01, 0x40}, v42bis_group(3, 2048, 32),
         8, 8, 3, 2048, 32},
        {"N2 = 1024 and N7 = 16 taken", {}, v42bis_group(3, 1024, 16), 128, 8, 3, 1024, 16},
        {"P0 = 1 becomes 2: we only decompress", {}, v42bis_group(1, 2048, 32), 128, 8, 2, 2048, 32},
        {"P0 = 2 becomes 1", {}, v42bis_group(2, 2048, 32), 128, 8, 1, 2048, 32},
        {"optional functions of length 4", {0x03, 0x04, 0x8A, 0x89, 0x00, 0x00}, v42bis_group(3, 2048, 32),
         128, 8, 3, 2048, 32},
        {"an unknown parameter is passed over whole", {0x0A, 0x02, 0x05, 0x01}, {}, 128, 8, 0, 2048, 32},
        {"a parameter past the group's end is ignored", {0x05, 0x04}, {}, 128, 8, 0, 2048, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        answer_odp();
        // An empty parameter list still sends a negotiation group, of length zero. In the last
        // case the group holds two octets but its parameter claims four more, so reading on would
        // run past the group's end.
        peer_xid(true, c.parameters, c.v42bis);
        run();
        // The offer is in bits and lapm_n401 in octets: 0x0200 = 512 bits gives 64, 0x38 = 56 bits
        // gives 7. An offer of 2048 bits does not raise it above our 128.
        EXPECT_EQ(lapm_n401, c.n401);
        EXPECT_EQ(lapm_k, c.k);
        // The peer states P0 from its own side, so the two direction bits change places on ours: 1
        // becomes 2, 2 becomes 1 and 3 stays 3.
        EXPECT_EQ(v42bis_P0, c.p0);
        EXPECT_EQ(v42bis_N2, c.n2);
        EXPECT_EQ(v42bis_N7, c.n7);
        Sent s = take();
        ASSERT_EQ(s.frames.size(), 1u);
        const Bytes& r = s.frames[0];
        // Guards the iterator arithmetic below, which would run past the end of a shorter frame.
        ASSERT_GE(r.size(), 11u);
        // N401 takes two octets from 256 bits up, one below.
        const std::uint8_t short_n401 = c.n401 < 32 ? 2 : 0;
        // The length octet follows the size of the two N401 values. With N401 = 7 octets, 56 bits
        // fit in one octet in both, so 19 becomes 17, or 0x11.
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 11),
                  (Bytes{0x03, 0xAF, 0x82, 0x80, 0x00, static_cast<std::uint8_t>(0x13 - short_n401), 0x03, 0x03,
                         0x8A, 0x89, 0x00}))
            << "the response advertises the 16-bit FCS";
        // The response carries P0 as received, N2 and N7 as negotiated.
        bool group = c.p0 != 0;
        // Six octets of header and 19 of parameters make 25, and the V.42bis group adds 18. With
        // N401 = 8 and compression kept, that is 43 - 2 = 41.
        EXPECT_EQ(r.size(), (group ? 25u + 18u : 25u) - short_n401);
        if (group) {
            EXPECT_EQ(Bytes(r.end() - 18, r.end()), v42bis_group(c.v42bis[10], c.n2, c.n7));
        }
        peer_u(0x7F, true);
        run(3);
        EXPECT_EQ(lapm_state, LAPM_DATA);
        // 1 stands for V.42 alone and 2 for V.42 with V.42bis, so the type of connection has to
        // agree with whether the response carried the group.
        EXPECT_EQ(x_modem_ec, group ? 2u : 1u);
        EXPECT_EQ(at->count(AT_MSG_CONNECT), 1u);
    }
}

TEST_F(Lapm, CompressionRefusedLocallyIsNotNegotiated) {
    // Goes through detection by hand because answer_odp() starts with S57 = 2. The peer offers
    // both directions, so a P0 of 0 can come just from our own refusal.
    start(false, 6, 0);
    peer_chars({0x11, 0x91, 0x11});
    run(2);
    peer_xid(true, kParameters, kV42bisCommand);
    run();
    EXPECT_EQ(v42bis_P0, 0);
    Sent s = take();
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].size(), 25u) << "no V.42bis group";
}

TEST_F(Lapm, PeerSkippingXidGetsNoCompressionFromAPreviousCall) {
    // Leftovers of an earlier call, planted before this one starts. Without an XID no negotiation
    // overwrites them, so establishment itself has to put the defaults back; otherwise we would
    // send compressed data to a peer that never agreed to it.
    v42bis_P0 = 3;
    v42bis_N2 = 512;
    v42bis_N7 = 6;
    answer_odp();
    peer_u(0x6F, true);  // SABME with P = 0
    run(3);
    Sent s = take();
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0], (Bytes{0x03, 0x63})) << "UA with F as the SABME's P";
    EXPECT_EQ(lapm_state, LAPM_DATA);
    EXPECT_EQ(x_modem_ec, 1u);
    EXPECT_EQ(v42bis_P0, 0);
    EXPECT_EQ(v42bis_N2, 2048);
    EXPECT_EQ(v42bis_N7, 32);
}

TEST_F(Lapm, OriginatorTakesXidResponseAndUaWithEitherFinalBit) {
    originate_until_xid();
    // 0xBF is the XID control octet 0xAF with the final bit 0x10 set. The UA further down has the
    // bit clear although our SABME had P = 1; both variants must be accepted.
    peer_xid(false, kParameters, v42bis_group(3, 2048, 32), 0xBF);
    run();
    ASSERT_EQ(lapm_state, LAPM_SABME_SENT);
    EXPECT_EQ(v42bis_P0, 3);
    Sent s = take();
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0], (Bytes{0x03, 0x7F}));
    peer_u(0x63, false);  // UA, F = 0
    run(3);
    EXPECT_EQ(lapm_state, LAPM_DATA);
    EXPECT_EQ(x_modem_ec, 2u);
}

TEST_F(Lapm, SetUpFramesSplitAcrossTicksAreKept) {
    // The DSP hands a frame over as it arrives, so a frame often ends a tick
    // after it began: each set-up state must keep the part it has.
    auto split = [this](const Bytes& octets) {
        // The ring holds one octet per 16-bit entry, with the frame marks in flag bits beside it:
        // start on the first entry, end on the last. The 25-octet XID is split into 12 and 13
        // entries, a two-octet frame into 1 and 1.
        std::vector<std::uint16_t> entries(octets.begin(), octets.end());
        entries.front() |= DCE_FLAG_SOF;
        entries.back() |= DCE_FLAG_EOF;
        std::size_t half = entries.size() / 2;
        io_dce_rx_write(entries.data(), static_cast<std::uint32_t>(half));
        // The tick between the halves is the point of the test: the state machine sees a frame
        // that has begun but not ended.
        run();
        io_dce_rx_write(entries.data() + half, static_cast<std::uint32_t>(entries.size() - half));
        run();
    };
    // The originator's commands and the answerer's responses carry C/R = 1.
    Bytes xid = {0x03, 0xAF, 0x82, 0x80, 0x00, static_cast<std::uint8_t>(kParameters.size())};
    xid.insert(xid.end(), kParameters.begin(), kParameters.end());

    answer_odp();
    split(xid);
    EXPECT_EQ(lapm_state, LAPM_XID_ANSWERED) << "XID in the HDLC wait";
    // The second half already had one tick inside split(), so two more make the three that
    // establish() allows.
    split({0x03, 0x7F});
    run(2);
    EXPECT_EQ(lapm_state, LAPM_DATA) << "SABME after the XID";

    SetUp();
    originate_until_xid();
    split(xid);
    EXPECT_EQ(lapm_state, LAPM_SABME_SENT) << "XID response";
    split({0x03, 0x73});
    run(2);
    EXPECT_EQ(lapm_state, LAPM_DATA) << "UA";
}

TEST_F(Lapm, SetUpTimeLimits) {
    const struct {
        const char* name;
        bool originate;
        std::uint8_t s56, s107;
        // A lower bound; the check below gives the state machine two ticks, 20 ms, beyond it.
        int ms;            // when set-up ends
        std::uint32_t io;  // the io task's state right after
    } cases[] = {
        {"originator, no ADP: MNP", true, 6, 0, 2000, IO_MNP},
        {"originator, no ADP, S56=5: plain data", true, 5, 0, 2000, IO_ASYNC_DATA},
        {"originator, S56=3: ODP for 30 s, then cleared", true, 3, 0, 30000, IO_COMMAND_ENTRY},
        {"originator on a 56K connection: ODP for 30 s", true, 6, 1, 30000, IO_ASYNC_DATA},
        {"answerer, no ODP: plain data", false, 6, 0, 5000, IO_ASYNC_DATA},
        {"answerer, S56=3: keeps waiting", false, 3, 0, 60000, IO_LAPM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Set after SetUp() and before start(), so that the value is in place when the call
        // begins.
        S[107] = c.s107;
        start(c.originate, c.s56);
        std::uint32_t from = lapm_state;
        // Set-up can end by a change of either state, so both are watched. For the answerer that
        // keeps waiting neither changes, and the 60000 ms limit itself ends the loop, which
        // satisfies the same bounds.
        int t = run_while([from] { return lapm_state == from && io_state == IO_LAPM; }, 60000);
        EXPECT_GE(t, c.ms);
        EXPECT_LE(t, c.ms + 20);
        EXPECT_EQ(io_state, c.io);
        // A CONNECT is reported just where the call falls back to plain data. Going on to MNP,
        // returning to command entry and still waiting must all stay silent.
        EXPECT_EQ(at->count(AT_MSG_CONNECT), c.io == IO_ASYNC_DATA ? 1u : 0u);
    }
}

TEST_F(Lapm, OdpIsRepeatedWhileTheTransmitterRunsEmpty) {
    start(true);
    run();
    EXPECT_EQ(take().raw, 60);
    // Repetition hangs on this answer and not on elapsed time: one tick gives no characters while
    // it is 0 and sixty once it is 1 again.
    dp->script_result_byte(DP_MSG_TX_EMPTY, 0);
    run();
    EXPECT_EQ(take().raw, 0) << "the DSP is still sending";
    dp->script_result_byte(DP_MSG_TX_EMPTY, 1);
    run();
    EXPECT_EQ(take().raw, 60);
}

TEST_F(Lapm, XidAndSabmeAreRetriedThenSetUpFails) {
    const struct {
        const char* name;
        std::uint8_t s56;
        bool answer_xid;
        // The first transmission counts too: three repetitions make 4 frames, ten make 11.
        int frames;  // XID or SABME frames sent in all
    } cases[] = {
        {"XID, three repetitions", 6, false, 4},
        {"XID with S56=3, ten repetitions", 3, false, 11},
        {"SABME, three repetitions", 6, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        start(true, c.s56);
        run();
        peer_chars({0x45, 0x43, 0x45, 0x43});
        run(31);
        std::uint8_t control = 0xAF;
        if (c.answer_xid) {
            // Drops the XID already sent, so that the count is of SABME alone. In the other cases
            // the first XID stays in the collection and is counted.
            take();
            peer_xid(false, kParameters);
            run();
            control = 0x7F;
        }
        int t = run_while([] { return io_state == IO_LAPM; }, 60000);
        EXPECT_EQ(take().count(control), c.frames);
        // The first frame went out in the tick before the wait began, so four frames take 4 x 2000
        // = 8000 ms, and eleven take 22000 ms. The tolerance is one tick per frame.
        EXPECT_NEAR(t, c.frames * 2000, c.frames * 10) << "one repetition per T401, the last expiry fails";
        EXPECT_EQ(io_state, c.s56 == 3 ? IO_COMMAND_ENTRY : IO_ASYNC_DATA);
    }
}

TEST_F(Lapm, KeystrokeDuringSetUpClearsTheCall) {
    originate_until_xid();
    computer_writes("x");
    run();
    EXPECT_EQ(lapm_state, LAPM_FINISHED);
    EXPECT_EQ(x_status.ud_termination, 80);
    EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN_NO_CARRIER), 1u);
    // Ten more seconds, in which no leftover timer may revive the set-up or fall back to plain
    // data. The AT recorder was not cleared, so the zero covers the whole call.
    run(1000);
    EXPECT_EQ(at->count(AT_MSG_CONNECT), 0u);
}

TEST_F(Lapm, HangUpDuringSetUpAbortsAndNeverReportsAConnection) {
    for (bool during_xid : {false, true}) {
        SCOPED_TRACE(during_xid ? "during XID" : "during detection");
        SetUp();
        if (during_xid) {
            originate_until_xid();
        } else {
            start(true, 6);
            run();
        }
        // No tick runs before the next check: the data pump must be told to hang up while the mail
        // is being handled.
        x_send_mail(IO_MSG_HANGUP, TASK_IO, 0, 0);
        EXPECT_EQ(dp->count(DP_MSG_HANGUP_IO), 1u);
        // Forty seconds, against a longest set-up limit of 30. A timer left running would by then
        // have turned the aborted call into a plain data connection.
        run(4000);  // long past every set-up time limit
        EXPECT_EQ(at->count(AT_MSG_CONNECT), 0u);
        EXPECT_EQ(io_state, IO_LAPM) << "until the data pump reports the call over";
        EXPECT_EQ(lapm_state, LAPM_FINISHED);
    }
}

TEST_F(Lapm, OdpDetectionLooksOnlyAtNewEntries) {
    // An ODP that was read before this call started is not a new one.
    peer_chars({0x11, 0x91, 0x11});
    // Marks the characters as read while they remain in the ring's memory. A search that looked
    // behind the read position would still find the pattern there.
    io_dce_rx_rptr.store(io_dce_rx_wptr.load());
    start(false, 5);
    run(3);
    EXPECT_EQ(lapm_state, LAPM_WAIT_ODP);
    // Nothing else reads the ring with S56=5: line noise does not fill it up
    // and hide the ODP that follows.
    for (int i = 0; i < 30; ++i) {
        // Thirty rounds of 100 make 3000 characters of something that is not an ODP. Detection has
        // to consume them itself, or the pattern that follows would find no room.
        peer_chars(Bytes(100, 0x55));
        run();
    }
    peer_chars({0x11, 0x91, 0x11});
    run();
    EXPECT_EQ(lapm_state, LAPM_ADP);
    EXPECT_EQ(take().raw, 60);
}

TEST_F(Lapm, AnswererTakesHdlcFlagsForOdpAndRepeatsAdp) {
    start(false);
    peer_chars({0x7E, 0x3F, 0x7E});
    run();
    EXPECT_EQ(lapm_state, LAPM_ADP);
    EXPECT_EQ(take().raw, 60);
    run();
    EXPECT_EQ(lapm_state, LAPM_HDLC_WAIT);
    EXPECT_EQ(dp->count(DP_MSG_HDLC_MODE), 1u);
    // The condition is constant, so this simply lets 1980 ms go by, stopping just short of the 2 s
    // at which the ADP is repeated.
    run_while([] { return true; }, 1980);
    EXPECT_EQ(take().raw, 0);
    // take() inside the condition empties the line at each step, so the wait ends with the first
    // characters of the repeated ADP.
    run_while([this] { return take().raw == 0; }, 100);
    EXPECT_EQ(io_state, IO_LAPM) << "ADP again from 2 s on";
    // Two of the five seconds are already used, which leaves about 3000 ms until the call falls
    // back to plain data.
    int t = run_while([] { return io_state == IO_LAPM; }, 5000);
    EXPECT_NEAR(t, 3000, 20) << "no XID or SABME within 5 s";
    EXPECT_EQ(io_state, IO_ASYNC_DATA);
}

// -------------------------------------------------------------- data phase

TEST_F(Lapm, DataBothWays) {
    establish(true);
    // Both directions are loaded before a single tick. The peer's frame has to be handled before
    // ours is built, or ours would carry N(R) = 0 and a separate RR would follow.
    computer_writes("hello");
    peer_i(0, 0, "world");
    run();
    EXPECT_EQ(computer_reads(), "world");
    Sent s = take();
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0], (Bytes{0x03, 0x00, 0x02, 'h', 'e', 'l', 'l', 'o'})) << "N(S) 0, N(R) 1";
    EXPECT_EQ(x_status.tx_frames, 1);
    EXPECT_EQ(x_status.rx_frames, 1);
    peer_s(0x01, 1, false);
    run();
    EXPECT_EQ(lapm_va, 1);
    EXPECT_TRUE(take().frames.empty()) << "our frame carried the acknowledgement";
}

TEST_F(Lapm, ReceivedSequenceNumbers) {
    const struct {
        const char* name;
        // V(R) is set directly, which places a case beside the wrap of the modulo 128 numbers
        // without exchanging 125 frames first.
        std::uint8_t vr;
        std::vector<std::uint8_t> ns;  // frames received, in order
        std::string delivered;
        int rejects;
    } cases[] = {
        {"in sequence", 0, {0, 1}, "ab", 0},
        {"one lost: exactly one REJ", 0, {1, 2, 3}, "", 1},
        {"the in-sequence frame clears the REJ condition", 0, {1, 0, 1, 3}, "bc", 2},
        {"a repetition is dropped silently", 5, {4}, "", 0},
        {"ahead across the wrap", 125, {2}, "", 1},
        {"behind across the wrap", 2, {125}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        establish(false);
        lapm_vr = c.vr;
        std::string got;
        for (std::size_t i = 0; i < c.ns.size(); ++i) {
            // The letter tells the order of arrival, not N(S). For N(S) 1, 0, 1, 3 the first is
            // refused with a REJ, the next two are delivered as "bc", and 3 is ahead again and
            // draws a second REJ.
            peer_i(c.ns[i], 0, std::string(1, static_cast<char>('a' + i)));
            run();
            got += computer_reads();
        }
        EXPECT_EQ(got, c.delivered);
        // 0x09 is REJ. From V(R) = 125, N(S) = 2 is five ahead modulo 128, so frames are missing;
        // from V(R) = 2, N(S) = 125 is five behind, inside the window of 8, so it is a repetition.
        EXPECT_EQ(take().count(0x09), c.rejects);
        EXPECT_EQ(x_status.rx_frame_errors, c.rejects);
    }
}

TEST_F(Lapm, AcknowledgementsOnlyForFramesOnTheLine) {
    establish(true);
    for (const char* data : {"a", "b", "c"}) {
        computer_writes(data);
        run();
    }
    EXPECT_EQ(take().frames.size(), 3u);
    // Frames 0 to 2 are out, so N(R) may be 0 to 3. Accepting 5 would release buffers that hold
    // unacknowledged or unsent data.
    peer_s(0x01, 5, false);  // beyond the frames sent
    run();
    EXPECT_EQ(lapm_va, 0) << "an N(R) outside V(A)..V(S) frees nothing";
    // A REJ also acknowledges what comes before its N(R): frame 0 is freed and sending resumes at
    // frame 1.
    peer_s(0x09, 1, false);  // REJ: go back to 1
    run();
    EXPECT_EQ(lapm_va, 1);
    EXPECT_EQ(x_status.tx_frame_errors, 1);
    EXPECT_EQ(take().frames.size(), 1u) << "frame 1 again";
    // The peer now acknowledges all three, beyond the point the
    // retransmission reached.
    peer_s(0x01, 3, false);
    run(2);
    EXPECT_EQ(lapm_va, 3);
    // The REJ had moved the next number to send back to 1, and one retransmission brought it to 2.
    // The acknowledgement has to carry it forward to 3 as well, or it would lag behind V(A).
    EXPECT_EQ(lapm_ns, 3);
    EXPECT_TRUE(take().frames.empty()) << "frame 2 is not sent again";
}

TEST_F(Lapm, BusyComputerFillsTheQueueThenRnrThenRr) {
    establish(false);
    // The computer does not read: its ring has no room left.
    std::string fill(io_get_dte_tx_count(), 'x');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(fill.data()), static_cast<std::uint32_t>(fill.size()));
    int rnr_at = 0;
    for (std::uint8_t ns = 0; ns < 6; ++ns) {
        peer_i(ns, 0, std::string(10, static_cast<char>('0' + ns)));
        run();
        // take() empties the line in each round, and just the first RNR is noted. N(S) counts from
        // 0, so the fifth frame is N(S) = 4.
        if (take().count(0x05) && rnr_at == 0) rnr_at = ns + 1;
    }
    EXPECT_EQ(rnr_at, 5) << "RNR goes out at the fifth stored frame";
    EXPECT_EQ(lapm_local_busy, 1);
    // Reading makes room, the tick lets the stored frames move on, and the second read collects
    // them. All sixty characters must come through in order, the sixth frame included, although it
    // arrived after the RNR.
    std::string got = computer_reads();
    run();
    got += computer_reads();
    EXPECT_EQ(got.substr(fill.size()), "000000000011111111112222222222333333333344444444445555555555");
    Sent s = take();
    ASSERT_GE(s.frames.size(), 1u);
    // 0x0C is N(R) = 6 shifted left by one: all six frames are acknowledged as the busy condition
    // ends.
    EXPECT_EQ(s.frames[0], (Bytes{0x01, 0x01, 0x0C})) << "RR command, P = 0";
    EXPECT_EQ(lapm_local_busy, 0);
}

TEST_F(Lapm, T401AsksForARetrainThenClearsTheCall) {
    establish(true);
    computer_writes("x");
    run();
    take();
    int retrain_at = 0;
    for (int expiry = 1; expiry <= 12; ++expiry) {
        // take() in the condition also discards what is sent at the expiry itself, so the count
        // below sees just the following tick. The limit of 3000 ms leaves room for one T401 of 2
        // s, not two.
        run_while([this] { return take().frames.empty(); }, 3000);
        run();  // the frame goes again in the next tick
        Sent s = take();
        EXPECT_EQ(s.count(0x00), expiry < 12 ? 1 : 0) << "the frame again after expiry " << expiry;
        if (retrain_at == 0 && dp->count(DP_MSG_EC_RETRAIN)) retrain_at = expiry;
    }
    EXPECT_EQ(retrain_at, 6);
    EXPECT_EQ(dp->count(DP_MSG_EC_RETRAIN), 6u);
    EXPECT_EQ(lapm_state, LAPM_CLEARING);
    EXPECT_EQ(x_status.ud_termination, 93);
    EXPECT_EQ(x_status.ec_retransmits, 12);
    run(10);
    EXPECT_EQ(lapm_state, LAPM_FINISHED);
    EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN_NO_CARRIER), 1u);
}

TEST_F(Lapm, IdleLinkPollsAndAnswersPolls) {
    establish(false);
    // Looks at the collected frames without taking them, so the one that ends the wait is still
    // there for the check below.
    int t = run_while([this] { return out.frames.empty(); }, 3000);
    EXPECT_NEAR(t, 2000, 40);
    Sent s = take();
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0], (Bytes{0x01, 0x01, 0x01})) << "T401 on an idle link: RR command, P = 1";
    peer_s(0x01, 0, true, 1);
    run();
    s = take();
    ASSERT_EQ(s.frames.size(), 1u);
    // The response keeps the address of the peer's command, 0x03. Our own poll above carried 0x01,
    // because it was a command from the answering side.
    EXPECT_EQ(s.frames[0], (Bytes{0x03, 0x01, 0x01})) << "RR response, F = 1";
}

TEST_F(Lapm, DiscFromThePeer) {
    for (std::uint8_t control : {0x53, 0x43}) {
        SetUp();
        establish(true);
        peer_u(control, true);
        run();
        EXPECT_EQ(lapm_state, LAPM_CLEARING);
        EXPECT_EQ(x_status.ud_termination, 95);
        // 0x53 is DISC with P = 1 and is answered by 0x73; 0x43 has P = 0 and gets 0x63.
        EXPECT_EQ(take().count(control == 0x53 ? 0x73 : 0x63), 4) << "UA with F as the DISC's P, four times";
        int t = run_while([] { return lapm_state == LAPM_CLEARING; }, 1000);
        EXPECT_NEAR(t, 100, 10);
        EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN_NO_CARRIER), 1u);
        EXPECT_EQ(lapm_state, LAPM_FINISHED);
    }
}

TEST_F(Lapm, HangUpInTheDataState) {
    for (bool answered : {true, false}) {
        SetUp();
        establish(true);
        x_send_mail(IO_MSG_HANGUP, TASK_IO, 0, 0);
        EXPECT_EQ(lapm_state, LAPM_DISC_SENT);
        // The DISC frames are queued while the mail is handled, before any tick has run.
        EXPECT_EQ(sent().count(0x53), 4);
        if (answered) peer_u(0x73, false);
        int t = run_while([] { return lapm_state == LAPM_DISC_SENT; }, 1000);
        // A UA ends the wait in the next tick. Without one the link gives up after 200 ms, so a
        // silent peer cannot hold up the hang-up.
        EXPECT_NEAR(t, answered ? 10 : 200, 10);
        EXPECT_EQ(lapm_state, LAPM_FINISHED);
        // Hanging up ourselves uses the ordinary cleardown message; a DISC from the peer leads to
        // the no-carrier one instead.
        EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN), 1u);
    }
}

TEST_F(Lapm, Breaks) {
    establish(true);
    S[123] = 3;
    x_send_mail(IO_MSG_BREAK, TASK_IO, 0, 0);
    Sent s = sent();
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0], (Bytes{0x03, 0x03, 0x40, 0x00})) << "BRK";
    EXPECT_EQ(io_uart_status & LEAD_SENDING_BREAK, 0);
    peer_frame({0x03, 0x03, 0x60});  // BRKACK
    run();
    // The acknowledgement flips the break sequence bit from 0 to 0x80, which lets a new break be
    // told from a repeated one.
    EXPECT_EQ(lapm_vsb, 0x80);

    peer_frame({0x01, 0x03, 0x40, 0x00});  // BRK from the peer
    run();
    // The computer learns of the break in two ways: a zero character in the data and a flag in the
    // UART status.
    EXPECT_EQ(computer_reads(), std::string(1, '\0'));
    EXPECT_NE(io_uart_status & LEAD_BREAK_RECEIVED, 0);
    s = take();
    ASSERT_EQ(s.frames.size(), 1u);
    // The BRK's third octet, 0x40, has bit 0x80 clear, so the acknowledgement is 0x60 with that
    // bit set, 0xE0.
    EXPECT_EQ(s.frames[0], (Bytes{0x01, 0x03, 0xE0})) << "BRKACK with the complement of the BRK's bit";
}

TEST_F(Lapm, LinkRestarts) {
    const struct {
        const char* name;
        Bytes frame;  // from the peer; empty: our decoder lost step
        Bytes answer;
    } cases[] = {
        {"SABME in the data state", {0x01, 0x7F}, {0x01, 0x73}},
        {"destructive break", {0x01, 0x03, 0x40, 0x80}, {0x01, 0x03, 0xE0}},
        {"decoding error", {}, {0x03, 0x03, 0x40, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // N2 = 1024 differs from the default of 2048, so the last check can tell a restart that
        // keeps the negotiated values from one that falls back to defaults.
        establish(true, v42bis_group(3, 1024, 16));
        computer_writes("ab");
        peer_i(0, 0, "x");
        run();
        // N(R) = 1 acknowledges our frame 0. After this the sequence variables are non-zero, and
        // the ASSERTs below confirm it; otherwise the zeros expected after the restart would prove
        // nothing.
        peer_i(1, 1, "y");
        run();
        computer_reads();
        take();
        ASSERT_EQ(lapm_vr, 2);
        ASSERT_EQ(lapm_va, 1);
        // Raises the decoder's error flag directly. The link must notice it, send a destructive
        // break of its own and clear the flag.
        if (c.frame.empty()) v42bis_DeError = 1;
        else peer_frame(c.frame);
        run();
        Sent s = take();
        ASSERT_FALSE(s.frames.empty());
        // Just the last frame is compared, as others may go out before it.
        EXPECT_EQ(s.frames.back(), c.answer);
        EXPECT_EQ(lapm_state, LAPM_DATA);
        EXPECT_EQ(lapm_ns, 0);
        EXPECT_EQ(lapm_va, 0);
        EXPECT_EQ(lapm_vr, 0);
        EXPECT_EQ(v42bis_DeError, 0);
        EXPECT_EQ(v42bis_P0, 3) << "the negotiated compression stays";
        EXPECT_EQ(v42bis_N2, 1024);
    }
}

// I frames among what was sent, their information fields.
std::vector<Bytes> information_fields(const Sent& s) {
    std::vector<Bytes> out;
    for (const Bytes& f : s.frames)
        if (f.size() > 3 && (f[1] & 0x01) == 0) out.emplace_back(f.begin() + 3, f.end());
    return out;
}

TEST_F(Lapm, SmallN401NeverStallsTransmitData) {
    // 0x20 is 32 bits, or 4 octets, in both N401 parameters. That is below the 8 octets that
    // compression needs when we answer.
    const Bytes n401_4 = {0x05, 0x01, 0x20, 0x06, 0x01, 0x20};
    // Answering, we decline compression and send plain frames of 4 octets.
    answer_odp();
    peer_xid(true, n401_4, kV42bisCommand);
    run();
    EXPECT_EQ(v42bis_P0, 0);
    EXPECT_EQ(lapm_n401, 4);
    peer_u(0x7F, true);
    run(3);
    ASSERT_EQ(lapm_state, LAPM_DATA);
    take();
    computer_writes("hello");
    run(3);
    EXPECT_EQ(information_fields(take()), (std::vector<Bytes>{{'h', 'e', 'l', 'l'}, {'o'}}));

    // Originating, a response that keeps compression with it is final: the
    // frames keep the peer's N401 all the same, and a character's code that
    // does not fit goes on in the next frame.
    SetUp();
    originate_until_xid();
    // The offer is the same as above, but here the peer's response settles the matter: there is no
    // further exchange in which compression could be declined.
    peer_xid(false, n401_4, v42bis_group(3, 2048, 32));
    run();
    peer_u(0x73, false);
    run(3);
    ASSERT_EQ(lapm_state, LAPM_DATA);
    EXPECT_EQ(v42bis_P0, 3);
    EXPECT_EQ(lapm_n401, 4);
    take();
    std::string text;
    // 40 x 28 = 1120 characters of repeated text, enough for the dictionary to build up and for
    // codes to cross many frame boundaries.
    for (int i = 0; i < 40; ++i) text += "hello, four octets a frame; ";
    computer_writes(text);
    Bytes stream;
    std::size_t largest = 0;
    for (int i = 0; i < 500; ++i) {
        run();
        for (const Bytes& info : information_fields(take())) {
            largest = std::max(largest, info.size());
            stream.insert(stream.end(), info.begin(), info.end());
        }
        // Without an acknowledgement in each tick the window would fill and sending would stop for
        // that reason, which would hide a real stall.
        peer_s(0x01, lapm_ns, false);  // RR: everything on the line acknowledged
    }
    EXPECT_EQ(largest, 4u) << "never beyond the peer's N401";
    EXPECT_LT(stream.size(), text.size()) << "compressed";
#if __has_include(<spandsp/v42bis.h>)
    // The fields are joined before decoding because a code may begin in one frame and end in the
    // next. Equal text shows that no part of a split code was lost or sent twice.
    v42::SpandspPeer peer(2048, 32);
    peer.decompress(stream.data(), stream.size());
    peer.decompress_flush();
    EXPECT_EQ(std::string(peer.decompressed.begin(), peer.decompressed.end()), text);
#endif
}

// A P bit in a received I-frame is answered by an RR response with F = 1,
// whatever its N(R); without it the RR that acknowledges has F = 0.
TEST_F(Lapm, PollBitOfAnIFrameIsAnsweredWithTheFinalBit) {
    for (std::uint8_t p : {0, 1}) {
        SCOPED_TRACE(p);
        SetUp();
        establish(true);
        // Three frames stay unacknowledged, so the N(R) values 0, 1 and 3 below acknowledge
        // nothing new, some and the rest.
        for (const char* data : {"a", "b", "c"}) {
            computer_writes(data);
            run();
        }
        take();
        std::uint8_t vr = 0;
        for (std::uint8_t nr : {0, 1, 3}) {
            peer_i(vr, nr, "x", p);
            run();
            ++vr;
            Sent s = take();
            ASSERT_EQ(s.frames.size(), 1u) << "N(R) " << int{nr};
            // vr has already been advanced, so it is the next number expected. After the first
            // frame with P = 1 the octet is 1 << 1 | 1 = 3. There is no data to send, so the
            // acknowledgement needs a frame of its own.
            EXPECT_EQ(s.frames[0], (Bytes{0x01, 0x01, static_cast<std::uint8_t>(vr << 1 | p)}))
                << "RR response, N(R) " << int{vr} << ", F = " << int{p};
        }
    }
}

TEST_F(Lapm, WindowOf15On56kCallsJudgesRepetitions) {
    const struct {
        const char* name;
        std::uint8_t peer_k;
        std::uint8_t behind;
        int rejects;
    } cases[] = {
        {"12 behind within 15: a repetition", 15, 12, 0},
        {"16 behind: ahead of a lost frame", 15, 16, 1},
        {"12 behind when the peer offered 10", 10, 12, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Must be set before the call starts; this is what lets the window be negotiated up to 15.
        S[107] = 1;  // a K56flex or V.90 call
        answer_odp();
        peer_xid(true, {0x07, 0x01, c.peer_k, 0x08, 0x01, c.peer_k});
        run();
        Sent xid = take();
        ASSERT_EQ(xid.frames.size(), 1u);
        const Bytes& r = xid.frames[0];
        // No V.42bis group follows here, so the two window parameters are the last six octets.
        EXPECT_EQ(Bytes(r.end() - 6, r.end()), (Bytes{0x07, 0x01, c.peer_k, 0x08, 0x01, c.peer_k}));
        peer_u(0x7F, true);
        run(3);
        ASSERT_EQ(lapm_state, LAPM_DATA);
        take();
        lapm_vr = 40;
        // A frame up to k behind V(R) counts as a repetition. With k = 15, N(S) = 28 is 12 behind
        // and is dropped, while 24 is 16 behind, so it is taken as 112 ahead and draws a REJ. With
        // k = 10, 12 behind is already too far.
        peer_i(static_cast<std::uint8_t>(40 - c.behind), 0, "a");
        run();
        EXPECT_EQ(take().count(0x09), c.rejects);
        EXPECT_EQ(x_status.rx_frame_errors, c.rejects);
    }
}
#if __has_include(<spandsp/v42bis.h>)
// The peer renegotiates in the data state: spandsp, an independent V.42bis,
// decodes everything we send before and after, so both ends' dictionaries
// stayed in step.
TEST_F(Lapm, XidInTheDataStateKeepsBothDictionariesInStep) {
    establish(false, kV42bisCommand);
    ASSERT_EQ(v42bis_P0, 3);
    // The independent decoder is set up with the negotiated sizes; a different N2 or N7 would make
    // its dictionary drift from our encoder's.
    v42::SpandspPeer peer(v42bis_N2, v42bis_N7);
    std::string expected;
    // Sends one piece of text, feeds the frames to the decoder in the order they left, then
    // acknowledges them so that nothing is repeated into the decoder later.
    auto send = [&](const std::string& text) {
        computer_writes(text);
        expected += text;
        run(5);
        for (const Bytes& info : information_fields(take())) peer.decompress(info.data(), info.size());
        peer_s(0x01, lapm_vs, false);  // RR: everything acknowledged
        run();
        take();
    };
    send("the quick brown fox jumps over the lazy dog; the quick brown fox ");
    send("jumps over the lazy dog again; the quick brown fox jumps ");
    // A repeated XID must be answered without starting our encoder afresh, because the peer's
    // decoder keeps the dictionary it has built so far.
    peer_xid(true, kParameters, kV42bisCommand);
    run();
    Sent s = take();
    ASSERT_EQ(s.count(0xAF), 1) << "the XID command is answered";
    EXPECT_EQ(v42bis_P0, 3);
    // Repeats phrases from before the XID, so the encoder can use strings it learned then. If just
    // one side had started over, the decoded text would differ here.
    send("over the lazy dog once more; the quick brown fox jumps over the lazy dog");
    peer.decompress_flush();
    EXPECT_EQ(std::string(peer.decompressed.begin(), peer.decompressed.end()), expected);
}
#endif

TEST_F(Lapm, FrameAssembly) {
    establish(false);
    // This frame has the N(S) that is expected, so the checks further down would show its data if
    // the failed FCS were overlooked.
    peer_frame({0x03, 0x00, 0x00, 'a'}, true);  // FCS failed
    peer_frame({0x03}, true);
    Bytes too_long = {0x03, 0x00, 0x00};
    // One octet more than the 265 named below, with no end mark, so the assembler has to drop the
    // frame by itself.
    too_long.resize(266, 'z');
    std::vector<std::uint16_t> entries(too_long.begin(), too_long.end());
    entries.front() |= DCE_FLAG_SOF;  // no end within 265 octets
    io_dce_rx_write(entries.data(), static_cast<std::uint32_t>(entries.size()));
    // The abort entry has no end mark, just the bad flag, and the good frame starts right behind
    // it. Nothing of the aborted frame may be left in front of that one.
    std::uint16_t aborted[] = {DCE_FLAG_SOF | 0x03, 0x00, 0x00, 'q', DCE_FLAG_BAD};  // deframer abort
    io_dce_rx_write(aborted, 5);
    peer_i(0, 0, "ok");
    run(3);
    EXPECT_EQ(computer_reads(), "ok");
    EXPECT_EQ(lapm_vr, 1);

    // The next frame in sequence, longer than the receive buffer and with a
    // good end: never assembled past the buffer, never taken.
    std::vector<std::uint16_t> longer(300, 'z');
    longer[0] = DCE_FLAG_SOF | 0x03;
    // N(S) = 1 is the number now expected, so sequence checking would not reject the frame; its
    // length has to.
    longer[1] = 1 << 1;
    longer[2] = 0x00;
    io_dce_rx_write(longer.data(), static_cast<std::uint32_t>(longer.size()));
    run();
    // Checked while the frame is still open: 300 octets have arrived and the end has not, so the
    // limit must hold during assembly and not just at the end mark.
    EXPECT_LE(lapm_receive_frame.length, LAPM_MAX_FRAME);
    const std::uint16_t end = DCE_FLAG_EOF | 'z';
    io_dce_rx_write(&end, 1);
    run(3);
    EXPECT_EQ(computer_reads(), "");
    EXPECT_EQ(lapm_vr, 1);
}

TEST_F(Lapm, OnLineCommandModeHoldsTheLinkBusy) {
    establish(false);
    // Stands for the user having escaped to command mode: the computer is then not ready for data
    // from the link.
    io_at_esc_detect = 1;
    peer_i(0, 0, "x");
    run();
    EXPECT_EQ(computer_reads(), "");
    Sent s = take();
    ASSERT_EQ(s.frames.size(), 1u);
    // N(R) stays 0, which tells the peer that its frame 0 was not taken.
    EXPECT_EQ(s.frames[0], (Bytes{0x03, 0x05, 0x00})) << "RNR response";
    EXPECT_EQ(lapm_vr, 0) << "the frame is dropped; the peer repeats it";
}

}  // namespace
