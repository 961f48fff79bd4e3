// The V.90 constellation design over simulated digital networks: the
// learned levels come from a network path (pad, law, robbed bits, noise),
// and the design must find the gain, law and robbed-bit classes, lay out
// the training points and choose a data-mode rate whose points keep their
// distance and the power limit.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datapump/dsp.h"
#include "controller/pcm/constellation.h"
#include "controller/pcm/constellation_tables.h"
#include "controller/pcm/v90.h"
#include "sim/pcm_network.h"
#include "tests/datapump/dsp_fixture.h"

namespace {

using namespace modem;
using sim::RobbedBit;

class Design : public dsptest::DspTest {
protected:
    void SetUp() override {
        DspTest::SetUp();
        unmask_normal();
        S[131] = 1;
        S[137] = 0;
        VpcmMaxRate = 20;
        dp_vpcm_state = VpcmState::TRAINING_DESIGN;
        brevon_dspMseFac = 450;
        init_ll_para();
    }

    std::int32_t rate_on(const sim::PcmNetwork& net, std::uint16_t noise);
    void learn(const sim::PcmNetwork& net, std::uint16_t noise_value = 100, std::uint16_t power_index = 20,
               std::uint16_t search_learned = 0) {
        std::mt19937 rng(7);
        auto t = net.learn(rng);
        for (int p = 0; p < 6; ++p)
            for (int c = 1; c < 120; ++c)
                card->set_ram(static_cast<std::uint16_t>(9360 + 120 * p + c), t[static_cast<std::size_t>(p)][static_cast<std::size_t>(c)]);
        for (int p = 0; p < 6; ++p) card->set_ram(static_cast<std::uint16_t>(935 + (p + 1) % 6), net.reported_type(p));
        card->set_ram(8471, net.a_law ? 1 : 0);
        card->set_ram(10226, power_index);
        card->set_ram(10227, search_learned);
        card->set_ram(1282, noise_value);
    }
};

struct Network {
    const char* name;
    sim::PcmNetwork net;
    std::int32_t gain_q14;        // expected gain, within 1 %
    std::int32_t law;             // ll_para[35]
    std::array<std::int32_t, 6> classes;
    std::uint8_t digital_loss;    // as ATI11 reports it
    std::uint32_t robbed_map;     // likewise
    std::int32_t drn;             // data design at a noise value of 400: the rate index
    std::array<std::int32_t, 6> m;  // and the points per position
};

sim::PcmNetwork path(int loss, bool a_law = false, std::array<RobbedBit, 6> robbed = {}, double noise = 0) {
    sim::PcmNetwork n;
    n.loss_db = loss;
    n.a_law = a_law;
    n.robbed = robbed;
    n.noise = noise;
    return n;
}

constexpr RobbedBit N = RobbedBit::None;
constexpr RobbedBit F = RobbedBit::Forced;
constexpr RobbedBit H = RobbedBit::HalfStep;
constexpr RobbedBit A = RobbedBit::Alternating;

const Network kNetworks[] = {
    {"0 dB mu-law", path(0), 16384, 0, {0, 0, 0, 0, 0, 0}, 0, 0, 15, {32, 32, 32, 32, 32, 32}},
    {"3 dB mu-law", path(3), 11599, 0, {0, 0, 0, 0, 0, 0}, 3, 0, 12, {23, 23, 23, 23, 22, 22}},
    {"6 dB mu-law", path(6), 8211, 0, {0, 0, 0, 0, 0, 0}, 6, 0, 10, {18, 18, 18, 18, 18, 18}},
    {"0 dB A-law", path(0, true), 16384, 1, {0, 0, 0, 0, 0, 0}, 0, 0, 15, {32, 32, 32, 32, 32, 32}},
    {"one robbed position", path(0, false, {N, N, F, N, N, N}), 16384, 0, {0, 0, 1, 0, 0, 0}, 0, 0x04, 15, {34, 34, 24, 34, 34, 34}},
    {"two robbed positions", path(0, false, {N, F, N, N, H, N}), 16384, 0, {0, 1, 0, 0, 2, 0}, 0, 0x1002, 14, {32, 24, 32, 31, 23, 31}},
    {"two of a kind", path(0, false, {F, N, N, F, N, N}), 16384, 0, {1, 0, 0, 1, 0, 0}, 0, 0x09, 15, {26, 36, 36, 25, 36, 36}},
    {"alternating position", path(0, false, {N, N, N, A, N, N}), 16384, 0, {0, 0, 0, 3, 0, 0}, 0, 0x080000, 13, {32, 32, 32, 8, 32, 32}},
    {"alternating last position", path(0, false, {N, N, N, N, N, A}), 16384, 0, {0, 0, 0, 0, 0, 3}, 0, 0x200000, 13, {32, 32, 32, 32, 32, 8}},
    {"noisy learning, 3 dB and a robbed position", path(3, false, {N, F, N, N, N, N}, 24), 11599, 0, {0, 1, 0, 0, 0, 0}, 3, 0x02, 11, {22, 15, 22, 21, 21, 21}},
    {"6 dB and a robbed position", path(6, false, {N, N, N, N, F, N}), 8211, 0, {0, 0, 0, 0, 1, 0}, 6, 0x10, 10, {19, 19, 18, 18, 16, 18}},
};

// An alternate robbed-bit slicer table at DSP RAM at: 2 M - 1, the bit
// count plus one, then for each chosen code (first mask set of position p)
// the two levels of its point, the lower first, around the code's level at
// the reference position.
void expect_alternate_table(sim::DspCard& card, std::uint16_t at, int p, std::int32_t m) {
    EXPECT_EQ(card.ram(at), 2 * m - 1);
    int bits = 0;
    for (int j = 0; j <= 6; ++j)
        if (((m - 1) >> j) != 0) bits = j;
    EXPECT_EQ(card.ram(at + 1), bits + 2);
    const std::int32_t ref = ll_para[23];
    int point = 0;
    std::int32_t previous = 0;
    for (int c = 0; c < 128; ++c) {
        if ((cpcpt_value[15 + 8 * p + c / 16] >> (c % 16) & 1) == 0) continue;
        const std::int32_t lo = card.ram(static_cast<std::uint16_t>(at + 2 + 2 * point));
        const std::int32_t hi = card.ram(static_cast<std::uint16_t>(at + 3 + 2 * point));
        EXPECT_LE(previous, lo) << "code " << c;
        EXPECT_LE(lo, lrnTbl[ref][c]) << "code " << c;
        EXPECT_GE(hi, lrnTbl[ref][c]) << "code " << c;
        previous = hi;
        ++point;
    }
    EXPECT_EQ(point, m);
}

// The data design's rate index, 0 when the design found nothing, -1 when
// the analysis failed.
std::int32_t Design::rate_on(const sim::PcmNetwork& net, std::uint16_t noise) {
    init_ll_para();
    learn(net, noise);
    dp_download_cpt();
    if (fail != 0) return -1;
    if (dp_download_cp() == 0) return 0;
    return cpcpt_value[719];
}

TEST_F(Design, LossRobbedBitsAndNoiseLowerTheRate) {
    const std::int32_t clean = rate_on(path(0), 400);
    EXPECT_GE(clean, 10) << "40000 bit/s or more on a clean 0 dB mu-law path";
    EXPECT_LT(rate_on(path(3), 400), clean);
    EXPECT_LT(rate_on(path(6), 400), rate_on(path(3), 400));
    EXPECT_LE(rate_on(path(0, false, {N, F, N, N, H, N}), 400), clean);
    EXPECT_LT(rate_on(path(0, false, {N, N, N, A, N, N}), 400), clean);
    EXPECT_LT(rate_on(path(0), 800), clean);
    EXPECT_LT(rate_on(path(0), 1500), rate_on(path(0), 800));
    EXPECT_EQ(rate_on(path(6), 1500), 0) << "no rate: the control falls back to V.34";
    for (int p = 0; p < 6; ++p) EXPECT_EQ(cpcpt_value[712 + p], 0);
    EXPECT_EQ(rate_on(path(0, false, {A, A, N, A, A, N}), 400), -1) << "four alternating positions";
    init_ll_para();
    dp_download_cpt();
    EXPECT_NE(fail, 0u) << "no learned levels at all";
}

// The automatic design (S131 = 1) climbs from rate index 1 while the passes
// hold, but never past its limit, however clean the line: the limit it
// reaches is the rate.
TEST_F(Design, AutomaticDesignStopsAtItsRateLimit) {
    for (std::uint16_t limit : {1, 3, 8, 14, 20}) {
        VpcmMaxRate = limit;
        EXPECT_EQ(rate_on(path(0), 100), limit) << limit;
        EXPECT_EQ(VpcmRate, limit) << limit;
    }
}

TEST_F(Design, NetworksGainLawClassesAndConstellations) {
    for (const Network& n : kNetworks) {
        SCOPED_TRACE(n.name);
        init_ll_para();
        learn(n.net, 400);
        dp_download_cpt();
        ASSERT_EQ(fail, 0u);
        EXPECT_NEAR(ll_para[32], n.gain_q14, n.gain_q14 / 100);
        EXPECT_EQ(ll_para[35], n.law);
        for (int p = 0; p < 6; ++p) EXPECT_EQ(ll_para[10 + p], n.classes[static_cast<std::size_t>(p)]) << "position " << p;
        for (int p = 0; p < 6; ++p)
            EXPECT_EQ(ll_para[25 + p], n.classes[static_cast<std::size_t>(p)] == 0 ? 1000 : 1500) << "weight " << p;
        EXPECT_EQ(digloss_detect_ok, 1);
        EXPECT_EQ(ll_para[9], 9);
        EXPECT_EQ(card->ram(8183), 9);
        EXPECT_EQ(card->ram(8518), ll_para[32]);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<std::int16_t>(card->ram(static_cast<std::uint16_t>(935 + i))), ll_para[10 + (i + 5) % 6]);
        dp_vpcm_get_digital_loss_and_rob_bit_status();
        EXPECT_EQ(x_status.digital_loss, n.digital_loss);
        EXPECT_EQ(x_status.robbed_bits, n.robbed_map) << "one flag per position in the byte of its kind";

        // Training design: the codes 47, 69, 81 and 87 at every position,
        // their gain-corrected levels in the slicer tables.
        EXPECT_EQ(card->ram(10235), 17);
        for (int p = 0; p < 6; ++p) {
            EXPECT_EQ(card->ram(static_cast<std::uint16_t>(10229 + p)), 4);
            std::uint16_t at = static_cast<std::uint16_t>(p == 5 ? 9156 : 9166 + 10 * p);
            if (n.classes[static_cast<std::size_t>(p)] == 3) {
                expect_alternate_table(*card, at, p, 4);
                continue;
            }
            EXPECT_EQ(card->ram(at), 3);
            EXPECT_EQ(card->ram(at + 1), 2);
            const int codes[4] = {47, 69, 81, 87};
            for (int j = 0; j < 4; ++j) {
                EXPECT_EQ(card->ram(static_cast<std::uint16_t>(at + 2 + j)), lrnTbl[p][codes[j]]);
                EXPECT_NE(card->ram(static_cast<std::uint16_t>(9225 + 8 * p + codes[j] / 16)) & (1u << (codes[j] % 16)), 0u);
            }
            EXPECT_NEAR(lrnTbl[p][81], n.net.level(81, p, 0), 8 + n.net.level(81, p, 0) / 200)
                << "gain-corrected levels are those the network delivers";
        }

        // Data design: a rate, M points per position whose product carries
        // the frame's states, spaced at least the noise distance apart, under
        // the power limit.
        ASSERT_EQ(dp_download_cp(), 1);
        ASSERT_EQ(fail, 0u);
        std::int32_t drn = cpcpt_value[719];
        EXPECT_EQ(drn, n.drn) << "the rate the design reaches on this network";
        for (int p = 0; p < 6; ++p) EXPECT_EQ(cpcpt_value[712 + p], n.m[static_cast<std::size_t>(p)]) << "M of position " << p;
        EXPECT_EQ(VpcmRate, drn);
        EXPECT_GE(drn, 5);
        std::int32_t k = cpcpt_value[718] + drn;
        std::uint64_t product = 1;
        std::int64_t points = 0;
        std::int64_t power = 0;
        const auto& lin = n.law == 1 ? pcm_tables::aI2LinTable : pcm_tables::uI2LinTbl;
        for (int p = 0; p < 6; ++p) {
            std::int32_t m = cpcpt_value[712 + p];
            EXPECT_EQ(Vpcm_M_Level[p], m);
            EXPECT_EQ(card->ram(static_cast<std::uint16_t>(10229 + p)), m);
            product *= static_cast<std::uint64_t>(m);
            std::uint16_t at = static_cast<std::uint16_t>(p == 5 ? 9360 : 9460 + 100 * p);
            if (n.classes[static_cast<std::size_t>(p)] == 3) {
                expect_alternate_table(*card, at, p, m);
                continue;
            }
            EXPECT_EQ(card->ram(at), m - 1);
            int chosen = 0;
            std::int32_t previous = 0;
            for (int c = 0; c < 128; ++c) {
                if ((cpcpt_value[15 + 8 * p + c / 16] >> (c % 16) & 1) == 0) continue;
                std::int32_t level = card->ram(static_cast<std::uint16_t>(at + 2 + chosen));
                EXPECT_EQ(level, lrnTbl[p][c]);
                EXPECT_GE(level - previous, chosen == 0 ? level : cpcpt_value[720]) << "code " << c;
                previous = level;
                power += std::int64_t{lin[static_cast<std::size_t>(c)]} * lin[static_cast<std::size_t>(c)];
                ++chosen;
                ++points;
            }
            EXPECT_EQ(chosen, m);
        }
        EXPECT_GE(product, std::uint64_t{1} << (14 + k));
        EXPECT_LE(power, pcm_tables::PowDev[static_cast<std::size_t>(cpcpt_value[5] + (n.law == 1 ? 32 : 0))] * points);
        EXPECT_EQ(VpcmMinDist, 4 * cpcpt_value[720]);
        EXPECT_GE(cpcpt_value[720], 400 * 480 / 1000 - 2 * 100) << "points keep the noise distance";
        EXPECT_EQ(card->ram(10235), drn);
    }
}

