// V.90 calls to the digital server on the simulated exchange: the modem
// dials 2000, the server answers and offers V.90 over a digital network
// path set per test, the card's DSP learns that path, the controller designs
// the constellation and the server sends for it; its data link (spandsp's
// V.42 and V.42bis) brings the call up with error correction and
// compression, and its data reaches the computer intact.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/pcm/v90.h"
#include "sim/exchange.h"
#include "sim/lapm_server.h"
#include "sim/v90_digital_server.h"
#include "tests/datapump/call_fixture.h"
#include "tests/rig/rig.h"
#include "tests/pcm/v42_server_link.h"

namespace {

using namespace modem;
using sim::RobbedBit;

constexpr std::size_t kMegabyte = 1 << 20;

// English-like text and random octets in turn, 64 KB each.
std::vector<std::uint8_t> server_data(std::size_t size, unsigned seed) {
    static const char* const kWords[] = {"the ", "server ", "line ", "network ", "frame ", "of ", "and ",
                                         "to ",  "data ",   "rate ", "a ",       "is ",    "\r\n"};
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out;
    out.reserve(size);
    while (out.size() < size) {
        const std::size_t block_end = std::min(size, out.size() + 64 * 1024);
        const bool text = (out.size() / (64 * 1024)) % 2 == 0;
        while (out.size() < block_end) {
            if (text) {
                for (const char* c = kWords[random() % std::size(kWords)]; *c != 0; ++c) out.push_back(static_cast<std::uint8_t>(*c));
            } else {
                out.push_back(static_cast<std::uint8_t>(random()));
            }
        }
        out.resize(block_end);
    }
    return out;
}

class V90ServerCall : public calltest::CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        S[131] = 1;  // V.90 automatic
        S[56] = 6;   // error control when the far end has it
        S[57] = 2;   // and compression
        if (brevon_dspMseFac == 0) brevon_dspMseFac = 450;
        exchange = std::make_unique<sim::Exchange>();
        auto [card_end, exchange_end] = sim::make_line_pair();
        card_link = std::move(card_end);
        exchange->add_line("1001", std::move(exchange_end));
        auto [server_end, exchange_server_end] = sim::make_line_pair();
        exchange->add_line("2000", std::move(exchange_server_end));
        server = std::make_unique<sim::V90DigitalServer>(std::move(server_end), sim::V90Offer{});
        card->attach_line(card_link.get());
        line_script = [this](std::uint32_t) {
            exchange->poll();
            server->poll();
            card->poll();
        };
    }
    void TearDown() override {
        line_script = nullptr;
        server.reset();
        link.reset();
        exchange.reset();
        card->attach_line(nullptr);
        card_link.reset();
        CallTest::TearDown();
    }

    // Dials the server over the path and waits for the CONNECT text.
    std::string call(const sim::V90Offer& offer, std::size_t data_size) {
        link = std::make_unique<v90test::V42ServerLink>(server_data(data_size, 7));
        return dial(offer, link.get());
    }
    std::string dial(const sim::V90Offer& offer, sim::ServerDataLink* data_link) {
        server->set_offer(offer);
        server->set_data_link(data_link);
        S[7] = 60;
        type("ATDT2000\r");
        std::string seen;
        run_until(
            [&] {
                seen += computer_reads();
                return seen.find("CONNECT") != std::string::npos && seen.find("\\r\\n", seen.find("CONNECT")) != std::string::npos;
            },
            60000);
        return seen;
    }

    // What the computer reads (escaped) until all the server's data arrived
    // or limit_ms passed; true when it is all there, intact.
    ::testing::AssertionResult data_arrives(const std::vector<std::uint8_t>& data, std::uint32_t limit_ms) {
        const std::string want = rig::escape(std::string(data.begin(), data.end()));
        std::string got;
        run_until(
            [&] {
                got += computer_reads();
                return got.size() >= want.size();
            },
            limit_ms);
        if (got == want) return ::testing::AssertionSuccess();
        std::size_t first = 0;
        while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
        return ::testing::AssertionFailure() << "read " << got.size() << " of " << want.size()
                                             << " escaped octets; the first difference at " << first;
    }

    // The server hangs up: the modem reports NO CARRIER.
    void server_hangs_up() {
        server->hang_up();
        ASSERT_TRUE(run_until([&] { return dp_state != DP_V90; }, 10000));
        run_ms(500);
        EXPECT_NE(text().find("NO CARRIER"), std::string::npos);
    }

    std::unique_ptr<sim::Exchange> exchange;
    std::unique_ptr<sim::LineLink> card_link;
    std::unique_ptr<sim::V90DigitalServer> server;
    std::unique_ptr<v90test::V42ServerLink> link;
};

