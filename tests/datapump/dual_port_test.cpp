// The dual-port transfers between the DCE rings and the DSP card model.
#include <gtest/gtest.h>

#include <vector>

#include "controller/datalink/rings.h"
#include "controller/datapump/dsp.h"
#include "tests/datapump/dsp_fixture.h"

namespace {

using namespace modem;
using Entries = std::vector<std::uint16_t>;

// One transmit transfer as the card took it. The low bits of count give the number of bytes; 0x40
// marks a frame's start, 0x80 its end and 0x20 raw data, so 0xC2 is a whole frame of two bytes.
struct Transfer {
    std::uint8_t count;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Transfer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Transfer& t) {
    // Bytes are cast to int because a stream would print them as characters; this is what a failed
    // comparison shows.
    os << std::hex << "{" << int(t.count) << ":";
    for (auto b : t.bytes) os << " " << int(b);
    return os << "}";
}

class DualPort : public dsptest::DspTest {
protected:
    void SetUp() override {
        DspTest::SetUp();
        // Both rings start empty for each test. The lost counter is cleared separately, since
        // setting up the receive ring again leaves it alone.
        io_init_dce_tx_fifo();
        io_init_dce_rx_fifo();
        io_dce_rx_lost = 0;
    }

    // Runs transmit transfers until the ring is empty.
    std::vector<Transfer> send(const Entries& entries) {
        io_dce_tx_write(entries.data(), static_cast<std::uint32_t>(entries.size()));
        // The card keeps earlier transfers, so only those from this index on belong to this call.
        std::size_t first = card->transmitted().size();
        // The limit of 100 passes ends the loop even if dual_port_tx stops emptying the ring; the
        // comparison then fails instead of hanging.
        for (int i = 0; i < 100 && io_dce_tx_rptr.load() != io_dce_tx_wptr.load(); ++i) dual_port_tx();
        std::vector<Transfer> out;
        for (std::size_t i = first; i < card->transmitted().size(); ++i) {
            out.push_back({card->transmitted()[i].count, card->transmitted()[i].bytes});
        }
        return out;
    }