// With the training points searched in the learned levels (DSP RAM 10227
// non-zero), an alternating position takes codes whose point, the code and
// its robbed-bit partner, keeps apart from the neighbouring codes: four
// points at or above each target, in increasing order, at every position.
TEST_F(Design, TrainingPointsSearchedInTheLearnedLevelsWithAnAlternatingPosition) {
    for (const auto& net : {path(0, false, {N, N, N, A, N, N}), path(0), path(3, false, {N, N, A, N, F, N})}) {
        SCOPED_TRACE(net.loss_db);
        init_ll_para();
        learn(net, 400, 20, 1);
        dp_download_cpt();
        ASSERT_EQ(fail, 0u);
        const int targets[4] = {47, 69, 81, 87};
        for (int p = 0; p < 6; ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(cpcpt_value[712 + p], 4);
            int point = 0;
            for (int c = 0; c < 128; ++c) {
                if ((cpcpt_value[15 + 8 * p + c / 16] >> (c % 16) & 1) == 0) continue;
                ASSERT_LT(point, 4);
                EXPECT_GE(lrnTbli[p][c], targets[point]) << "code " << c;
                ++point;
            }
            EXPECT_EQ(point, 4);
        }
        // The call goes on to the data design.
        EXPECT_EQ(dp_download_cp(), 1);
    }
}

