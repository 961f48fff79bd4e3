// The V.90 server's own V.42 link, frame by frame, as the modem would see
// it on the V.34 data path (whole frames, FCS left to the DSPs): the XID
// answer, establishment, acknowledgement and go-back-N recovery, the break
// and the release, and V.42bis transparent mode's escapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/lapm_server.h"
#include "sim/line.h"

namespace {

using Frame = std::vector<std::uint8_t>;

// Addresses: the modem (the originator) sends its commands with C/R 1 and
// its responses with C/R 0; the server (the answerer) the other way round.
constexpr std::uint8_t kCmd = 0x03;
constexpr std::uint8_t kRsp = 0x01;
constexpr std::uint8_t kServerCmd = 0x01;
constexpr std::uint8_t kServerRsp = 0x03;

// The modem's XID command: 16-bit FCS, N401 128 octets, k 15, V.42bis
// offered in both directions with N2 2048 and N7 32.
const Frame kXid = {kCmd, 0xBF, 0x82, 0x80, 0x00, 0x13, 0x03, 0x03, 0x8A, 0x89, 0x00, 0x05, 0x02, 0x04, 0x00,
                    0x06, 0x02, 0x04, 0x00, 0x07, 0x01, 0x0F, 0x08, 0x01, 0x0F, 0xF0, 0x00, 0x0F, 0x00, 0x03,
                    'V',  '4',  '2',  0x01, 0x01, 0x03, 0x02, 0x02, 0x08, 0x00, 0x03, 0x01, 0x20};

class LapmServer : public ::testing::Test {
protected:
    void SetUp() override {
        sim::clock_use_virtual(true);
        sim::clock_set_ticks(0);
        link.set_handlers([this] { ++ups; }, [this](const std::vector<std::uint8_t>& d) {
            received.insert(received.end(), d.begin(), d.end());
        });
        link.start(true);
    }

    void put(const Frame& f, bool bad = false) {
        std::vector<std::uint8_t> pairs;
        for (std::size_t i = 0; i < f.size(); ++i) {
            std::uint8_t flags = sim::octet_flag::raw;
            if (i == 0) flags |= sim::octet_flag::sof;
            if (i + 1 == f.size()) flags |= sim::octet_flag::eof | (bad ? sim::octet_flag::bad : 0);
            pairs.push_back(f[i]);
            pairs.push_back(flags);
        }
        link.upstream(pairs);
    }
    // The frames the server sends now.
    std::vector<Frame> take() {
        std::vector<Frame> out;
        const auto pairs = link.next_octets(4096);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            if (pairs[i + 1] & sim::octet_flag::sof) out.emplace_back();
            out.back().push_back(pairs[i]);
        }
        return out;
    }
    void establish() {
        put(kXid);
        put({kCmd, 0x7F});  // SABME, P
        take();
    }

    sim::LapmServerLink link;
    int ups = 0;
    std::vector<std::uint8_t> received;
};

TEST_F(LapmServer, AnswersXidWithTheValuesInForceAndSabmeWithUa) {
    put(kXid);
    const auto xid = take();
    ASSERT_EQ(xid.size(), 1u);
    const Frame want = {kServerRsp, 0xBF, 0x82, 0x80, 0x00, 0x13, 0x03, 0x03, 0x8A, 0x89, 0x00, 0x05, 0x02, 0x04,
                        0x00, 0x06, 0x02, 0x04, 0x00, 0x07, 0x01, 0x0F, 0x08, 0x01, 0x0F, 0xF0, 0x00, 0x0F, 0x00,
                        0x03, 'V', '4', '2', 0x01, 0x01, 0x02, 0x02, 0x02, 0x08, 0x00, 0x03, 0x01, 0x20};
    EXPECT_EQ(xid[0], want) << "a response (C/R 1 from the answerer), F set, V.42bis towards the modem only";
    EXPECT_EQ(link.p0(), 2);
    EXPECT_EQ(ups, 0);

    put({kCmd, 0x7F});
    EXPECT_EQ(take(), std::vector<Frame>({{kServerRsp, 0x73}})) << "UA with F";
    EXPECT_EQ(ups, 1);
    EXPECT_TRUE(link.connected());
}

