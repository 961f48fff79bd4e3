// V.8bis: the modem's own capability exchange for K56flex and V.70, and the
// exchange the computer drives with +A8T, against the DSP model's detector
// words and frames delivered through the DCE receive ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "controller/core/regs.h"
#include "controller/datalink/lapm.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/v8bis.h"
#include "controller/pcm/k56flex.h"
#include "tests/rig/rig.h"
#include "tests/rig/state_names.h"
#include "tests/datapump/v8/v8_fixture.h"

using namespace modem;
using enum modem::V8bisState;
using v8test::Octets;

namespace {

const Octets kMs56k = {0x11, 0xC9, 0x80, 0x80, 0x80, 0x07, 0xB5, 0x02, 0x00, 0x94, 0x01, 0x81, 0x82};
const Octets kMsV70 = {0x11, 0x89, 0x80, 0x80, 0x82, 0x09, 0xC6};
const Octets kClV70 = {0x12, 0x81, 0x80, 0x80, 0x82, 0x19, 0xC6};
Octets cl_56k(std::uint8_t first_provider, std::uint8_t division, std::uint8_t law = 0) {
    return {0x12, 0xC1, 0x80, 0x80, 0x80, 0x09, 0xB5, 0x02, first_provider, 0x94, division, 0x81, 0x43, 0x55,
            static_cast<std::uint8_t>(law << 5 | 0xC1)};
}

class V8bis : public v8test::V8Test {
protected:
    void SetUp() override {
        V8Test::SetUp();
        S[106] = 1;
        S[116] = 0;
        S[56] = 6;
        S[82] = 0;
        S[107] = 0;
        S[131] = 0;
    }

    // Runs the data answer until it returns 0 or hands over (K56flex).
    int answer(std::uint32_t limit_ms) {
        int result = -1;
        drive([&] { result = dp_v8bis_ans_background(); }, [&] { return result == 0 || dp_v8bis_state == ANS_DONE; },
              limit_ms);
        return result;
    }
    int originate(std::uint32_t limit_ms) {
        int result = -1;
        drive([&] { result = dp_v8bis_orig_background(); }, [&] { return result == 0 || dp_v8bis_state == ORIG_DONE; },
              limit_ms);
        if (dp_v8bis_state == ORIG_DONE) result = dp_v8bis_orig_background();
        return result;
    }