// A position is a half-step one (class 2) when three or more of its codes
// 78-81 sit on half-step levels; with two it keeps the class of its
// signature. The position learns the half-step path's levels, then those of
// a position without robbed bits for one or two of the four codes.
TEST_F(Design, HalfStepClassNeedsThreeOfTheFourCodes) {
    const sim::PcmNetwork net = path(0, false, {N, N, N, N, H, N});
    std::mt19937 rng(7);
    const auto t = net.learn(rng);
    auto on_half_step = [](int p) {
        int count = 0;
        for (int c = 78; c <= 81; ++c) {
            std::int32_t i = UpLevel(lrnTbl[p][c], pcm_tables::sMuLinB.data(), 56);
            count += i >= 1 && (i - 1) % 3 == 0;
        }
        return count;
    };
    const struct {
        std::vector<int> plain;  // codes of position 4 given the plain position's level
        int half_steps;
        std::int32_t cls;
    } cases[] = {{{}, 4, 2}, {{81}, 3, 2}, {{80, 81}, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.half_steps);
        init_ll_para();
        learn(net, 400);
        for (int code : c.plain)
            card->set_ram(static_cast<std::uint16_t>(9360 + 120 * 4 + code), t[0][static_cast<std::size_t>(code)]);
        dp_download_cpt();
        ASSERT_EQ(fail, 0u);
        ASSERT_EQ(on_half_step(4), c.half_steps) << "codes 78-81 of position 4 on half-step levels";
        EXPECT_EQ(ll_para[14], c.cls);
        for (int p : {0, 1, 2, 3, 5}) EXPECT_EQ(ll_para[10 + p], 0) << "position " << p;
    }
}

