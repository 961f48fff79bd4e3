// V.90 downstream end to end below the data link: the host designs the
// constellation from what the DSP learned on a simulated digital network,
// the server's transmitter encodes HDLC frames for that constellation, the
// network carries the PCM codes (pad, robbed bits), the DSP slices them with
// the host's slicer tables and hands the symbols over the dual port, and the
// host decoder, descrambler and deframer must give back the frames.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/regs.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/pcm/constellation.h"
#include "controller/pcm/pcm_intake.h"
#include "controller/pcm/v90.h"
#include "platform/nt/ntkern.h"
#include "sim/clock.h"
#include "sim/pcm_network.h"
#include "sim/v90_server.h"
#include "tests/datapump/dsp_fixture.h"
#include "tests/pcm/pcm_peer.h"

namespace {

using namespace modem;
using sim::RobbedBit;

class Downstream : public dsptest::DspTest {
protected:
    void SetUp() override {
        DspTest::SetUp();
        unmask_normal();
        S[131] = 1;
        S[107] = 1;
        V34Mode = 0;
        VpcmMaxRate = 20;
        dp_vpcm_state = VpcmState::DATA_CONSTELLATIONS;
        brevon_dspMseFac = 450;
        io_init_dce_rx_fifo();
    }

    // Learning, both designs, the decoder's start; false when no design.
    bool design(const sim::PcmNetwork& net, std::uint16_t noise) {
        init_ll_para();
        std::mt19937 rng(11);
        auto t = net.learn(rng);
        for (int p = 0; p < 6; ++p)
            for (int c = 1; c < 120; ++c)
                card->set_ram(static_cast<std::uint16_t>(9360 + 120 * p + c), t[static_cast<std::size_t>(p)][static_cast<std::size_t>(c)]);
        for (int p = 0; p < 6; ++p) card->set_ram(static_cast<std::uint16_t>(935 + (p + 1) % 6), net.reported_type(p));
        card->set_ram(8471, net.a_law ? 1 : 0);
        card->set_ram(10226, 20);
        card->set_ram(1282, noise);
        dp_download_cpt();
        if (fail != 0 || dp_download_cp() == 0) return false;
        io_init_pdm();
        dp_init_vpcm_decoder();
        return true;
    }

    // What the DSP sends the server: the points of each position in the
    // network's law, the redundancy and the rate.
    sim::V90Constellation constellation() const {
        sim::V90Constellation c;
        c.sr = cpcpt_value[718];
        c.drn = card->ram(10235);
        for (int p = 0; p < 6; ++p)
            for (int code = 0; code < 128; ++code)
                if (card->ram(static_cast<std::uint16_t>(9273 + 8 * p + code / 16)) >> (code % 16) & 1)
                    c.codes[static_cast<std::size_t>(p)].push_back(static_cast<std::uint8_t>(code));
        return c;
    }

    // The PCM codes through the network and the DSP's slicer into the
    // dual port, in blocks of 16 in robbed-bit phase order; the decoder
    // runs every few blocks.
    std::vector<std::uint16_t> receive(const sim::PcmNetwork& net, const std::vector<std::uint8_t>& pcm) {
        std::vector<std::uint8_t> symbols;
        for (std::size_t n = 0; n < pcm.size(); ++n) {
            const int p = static_cast<int>(n % 6);
            const std::uint16_t at = static_cast<std::uint16_t>(p == 5 ? 9360 : 9460 + 100 * p);
            std::uint16_t table[102];
            for (int i = 0; i < 102; ++i) table[i] = card->ram(static_cast<std::uint16_t>(at + i));
            double level = net.level(pcm[n] & 0x7F, p, static_cast<std::uint32_t>(n / 6));
            symbols.push_back(sim::slice_symbol(table, level, (pcm[n] & 0x80) != 0));
        }
        std::uint8_t phase = 0;
        for (std::size_t at = 0; at + 16 <= symbols.size(); at += 16) {
            std::array<std::uint8_t, 16> b{};
            for (std::size_t k = 0; k < 16; ++k) b[k] = symbols[at + k];
            card->receive_pcm_block(b, phase);
            while (card->receive_waiting()) sim::hardware_poll();
            phase = static_cast<std::uint8_t>((phase + 4) % 6);
            if ((at / 16) % 4 == 3) dp_vpcm_decoder();
        }
        dp_vpcm_decoder();
        return pcmtest::take_dce_rx();
    }
};

struct Case {
    const char* name;
    sim::PcmNetwork net;
};

sim::PcmNetwork path(int loss, std::array<RobbedBit, 6> robbed = {}) {
    sim::PcmNetwork n;
    n.loss_db = loss;
    n.robbed = robbed;
    return n;
}

TEST_F(Downstream, FramesArriveWholeOverTheDesignedConstellation) {
    const RobbedBit N = RobbedBit::None;
    const Case cases[] = {
        {"0 dB", path(0)},
        {"3 dB", path(3)},
        {"6 dB", path(6)},
        {"robbed bit", path(0, {N, N, RobbedBit::Forced, N, N, N})},
        {"half-step and robbed", path(3, {RobbedBit::Forced, N, N, N, RobbedBit::HalfStep, N})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(design(c.net, 400));
        sim::V90Constellation cons = constellation();
        for (int p = 0; p < 6; ++p) ASSERT_EQ(cons.codes[static_cast<std::size_t>(p)].size(), Vpcm_M_Level[p]);
        sim::V90DownstreamEncoder enc(cons);

        std::mt19937 rng(static_cast<unsigned>(cons.drn));
        std::vector<std::vector<std::uint8_t>> frames;
        pcmtest::Bits bits;
        for (int i = 0; i < 8; ++i) pcmtest::put_octet(bits, 0x7E);
        for (int f = 0; f < 12; ++f) {
            std::vector<std::uint8_t> data(20 + 17 * f);
            for (auto& o : data) o = static_cast<std::uint8_t>(rng());
            pcmtest::put_hdlc_frame(bits, data);
            frames.push_back(data);
        }
        for (int i = 0; i < 40; ++i) pcmtest::put_octet(bits, 0x7E);
        DpIdleFillChar = 0x7E;
        std::vector<std::uint16_t> got = receive(c.net, enc.encode(bits));

        std::vector<std::uint16_t> want;
        for (const auto& data : frames)
            for (std::size_t i = 0; i < data.size(); ++i)
                want.push_back(static_cast<std::uint16_t>((i == 0 ? DCE_FLAG_SOF : 0) | (i + 1 == data.size() ? DCE_FLAG_EOF : 0) | data[i]));
        EXPECT_EQ(got, want) << "rate index " << cons.drn;
    }
}

}  // namespace