    // Takes the receive transfers the DSP presents.
    Entries receive(const std::vector<std::uint8_t>& bytes, std::uint8_t flags) {
        card->receive(bytes, flags);
        while (card->receive_waiting()) dual_port_rx();
        Entries out;
        auto ring = io_dce_rx_ring();
        // Walks a local copy of the ring pointers, with next() handling the wrap. The entries are
        // released only when the read pointer is stored back below.
        for (; ring.r != ring.w; ring.r = ring.next(ring.r)) out.push_back(*ring.r);
        io_dce_rx_rptr.store(ring.r);
        return out;
    }
};

TEST_F(DualPort, TransmitTransfersStopAtFrameEdgesRawChangesAndSixBytes) {
    constexpr std::uint16_t SOF = DCE_FLAG_SOF, EOF_ = DCE_FLAG_EOF, RAW = DCE_FLAG_RAW;
    struct Case {
        const char* name;
        Entries entries;
        std::vector<Transfer> transfers;
    };
    // The 8-byte frame shows the split: six bytes go with 0x40 + 6 = 0x46, the remaining two with
    // 0x80 + 2 = 0x82. A transfer also ends early where raw and plain entries meet, even with
    // fewer than six bytes.
    const Case cases[] = {
        {"2-byte frame, then the next frame",
         {SOF | 0x11, EOF_ | 0x22, SOF | 0x33, EOF_ | 0x44},
         {{0xC2, {0x11, 0x22}}, {0xC2, {0x33, 0x44}}}},
        {"8-byte frame",
         {SOF | 1, 2, 3, 4, 5, 6, 7, EOF_ | 8},
         {{0x46, {1, 2, 3, 4, 5, 6}}, {0x82, {7, 8}}}},
        {"one-octet frame", {SOF | EOF_ | 0x7E}, {{0xC1, {0x7E}}}},
        {"plain data", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {{0x06, {1, 2, 3, 4, 5, 6}}, {0x04, {7, 8, 9, 10}}}},
        {"raw burst, then data", {RAW | 0, RAW | 0, RAW | 0, 0x41, 0x42}, {{0x23, {0, 0, 0}}, {0x02, {0x41, 0x42}}}},
        {"data, then a raw burst", {0x41, 0x42, RAW | 0xFF, RAW | 0xFF}, {{0x02, {0x41, 0x42}}, {0x22, {0xFF, 0xFF}}}},
        {"a frame's end before raw flags",
         {SOF | 0x01, EOF_ | 0x02, RAW | 0x7E, RAW | 0x7E},
         {{0xC2, {0x01, 0x02}}, {0x22, {0x7E, 0x7E}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.entries), c.transfers) << c.name;
        // Still 1 although the ring is empty: the flag drops only at the next dual_port_tx call
        // that finds nothing to send.
        EXPECT_EQ(dp_dsp_data_in_progress.load(), 1) << c.name;
    }
    // Nothing left: the host tells the DSP it has no more to send.
    clear_trace();
    dual_port_tx();
    EXPECT_EQ(dp_dsp_data_in_progress.load(), 0);
    EXPECT_FALSE(card->transmit_running());
    EXPECT_EQ(writes(), (std::vector<std::string>{"B7=01"}));
}

TEST_F(DualPort, ReceiveTransfersCarryFrameFlags) {
    // Count 0x45: five bytes, the last ending a bad frame.
    EXPECT_EQ(receive({1, 2, 3, 4, 5}, 0x40), (Entries{1, 2, 3, 4, 0xA805}));
    // 0xA0 marks both start and end: the first byte gains 0x4000, the last 0x8000, and the middle
    // one stays plain.
    EXPECT_EQ(receive({7, 8, 9}, 0xA0), (Entries{0x4007, 8, 0x8009}));
    // Twenty bytes need two transfers, 16 and then 4. The start flag belongs to the first alone
    // and the end flag to the second alone.
    Entries frame20 = receive(std::vector<std::uint8_t>(20, 0x55), 0xA0);
    ASSERT_EQ(frame20.size(), 20u);
    EXPECT_EQ(frame20.front(), 0x4055);
    EXPECT_EQ(frame20[15], 0x0055) << "the first transfer of 16 neither starts nor ends it twice";
    EXPECT_EQ(frame20.back(), 0x8055);
    EXPECT_EQ(receive({0x30, 0x31}, 0x00), (Entries{0x30, 0x31}));
}

TEST_F(DualPort, ReceiveCountIsClampedTo16Registers) {
    // The card claims 31 bytes while only 16 data registers exist; taking the count at its word
    // would read beyond them.
    card->fault_receive_count(31);
    Entries got = receive(std::vector<std::uint8_t>(16, 0x66), 0x00);
    EXPECT_EQ(got.size(), 16u);
    EXPECT_EQ(io_dce_rx_lost.load(), 0u);
}

TEST_F(DualPort, FullReceiveRingDropsCountsAndEndsTheFrameBad) {
    // The ring is full at DCE_RX_SIZE - 1 entries, so this fill leaves one free place. Of the five
    // bytes received, one is stored and four are counted as lost.
    std::vector<std::uint16_t> fill(DCE_RX_SIZE - 2, 0x00AA);
    io_dce_rx_write(fill.data(), static_cast<std::uint32_t>(fill.size()));  // room for one more
    card->receive({1, 2, 3, 4, 5}, 0xA0);
    while (card->receive_waiting()) dual_port_rx();
    auto ring = io_dce_rx_ring();
    EXPECT_EQ(ring.room(), 0u);
    // The write pointer stands one past the newest entry; when it has wrapped to the start, that
    // entry is the last slot of the buffer.
    std::uint16_t* last = ring.w == ring.s ? ring.e - 1 : ring.w - 1;
    EXPECT_EQ(*last, 0x4000 | DCE_FLAG_EOF | DCE_FLAG_BAD | 1) << "kept, and ended bad";
    EXPECT_EQ(io_dce_rx_lost.load(), 4u);

    // With nothing stored at all, the last entry already in the ring ends
    // bad.
    io_init_dce_rx_fifo();
    fill.assign(DCE_RX_SIZE - 1, 0x0011);
    io_dce_rx_write(fill.data(), static_cast<std::uint32_t>(fill.size()));
    card->receive({9}, 0x00);
    while (card->receive_waiting()) dual_port_rx();
    ring = io_dce_rx_ring();
    last = ring.w == ring.s ? ring.e - 1 : ring.w - 1;
    EXPECT_EQ(*last, DCE_FLAG_EOF | DCE_FLAG_BAD | 0x11);
    // The counter carries over from the first half: 4 + 1 = 5.
    EXPECT_EQ(io_dce_rx_lost.load(), 5u);
}

}  // namespace