// The law threshold: levels that sit where A-law puts them at five
// positions (the sixth alternating) count 25 matches, A-law by the usual 20
// but not in countries 25 and 28 when the DSP's word says mu-law, where 28
// are needed; with the DSP's word saying A-law 20 hold there too. MaxLevel
// binds the data design's codes below it.
TEST_F(Design, LawThresholdByCountryAndMaxLevelBindsTheDesign) {
    struct Case {
        std::uint8_t country;
        std::uint16_t network_word;
        std::int32_t law;
    } cases[] = {{0, 0, 1}, {25, 0, 0}, {28, 0, 0}, {25, 1, 1}, {28, 1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.country) + " word " + std::to_string(k.network_word));
        S[137] = k.country;
        init_ll_para();
        learn(path(0, true, {N, N, A, N, N, N}), 400);
        card->set_ram(8471, k.network_word);
        dp_download_cpt();
        EXPECT_EQ(ll_para[35], k.law);
    }
    S[137] = 0;
    init_ll_para();
    learn(path(0), 400);
    dp_download_cpt();
    ASSERT_EQ(fail, 0u);
    const std::int32_t free_rate = (dp_download_cp(), cpcpt_value[719]);
    // A spread of 100 or more from code 90 up: no code from there is used.
    for (int c = 90; c <= 119; ++c) lrnTbl[6][c] = 150;
    ASSERT_EQ(MaxLevel(), 90);
    ASSERT_EQ(dp_download_cp(), 1);
    for (int p = 0; p < 6; ++p)
        for (int c = 90; c < 128; ++c)
            EXPECT_EQ(cpcpt_value[15 + 8 * p + c / 16] >> (c % 16) & 1, 0) << "position " << p << " code " << c;
    EXPECT_LT(cpcpt_value[719], free_rate);
}

}  // namespace
