// The answering machine's start, stop and gains as DSP commands and RAM
// words, and the voice blocks moved through the DSP model's dual port.
#include <gtest/gtest.h>

#include <vector>

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/protocols.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/voice_data.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/voice.h"
#include "platform/nt/ntkern.h"
#include "tests/datapump/voice/fixture.h"

namespace {

using namespace modem;

class Tad : public voicetest::VoiceTest {
protected:
    // Returns the latest command with this code since the log was last cleared, as each match
    // replaces the one before, or null when there is none. The pointer leads into the card's log,
    // so read it before clearing.
    const sim::DspCard::Command* last(std::uint8_t code) const {
        const sim::DspCard::Command* found = nullptr;
        for (const auto& c : card->commands()) {
            if (c.code == code) found = &c;
        }
        return found;
    }
};

TEST_F(Tad, StartCommandByteAndPathWords) {
    struct Case {
        std::uint8_t ctl, s73, s74;
        std::uint8_t p1, rate;
        std::uint16_t path, ram87e;
    };
    // The first parameter is the control byte with the S73 format in its low four bits: 0x40 with
    // 128 gives 0x4E, 0x30 with 130 gives 0x39, while 129 and 132 add nothing. The rate parameter
    // is four times S74.
    const Case cases[] = {
        {0x40, 128, 1, 0x4E, 4, 0x1305, 0},       // 8-bit linear, 8000 Hz
        {0x30, 130, 1, 0x39, 4, 0x1005, 0},       // A-law
        {0x50, 131, 2, 0x54, 8, 0x1005, 0},       // mu-law, 11025 Hz
        {0xA0, 132, 0, 0xA0, 0, 0x1005, 0xA000},  // ADPCM adds nothing
        {0xE0, 129, 1, 0xE0, 4, 0x1305, 0x8000},
        {0xF0, 128, 1, 0xFE, 4, 0x1005, 0xA000},
    };
    S[200] = 10;
    for (const Case& c : cases) {
        S[73] = c.s73;
        S[74] = c.s74;
        card->clear_commands();
        // Cleared so that a 0x3000 found afterwards was written by this start and not by the case
        // before.
        card->set_ram(0x87C, 0);
        dp_start_tad(c.ctl);
        const auto* cmd = last(0x20);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->p(1), c.p1) << std::hex << int(c.ctl);
        EXPECT_EQ(cmd->p(3), 7);
        EXPECT_EQ(cmd->p(4), 7);
        EXPECT_EQ(cmd->p(7), c.rate);
        EXPECT_EQ(card->ram(0x85), c.path) << std::hex << int(c.ctl);
        EXPECT_EQ(card->ram(0x87E), c.ram87e) << std::hex << int(c.ctl);
        EXPECT_EQ(card->ram(0x87C), (c.ctl & 0x80) ? 0x3000 : 0);
        EXPECT_EQ(card->ram(0xE5), 0xFFF0);
        EXPECT_EQ(card->ram(60), 40);
        EXPECT_EQ(dp_vt_cntrl, c.ctl);
        EXPECT_EQ(dp_tad_downloaded, 1);
    }
}

// Start sets dp_tad_downloaded and stop clears it. The block log is not cleared here, so an equal
// count means the second start loaded nothing, and a higher one after the stop means a fresh load.
TEST_F(Tad, OverlayLoadedOnceUntilStopped) {
    dp_start_tad(0x40);
    std::size_t loaded = card->blocks().size();
    EXPECT_GT(loaded, 0u);
    dp_start_tad(0x30);
    EXPECT_EQ(card->blocks().size(), loaded);
    dp_stop_tad();
    EXPECT_EQ(dp_tad_downloaded, 0);
    dp_start_tad(0x30);
    EXPECT_GT(card->blocks().size(), loaded);
}