TEST_F(V90ServerCall, CleanPathConnectsAtTheDesignedRateWithV42bisAndCarriesAMegabyte) {
    const std::string connect = call(sim::V90Offer{}, kMegabyte);
    EXPECT_EQ(server->state(), sim::V90DigitalServer::State::data);
    EXPECT_NE(connect.find("CONNECT " + std::string(sRate[x_line_rate]) + " V42bis"), std::string::npos) << connect;
    EXPECT_GE(VpcmRate, 10) << "40000 bit/s or more";
    EXPECT_EQ(x_line_rate, VpcmRate + 33u);
    EXPECT_EQ(server->constellation().drn, VpcmRate) << "the server sends at the rate the host designed";
    EXPECT_EQ(server->constellation().sr, 1);
    ASSERT_TRUE(link->connected());
    EXPECT_EQ(x_modem_ec, 2u);
    EXPECT_EQ(v42bis_P0, link->p0()) << "both ends compress the same directions";
    EXPECT_TRUE(data_arrives(server_data(kMegabyte, 7), 400000));
}

struct PathCase {
    const char* name;
    sim::V90Offer offer;
    std::uint8_t loss;
    const char* robbed;  // as ATI11 shows the robbed-bit positions
    bool lower;          // below the clean path's rate (one robbed position may cost none)
};

sim::V90Offer path(int loss, bool a_law = false, std::array<RobbedBit, 6> robbed = {}) {
    sim::V90Offer o;
    o.network.loss_db = loss;
    o.network.a_law = a_law;
    o.network.robbed = robbed;
    return o;
}

class V90ServerPath : public V90ServerCall, public ::testing::WithParamInterface<PathCase> {};

// A pad or robbed bits on the path: the call still comes up, lower, with
// error correction, and the server's data arrives; ATI11 after the call
// shows the rate, the robbed bits and the digital loss.
TEST_P(V90ServerPath, ConnectsLowerAndReportsThePath) {
    const PathCase& c = GetParam();
    call(sim::V90Offer{}, 1024);
    const std::uint16_t clean = VpcmRate;
    ASSERT_NO_FATAL_FAILURE(server_hangs_up());
    const std::string connect = call(c.offer, 64 * 1024);
    ASSERT_NE(connect.find("CONNECT " + std::string(sRate[x_line_rate]) + " V42bis"), std::string::npos) << connect;
    if (c.lower) EXPECT_LT(VpcmRate, clean);
    else EXPECT_LE(VpcmRate, clean);
    EXPECT_EQ(server->constellation().drn, VpcmRate);
    EXPECT_EQ(x_status.digital_loss, c.loss);
    EXPECT_TRUE(data_arrives(server_data(64 * 1024, 7), 60000));
    const std::uint8_t rate = x_status.init_rx_rate;
    server_hangs_up();

    type("ATI11\r");
    run_ms(200);
    const std::string first = text();
    EXPECT_NE(first.find("V.90"), std::string::npos) << first;
    EXPECT_NE(first.find("Initial Receive  Carrier Rate       " + std::string(sRate[rate])), std::string::npos) << first;
    type(" ");
    run_ms(200);
    const std::string second = text();
    EXPECT_NE(second.find("Robbed-Bit Signaling                " + std::string(c.robbed) + " "), std::string::npos)
        << second;
    EXPECT_NE(second.find("Digital Loss                   (dB) " + std::to_string(c.loss) + " "), std::string::npos)
        << second;
}

