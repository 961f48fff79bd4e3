// MNP on the DCE rings: the peer's frames are put into the receive ring as
// the DSP delivers them (start-stop characters in octet framing, flagged
// entries in HDLC framing), ours are taken from the transmit ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/mnp.h"
#include "controller/datapump/dp_task.h"
#include "tests/datalink/dsp_line.h"
#include "tests/datalink/frame_link.h"

using namespace modem;

namespace {

using datalink::Bytes;
using datalink::Sent;

constexpr std::uint8_t SYN = 0x16, DLE = 0x10, STX = 0x02, ETX = 0x03;

Bytes octet_framed(const Bytes& frame) {
    Bytes out = {SYN, DLE, STX};
    for (std::uint8_t o : frame) {
        out.push_back(o);
        if (o == DLE) out.push_back(DLE);
    }
    Bytes covered = frame;
    covered.push_back(ETX);
    std::uint16_t crc = datalink::octet_crc16(covered);
    out.insert(out.end(), {DLE, ETX, static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)});
    return out;
}

// The peer's frames, from LI on.
Bytes lr(std::uint8_t service_class = 3, std::uint8_t k = 8, int options = 3, bool mnp5 = true,
         std::uint8_t constant = 2) {
    Bytes f = {0, 0x01, constant, 0x01, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02, 0x01, service_class,
               0x03, 0x01, k, 0x04, 0x02, 0x40, 0x00};
    if (options >= 0) f.insert(f.end(), {0x08, 0x01, static_cast<std::uint8_t>(options)});
    if (mnp5) f.insert(f.end(), {0x09, 0x01, 0x01});
    f[0] = static_cast<std::uint8_t>(f.size() - 1);
    return f;
}
// An LR whose LI ends inside its last parameter.
Bytes cut_lr() {
    Bytes f = lr();
    f[0] = static_cast<std::uint8_t>(f[0] - 1);
    return f;
}
Bytes la(std::uint8_t seq, std::uint8_t credit) { return {3, 0x05, seq, credit}; }
Bytes lt(std::uint8_t seq, const Bytes& data) {
    Bytes f = {2, 0x04, seq};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
Bytes ln(std::uint8_t seq, std::uint8_t type) { return {7, 0x06, 1, 1, seq, 2, 1, type}; }
Bytes lna(std::uint8_t seq) { return {4, 0x07, 1, 1, seq}; }
Bytes ld(std::uint8_t reason) { return {4, 0x02, 1, 1, reason}; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Mnp : public datalink::FrameLinkTest {
protected:
    void SetUp() override {
        FrameLinkTest::SetUp();
        at = std::make_unique<rig::MailRecorder>(TASK_AT);
        dp->script_result_byte(DP_MSG_TX_EMPTY, 1);
        hdlc_ = false;
        x_status = {};
        S[121] = 250;
        S[57] = 3;
    }

    void start(bool originate, std::uint8_t s56 = 4) {
        x_modem_state = MODEM_ON_LINE;
        x_modem_originate = originate ? 1 : 0;
        x_line_rate = 8;
        S[56] = s56;
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
        ASSERT_EQ(io_state, IO_MNP);
    }

    // A peer frame in the framing the DSP runs now.
    void peer(const Bytes& frame) {
        if (hdlc_) peer_frame(frame);
        else peer_chars(octet_framed(frame));
    }
    // The peer follows the DSP into HDLC framing.
    void ticked() override { hdlc_ = hdlc_ || dp->count(DP_MSG_HDLC_MODE) != 0; }

    // Set-up up to the data state against a peer LR.
    void originate(const Bytes& peer_lr) {
        start(true);
        run();
        ASSERT_EQ(take().count(MNP_LR), 1);
        peer(peer_lr);
        run();
        run_while([] { return mnp_state != MNP_DATA; }, 1000);
        ASSERT_EQ(mnp_state, MNP_DATA);
        take();
        at->clear();
    }
    void answer(const Bytes& peer_lr) {
        start(false);
        peer(peer_lr);
        run();
        ASSERT_EQ(mnp_state, MNP_ANSWER_LR_SENT);
        peer(la(0, 0));
        run();
        ASSERT_EQ(mnp_state, MNP_LA_RECEIVED);
        run_while([] { return mnp_state != MNP_DATA; }, 1000);
        ASSERT_EQ(mnp_state, MNP_DATA);
        take();
        at->clear();
        peer(la(0, 8));  // the originator's LA in HDLC framing: the peer takes frames
        run();
        take();
    }

    // Everything the computer reads.
    Bytes computer_gets() {
        std::string s = computer_reads();
        return Bytes(s.begin(), s.end());
    }
    void computer_sends(const Bytes& data) {
        computer_writes(std::string(data.begin(), data.end()));
    }

    bool hdlc_ = false;
};

// ------------------------------------------------------------ set-up

TEST_F(Mnp, CrcIsTheReflectedCrc16) {
    std::uint16_t crc = 0;
    for (char c : std::string("123456789")) crc = mnp_crc(static_cast<std::uint8_t>(c), crc);
    EXPECT_EQ(crc, 0xBB3D);
}

TEST_F(Mnp, OriginatorSendsAByteExactLrInOctetFraming) {
    for (std::uint8_t s57 : {3, 0}) {
        SetUp();
        S[57] = s57;
        start(true);
        EXPECT_EQ(dp->count(DP_MSG_ASYNC8_MODE), 1u);
        Bytes expected = {0x17, 0x01, 0x02, 0x01, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02, 0x01, 0x03,
                          0x03, 0x01, 0x08, 0x04, 0x02, 0x40, 0x00, 0x08, 0x01, 0x03};
        if (s57 & 1) expected.insert(expected.end(), {0x09, 0x01, 0x01});
        expected[0] = static_cast<std::uint8_t>(expected.size() - 1);
        std::vector<std::uint16_t> entries = line_takes();
        Bytes framed = octet_framed(expected);
        ASSERT_EQ(entries.size(), framed.size());
        for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], framed[i]) << i;
    }
}