TEST_F(Tad, TapsSwappedOnTheSecondCodecBoard) {
    x_dsp_vorn3 = 4;
    dp_start_tad(0x40);
    // Both tap tables go to the same RAM from 0x1AD7, so the stop overwrites what the start put
    // there.
    for (std::size_t i = 0; i < SPKHtaps.size(); ++i) EXPECT_EQ(card->ram(0x1AD7 + i), SPKHtaps[i]);
    card->clear_commands();
    dp_stop_tad();
    for (std::size_t i = 0; i < V34taps.size(); ++i) EXPECT_EQ(card->ram(0x1AD7 + i), V34taps[i]);
    ASSERT_FALSE(card->commands().empty());
    EXPECT_EQ(card->commands().front().code, 0x13);
    int peripheral = 0;
    for (const auto& c : card->commands()) peripheral += c.code == 0x03;
    EXPECT_EQ(peripheral, 2);
}

TEST_F(Tad, Gains) {
    struct Case {
        std::uint8_t ctl;
        std::uint8_t value;
        std::uint16_t speaker;  // 0xFFFF: not written
        std::uint16_t mic;
    };
    const Case cases[] = {
        {0x40, 0, 63, 0xFFFF},   {0x40, 170, 16, 0xFFFF}, {0x40, 255, 13, 0xFFFF}, {0x50, 128, 19, 0xFFFF},
        {0xE0, 1, 30, 0xFFFF},   {0x30, 128, 0xFFFF, 18}, {0x30, 255, 0xFFFF, 0},  {0x30, 0, 0xFFFF, 60},
        {0x80, 128, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        dp_vt_cntrl = c.ctl;
        // Both registers get the value, so each case also shows that the gain its mode does not
        // use stays unwritten: 0x30 writes only the microphone word, 0x80 neither.
        S[66] = S[67] = c.value;
        card->set_ram(0x88E, 0xFFFF);
        card->set_ram(0x88D, 0xFFFF);
        dp_set_tad_speaker_gain();
        dp_set_tad_mic_gain();
        EXPECT_EQ(card->ram(0x88E), c.speaker) << std::hex << int(c.ctl) << " " << std::dec << int(c.value);
        EXPECT_EQ(card->ram(0x88D), c.mic) << std::hex << int(c.ctl) << " " << std::dec << int(c.value);
    }
    // In mode 0xF0 the speaker gain lands in word 0x88F, with the same 63 that 0x40 gives for S66
    // at zero.
    dp_vt_cntrl = 0xF0;
    S[66] = 0;
    dp_set_tad_speaker_gain();
    EXPECT_EQ(card->ram(0x88F), 63);
}

class Streaming : public voicetest::VoiceTest {
protected:
    void SetUp() override {
        VoiceTest::SetUp();
        mask_dual_port();
        io_voice_count = 0;
        io_voice_count_rx = 0;
        // Both words must exceed 256 before a block moves; the tests below lower them to 256 or 0
        // to have a transfer refused.
        card->set_ram(0xE1, 300);
        card->set_ram(0xE7, 300);
    }

    void fill_tx_block(std::uint8_t seed) {
        std::uint8_t* block = io_voice_tx_block();
        for (int i = 0; i < VOICE_BLOCK; ++i) block[i] = static_cast<std::uint8_t>(seed + i);
        io_voice_count = VOICE_BLOCK;
    }

    std::vector<std::uint8_t> sent() const {
        std::vector<std::uint8_t> out;
        for (const auto& t : card->transmitted()) {
            EXPECT_EQ(t.count, 16);
            out.insert(out.end(), t.bytes.begin(), t.bytes.end());
        }
        return out;
    }

    // A step of 3 has no common factor with 256, so 256 octets in a row all differ and a lost or
    // swapped portion shows in the comparison.
    static std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
        std::vector<std::uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 3 * i);
        return v;
    }
};