// A path too noisy for V.90: the design fails, the modem falls back to V.34
// and the server trains with it; the call still ends with error correction
// and compression, and the data arrives.
TEST_F(V90ServerCall, NoisyPathFallsBackToV34) {
    sim::V90Offer noisy = path(6);
    noisy.dsp_noise = 0x700;
    const std::string connect = call(noisy, 64 * 1024);
    EXPECT_EQ(server->state(), sim::V90DigitalServer::State::v34);
    EXPECT_EQ(dp_vpcm_state, VpcmState::IN_V34) << "handed to the V.34 path";
    EXPECT_EQ(x_status.local_retrains, 1);
    EXPECT_LE(x_line_rate, 18u) << "a V.34 rate";
    EXPECT_NE(connect.find("CONNECT " + std::string(sRate[x_line_rate]) + " V42bis"), std::string::npos) << connect;
    EXPECT_TRUE(data_arrives(server_data(64 * 1024, 7), 60000));
}

// A 6 dB pad switched into the path while the server's data flows: the
// levels no longer fall where the constellation put them, the DSP's noise
// measure rises, and after the seconds of bad reception the fall-back check
// counts the modem retrains within V.90 (the DSP learns the new path, the
// host designs again, the server takes the new constellation); the call
// goes on, lower, with every octet intact. The server's link here is the
// simulator's own, which resends for as long as it takes: spandsp's gives up
// after its five tries (N400), before the retrain is over.
TEST_F(V90ServerCall, PadSwitchedInMidCallRetrainsWithinV90AndTheDataArrivesIntact) {
    S[42] = 1;  // automatic rate changes
    const std::size_t size = 256 * 1024;
    const std::vector<std::uint8_t> data = server_data(size, 7);
    sim::LapmServerLink own;
    own.set_handlers([&] { own.send(data); }, nullptr);
    const std::string connect = dial(sim::V90Offer{}, &own);
    ASSERT_NE(connect.find("CONNECT " + std::string(sRate[x_line_rate]) + " V42bis"), std::string::npos) << connect;
    const std::uint16_t clean = VpcmRate;
    const std::string want = rig::escape(std::string(data.begin(), data.end()));
    std::string got;
    run_until(
        [&] {
            got += computer_reads();
            return got.size() >= 32 * 1024;
        },
        60000);
    ASSERT_LT(got.size(), want.size()) << "the pad comes while data still flows";

    server->change_path(path(6));
    run_until(
        [&] {
            got += computer_reads();
            return got.size() >= want.size();
        },
        200000);
    EXPECT_TRUE(got == want) << "read " << got.size() << " of " << want.size() << " escaped octets";
    EXPECT_GE(x_status.local_retrains + x_status.remote_retrains, 1);
    EXPECT_EQ(dp_vpcm_state, VpcmState::ON_LINE) << "on line in V.90";
    EXPECT_GE(server->constellations(), 2) << "the server sends with the constellation of the retrain";
    EXPECT_LT(VpcmRate, clean);
    EXPECT_EQ(server->constellation().drn, VpcmRate);
    EXPECT_EQ(x_status.digital_loss, 6);
}