    // The peer of a data answer: responding dual tone, then single tone 9,
    // carrier, and `reply` once our CL is on the line.
    void answering_peer(const Octets& reply) {
        peer = [this, reply] {
            V8bisState s = dp_v8bis_state;
            card->set_ram(40, s == ANS_AWAIT_DUAL_TONE ? 0x03 : s == ANS_AWAIT_SINGLE_TONE ? 8 : 0);
            if (s == ANS_AWAIT_CARRIER) card->set_ram(58, 0x08);
            if (s == ANS_AWAIT_MS && !sent_) {
                receive_frame(reply);
                sent_ = true;
            }
        };
    }
    bool sent_ = false;
};

TEST_F(V8bis, OurMessagesParseAsTheirKind) {
    // What we send in one direction is what we accept in the other.
    struct Case {
        Octets frame;
        std::uint8_t (*parse)();
        bool accepted;
    };
    const Case cases[] = {
        {cl_56k(0x00, 0x01), get_56k_v8bis_cl_msg, true}, {kMs56k, get_56k_v8bis_ms_msg, true},
        {kClV70, get_v70_v8bis_cl_msg, true},             {kMsV70, get_v70_v8bis_ms_msg, true},
        {kMs56k, get_56k_v8bis_cl_msg, false},            {kClV70, get_56k_v8bis_cl_msg, false},
        {kMsV70, get_56k_v8bis_ms_msg, false},            {kMs56k, get_v70_v8bis_cl_msg, false},
        {cl_56k(0x01, 0x02), get_56k_v8bis_cl_msg, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        lapm_receive_frame.state = 1;
        lapm_receive_frame.length = static_cast<std::uint16_t>(cases[i].frame.size());
        std::copy(cases[i].frame.begin(), cases[i].frame.end(), lapm_receive_frame.octets);
        EXPECT_EQ(cases[i].parse() != 0, cases[i].accepted) << "case " << i;
    }
}

TEST_F(V8bis, ProviderByteFromTheCapabilities) {
    struct Case {
        std::uint8_t first, division, expected;
    };
    for (Case c : {Case{0x00, 0x01, 0x4A}, Case{0x00, 0x03, 0x20}, Case{0x05, 0x01, 0x4A}}) {
        Octets f = cl_56k(c.first, c.division);
        lapm_receive_frame.length = static_cast<std::uint16_t>(f.size());
        std::copy(f.begin(), f.end(), lapm_receive_frame.octets);
        rx_manuf_id_2nd_byte = 0;
        ASSERT_EQ(get_56k_v8bis_cl_msg(), 1);
        EXPECT_EQ(rx_manuf_id_2nd_byte, c.expected);
        EXPECT_EQ(division_code, c.division);
        EXPECT_EQ(k56_version, 3);
        EXPECT_EQ(rx_v8bis_cl_msg[0], f.size());
        EXPECT_EQ(rx_v8bis_cl_msg[15], f[14]);
    }
}

// Frames from the line as long as the receiver takes them: the CL copy
// holds 29 octets, every parser's walk over parameter chains that never end
// stops at the frame's end, and the received text stops at 372 characters.
TEST_F(V8bis, LongFramesStayWithinEveryBuffer) {
    auto put = [](const Octets& f) {
        lapm_receive_frame.state = 1;
        lapm_receive_frame.length = static_cast<std::uint16_t>(f.size());
        std::copy(f.begin(), f.end(), lapm_receive_frame.octets);
    };
    Octets endless(LAPM_MAX_FRAME, 0x7F);  // no octet ends a chain
    for (std::uint8_t kind : {0x11, 0x12}) {
        endless[0] = kind;
        endless[1] = 0xC1;
        put(endless);
        EXPECT_EQ(get_56k_v8bis_cl_msg(), 0);
        EXPECT_EQ(get_v70_v8bis_cl_msg(), 0);
        EXPECT_EQ(get_56k_v8bis_ms_msg(), 0);
        EXPECT_EQ(get_v70_v8bis_ms_msg(), 0);
    }
    endless[0] = 0x12;
    put(endless);
    get_56k_v8bis_cl_msg();
    EXPECT_EQ(rx_v8bis_cl_msg[0], RX_V8BIS_CL_MSG_SIZE - 1);
    EXPECT_TRUE(std::equal(rx_v8bis_cl_msg + 1, rx_v8bis_cl_msg + RX_V8BIS_CL_MSG_SIZE, endless.begin()));

    Octets numbered(LAPM_MAX_FRAME);
    for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i] = static_cast<std::uint8_t>(i);
    put(numbered);
    std::uint16_t length = save_rx_data(0);
    EXPECT_EQ(length, V8BIS_TEXT_SIZE);
    EXPECT_EQ(std::string(v8bis_ptr->rx_text + V8BIS_TEXT_SIZE - 4, 4), "B8B9") << "octets 184 and 185";
    EXPECT_EQ(v8bis_ptr->rx_raw[V8BIS_RAW_SIZE - 1], 185);
    put(numbered);
    EXPECT_EQ(save_rx_data(length), V8BIS_TEXT_SIZE) << "a second frame adds nothing";
}

TEST_F(V8bis, LoneNakOctetIsNoMessage) {
    receive_frame({0xFC});
    EXPECT_EQ(v8bis_get_rx_msg(), 0);
    receive_frame({0x14});
    EXPECT_EQ(v8bis_get_rx_msg(), 1);
}

TEST_F(V8bis, StartsRefuseWhatTheSettingsDoNotAllow) {
    struct Case {
        std::uint8_t s38, s82, s106, s116, s56;
        bool originate, answer;
    };
    const Case cases[] = {
        {1, 0, 1, 0, 6, true, false},      {100, 0, 1, 0, 6, true, true}, {0, 1, 1, 0, 6, true, true},
        {0, 0, 1, 0, 6, false, false},     {100, 0, 2, 0, 6, false, false}, {100, 0, 1, 1, 6, false, false},
        {100, 0, 1, 0, 10, false, false},
    };
    for (const Case& c : cases) {
        S[38] = c.s38;
        S[82] = c.s82;
        S[106] = c.s106;
        S[116] = c.s116;
        S[56] = c.s56;
        EXPECT_EQ(dp_v8bis_originate() != 0, c.originate) << int(c.s38) << "," << int(c.s82);
        S[38] = c.s38;
        EXPECT_EQ(dp_v8bis_answer() != 0, c.answer) << int(c.s38) << "," << int(c.s82);
    }
}

TEST_F(V8bis, AutomaticK56flexSkipsTheExchange) {
    S[38] = 0xFA;
    ASSERT_EQ(dp_v8bis_originate(), 1);
    EXPECT_EQ(dp_v8bis_orig_background(), 1);
    EXPECT_EQ(S[107], 1);
    S[107] = 0;
    ASSERT_EQ(dp_v8bis_answer(), 1);
    EXPECT_EQ(S[107], 1);
    EXPECT_EQ(dp_v8bis_ans_background(), 1);
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(command_p1(0x07).empty());
}

TEST_F(V8bis, AnswerAgreesOnK56flex) {
    S[38] = 100;
    S[108] = 1;
    ASSERT_EQ(dp_v8bis_answer(), 1);
    answering_peer(kMs56k);
    EXPECT_EQ(answer(10000), 1);
    EXPECT_EQ(S[107], 1);
    EXPECT_EQ(manuf_id_2nd_byte, 0x94);
    EXPECT_EQ(k56_version, 2);
    // Initiating dual tone then single tone 3, our CL, then the ACK.
    EXPECT_EQ(command_p1(0x07), (Octets{2, 1}));
    EXPECT_EQ(frames(), (std::vector<Octets>{cl_56k(0x00, 0x01, 1), Octets{0x14}}));
}

TEST_F(V8bis, AnswerSendsNakWhenAsked) {
    S[38] = 100;
    ASSERT_EQ(dp_v8bis_answer(), 1);
    // A V.70 mode select to a K56flex offer, asking for a NAK.
    answering_peer(kMsV70);
    EXPECT_EQ(answer(10000), 0);
    EXPECT_EQ(S[107], 0);
    EXPECT_EQ(frames().back(), Octets{0x1A});
}

TEST_F(V8bis, AnswerWithoutAResponseGivesUp) {
    S[38] = 100;
    ASSERT_EQ(dp_v8bis_answer(), 1);
    std::uint32_t start = x_current_time();
    EXPECT_EQ(answer(5000), 0);
    // 400 + 100 ms of tones, then 800 ms waiting for the response (the DSP
    // RAM clearing before costs virtual time of its own).
    EXPECT_GE(x_current_time() - start, 1300u);
    EXPECT_LE(x_current_time() - start, 1700u);
    EXPECT_TRUE(frames().empty());
}

TEST_F(V8bis, OriginateAgreesOnK56flex) {
    S[38] = 1;
    ASSERT_EQ(dp_v8bis_originate(), 1);
    peer = [this] {
        V8bisState s = dp_v8bis_state;
        card->set_ram(40, s == ORIG_AWAIT_TONE ? 4 : 0);  // the answerer's single tone 3
        if (s == ORIG_AWAIT_CL && !sent_) {
            receive_frame(cl_56k(0x00, 0x01));
            sent_ = true;
        }
        if (s == ORIG_AWAIT_CARRIER) card->set_ram(58, 0x08);
        if (s == ORIG_AWAIT_ACK) receive_frame({0x14});
    };
    EXPECT_EQ(originate(10000), 1);
    EXPECT_EQ(S[107], 1);
    EXPECT_EQ(rx_cl & 1, 1);
    EXPECT_EQ(rx_manuf_id_2nd_byte, 0x4A);
    EXPECT_EQ(frames(), std::vector<Octets>{kMs56k});
    // Responding dual tone and single tone 9.
    EXPECT_EQ(command_p1(0x07), (Octets{2, 1}));
    EXPECT_EQ(card->ram(5), 16321);
}

// Our mode select answered by a NAK, by another message or by nothing
// within 500 ms: no K56flex (nor V.70), the ordinary originate follows, as
// the answerer makes the ordinary answer.
TEST_F(V8bis, OriginateGoesOnOnlyAfterAnAck) {
    const struct {
        const char* name;
        Octets reply;  // empty: none
        int result;
    } rows[] = {
        {"ACK", {0x14}, 1}, {"NAK", {0x1A}, 0}, {"a capability message", kClV70, 0}, {"nothing", {}, 0},
    };
    for (const auto& r : rows) {
        SetUp();
        S[38] = 1;
        S[82] = 1;
        dp_state = DP_CALL_PROGRESS;
        ASSERT_EQ(dp_v8bis_originate(), 1);
        sent_ = false;
        peer = [this, &r] {
            V8bisState s = dp_v8bis_state;
            card->set_ram(40, s == ORIG_AWAIT_TONE ? 4 : 0);
            if (s == ORIG_AWAIT_CL && !sent_) {
                receive_frame(cl_56k(0x00, 0x01));
                sent_ = true;
            }
            if (s == ORIG_AWAIT_CARRIER) card->set_ram(58, 0x08);
            if (s == ORIG_AWAIT_ACK && !r.reply.empty()) receive_frame(r.reply);
        };
        std::uint32_t start = x_current_time();
        EXPECT_EQ(originate(10000), r.result) << r.name;
        EXPECT_EQ(S[107], r.result) << r.name;
        EXPECT_EQ(dp_state == DP_K56FLEX, r.result == 1) << r.name;
        EXPECT_EQ(S[56], 6) << r.name;  // V.70 not chosen either
        if (r.reply.empty()) {
            EXPECT_LT(x_current_time() - start, 10000u) << r.name;
        }
    }
}

// A second call after one with an exchange: what the first peer told is
// gone. A call without an exchange of its own (S38=0xFA) takes the
// country's line law, not the first peer's A-law, and has no server to
// report; a call with an exchange of its own takes its peer's.
TEST_F(V8bis, SecondCallKeepsNothingOfTheFirstPeer) {
    auto exchange = [this](const Octets& cl) {
        S[38] = 1;
        dp_state = DP_CALL_PROGRESS;
        EXPECT_EQ(dp_v8bis_originate(), 1);
        sent_ = false;
        peer = [this, cl] {
            V8bisState s = dp_v8bis_state;
            card->set_ram(40, s == ORIG_AWAIT_TONE ? 4 : 0);
            if (s == ORIG_AWAIT_CL && !sent_) {
                receive_frame(cl);
                sent_ = true;
            }
            if (s == ORIG_AWAIT_CARRIER) card->set_ram(58, 0x08);
            if (s == ORIG_AWAIT_ACK) receive_frame({0x14});
        };
        EXPECT_EQ(originate(10000), 1);
        peer = nullptr;
        check_Mu_law_A_law();
    };
    S[137] = 16;  // a mu-law country
    S[108] = 0;
    exchange(cl_56k(0x00, 0x01, 1));
    EXPECT_EQ(Mu_Law, 0) << "the first peer's A-law";
    EXPECT_EQ(rx_manuf_id_2nd_byte, 0x4A);
    EXPECT_NE(rx_v8bis_cl_msg[0], 0);

    S[38] = 0xFA;
    dp_state = DP_CALL_PROGRESS;
    ASSERT_EQ(dp_v8bis_originate(), 1);
    EXPECT_EQ(dp_v8bis_orig_background(), 1);
    check_Mu_law_A_law();
    EXPECT_EQ(Mu_Law, 1) << "the country's law";
    EXPECT_EQ(rx_manuf_id_2nd_byte, 0);
    EXPECT_EQ(manuf_id_2nd_byte, 0);
    EXPECT_EQ(k56_version, 0);
    for (std::size_t i = 0; i < RX_V8BIS_CL_MSG_SIZE; ++i) EXPECT_EQ(rx_v8bis_cl_msg[i], 0) << i;

    // A shorter message from a provider without the division keeps nothing
    // of a longer one before it: the law octet its provider code points at
    // lies past its end.
    Octets longer = cl_56k(0x00, 0x01, 1);
    longer.insert(longer.end(), {0x21, 0x22, 0x23});
    exchange(longer);
    EXPECT_EQ(Mu_Law, 0);
    Octets shorter = cl_56k(0x00, 0x02, 0);
    exchange(shorter);
    EXPECT_EQ(rx_manuf_id_2nd_byte, 0x20);
    EXPECT_EQ(Mu_Law, 1);
    EXPECT_EQ(rx_v8bis_cl_msg[0], shorter.size());
    for (std::size_t i = shorter.size() + 1; i < RX_V8BIS_CL_MSG_SIZE; ++i) EXPECT_EQ(rx_v8bis_cl_msg[i], 0) << i;

    // The same on the answering side.
    exchange(cl_56k(0x00, 0x01, 1));
    EXPECT_EQ(Mu_Law, 0);
    S[38] = 0xFA;
    ASSERT_EQ(dp_v8bis_answer(), 1);
    check_Mu_law_A_law();
    EXPECT_EQ(Mu_Law, 1);
    EXPECT_EQ(rx_v8bis_cl_msg[0], 0);
}

TEST_F(V8bis, OriginateWithoutACapabilityMessageGivesUp) {
    S[38] = 1;
    ASSERT_EQ(dp_v8bis_originate(), 1);
    peer = [this] { card->set_ram(40, dp_v8bis_state == ORIG_AWAIT_TONE ? 16 : 0); };  // code 6: straight to listening
    EXPECT_EQ(originate(10000), 0);
    EXPECT_EQ(S[107], 0);
    EXPECT_TRUE(frames().empty());
}

// A voice call offers V.70: the answerer's V.70 capabilities, our mode
// select, and the call goes on to call progress with V.70 chosen; a NAK
// instead sends the ordinary calling tone.
TEST_F(V8bis, VoiceOriginateChoosesV70OnAck) {
    struct Case {
        Octets answer;
        CallState dp_state_after;
        std::uint8_t s56;
    };
    for (const Case& c : {Case{{0x14}, DP_CALL_PROGRESS, 10}, Case{{0x1A}, DP_CALLING_TONE_PAUSE, 6}}) {
        S[116] = 1;
        S[85] = 1;
        S[56] = 6;
        line.clear();
        sent_ = false;
        ASSERT_EQ(dp_v8bis_voice_originate(), 1);
        dp_state = DP_V8BIS_VOICE_ORIGINATE;
        peer = [&] {
            V8bisState st = dp_v8bis_state;
            card->set_ram(58, st == VOICE_ORIG_AWAIT_CARRIER || st == VOICE_ORIG_AWAIT_ACK_CARRIER ? 0x08 : 0);
            if (st == VOICE_ORIG_AWAIT_CL && !sent_) {
                receive_frame(kClV70);
                sent_ = true;
            }
            if (st == VOICE_ORIG_AWAIT_ACK) receive_frame(c.answer);
        };
        drive([] { dp_v8bis_voice_orig_background(); }, [] { return dp_state != DP_V8BIS_VOICE_ORIGINATE; }, 10000);
        EXPECT_EQ(dp_state, c.dp_state_after);
        EXPECT_EQ(S[56], c.s56);
        EXPECT_EQ(frames(), std::vector<Octets>{kMsV70});
    }
}

// ------------------------------------------------------------ DTE control

class V8bisDte : public v8test::V8Test {
protected:
    void SetUp() override {
        V8Test::SetUp();
        S[106] = 2;
        S[184] = 12;
        v8bis_app_reset();
        V8bis_Options[0] = 0;
        V8bis_Options[1] = V8BIS_NOT_GIVEN;
        V8bis_Options[2] = 0;
        V8bis_Options[3] = 0;
        dp_state = DP_V8BIS_DTE;
        x_modem_mode = MODE_DATA;
        io->take_text();
    }
    void run(std::uint32_t ms) {
        drive([] { v8bis_dte_control_background(); }, [] { return false; }, ms);
    }
    // The time of each DSP command with the given code since the test began.
    std::vector<std::uint32_t> times;
};

TEST_F(V8bisDte, SignalThenMessage) {
    V8bis_Options[0] = 3;
    v8bis_msg1[0] = 0x12;
    v8bis_msg1[1] = 0x34;
    v8bis_ptr->msg1_count = 2;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> tones;
    std::uint32_t start = x_current_time();
    card->after_command = [&](const sim::DspCard::Command& c) {
        if (c.code == 0x07 || c.code == 0x1B) tones.emplace_back(x_current_time() - start, c.code);
    };
    v8bis_new_cmd();
    EXPECT_EQ(x_modem_state, 4u);
    EXPECT_EQ(S[116], 1);
    run(1000);
    ASSERT_GE(tones.size(), 3u);
    EXPECT_EQ(tones[0].second, 0x07);  // dual tone
    EXPECT_EQ(tones[1].second, 0x07);  // single tone
    EXPECT_EQ(tones[2].second, 0x1B);  // V.21 transmitter
    EXPECT_NEAR(tones[1].first - tones[0].first, 400.0, 20.0);
    // 100 ms after the single tone, 100 ms more, then the V.8bis image is
    // loaded before the V.21 transmitter starts.
    EXPECT_GE(tones[2].first - tones[1].first, 200u);
    EXPECT_EQ(card->ram(17), 12);  // the DTE's transmit level
    EXPECT_EQ(frames(), std::vector<Octets>{(Octets{0x12, 0x34})});
}

// Messages without a signal; the mode the exchange began in comes back
// afterwards, whether one message was sent or two.
TEST_F(V8bisDte, MessagesAloneKeepTheModemMode) {
    // A data-mode exchange first, then one in voice mode.
    for (std::uint8_t count2 : {0, 1}) {
        const std::uint32_t mode = count2 == 0 ? 0 : 2;
        line.clear();
        v8bis_msg1[0] = 0x21;
        v8bis_msg2[0] = 0x42;
        v8bis_ptr->msg1_count = 1;
        v8bis_ptr->msg2_count = count2;
        x_modem_mode = mode;
        v8bis_new_cmd();
        EXPECT_EQ(v8bis_state, V8bisDteState::SEND_DUAL_TONE);
        run(1500);
        EXPECT_EQ(x_modem_mode, mode) << int(count2);
        std::vector<Octets> want{{0x21}};
        if (count2 != 0) want.push_back({0x42});
        EXPECT_EQ(frames(), want);
        EXPECT_TRUE(command_p1(0x07).empty());
    }
}

TEST_F(V8bisDte, ASignalOtherThanSixOrTenIsReportedAtOnce) {
    v8bis_ptr->armed = 1;
    v8bis_state = V8bisDteState::ARM_SINGLE_TONE;
    card->set_ram(40, 1);
    run(200);
    EXPECT_EQ(rig::escape(io->take_text()), rig::escape("\r\n+A8R: 1\r\n"));
    EXPECT_EQ(v8bis_state, V8bisDteState::LISTEN_SETUP);
}

TEST_F(V8bisDte, MessagesAreReportedTogether) {
    struct Case {
        Octets second;
        const char* text;
    };
    for (const Case& c : {Case{{0xCC, 0xDD}, "\r\n+A8R: 6,AABB,CCDD\r\n"}, Case{{0xFC}, "\r\n+A8R: 6,AABB\r\n"}}) {
        v8bis_ptr->armed = 1;
        v8bis_state = V8bisDteState::ARM_SINGLE_TONE;
        bool sent = false;
        peer = [&] {
            card->set_ram(40, v8bis_state <= V8bisDteState::AWAIT_SIGNAL ? 16 : 0);
            if (v8bis_state == V8bisDteState::AWAIT_CARRIER) card->set_ram(58, 0x08);
            if (v8bis_state == V8bisDteState::AWAIT_MESSAGE && !sent) {
                receive_frame({0xAA, 0xBB});
                receive_frame(c.second);
                sent = true;
            }
        };
        run(1000);
        EXPECT_EQ(rig::escape(io->take_text()), rig::escape(c.text));
        card->set_ram(58, 0);
    }
}

// The window for a second message after the first: one that begins within
// 100 ms is reported with the first, even when its octets take longer to
// arrive (up to 1500 ms); without one begun by then the first is reported
// alone.
TEST_F(V8bisDte, SecondMessageWindow) {
    const struct {
        const char* name;
        std::uint32_t begins_ms;  // the second frame's first octet, after the first frame
        std::uint32_t ends_ms;    // its last octet
        const char* text;
        std::uint32_t reported_min, reported_max;  // after the first frame
    } rows[] = {
        {"whole within 100 ms", 50, 50, "\r\n+A8R: 6,AABB,CCDD\r\n", 50, 70},
        {"begun within 100 ms, ended at 400", 50, 400, "\r\n+A8R: 6,AABB,CCDD\r\n", 400, 420},
        {"none within 100 ms", 300, 300, "\r\n+A8R: 6,AABB\r\n", 100, 120},
        {"begun, never ended", 50, 100000, "\r\n+A8R: 6,AABB\r\n", 1500, 1520},
    };
    for (const auto& r : rows) {
        SetUp();
        v8bis_ptr->armed = 1;
        v8bis_state = V8bisDteState::ARM_SINGLE_TONE;
        std::uint32_t first_at = 0, reported_at = 0;
        std::string text;
        peer = [&] {
            card->set_ram(40, v8bis_state <= V8bisDteState::AWAIT_SIGNAL ? 16 : 0);
            if (v8bis_state == V8bisDteState::AWAIT_CARRIER) card->set_ram(58, 0x08);
            if (v8bis_state == V8bisDteState::AWAIT_MESSAGE && first_at == 0) {
                receive_frame({0xAA, 0xBB});
                first_at = x_current_time();
            }
            if (first_at == 0) return;
            std::uint32_t t = x_current_time() - first_at;
            if (t >= r.begins_ms && t < r.begins_ms + 10) {
                std::uint16_t sof = DCE_FLAG_SOF | 0xCC;
                io_dce_rx_write(&sof, 1);
            }
            if (t >= r.ends_ms && t < r.ends_ms + 10) {
                std::uint16_t eof = DCE_FLAG_EOF | 0xDD;
                io_dce_rx_write(&eof, 1);
            }
            if (reported_at == 0) {
                text += io->take_text();
                if (!text.empty()) reported_at = t;
            }
        };
        run(3000);
        EXPECT_EQ(rig::escape(text), rig::escape(r.text)) << r.name;
        EXPECT_GE(reported_at, r.reported_min) << r.name;
        EXPECT_LE(reported_at, r.reported_max) << r.name;
        card->set_ram(58, 0);
    }
}

TEST_F(V8bisDte, AnswerToneIsReportedOnce) {
    V8bis_Options[1] = 0;
    v8bis_dte_cmd_tones_detection_setup();
    EXPECT_EQ(command_p1(0x08), Octets{7});
    v8bis_state = V8bisDteState::COMMAND_TONES;
    card->set_ram(40, 64);
    run(1000);
    EXPECT_EQ(rig::escape(io->take_text()), rig::escape("\r\n+A8A: 1\r\n"));
}

TEST_F(V8bisDte, NothingToSendEndsACommandWait) {
    v8bis_ptr->command_waiting = 1;
    x_modem_state = 6;
    v8bis_new_cmd();
    EXPECT_EQ(x_modem_state, 4u);
    EXPECT_EQ(v8bis_ptr->command_waiting, 1);
    EXPECT_EQ(v8bis_state, V8bisDteState::WATCH);
}

}  // namespace