TEST_F(Mnp, NegotiationAsOriginator) {
    const struct {
        const char* name;
        Bytes peer_lr;
        std::uint32_t ec;
        bool hdlc;
        std::uint8_t k;
        std::size_t la_length;  // of our LA: 4 with the fixed field, else 8
        std::size_t block;      // largest information field we may send
    } cases[] = {
        {"everything", lr(3, 8, 3, true), 6, true, 8, 4, 250},
        {"no MNP 5", lr(3, 8, 3, false), 5, true, 8, 4, 250},
        {"stream only: long LA", lr(3, 8, 1, false), 5, true, 8, 8, 250},
        {"fixed field only: 64 octets", lr(3, 8, 2, false), 5, true, 8, 4, 64},
        {"no data optimisation", lr(3, 8, -1, false), 4, true, 8, 8, 64},
        {"octet framing", lr(2, 8, -1, false), 3, false, 8, 8, 64},
        {"MNP 5 without the stream option", lr(3, 8, 2, true), 6, true, 8, 4, 64},
        {"small window", lr(3, 4, 3, true), 6, true, 4, 4, 250},
        {"window 0 is ignored", lr(3, 0, 3, true), 6, true, 8, 4, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        start(true);
        run();
        take();
        peer(c.peer_lr);
        run();
        std::vector<Bytes> las = take().of(MNP_LA);
        ASSERT_EQ(las.size(), 1u);
        EXPECT_EQ(las[0].size(), c.la_length);
        EXPECT_EQ(las[0][las[0].size() == 4 ? 2 : 4], 0) << "sequence 0";
        EXPECT_EQ(las[0].back(), 0) << "credit 0";
        EXPECT_EQ(mnp_state, c.hdlc ? MNP_TO_HDLC : MNP_LINK_UP);
        int t = run_while([] { return mnp_state != MNP_DATA; }, 1000);
        EXPECT_EQ(dp->count(DP_MSG_HDLC_MODE), c.hdlc ? 1u : 0u);
        if (c.hdlc) {
            EXPECT_GE(t, 400);
            EXPECT_LE(t, 420);
        }
        EXPECT_EQ(mnp_k, c.k);
        EXPECT_EQ(x_modem_ec, c.ec);
        EXPECT_EQ(at->count(AT_MSG_CONNECT), 1u);
        // The LA that opens the data state, in the framing now in use.
        Sent s = take();
        ASSERT_EQ(s.count(MNP_LA), 1);
        EXPECT_EQ(s.of(MNP_LA)[0].back(), c.k) << "credit k";
        // Link-transfer frames hold no more than was agreed; without MNP 5
        // they are filled to it.
        peer(la(0, 8));
        computer_sends(datalink::random_bytes(600, 7));
        run(5);
        std::size_t header = c.la_length == 4 ? 3 : 5;
        std::size_t largest = 0;
        for (const auto& f : take().of(MNP_LT)) largest = std::max(largest, f.size() - header);
        if (c.ec == 6) {
            EXPECT_LE(largest, c.block);
            EXPECT_GT(largest, c.block - 8);
        } else {
            EXPECT_EQ(largest, c.block);
        }
        // What we take is not limited by what we send: a 250-octet frame
        // from the peer arrives whole.
        if (c.ec != 6) {
            Bytes big = datalink::random_bytes(250, 9);
            peer(lt(1, big));
            run(3);
            EXPECT_EQ(computer_gets(), big);
        }
    }
}

TEST_F(Mnp, AnswererRepliesWithTheNegotiatedLrAndStartsAfterTheLa) {
    start(false);
    EXPECT_EQ(dp->count(DP_MSG_ASYNC8_MODE), 1u);
    peer(lr(3, 4, 3, false));
    run();
    std::vector<Bytes> lrs = take().of(MNP_LR);
    ASSERT_EQ(lrs.size(), 1u);
    EXPECT_EQ(lrs[0], lr(3, 4, 3, false)) << "k 4, no MNP 5";
    peer(la(0, 0));
    run();
    EXPECT_EQ(dp->count(DP_MSG_HDLC_MODE), 1u);
    EXPECT_EQ(mnp_state, MNP_LA_RECEIVED);
    EXPECT_EQ(take().count(MNP_LA), 1) << "in HDLC framing at once";
    int t = run_while([] { return mnp_state != MNP_DATA; }, 1000);
    EXPECT_GE(t, 300);
    EXPECT_LE(t, 320);
    EXPECT_EQ(at->count(AT_MSG_CONNECT), 1u);
    EXPECT_EQ(x_modem_ec, 5u);
    EXPECT_EQ(mnp_k, 4);
}

TEST_F(Mnp, SetUpFailures) {
    const struct {
        const char* name;
        bool originate;
        std::uint8_t s56;
        std::optional<Bytes> first, second;  // peer frames before the first tick, after our answer
        int ms;                              // when set-up ends
        int our_lrs;
        std::optional<std::uint8_t> ld_reason;
        std::uint32_t io;
    } cases[] = {
        {"LR constant wrong", true, 4, std::nullopt, lr(3, 8, 3, true, 1), 10, 1, 2, IO_ASYNC_DATA},
        {"service class 1", true, 4, std::nullopt, lr(1), 10, 1, 3, IO_ASYNC_DATA},
        {"no answer, S56=4: two LRs", true, 4, std::nullopt, std::nullopt, 2000, 2, std::nullopt, IO_ASYNC_DATA},
        {"no answer, S56=2: five LRs, cleared", true, 2, std::nullopt, std::nullopt, 5000, 5, std::nullopt,
         IO_COMMAND_ENTRY},
        {"answerer: a frame other than LR", false, 4, la(0, 0), std::nullopt, 0, 0, 1, IO_ASYNC_DATA},
        {"answerer: nothing", false, 4, std::nullopt, std::nullopt, 5000, 0, std::nullopt, IO_ASYNC_DATA},
        {"answerer: an LR whose parameter runs past its end is not one", false, 4, cut_lr(), std::nullopt, 5000, 0,
         std::nullopt, IO_ASYNC_DATA},
        {"answerer: no LA", false, 4, lr(), std::nullopt, 10000, 2, 0, IO_ASYNC_DATA},
        {"answerer: a frame other than LA", false, 4, lr(), ln(1, 3), 10, 1, 0, IO_ASYNC_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::uint32_t from = x_current_time();
        start(c.originate, c.s56);
        if (c.first) peer(*c.first);
        run();
        if (c.second) peer(*c.second);
        run_while([] { return io_state == IO_MNP; }, 20000);
        // Each repetition of LR leaves one tick after the time limit.
        int t = static_cast<int>(x_current_time() - from);
        EXPECT_GE(t, c.ms);
        EXPECT_LE(t, c.ms + 20 + 15 * c.our_lrs);
        EXPECT_EQ(io_state, c.io);
        Sent s = take();
        EXPECT_EQ(s.count(MNP_LR), c.our_lrs);
        EXPECT_EQ(s.count(MNP_LD), c.ld_reason ? 1 : 0);
        if (c.ld_reason && s.count(MNP_LD) == 1) {
            EXPECT_EQ(s.of(MNP_LD)[0][4], *c.ld_reason);
        }
        EXPECT_EQ(at->count(AT_MSG_CONNECT), c.io == IO_ASYNC_DATA ? 1u : 0u);
    }
}

TEST_F(Mnp, LapmHandsOverToMnp) {
    // An answerer that hears an LR before any ODP answers it with MNP.
    S[57] = 3;
    x_modem_state = MODEM_ON_LINE;
    x_modem_originate = 0;
    x_line_rate = 8;
    S[56] = 6;
    x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
    ASSERT_EQ(io_state, IO_LAPM);
    peer(lr());
    run(2);
    EXPECT_EQ(io_state, IO_MNP);
    EXPECT_EQ(mnp_state, MNP_ANSWER_LR_SENT);
    EXPECT_EQ(take().count(MNP_LR), 1);

    // An originator that hears no ADP sends LR.
    SetUp();
    x_modem_state = MODEM_ON_LINE;
    x_modem_originate = 1;
    S[56] = 6;
    x_line_rate = 8;
    x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
    run_while([] { return io_state == IO_LAPM; }, 3000);
    EXPECT_EQ(io_state, IO_MNP);
    EXPECT_EQ(take().count(MNP_LR), 1);
    EXPECT_EQ(mnp_state, MNP_LR_SENT);
}

// ------------------------------------------------------------ data phase

class MnpData : public Mnp {
protected:
    void SetUp() override {
        Mnp::SetUp();
        originate(lr(3, 8, 3, false));  // HDLC framing, fixed field, no MNP 5
    }

    // Data of our link-transfer frames, in order, and their sequences.
    static Bytes data_of(const std::vector<Bytes>& frames, std::vector<int>* seqs = nullptr) {
        Bytes d;
        for (const auto& f : frames) {
            if (seqs) seqs->push_back(f[2]);
            d.insert(d.end(), f.begin() + 3, f.end());
        }
        return d;
    }
};

TEST_F(MnpData, OutgoingFramesAreNumberedAndKeptWithinTheCredit) {
    Bytes data = datalink::random_bytes(12 * 250, 1);
    computer_sends(data);
    run(20);
    std::vector<int> seqs;
    Bytes got = data_of(take().of(MNP_LT), &seqs);
    EXPECT_EQ(seqs, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})) << "a window of 8";
    EXPECT_EQ(x_status.tx_frames, 8);
    // Four acknowledged with credit 8: four outstanding, four more may go.
    peer(la(4, 8));
    run(20);
    seqs.clear();
    Bytes more = data_of(take().of(MNP_LT), &seqs);
    EXPECT_EQ(seqs, (std::vector<int>{9, 10, 11, 12}));
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_TRUE(got == data);

    // Credit 0 makes the peer busy; credit again lets the rest go.
    computer_sends(data);
    peer(la(12, 0));
    run(20);
    EXPECT_EQ(take().count(MNP_LT), 0);
    peer(la(12, 2));
    run(20);
    seqs.clear();
    data_of(take().of(MNP_LT), &seqs);
    EXPECT_EQ(seqs, (std::vector<int>{13, 14}));

    // A credit below the frames outstanding leaves no credit (not 255).
    peer(la(12, 1));
    run(20);
    EXPECT_EQ(mnp_sk, 0);
    EXPECT_EQ(take().count(MNP_LT), 0);
}