// A rate renegotiation asked for by the computer during the data: the DSP
// offers the data-mode design again, the host designs for the highest rate
// S131 allows, the server takes the new constellation, and the data is
// intact.
TEST_F(V90ServerCall, RateRenegotiationMidCallKeepsTheDataIntact) {
    const std::size_t size = 128 * 1024;
    const std::string connect = call(sim::V90Offer{}, size);
    ASSERT_NE(connect.find("CONNECT"), std::string::npos) << connect;
    ASSERT_GT(VpcmRate, 8);
    const std::vector<std::uint8_t> data = server_data(size, 7);
    const std::string want = rig::escape(std::string(data.begin(), data.end()));
    std::string got;
    run_until(
        [&] {
            got += computer_reads();
            return got.size() >= 16 * 1024;
        },
        60000);
    ASSERT_LT(got.size(), want.size());

    S[131] = 9;  // at most rate index 8
    x_send_mail(DP_MSG_RENEGOTIATE, TASK_DP, 0, 0);
    EXPECT_EQ(dp_vpcm_state, VpcmState::RENEGOTIATE) << "waiting for the DSP's data-mode design request";
    run_until(
        [&] {
            got += computer_reads();
            return got.size() >= want.size();
        },
        200000);
    // Asked for from the computer's side, the renegotiation ends as a return
    // on line does: with a CONNECT line for the new rate among the data.
    const std::string again = "\\r\\nCONNECT " + std::string(sRate[x_line_rate]) + " V42bis\\r\\n";
    const std::size_t where = got.find(again);
    ASSERT_NE(where, std::string::npos) << got.substr(0, 200);
    got.erase(where, again.size());
    EXPECT_TRUE(got == want) << "read " << got.size() << " of " << want.size() << " escaped octets";
    EXPECT_EQ(dp_vpcm_state, VpcmState::ON_LINE);
    EXPECT_EQ(server->constellations(), 2);
    EXPECT_LE(VpcmRate, 8);
    EXPECT_EQ(server->constellation().drn, VpcmRate);
    EXPECT_EQ(x_line_rate, VpcmRate + 33u);
}

constexpr RobbedBit N = RobbedBit::None;
constexpr RobbedBit F = RobbedBit::Forced;