namespace {

// The handset's dual-tone detector, on the DSP's energy words: the two tone
// energies measured against the running total. A line whose total energy
// reads 0 divides by nothing; a balanced pair is heard on the third reading
// in a row; a single tone or silence never is.
TEST_F(V8bisDte, HandsetDualToneDetectorWeighsBothTonesAgainstTheTotal) {
    v8bis_handset_dualtones_detection_setup();
    auto reading = [&](std::uint16_t e1, std::uint16_t e2, std::uint16_t total) {
        card->set_ram(2977, e1);
        card->set_ram(2979, e2);
        card->set_ram(2981, total);
        card->set_ram(3141, 1);
        return v8bis_handset_dualtones_detect();
    };
    EXPECT_EQ(v8bis_handset_dualtones_detect(), 0) << "no new reading";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(reading(0, 0, 0), 0) << "silence";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(reading(4000, 0, 0), 0) << "one tone";
    EXPECT_EQ(reading(4000, 3000, 0), 0);
    EXPECT_EQ(reading(4000, 3000, 0), 0);
    EXPECT_EQ(reading(4000, 3000, 0), 1) << "the third balanced reading, with no total energy";
    EXPECT_EQ(card->ram(3141), 0) << "each reading is taken once";
    EXPECT_EQ(reading(4000, 500, 10), 0) << "too far apart";
}

}  // namespace

