// A V.90 call as the computer sees it: ATDT, the answer tone, the V.90
// start-up against the DSP model's V.90 personality on a simulated digital
// network, CONNECT with the rate the design chose, the server's data read
// from the modem, and ATI11 after the call with the V.90 diagnostics. The
// call runs in plain asynchronous mode: the server has no error-correcting
// data link.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "controller/pcm/v90.h"
#include "sim/dsp_v90.h"
#include "tests/datapump/call_fixture.h"
#include "tests/pcm/pcm_peer.h"

namespace {

using namespace modem;
using sim::RobbedBit;

class V90AtCall : public calltest::CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        S[131] = 1;  // V.90 automatic
        if (brevon_dspMseFac == 0) brevon_dspMseFac = 450;
        line_script = [this](std::uint32_t) {
            if (!dsp) return;
            if (dp_state == DP_V90 && dsp->phase() == sim::V90Personality::Phase::off) dsp->start();
            dsp->poll();
        };
    }
    void TearDown() override {
        line_script = nullptr;
        dsp.reset();
        CallTest::TearDown();
    }

    void call(const sim::PcmNetwork& net) {
        dsp = std::make_unique<sim::V90Personality>(*card, net, 400);
        call_progress_tone(1000000);
        type("ATDT2000\r");
        ASSERT_TRUE(run_until([&] { return taken_codes(0x0A).size() == 4; }, 15000));
        no_call_progress_tone();
        answer_tone(true);
        ASSERT_TRUE(run_until([&] { return dp_state == DP_V90; }, 10000));
        answer_tone(false);
        ASSERT_TRUE(run_until([&] { return io->count(IO_MSG_CONNECT) == 1; }, 20000));
        run_ms(300);
    }

    std::unique_ptr<sim::V90Personality> dsp;
};

TEST_F(V90AtCall, DialConnectReadAndDiagnostics) {
    sim::PcmNetwork net;
    net.loss_db = 3;
    net.robbed[4] = RobbedBit::Forced;
    call(net);
    const std::string connect = text();
    EXPECT_NE(connect.find("CONNECT " + std::string(sRate[x_line_rate])), std::string::npos) << connect;
    EXPECT_GE(VpcmRate, 5);
    EXPECT_EQ(x_line_rate, VpcmRate + 33u);
    computer_reads();

    // Printable characters, so that what the computer reads compares as is.
    std::mt19937 rng(4);
    std::string sent(200 * 1024, ' ');
    for (char& c : sent) c = static_cast<char>('A' + rng() % 26);
    for (std::size_t from = 0; from < sent.size(); from += 4096) {
        pcmtest::Bits bits;
        std::vector<std::uint8_t> chunk(sent.begin() + static_cast<std::ptrdiff_t>(from),
                                        sent.begin() + static_cast<std::ptrdiff_t>(std::min(sent.size(), from + 4096)));
        pcmtest::put_chars(bits, chunk, 0);
        dsp->send_bits(bits);
        ASSERT_TRUE(run_until([&] { return dsp->bits_waiting() == 0; }, 60000));
    }
    run_ms(500);
    const std::string got = computer_reads();
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the server's characters arrive intact";

    // The server goes: the receive level falls away and the call ends.
    card->set_ram(74, 0);
    dsp.reset();
    ASSERT_TRUE(run_until([&] { return dp_state != DP_V90; }, 5000));
    run_ms(500);
    EXPECT_NE(text().find("NO CARRIER"), std::string::npos);

    type("ATI11\r");
    run_ms(200);
    const std::string first = text();
    EXPECT_NE(first.find("V.90"), std::string::npos) << first;
    EXPECT_NE(first.find("Initial Receive  Carrier Rate       " + std::string(sRate[x_status.init_rx_rate])),
              std::string::npos)
        << first;
    type(" ");
    run_ms(200);
    const std::string second = text();
    EXPECT_NE(second.find("Robbed-Bit Signaling                10 "), std::string::npos) << second;
    EXPECT_NE(second.find("Digital Loss                   (dB) 3 "), std::string::npos) << second;
}

}  // namespace