INSTANTIATE_TEST_SUITE_P(Paths, V90ServerPath,
                         ::testing::Values(PathCase{"pad6", path(6), 6, "00", true},
                                           PathCase{"robbed2", path(0, false, {N, N, F, N, N, N}), 0, "04", false},
                                           PathCase{"pad3robbed4", path(3, false, {N, N, N, N, F, N}), 3, "10", true}),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

constexpr RobbedBit H = RobbedBit::HalfStep;
constexpr RobbedBit A = RobbedBit::Alternating;

// Every path of the table: ATDT2000 either connects in V.90 with V42bis or
// falls back to V.34 with V42bis, and the server's 64 KB arrive intact
// either way; a call never connects and corrupts. Where the design meets
// the path it is V.90; an A-law network with a pad (A-law networks carry
// none, and the design finds none there) falls back.
struct AnyPath {
    const char* name;
    sim::V90Offer offer;
    bool v90;
};

class V90EveryPath : public V90ServerCall, public ::testing::WithParamInterface<AnyPath> {};

TEST_P(V90EveryPath, ConnectsWithV42bisAndTheDataArrivesIntact) {
    const AnyPath& c = GetParam();
    const std::string connect = call(c.offer, 64 * 1024);
    ASSERT_NE(connect.find("CONNECT " + std::string(sRate[x_line_rate]) + " V42bis"), std::string::npos) << connect;
    EXPECT_EQ(dp_vpcm_state == VpcmState::ON_LINE, c.v90) << connect;
    EXPECT_EQ(server->state(), c.v90 ? sim::V90DigitalServer::State::data : sim::V90DigitalServer::State::v34);
    if (c.v90) {
        EXPECT_EQ(server->constellation().drn, VpcmRate);
    }
    EXPECT_TRUE(data_arrives(server_data(64 * 1024, 7), 60000));
}

sim::V90Offer noisy(sim::V90Offer o, double rms) {
    o.network.noise = rms;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, V90EveryPath,
    ::testing::Values(AnyPath{"mu0", path(0), true}, AnyPath{"mu3", path(3), true}, AnyPath{"mu6", path(6), true},
                      AnyPath{"a0", path(0, true), true}, AnyPath{"a3", path(3, true), false},
                      AnyPath{"a6", path(6, true), false},
                      AnyPath{"mu0Forced", path(0, false, {N, F, N, N, N, N}), true},
                      AnyPath{"mu3HalfStep", path(3, false, {N, N, N, H, N, N}), true},
                      AnyPath{"mu6ForcedHalfStep", path(6, false, {F, N, N, N, H, N}), true},
                      AnyPath{"mu0Alternating", path(0, false, {N, N, A, N, N, N}), true},
                      AnyPath{"mu0AlternatingLast", path(0, false, {N, N, N, N, N, A}), true},
                      AnyPath{"mu3Alternating", path(3, false, {N, A, N, N, N, N}), true},
                      AnyPath{"mu6AlternatingForced", path(6, false, {N, N, N, A, F, N}), true},
                      AnyPath{"a0Alternating", path(0, true, {N, N, N, A, N, N}), true},
                      AnyPath{"mu0Noisy", noisy(path(0), 40), true},
                      AnyPath{"mu0TooNoisy", noisy(path(0), 90), false}),
    [](const ::testing::TestParamInfo<AnyPath>& i) { return std::string(i.param.name); });

// AT-V90=23 asks for the highest rate: on a noisy path the design still
// meets the learned levels, the server sends with the constellation and the
// decoder runs, but data mode finds the noise too high and after its
// measuring time the modem falls back to V.34. Error control starts there
// afresh, on nothing the V.90 decoder left: the call comes up with V.42bis
// and carries the data.
TEST_F(V90ServerCall, FallBackFromDataModeConnectsWithV42bisAndCarriesData) {
    type("AT-V90=23\r");
    run_ms(300);
    ASSERT_EQ(S[131], 23);
    const std::string connect = call(noisy(path(0), 40), 64 * 1024);
    EXPECT_EQ(server->constellations(), 1) << "the V.90 start-up reached data mode";
    EXPECT_EQ(server->state(), sim::V90DigitalServer::State::v34);
    EXPECT_EQ(dp_vpcm_state, VpcmState::IN_V34);
    EXPECT_EQ(x_status.local_retrains, 1);
    EXPECT_LE(x_line_rate, 18u) << "a V.34 rate";
    EXPECT_NE(connect.find("CONNECT " + std::string(sRate[x_line_rate]) + " V42bis"), std::string::npos) << connect;
    EXPECT_EQ(x_modem_ec, 2u);
    EXPECT_TRUE(data_arrives(server_data(64 * 1024, 7), 60000));
}

// AT-V90=n caps the downstream rate at index n - 1. On a clean path with
// little noise, which would carry 56000 bit/s, each call designs exactly
// the cap, never more, and its CONNECT line shows the cap's rate, whatever
// rate the call before it had. A fall-back retrain for error-control
// trouble steps the limit down below the rate reached, and the new design
// keeps to the lower limit.
TEST_F(V90ServerCall, RateCapOfEachCallHoldsAfterAnEarlierCallAndAFallBackRetrain) {
    sim::V90Offer quiet;
    quiet.dsp_noise = 100;
    const struct {
        std::uint16_t cap;
        std::uint16_t after_retrain;  // 0: the retrain goes to V.34
    } caps[] = {{14, 8}, {2, 0}, {20, 18}, {8, 2}};
    for (const auto& c : caps) {
        SCOPED_TRACE(c.cap);
        type("AT-V90=" + std::to_string(c.cap + 1) + "\r");
        run_ms(300);
        const std::string connect = call(quiet, 1024);
        EXPECT_EQ(VpcmRate, c.cap);
        EXPECT_EQ(server->constellation().drn, c.cap);
        EXPECT_NE(connect.find("CONNECT " + std::string(sRate[c.cap + 33u]) + " V42bis"), std::string::npos)
            << connect;
        if (c.after_retrain != 0) {
            const int designs = server->constellations();
            x_send_mail(DP_MSG_EC_RETRAIN, TASK_DP, 0, 0);
            ASSERT_TRUE(run_until(
                [&] { return server->constellations() > designs && dp_vpcm_state == VpcmState::ON_LINE; }, 30000));
            EXPECT_EQ(VpcmRate, c.after_retrain);
            EXPECT_EQ(server->constellation().drn, VpcmRate);
            EXPECT_EQ(x_line_rate, VpcmRate + 33u);
        }
        ASSERT_NO_FATAL_FAILURE(server_hangs_up());
    }
}

// The path's noise: the DSP's learning measures it and the design keeps the
// points further apart, so a noisier path comes up at a lower rate.
TEST_F(V90ServerCall, NoisierPathDesignsALowerRate) {
    std::uint16_t rate[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string connect = call(noisy(path(0), i == 0 ? 10 : 40), 1024);
        ASSERT_NE(connect.find("V42bis"), std::string::npos) << connect;
        ASSERT_EQ(dp_vpcm_state, VpcmState::ON_LINE);
        rate[i] = VpcmRate;
        EXPECT_TRUE(data_arrives(server_data(1024, 7), 20000));
        server_hangs_up();
    }
    EXPECT_LT(rate[1], rate[0]);
}

}  // namespace

