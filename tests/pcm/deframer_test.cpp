// The HDLC and start-stop deframers writing DCE receive-ring entries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "controller/core/regs.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/dp_task.h"
#include "controller/pcm/pcm_intake.h"
#include "tests/pcm/pcm_peer.h"

namespace {

using namespace modem;
using pcmtest::Bits;
using Entries = std::vector<std::uint16_t>;
using Octets = std::vector<std::uint8_t>;

class Deframer : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(S, 0, S_SIZE);
        io_init_dce_rx_fifo();
        io_init_pdm();
    }

    Entries run(const Bits& bits, std::uint8_t fill_char) {
        DpIdleFillChar = fill_char;
        Octets octets = pcmtest::pack(bits, fill_char == 0x7E ? 0 : 1);
        io_pdm_background(octets.data(), static_cast<std::uint16_t>(octets.size()));
        return pcmtest::take_dce_rx();
    }

    static Bits flag() {
        Bits b;
        pcmtest::put_octet(b, 0x7E);
        return b;
    }
};

Entries frame_entries(const Octets& data) {
    Entries e;
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::uint16_t f = 0;
        if (i == 0) f |= DCE_FLAG_SOF;
        if (i + 1 == data.size()) f |= DCE_FLAG_EOF;
        e.push_back(static_cast<std::uint16_t>(f | data[i]));
    }
    return e;
}

TEST_F(Deframer, GoodFramesDeliverTheirDataWithFrameFlags) {
    const Octets cases[] = {
        {0x41},
        {0x41, 0x42},
        {0x7E, 0xFF, 0x3F, 0x1F, 0x7D, 0x00},  // stuffed bits removed
    };
    for (const Octets& data : cases) {
        io_init_pdm();
        Bits b = flag();
        pcmtest::put_octet(b, 0x7E);  // back-to-back flags deliver nothing
        pcmtest::put_hdlc_frame(b, data);
        EXPECT_EQ(run(b, 0x7E), frame_entries(data)) << data.size() << " octets";
    }
}

TEST_F(Deframer, FrameLongerThan255OctetsKeepsItsFlags) {
    Octets data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    Bits b = flag();
    pcmtest::put_hdlc_frame(b, data);
    EXPECT_EQ(run(b, 0x7E), frame_entries(data));
}

TEST_F(Deframer, BadFcsAbortAndShortFrames) {
    {
        io_init_pdm();
        Bits b = flag();
        pcmtest::put_hdlc_frame(b, {1, 2, 3, 4, 5}, true);
        EXPECT_EQ(run(b, 0x7E), (Entries{0x4001, 2, 3, 4, DCE_FLAG_BAD})) << "N - 3 octets, then the bad mark";
    }
    {
        io_init_pdm();
        Bits b = flag();
        for (std::uint8_t o : {1, 2, 3, 4, 5}) pcmtest::put_octet(b, o);
        for (int i = 0; i < 7; ++i) b.push_back(1);  // abort
        for (std::uint8_t o : {6, 7, 8, 9}) pcmtest::put_octet(b, o);  // ignored until a flag
        for (int i = 0; i < 7; ++i) b.push_back(1);  // abort between frames: nothing
        Bits f = flag();
        b.insert(b.end(), f.begin(), f.end());
        pcmtest::put_hdlc_frame(b, {0x55});
        EXPECT_EQ(run(b, 0x7E), (Entries{0x4001, 2, DCE_FLAG_BAD, 0xC055}));
    }
    {
        // Two octets that leave the good residue are still no frame.
        io_init_pdm();
        Bits b = flag();
        pcmtest::put_octet(b, 0x00);
        pcmtest::put_octet(b, 0x00);
        pcmtest::put_octet(b, 0x7E);
        EXPECT_EQ(pcmtest::fcs16({}), 0x0000);
        EXPECT_EQ(run(b, 0x7E), (Entries{DCE_FLAG_BAD}));
    }
}

TEST_F(Deframer, NewStartForgetsAFrameCutShort) {
    Bits b = flag();
    for (std::uint8_t o : {1, 2, 3, 4, 5}) pcmtest::put_octet(b, o);
    EXPECT_EQ(run(b, 0x7E), (Entries{0x4001, 2}));
    io_init_pdm();
    Bits c = flag();
    pcmtest::put_hdlc_frame(c, {0x33});
    EXPECT_EQ(run(c, 0x7E), (Entries{0xC033}));
}

TEST_F(Deframer, StartStopCharacters) {
    Bits b(16, 1);  // two idle octets, skipped whole
    pcmtest::put_chars(b, {'A', 'T', 0xC1}, 0);
    pcmtest::put_chars(b, {'z'}, 5);
    EXPECT_EQ(run(b, 0xFF), (Entries{'A', 'T', 0xC1, 'z'}));

    S[19] = 1;  // parity: bit 7 is not data
    Bits p(8, 1);
    pcmtest::put_chars(p, {0xC1, 0x80, 0x7F}, 3);
    EXPECT_EQ(run(p, 0xFF), (Entries{0x41, 0x00, 0x7F}));
}

TEST_F(Deframer, FullReceiveRingDropsAndCounts) {
    io_dce_rx_lost = 0;
    Bits b;
    Octets chars(DCE_RX_SIZE + 10, 'x');
    pcmtest::put_chars(b, chars);
    Entries got = run(b, 0xFF);
    EXPECT_EQ(got.size(), DCE_RX_SIZE - 1);
    EXPECT_EQ(io_dce_rx_lost.load(), 11u);
}

}  // namespace

namespace {

// A frame that loses octets to a full ring is delivered as bad, never as
// good: the octets after the first lost one are discarded and the frame's
// end is the bad mark. The next frame is whole again.
TEST_F(Deframer, FrameCutByAFullRingEndsBad) {
    io_dce_rx_lost = 0;
    // Fill the ring to ten entries short of full.
    std::vector<std::uint16_t> filler(DCE_RX_SIZE - 1 - 10, 'f');
    ASSERT_EQ(io_dce_rx_write(filler.data(), static_cast<std::uint32_t>(filler.size())), filler.size());
    Octets data(40);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x20 + i);
    Bits b = flag();
    pcmtest::put_hdlc_frame(b, data);
    DpIdleFillChar = 0x7E;
    Octets octets = pcmtest::pack(b, 0);
    const auto half = static_cast<std::uint16_t>(octets.size() / 2);
    io_pdm_background(octets.data(), half);
    Entries got = pcmtest::take_dce_rx();
    ASSERT_EQ(got.size(), filler.size() + 10);
    Entries frame(got.begin() + static_cast<std::ptrdiff_t>(filler.size()), got.end());
    EXPECT_EQ(frame.front(), DCE_FLAG_SOF | data[0]);
    for (std::uint16_t e : frame) EXPECT_EQ(e & DCE_FLAG_EOF, 0);

    // The ring has room again; the rest of the frame is discarded and its
    // end is the bad mark.
    io_pdm_background(octets.data() + half, static_cast<std::uint16_t>(octets.size() - half));
    EXPECT_EQ(pcmtest::take_dce_rx(), (Entries{DCE_FLAG_BAD}));
    EXPECT_GT(io_dce_rx_lost.load(), 0u);

    // The next frame arrives whole.
    io_init_pdm();
    Bits c = flag();
    pcmtest::put_hdlc_frame(c, {0x11, 0x22});
    Octets more = pcmtest::pack(c, 0);
    io_pdm_background(more.data(), static_cast<std::uint16_t>(more.size()));
    EXPECT_EQ(pcmtest::take_dce_rx(), (Entries{0x4011, 0x8022}));
}

}  // namespace