TEST_F(Streaming, TransmitBlockGoesOutIn16OctetPortions) {
    fill_tx_block(7);
    // Neither 0 nor 1, so the reply read below must have been written by the task.
    std::uint8_t reply = 0xAA;
    dp_task(DP_MSG_VOICE_TX, reinterpret_cast<std::uintptr_t>(&reply), 0);
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(io_voice_count, 0);
    std::vector<std::uint8_t> want(io_voice_tx_block(), io_voice_tx_block() + VOICE_BLOCK);
    EXPECT_EQ(sent(), want);
}

TEST_F(Streaming, TransmitWaitsForAFullBlockAndRoomInTheDsp) {
    fill_tx_block(1);
    // One octet short of a block. The second refusal has a full block but a DSP word of 256, which
    // is not enough, and it leaves the block in place for a later try.
    io_voice_count = 255;
    EXPECT_EQ(dp_dualport_vc_Tx(), 0);
    io_voice_count = VOICE_BLOCK;
    card->set_ram(0xE1, 256);
    EXPECT_EQ(dp_dualport_vc_Tx(), 0);
    EXPECT_TRUE(card->transmitted().empty());
    EXPECT_EQ(io_voice_count, VOICE_BLOCK);
}

TEST_F(Streaming, TransmitHandshakeTimeoutDropsTheBlock) {
    fill_tx_block(1);
    dp_regwrite(HPR_DP_STATUS, 0xEF);  // dual port held: no handshake
    mark_time();
    EXPECT_EQ(dp_dualport_vc_Tx(), 0);
    // Unlike a refusal, a time-out empties the block, so its octets are lost instead of being
    // offered again.
    EXPECT_EQ(io_voice_count, 0);
    EXPECT_GE(elapsed_ms(), 50u);
    EXPECT_LT(elapsed_ms(), 80u);
}

TEST_F(Streaming, ReceiveFillsTheBlock) {
    std::vector<std::uint8_t> in = pattern(300, 5);
    card->receive(in, 0);
    std::uint8_t reply = 0;
    dp_task(DP_MSG_VOICE_RX, reinterpret_cast<std::uintptr_t>(&reply), 0);
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(io_voice_count_rx, VOICE_BLOCK);
    EXPECT_EQ(std::vector<std::uint8_t>(io_voice_rx_block(), io_voice_rx_block() + VOICE_BLOCK),
              std::vector<std::uint8_t>(in.begin(), in.begin() + VOICE_BLOCK));
}

TEST_F(Streaming, ReceiveOfTheLastPortionDoesNotWaitForTheNext) {
    // Exactly one block, so no portion follows the sixteenth; waiting for one would cost the 50 ms
    // handshake time-out, which the elapsed time below rules out.
    std::vector<std::uint8_t> in = pattern(VOICE_BLOCK, 9);
    card->receive(in, 0);
    mark_time();
    EXPECT_EQ(dp_dualport_vc_Rc(), 1);
    EXPECT_LT(elapsed_ms(), 50u);
    EXPECT_EQ(std::vector<std::uint8_t>(io_voice_rx_block(), io_voice_rx_block() + VOICE_BLOCK), in);
}

TEST_F(Streaming, ReceiveRefusedWhileABlockWaitsOrTheDspHoldsTooLittle) {
    card->receive(pattern(300, 1), 0);
    io_voice_count_rx = 16;  // the io task still delivers the last block
    EXPECT_EQ(dp_dualport_vc_Rc(), 0);
    io_voice_count_rx = 0;
    card->set_ram(0xE7, 256);
    EXPECT_EQ(dp_dualport_vc_Rc(), 0);
    EXPECT_TRUE(card->receive_waiting());
}

TEST_F(Streaming, ReceiveCutShortDropsTheBlock) {
    // RAM word 0xE7 still promises 300 octets, so the transfer starts; the 100 there make six full
    // portions and 4 octets, and the wait for more runs out.
    card->receive(pattern(100, 1), 0);
    mark_time();
    EXPECT_EQ(dp_dualport_vc_Rc(), 0);
    EXPECT_EQ(io_voice_count_rx, 0);
    EXPECT_GE(elapsed_ms(), 50u);
}