namespace {

// The server's offer and the modem's constellation cross the line as
// messages: they survive the line's encoding, and what the far end cannot
// use is refused rather than trusted.
TEST(V90LineMessages, RoundTripAndRefuseWhatCannotBeUsed) {
    sim::V90Offer offer;
    offer.network.a_law = true;
    offer.network.loss_db = 3;
    offer.network.noise = 12;
    offer.network.robbed = {RobbedBit::None, RobbedBit::Forced, RobbedBit::None,
                            RobbedBit::HalfStep, RobbedBit::None, RobbedBit::Alternating};
    offer.dsp_noise = 0x321;
    const auto bytes = sim::encode(sim::offer_message(offer));
    const auto back = sim::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(back.has_value());
    const auto o = sim::offer_from(*back);
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->network.a_law);
    EXPECT_EQ(o->network.loss_db, 3);
    EXPECT_EQ(o->network.noise, 12);
    EXPECT_EQ(o->network.robbed, offer.network.robbed);
    EXPECT_EQ(o->dsp_noise, 0x321);
    sim::LineMessage bad = sim::offer_message(offer);
    bad.b = 5;  // no such pad
    EXPECT_FALSE(sim::offer_from(bad).has_value());
    bad = sim::offer_message(offer);
    bad.data[2] = 9;  // no such robbed-bit type
    EXPECT_FALSE(sim::offer_from(bad).has_value());

    // 16 points at each position carry 24 bits: rate index 9 with Sr 1
    // (14 + 9 + 1 = 24 magnitude bits), not 10.
    sim::V90Constellation c;
    c.sr = 1;
    c.drn = 9;
    for (auto& points : c.codes)
        for (std::uint8_t k = 0; k < 16; ++k) points.push_back(static_cast<std::uint8_t>(40 + 4 * k));
    const auto cbytes = sim::encode(sim::constellation_message(c));
    const auto cback = sim::decode(cbytes.data(), cbytes.size());
    ASSERT_TRUE(cback.has_value());
    const auto got = sim::constellation_from(*cback);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->codes, c.codes);
    EXPECT_EQ(got->drn, 9);

    struct Case {
        const char* name;
        void (*spoil)(sim::LineMessage&);
    } cases[] = {
        {"more bits than the points carry", [](sim::LineMessage& m) { m.b = 10; }},
        {"a count beyond the data", [](sim::LineMessage& m) { m.data[0] = 200; }},
        {"codes out of order", [](sim::LineMessage& m) { std::swap(m.data[1], m.data[2]); }},
        {"a code above 127", [](sim::LineMessage& m) { m.data[16] = 128; }},
        {"no points at a position", [](sim::LineMessage& m) { m.data[0] = 0; }},
        {"Sr above 1", [](sim::LineMessage& m) { m.a = 2; }},
        {"truncated", [](sim::LineMessage& m) { m.data.resize(40); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sim::LineMessage m = sim::constellation_message(c);
        k.spoil(m);
        EXPECT_FALSE(sim::constellation_from(m).has_value());
    }
}

}  // namespace