// An LA must acknowledge a frame on the line: one past the last frame sent
// (or far outside the window) is not used, in either LA form; one within
// frees what it acknowledges.
TEST_F(MnpData, AnAcknowledgementOutsideTheWindowIsNotUsed) {
    computer_sends(text("one"));
    run();
    computer_sends(text("two"));
    run();
    computer_sends(text("three"));
    run();
    ASSERT_EQ(take().count(MNP_LT), 3);
    ASSERT_EQ(mnp_ns, 3);
    for (const Bytes& outside : {la(4, 8), la(200, 8), Bytes{7, 0x05, 1, 1, 4, 2, 1, 8}}) {
        peer(outside);
        run();
        EXPECT_EQ(mnp_last_ack, 0) << int(outside[0] == 3 ? outside[2] : outside[4]);
    }
    peer(Bytes{7, 0x05, 1, 1, 2, 2, 1, 8});  // the long form, within
    run();
    EXPECT_EQ(mnp_last_ack, 2);
    peer(la(3, 8));
    run();
    EXPECT_EQ(mnp_last_ack, 3);
    EXPECT_EQ(mnp_sk, 8);
}

// An LN is eight octets: a shorter one is no break.
TEST_F(MnpData, AnLnShorterThanEightOctetsIsNoBreak) {
    Bytes short_ln = ln(1, 1);
    short_ln.pop_back();
    peer(short_ln);
    run();
    EXPECT_EQ(take().count(MNP_LNA), 0);
    EXPECT_EQ(io_uart_status & LEAD_BREAK_RECEIVED, 0);
    EXPECT_EQ(computer_gets(), Bytes{});
    peer(ln(1, 3));
    run();
    EXPECT_EQ(take().of(MNP_LNA), (std::vector<Bytes>{lna(1)}));
    EXPECT_NE(io_uart_status & LEAD_BREAK_RECEIVED, 0);
}