TEST_F(Streaming, BothWaysRemembersTheDirectionThatIsDone) {
    fill_tx_block(3);
    card->set_ram(0xE7, 0);  // nothing to receive yet
    // Zero means that the pair is not finished, not that nothing moved: the block has gone out and
    // tx_flag records it.
    EXPECT_EQ(dp_dualport_vc_dualplex_Tx_Rx(), 0);
    EXPECT_EQ(tx_flag, 1);
    EXPECT_EQ(card->transmitted().size(), 16u);

    fill_tx_block(4);  // a new block would wait: only the receive side runs
    card->set_ram(0xE7, 300);
    card->receive(pattern(VOICE_BLOCK, 2), 0);
    std::uint8_t reply = 0;
    dp_task(DP_MSG_VOICE_TXRX, reinterpret_cast<std::uintptr_t>(&reply), 0);
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(card->transmitted().size(), 16u);
    EXPECT_EQ(io_voice_count, VOICE_BLOCK);

    // The next step starts a new pair with both directions.
    io_voice_count_rx = 0;
    card->receive(pattern(300, 8), 0);
    // Both directions finish in one call here: the block with seed 4 goes out at last and brings
    // the count to 32 portions.
    EXPECT_EQ(dp_dualport_vc_dualplex_Tx_Rx(), 1);
    EXPECT_EQ(card->transmitted().size(), 32u);
}

// Both ways through the io task: a transmit block lost to a handshake
// time-out costs that block only; the block received meanwhile reaches the
// computer and the computer's next block goes out.
TEST_F(Streaming, BothWaysGoesOnAfterADroppedTransmitBlock) {
    const auto computer_writes = [](std::uint8_t octet) {
        std::vector<std::uint8_t> block(VOICE_BLOCK, octet);
        UART_CommWriteString(block.data(), VOICE_BLOCK);
        UART_CopyDteTxData();
    };
    // The assertion in the loop returns from the lambda only, so the test itself goes on after a
    // failed tick.
    const auto ticks = [](int n) {
        for (int i = 0; i < n; ++i) {
            ntsim::clock_advance_ms(10);
            ASSERT_EQ(io_voice_background(), 1) << "the phase ended at tick " << i;
        }
    };
    UART_SetQue();
    io_voice_init(8);
    card->set_ram(0xE7, 0);  // nothing to receive yet
    computer_writes('a');
    dp_regwrite(HPR_DP_STATUS, 0xEF);  // dual port held: the block times out
    ticks(3);
    ASSERT_EQ(io_voice_count, 0);
    ASSERT_TRUE(card->transmitted().empty());

    // Clears bit 0 again, which held the dual port, so the next handshake can succeed.
    dp_regwrite(HPR_DP_STATUS, 0xEE);
    card->set_ram(0xE7, 300);
    card->receive(pattern(VOICE_BLOCK, 4), 0);
    computer_writes('b');
    ticks(5);

    std::vector<std::uint8_t> computer_got;
    auto ring = io_dte_tx_ring();
    ring_get(ring, ring.used(), [&](std::uint32_t, std::uint8_t b) { computer_got.push_back(b); });
    std::vector<std::uint8_t> shielded;
    // A data octet 0x10 is sent twice, as a single one would introduce an event. The pattern 4, 7,
    // 10, 13, 16 reaches it at the fifth octet and only once in 256, so 257 octets are expected.
    for (std::uint8_t b : pattern(VOICE_BLOCK, 4)) {
        shielded.push_back(b);
        if (b == 0x10) shielded.push_back(b);
    }
    EXPECT_EQ(computer_got, shielded);
    // Only the second block appears; the 'a' octets of the timed-out one must not turn up late.
    EXPECT_EQ(sent(), std::vector<std::uint8_t>(VOICE_BLOCK, 'b'));
}

}  // namespace