TEST_F(LapmServer, SmallerValuesOfTheModemAreTaken) {
    Frame xid = kXid;
    xid[13] = 0x01;  // N401 32 octets (256 bits)
    xid[17] = 0x01;
    xid[21] = 0x03;  // k 3
    xid[24] = 0x03;
    xid[35] = 0x01;  // V.42bis only from the modem: none for the server to give
    put(xid);
    const auto r = take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 25u) << "no V.42bis group";
    EXPECT_EQ(r[0][13], 0x01);
    EXPECT_EQ(r[0][21], 0x03);
    EXPECT_EQ(link.p0(), 0);
    put({kCmd, 0x7F});
    take();

    link.send(std::vector<std::uint8_t>(200, 'x'));
    const auto frames = take();
    ASSERT_EQ(frames.size(), 3u) << "k frames outstanding at most";
    for (const auto& f : frames) EXPECT_LE(f.size(), 3u + 32u);
}

TEST_F(LapmServer, DeliversInSequenceRejectsAGapAndGoesBackOnReject) {
    establish();
    put({kCmd, 0x00, 0x00, 'a', 'b'});     // I, N(S) 0
    put({kCmd, 0x04, 0x00, 'z'});           // I, N(S) 2: frame 1 lost
    put({kCmd, 0x02, 0x00, 'c'}, true);     // frame 1 damaged: not seen
    EXPECT_EQ(std::string(received.begin(), received.end()), "ab");
    auto f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], Frame({kServerRsp, 0x09, 0x02})) << "REJ N(R) 1";
    put({kCmd, 0x02, 0x00, 'c'});
    EXPECT_EQ(std::string(received.begin(), received.end()), "abc");
    EXPECT_EQ(take(), std::vector<Frame>({{kServerRsp, 0x01, 0x04}})) << "RR N(R) 2";

    // Three I-frames out; the modem rejects from N(S) 1: 1 and 2 go again.
    link.send({'1'});
    take();
    link.send({'2'});
    take();
    link.send({'3'});
    take();
    put({kRsp, 0x09, 0x02});  // REJ N(R) 1
    f = take();
    EXPECT_EQ(f, std::vector<Frame>({{kServerCmd, 0x02, 0x04, '2'}, {kServerCmd, 0x04, 0x04, '3'}}));
    EXPECT_EQ(link.retransmissions(), 2u);

    // Unacknowledged for longer than T401: everything outstanding again.
    sim::clock_add_ticks(25000);
    f = take();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0][1], 0x02);
    EXPECT_EQ(link.retransmissions(), 4u);
    put({kRsp, 0x01, 0x06});  // RR N(R) 3
    EXPECT_TRUE(take().empty()) << "nothing outstanding, nothing to acknowledge";
}

TEST_F(LapmServer, PollBreakAndRelease) {
    establish();
    put({kCmd, 0x01, 0x01});  // RR command with P
    EXPECT_EQ(take(), std::vector<Frame>({{kServerRsp, 0x01, 0x01}})) << "RR response with F";
    put({kCmd, 0x03, 0xC0, 0x80});  // UI: destructive break with sequence bit 1
    EXPECT_EQ(take(), std::vector<Frame>({{kServerRsp, 0x03, 0xE0}})) << "BRKACK with the same bit";
    put({kCmd, 0x53});  // DISC, P
    EXPECT_EQ(take(), std::vector<Frame>({{kServerRsp, 0x73}}));
    EXPECT_FALSE(link.connected());
}

TEST_F(LapmServer, TransparentModeEscapesTheCyclingEscapeCharacter) {
    establish();
    // The escape character starts at 0 and moves on by 51 each time it is
    // sent: 0, then 51, then 102.
    link.send({0x00, 51, 0x00, 102, 51});
    const auto f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], Frame({kServerCmd, 0x00, 0x00, 0x00, 0x01, 51, 0x01, 0x00, 102, 0x01, 51}));
}

TEST_F(LapmServer, AnswersOdpWithAdpOnlyBeforeTheFirstFrame) {
    link.upstream({0x11, 0x00, 0x91, 0x00});  // ODP characters
    const auto pairs = link.next_octets(4);
    EXPECT_EQ(pairs, std::vector<std::uint8_t>({0x45, 0, 0x43, 0, 0x45, 0, 0x43, 0}));
    put(kXid);
    const auto after = take();
    ASSERT_EQ(after.size(), 1u) << "the XID's answer; ADP is over";
    link.upstream({0x11, 0x00});
    EXPECT_TRUE(link.next_octets(4).empty());
}

}  // namespace