// An LA is four octets (eight in the long form): a shorter one acknowledges
// nothing, and its missing credit is never read from an older frame.
TEST_F(MnpData, AnLaShorterThanItsFormIsNotUsed) {
    computer_sends(text("one"));
    run();
    ASSERT_EQ(take().count(MNP_LT), 1);
    // The peer's frame leaves zeros where the credits of both forms stand.
    peer(lt(1, Bytes(6, 0x00)));
    run();
    for (const Bytes& cut : {Bytes{3, 0x05, 1}, Bytes{7, 0x05, 1, 1, 1, 2, 1}}) {
        peer(cut);
        run();
        EXPECT_EQ(mnp_last_ack, 0) << cut.size();
        EXPECT_EQ(lapm_remote_busy, 0) << cut.size();
    }
    peer(la(1, 8));
    run();
    EXPECT_EQ(mnp_last_ack, 1);
    EXPECT_EQ(mnp_sk, 8);
}

TEST_F(MnpData, UnacknowledgedFramesGoAgainUntilTheLinkGivesUp) {
    computer_sends(text("one"));
    run();
    computer_sends(text("two"));
    run();
    ASSERT_EQ(take().count(MNP_LT), 2);
    // The peer's periodic LA for what it had before does not hold the
    // repetition back.
    std::uint32_t from = x_current_time();
    bool acked_1500 = false, acked_4500 = false;
    while (take().count(MNP_LT) == 0 && x_current_time() - from < 7000) {
        std::uint32_t t = x_current_time() - from;
        if ((t >= 1500 && !acked_1500) || (t >= 4500 && !acked_4500)) {
            peer(la(0, 8));
            (t >= 4500 ? acked_4500 : acked_1500) = true;
        }
        run();
    }
    int t = static_cast<int>(x_current_time() - from);
    EXPECT_GE(t, 5000);
    EXPECT_LE(t, 5030);
    run();
    // Twelve periods without progress end the link with LD, and the call is
    // cleared 100 ms later.
    t = run_while([] { return mnp_state == MNP_DATA; }, 70000);
    EXPECT_GE(t, 10 * 5000);
    EXPECT_LE(t, 11 * 5000 + 300);
    EXPECT_EQ(mnp_state, MNP_CLEARING);
    run(10);
    EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN_NO_CARRIER), 1u);
    EXPECT_GE(take().count(MNP_LD), 9);
}

