// The PDM ring filled by the interrupt side from the DSP card model.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "controller/pcm/pcm_intake.h"
#include "tests/datapump/dsp_fixture.h"

namespace {

using namespace modem;

class Intake : public dsptest::DspTest {
protected:
    void SetUp() override {
        DspTest::SetUp();
        io_init_pdm();
        io_pdm_rx_lost = 0;
    }

    // The DSP presents one block whose symbols all carry tag; the interrupt
    // side takes it.
    void block(std::uint8_t phase, std::uint8_t tag) {
        std::array<std::uint8_t, 16> b;
        b.fill(tag);
        card->receive_pcm_block(b, phase);
        while (card->receive_waiting()) io_dual_port_rx();
    }

    // The tags of the unread blocks, read out.
    std::vector<std::uint8_t> drain() {
        std::vector<std::uint8_t> bytes(DP_PCM_BUFFER_SIZE);
        std::uint16_t n = io_pdm_read(bytes.data(), DP_PCM_BUFFER_SIZE);
        std::vector<std::uint8_t> tags;
        EXPECT_EQ(n % 16, 0);
        for (std::uint16_t i = 0; i < n; i += 16) {
            for (int k = 1; k < 16; ++k) EXPECT_EQ(bytes[i + k], bytes[i]) << "a block stays whole";
            tags.push_back(bytes[i]);
        }
        return tags;
    }
};

TEST_F(Intake, BlocksInPhaseStepAreTakenAndAGapCostsTwoMore) {
    block(3, 1);  // the first block sets the phase count
    EXPECT_EQ(RBS_tick_rx.load(), 3);
    block(1, 2);
    block(5, 3);
    // The block with phase 3 was lost on the way: 1 and 5 are out of step.
    block(1, 4);
    block(5, 5);
    block(3, 6);
    block(1, 7);
    EXPECT_EQ(drain(), (std::vector<std::uint8_t>{1, 2, 3, 6, 7}));
    EXPECT_FALSE(card->receive_waiting()) << "a dropped block is taken off the dual port as well";
    EXPECT_TRUE(drain().empty());
}

TEST_F(Intake, FirstBlockOutsideTheSixPositionsDoesNotStartTheCount) {
    block(7, 1);
    block(6, 2);
    EXPECT_TRUE(drain().empty());
    block(2, 3);
    EXPECT_EQ(RBS_tick_rx.load(), 2);
    block(0, 4);
    EXPECT_EQ(drain(), (std::vector<std::uint8_t>{3, 4}));
}

TEST_F(Intake, AFullRingKeepsItsUnreadDataAndResumesInStep) {
    std::uint8_t phase = 0;
    for (int i = 0; i < 80; ++i) {
        block(phase, static_cast<std::uint8_t>(i));
        phase = static_cast<std::uint8_t>((phase + 4) % 6);
    }
    // Blocks 74 and 77 found no room; 75, 76, 78 and 79 were out of step
    // with block 73, the last one taken.
    EXPECT_EQ(io_pdm_rx_lost.load(), 2u);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 74; ++i) expected.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(drain(), expected);
    // Block 73 was the last taken; the six dropped ones leave 80 in step.
    for (int i = 80; i < 83; ++i) {
        block(phase, static_cast<std::uint8_t>(i));
        phase = static_cast<std::uint8_t>((phase + 4) % 6);
    }
    EXPECT_EQ(drain(), (std::vector<std::uint8_t>{80, 81, 82}));
    // One more dropped for room puts the next two out of step.
    for (int i = 0; i < 75; ++i) {
        block(phase, 1);
        phase = static_cast<std::uint8_t>((phase + 4) % 6);
    }
    EXPECT_EQ(drain().size(), 74u);
    for (int i = 0; i < 4; ++i) {
        block(phase, static_cast<std::uint8_t>(100 + i));
        phase = static_cast<std::uint8_t>((phase + 4) % 6);
    }
    EXPECT_EQ(drain(), (std::vector<std::uint8_t>{102, 103}));
}

TEST_F(Intake, ReadingWrapsAtTheEndOfTheRing) {
    std::uint8_t phase = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i) {
            block(phase, static_cast<std::uint8_t>(round * 50 + i));
            phase = static_cast<std::uint8_t>((phase + 4) % 6);
        }
        std::vector<std::uint8_t> tags = drain();
        ASSERT_EQ(tags.size(), 50u);
        EXPECT_EQ(tags.front(), round * 50);
        EXPECT_EQ(tags.back(), round * 50 + 49);
    }
}

}  // namespace