namespace {

// The voice answer: with the handset lifted, the caller's handset dual tone
// takes the line; its single tone 5 starts the exchange: our V.70
// capabilities, its mode select, our ACK; a V.70 call then rings and is
// answered at S0. A NAK request is answered with NAK and V.70 is not chosen.
TEST_F(V8bis, VoiceAnswerOffersV70AndAnswersAtS0) {
    struct Case {
        Octets ms;
        std::uint8_t s56;
        std::uint8_t rings;
    };
    for (const Case& c : {Case{kMsV70, 10, 1}, Case{{0x11, 0x89 | 0x08, 0x80, 0x80, 0x80, 0x01, 0x80}, 6, 0}}) {
        SetUp();
        S[116] = 1;
        S[0] = 1;
        S[1] = 0;
        S[56] = 6;
        // The handset is thought lifted: the on-hook input must hold for a
        // second before it counts.
        dp_local_phone_state = 2;
        S[90] = 1;
        dp_init_local_phone_timer();
        ASSERT_EQ(dp_v8bis_voice_answer(), 1);
        dp_state = DP_V8BIS_VOICE_ANSWER;
        sent_ = false;
        line.clear();
        peer = [&] {
            V8bisState st = dp_v8bis_state;
            // The handset dual tone: both tones, well above the total.
            if (st == VOICE_ANS_AWAIT_DUAL_TONE) {
                card->set_ram(2977, 4000);
                card->set_ram(2979, 3000);
                card->set_ram(2981, 100);
                card->set_ram(3141, 1);
            }
            card->set_ram(40, st == VOICE_ANS_AWAIT_SINGLE_TONE ? 8 : 0);  // single tone 5
            card->set_ram(58, st == VOICE_ANS_AWAIT_CARRIER ? 0x08 : 0);
            if (st == VOICE_ANS_AWAIT_MS && !sent_) {
                receive_frame(c.ms);
                sent_ = true;
            }
        };
        drive([] { dp_v8bis_voice_ans_background(); },
              [] { return dp_v8bis_state == VOICE_ANS_DONE || dp_state == DP_ANSWER_OFFHOOK; }, 10000);
        drive([] { dp_v8bis_voice_ans_background(); }, [] { return dp_v8bis_state != VOICE_ANS_DONE; }, 100);
        EXPECT_EQ(S[56], c.s56);
        EXPECT_EQ(S[1], c.rings);
        EXPECT_EQ(dp_state, c.rings != 0 ? DP_ANSWER_OFFHOOK : DP_V8BIS_VOICE_ANSWER);
        std::vector<Octets> sent = frames();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], kClV70);
        ASSERT_EQ(sent[1].size(), 1u);
        EXPECT_EQ((sent[1][0] & 0x0F) == 4, c.s56 == 10) << "ACK for V.70, NAK when asked";
        EXPECT_FALSE(taken_codes(0x11).empty()) << "off hook for the exchange";
    }
}

}  // namespace