TEST_F(MnpData, IncomingFramesInSequenceReachTheComputerAndAreAcknowledged) {
    peer(lt(1, text("hello ")));
    run();
    EXPECT_EQ(computer_gets(), text("hello "));
    std::vector<Bytes> las = take().of(MNP_LA);
    ASSERT_EQ(las.size(), 1u);
    EXPECT_EQ(las[0], la(1, 8));
    peer(lt(3, text("lost before")));  // 2 was lost
    run();
    EXPECT_EQ(computer_gets(), Bytes{});
    EXPECT_EQ(x_status.rx_frame_errors, 1);
    EXPECT_EQ(take().count(MNP_LA), 0);
    peer(lt(2, text("world")));
    run();
    EXPECT_EQ(computer_gets(), text("world"));
    EXPECT_EQ(take().of(MNP_LA).at(0), la(2, 8));
    // Without traffic an LA goes every 3 s.
    run(350);
    EXPECT_EQ(take().count(MNP_LA), 1);
}

TEST_F(MnpData, SequencesWrapAtBothEnds) {
    Bytes want, got;
    for (int i = 1; i <= 300; ++i) {
        Bytes d = datalink::random_bytes(40, static_cast<unsigned>(i));
        want.insert(want.end(), d.begin(), d.end());
        peer(lt(static_cast<std::uint8_t>(i), d));
        computer_sends(d);
        run();
        Bytes r = computer_gets();
        got.insert(got.end(), r.begin(), r.end());
        Sent s = take();
        ASSERT_EQ(s.count(MNP_LT), 1) << i;
        EXPECT_EQ(s.of(MNP_LT)[0], lt(static_cast<std::uint8_t>(i), d));
        peer(la(static_cast<std::uint8_t>(i), 8));
        run();
    }
    EXPECT_TRUE(got == want);
    EXPECT_EQ(x_status.rx_frame_errors, 0);
}