namespace {

// The call-progress watch for the answerer's V.8bis dual tone: heard when
// the detector has shown it for more than 150 ms, and only where the
// settings let a data call use V.8bis; then the single-tone detector is set
// up.
TEST_F(V8bis, DataCallDualToneIsHeardOnlyWhereV8bisMayRun) {
    struct Case {
        std::uint8_t s38, s106, s82, s56, s116;
        bool heard;
    };
    const Case cases[] = {
        {1, 1, 0, 6, 0, true},    // K56flex on
        {0, 1, 1, 6, 0, true},    // V.70 offered
        {0, 1, 0, 6, 0, false},   // neither
        {0, 2, 1, 6, 0, false},   // V.8bis under the computer's control
        {0, 1, 1, 10, 0, false},  // V.70 already chosen
        {1, 1, 1, 0, 0, false},   // no error control with V.70 offered
        {1, 1, 0, 6, 1, false},   // a voice call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.s38) << " " << int(c.s106) << " " << int(c.s82) << " "
                                        << int(c.s56) << " " << int(c.s116));
        S[38] = c.s38;
        S[106] = c.s106;
        S[82] = c.s82;
        S[56] = c.s56;
        S[116] = c.s116;
        card->set_ram(40, 0);
        v8bis_datacall_dualtones_detect();  // forget any earlier reading
        card->clear_commands();
        card->set_ram(40, 3072);
        std::uint32_t start = x_current_time();
        bool heard = false;
        drive([&] { heard = heard || v8bis_datacall_dualtones_detect() != 0; }, [&] { return heard; }, 400);
        EXPECT_EQ(heard, c.heard);
        if (c.heard) {
            EXPECT_GT(x_current_time() - start, 150u);
            EXPECT_EQ(card->ram(29), 8798) << "the single-tone detector's filter words";
        }
    }
}

// A failed comparison of V.8bis states names both states.
TEST(V8bisStateNames, EachStateHasItsOwnNameAndNumber) {
    rig::expect_distinct_state_names(v8bis_state_name, 256);
    rig::expect_distinct_state_names(v8bis_dte_state_name, 256);
    EXPECT_EQ(rig::printed(V8bisState::ANS_AWAIT_MS), "answer await MS (32)");
    EXPECT_EQ(rig::printed(V8bisDteState::COMMAND_TONES), "command tones (26)");
    EXPECT_EQ(rig::printed(static_cast<V8bisState>(2)), "? (2)") << "2 is no state";
}

}  // namespace