TEST_F(MnpData, AComputerThatDoesNotReadMakesTheModemBusy) {
    // 20 frames of 250 octets: the DTE transmit ring holds 4095.
    Bytes want;
    std::uint8_t seq = 1;
    for (; seq <= 17; ++seq) {
        Bytes d = datalink::random_bytes(250, seq);
        want.insert(want.end(), d.begin(), d.end());
        peer(lt(seq, d));
        run();
    }
    EXPECT_EQ(lapm_local_busy, 1);
    std::vector<Bytes> las = take().of(MNP_LA);
    ASSERT_FALSE(las.empty());
    EXPECT_EQ(las.back(), la(16, 0)) << "the partly delivered frame is not acknowledged; no credit";
    // A frame arriving while busy is not taken.
    Bytes d18 = datalink::random_bytes(250, 18);
    peer(lt(18, d18));
    run();
    EXPECT_EQ(x_status.rx_frames, 17);
    // The computer reads: the rest of frame 17 follows, then credit again.
    Bytes got = computer_gets();
    run();
    Bytes rest = computer_gets();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(lapm_local_busy, 0);
    EXPECT_EQ(take().of(MNP_LA).back(), la(17, 8));
    // The peer repeats 17 by mistake and 18: each reaches the computer once.
    peer(lt(17, datalink::random_bytes(250, 17)));
    run();
    peer(lt(18, d18));
    run();
    EXPECT_TRUE(computer_gets() == d18);
}

TEST_F(MnpData, BreakBothWays) {
    // From the computer: LN with attention type 3; the LNA moves our
    // attention sequence on.
    S[123] = 3;
    x_send_mail(IO_MSG_BREAK, TASK_IO, 0, 0);
    run();
    EXPECT_EQ(take().of(MNP_LN), (std::vector<Bytes>{ln(1, 3)}));
    EXPECT_EQ(io_uart_status & LEAD_SENDING_BREAK, 0);
    peer(lna(1));
    run();
    EXPECT_EQ(mnp_vsa, 2);

    // From the peer, destructive: the computer gets the break and both ends
    // number afresh.
    peer(lt(1, text("abc")));
    run();
    computer_gets();
    UART_Flush(1);
    peer(ln(1, 1));
    run();
    EXPECT_EQ(take().of(MNP_LNA), (std::vector<Bytes>{lna(1)}));
    EXPECT_NE(io_uart_status & LEAD_BREAK_RECEIVED, 0);
    EXPECT_EQ(computer_gets(), Bytes{0x00});
    peer(lt(1, text("again")));
    computer_sends(text("ours"));
    run();
    EXPECT_EQ(computer_gets(), text("again"));
    EXPECT_EQ(take().of(MNP_LT), (std::vector<Bytes>{lt(1, text("ours"))}));
}

// A break while the line is busy waits as an LN in the control-frame slot.
// What the link asks for meanwhile (the LA for an in-sequence frame, the LNA
// for the peer's own break) goes after it: the LN is never overwritten.
TEST_F(MnpData, ABreakWaitingForTheLineIsNotOverwritten) {
    const struct {
        const char* name;
        Bytes from_peer;
        std::vector<Bytes> control_frames;  // LN, LNA and LA frames on the line, in order
    } cases[] = {
        {"an in-sequence frame's LA", lt(1, text("x")), {ln(1, 3), la(1, 8)}},
        {"the LNA of the peer's break", ln(1, 3), {ln(1, 3), lna(1)}},
    };
    for (const auto& c : cases) {
        SetUp();
        S[123] = 3;
        // The DSP has not yet taken a long burst: no room for a frame.
        const std::vector<std::uint16_t> busy(800, DCE_FLAG_RAW | 0xFF);
        io_dce_tx_write(busy.data(), static_cast<std::uint32_t>(busy.size()));
        x_send_mail(IO_MSG_BREAK, TASK_IO, 0, 0);
        peer(c.from_peer);
        run(4);
        std::vector<Bytes> got;
        for (const Bytes& f : take().frames)
            if (f[1] == MNP_LN || f[1] == MNP_LNA || f[1] == MNP_LA) got.push_back(f);
        EXPECT_EQ(got, c.control_frames) << c.name;
        EXPECT_EQ(io_uart_status & LEAD_SENDING_BREAK, 0) << c.name;
    }
}

TEST_F(MnpData, Release) {
    // The peer's LD: LD on every tick, the call cleared after 100 ms.
    peer(ld(0));
    run();
    EXPECT_EQ(mnp_state, MNP_CLEARING);
    int t = run_while([] { return mnp_state != MNP_FINISHED; }, 1000);
    EXPECT_GE(t, 100);
    EXPECT_LE(t, 110);
    EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN_NO_CARRIER), 1u);
    EXPECT_GE(take().count(MNP_LD), 10);

    // A hang-up: LD on every tick, the data pump told after 200 ms.
    SetUp();
    x_send_mail(IO_MSG_HANGUP, TASK_IO, 0, 0);
    t = run_while([] { return mnp_state != MNP_FINISHED; }, 1000);
    EXPECT_GE(t, 200);
    EXPECT_LE(t, 210);
    EXPECT_EQ(dp->count(DP_MSG_HANGUP_IO), 1u);
    EXPECT_GE(take().count(MNP_LD), 20);
}

TEST_F(MnpData, OnLineCommandModeTakesNoFrames) {
    io_at_esc_detect = 1;
    peer(lt(1, text("held")));
    run(300);
    EXPECT_EQ(computer_gets(), Bytes{});
    EXPECT_EQ(take().of(MNP_LA).back(), la(0, 0)) << "no credit";
    io_at_esc_detect = 0;
    run(300);
    EXPECT_EQ(take().of(MNP_LA).back(), la(0, 8));
    peer(lt(1, text("held")));
    run();
    EXPECT_EQ(computer_gets(), text("held"));
}

TEST_F(Mnp, OctetFramingCarriesDataWithDoubledDle) {
    originate(lr(2, 8, 3, false));
    EXPECT_EQ(dp->count(DP_MSG_HDLC_MODE), 0u);
    peer(la(0, 8));
    Bytes d = {'a', DLE, 'b', DLE, DLE, SYN, DLE, ETX};
    computer_sends(d);
    run();
    Sent s = take();
    EXPECT_EQ(s.bad_crc, 0);
    EXPECT_EQ(s.of(MNP_LT), (std::vector<Bytes>{lt(1, d)}));
    peer(lt(1, d));
    run();
    EXPECT_EQ(computer_gets(), d);
}

// ------------------------------------------------------------ robustness

TEST_F(Mnp, OctetReceiverFindsFramesInNoise) {
    start(false);
    auto put = [](const Bytes& b) {
        std::vector<std::uint16_t> e(b.begin(), b.end());
        io_dce_rx_write(e.data(), static_cast<std::uint32_t>(e.size()));
    };
    auto receive = [] {
        for (int i = 0; i < 100; ++i)
            if (mnp_read_octet_from_dce_buf()) {
                Bytes f(lapm_receive_frame.octets, lapm_receive_frame.octets + lapm_receive_frame.length);
                lapm_clear_rx_frame();
                return f;
            }
        return Bytes{};
    };
    Bytes frame = lt(7, {DLE, SYN, DLE, 1, 2});
    // A restart inside a frame, a frame too long for the buffer, a bad CRC,
    // then good frames.
    Bytes restart = {SYN, DLE, STX, 1, 2, 3, SYN, DLE, STX};
    put(restart);
    put(octet_framed(frame));
    EXPECT_EQ(receive(), frame);
    Bytes huge = octet_framed(Bytes(300, 0x55));
    put(huge);
    Bytes bad = octet_framed(frame);
    bad[bad.size() - 1] ^= 1;
    put(bad);
    put(octet_framed(frame));
    EXPECT_EQ(receive(), frame);
    EXPECT_EQ(receive(), Bytes{});

    std::mt19937 gen(3);
    for (int round = 0; round < 200; ++round) {
        Bytes noise = datalink::random_bytes(gen() % 600, static_cast<unsigned>(round));
        for (auto& b : noise)
            if (gen() % 8 == 0) b = static_cast<std::uint8_t>(gen() % 2 ? SYN : DLE);
        put(noise);
        receive();
        // SYN DLE STX starts a frame afresh from any receiver state.
        put(octet_framed(frame));
        EXPECT_EQ(receive(), frame) << round;
    }
}

TEST_F(MnpData, RandomFramesInTheDataState) {
    std::mt19937 gen(4);
    const std::uint8_t types[] = {1, 2, 4, 5, 6, 7, 9};
    for (int i = 0; i < 3000 && mnp_state == MNP_DATA; ++i) {
        Bytes f = datalink::random_bytes(1 + gen() % LAPM_MAX_FRAME, static_cast<unsigned>(i));
        if (f.size() >= 2) f[1] = types[gen() % 7];
        if (gen() % 2) f[0] = static_cast<std::uint8_t>(gen() % 9);
        if (f.size() >= 2 && f[1] == MNP_LD) f[0] = 0;  // keep the link up
        peer(f);
        if (gen() % 4 == 0) computer_sends(datalink::random_bytes(gen() % 300, static_cast<unsigned>(i)));
        run();
        computer_gets();
        take();
    }
    EXPECT_EQ(mnp_state, MNP_DATA);
}

}  // namespace
