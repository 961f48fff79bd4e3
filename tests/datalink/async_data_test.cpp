/*
 * Drives the I/O task's data paths by filling its rings or mailing it, then draining the line side
 * or the computer side and comparing what comes out. Ring counts, loss counters and the running
 * CRC are globals of the code under test, so the tests preset them or measure a difference.
 */
#include <string>
#include <vector>

#include "controller/datalink/io_task.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

using AsyncData = datalink::DataLinkTest;

// Presets the shared register, so calls do not depend on each other, and returns it without the
// final complement, which the caller applies when it needs a frame check sequence.
std::uint16_t crc_of(const std::vector<std::uint8_t>& bytes) {
    io_crc = 0xFFFF;
    for (std::uint8_t b : bytes) io_compute_crc(b);
    return io_crc;
}

TEST_F(AsyncData, Crc16CheckValueAndGoodFrameResidue) {
    std::vector<std::uint8_t> frame{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    std::uint16_t fcs = static_cast<std::uint16_t>(~crc_of(frame));
    EXPECT_EQ(fcs, 0x906E);  // CRC-16 of the HDLC frame check sequence
    // The low octet goes first, 0x6E and then 0x90; the residue 0xF0B8 comes out only in that
    // order.
    frame.push_back(static_cast<std::uint8_t>(fcs));
    frame.push_back(static_cast<std::uint8_t>(fcs >> 8));
    EXPECT_EQ(crc_of(frame), 0xF0B8);
    frame[3] ^= 0x10;
    EXPECT_NE(crc_of(frame), 0xF0B8);
}

// The V.54 pattern from its recurrence on the bit stream: each bit is the
// XOR of the bits four and seven places before it and the input bit f. The
// seven bits before the first are those held in a register preset to 0xAA.
std::vector<std::uint8_t> v54_reference(int f, std::size_t octets) {
    // Bit 0 of the preset is left out; bits 1 to 7 give 1,0,1,0,1,0,1. With f = 0 the first
    // pattern bit is then 0 ^ 1 = 1, with f = 1 it is 0.
    std::vector<int> bits;
    for (int k = 1; k <= 7; ++k) bits.push_back((0xAA >> k) & 1);  // oldest first
    for (std::size_t i = 0; i < octets * 8; ++i) {
        std::size_t n = bits.size();
        bits.push_back(bits[n - 4] ^ bits[n - 7] ^ f);
    }
    std::vector<std::uint8_t> out(octets, 0);
    // Skips the seven preset bits and packs the rest with the earliest bit lowest.
    for (std::size_t i = 0; i < octets * 8; ++i) out[i / 8] |= static_cast<std::uint8_t>(bits[7 + i] << (i % 8));
    return out;
}

TEST_F(AsyncData, V54PatternMatchesAnIndependentScrambler) {
    for (std::uint8_t f : {0, 1}) {
        SetUp();
        std::size_t n = f == 0 ? 256 : 1023;
        x_send_mail(f == 0 ? IO_MSG_V54_LOOP_START : IO_MSG_V54_LOOP_END, TASK_IO, 0, 0);
        std::vector<std::uint16_t> line = line_takes();
        ASSERT_EQ(line.size(), n);
        std::vector<std::uint8_t> expected = v54_reference(f, n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(line[i], DCE_FLAG_RAW | expected[i]) << "f=" << int(f) << " octet " << i;
        }
        // The register restarts on every call: the same octets again.
        io_tx_v54(f);
        EXPECT_EQ(line_takes(), line);
    }
}

// The line ring holds 1023 entries, so 1000 queued leave 23 places: of the 256 pattern octets 233
// are counted as lost.
TEST_F(AsyncData, V54WithoutFreeSpaceDropsTheRest) {
    std::vector<std::uint16_t> queued(1000, 0x55);
    io_dce_tx_write(queued.data(), 1000);
    std::uint32_t lost = io_dce_tx_lost;
    io_tx_v54(0);
    EXPECT_EQ(io_get_dce_queue_count(), 1023u);
    EXPECT_EQ(io_dce_tx_lost - lost, 256u - 23u);
    std::vector<std::uint16_t> line = line_takes();
    EXPECT_EQ(std::vector<std::uint16_t>(line.begin(), line.begin() + 1000), queued);  // nothing overwritten
}

// Of the 300 entries the first call moves 255 and the second the other 45.
TEST_F(AsyncData, DigitalLoopOnLineMovesAtMost255EntriesATick) {
    std::vector<std::uint16_t> received(300);
    for (std::size_t i = 0; i < received.size(); ++i) received[i] = static_cast<std::uint16_t>(DCE_FLAG_SOF | i);
    io_dce_rx_write(received.data(), 300);
    io_dce_loopback();
    EXPECT_EQ(io_get_dce_queue_count(), 255u);
    io_dce_loopback();
    EXPECT_EQ(line_takes(), received);  // flags kept
}

// The 4095 octets leave the computer ring no room, so the first call must move nothing; once the
// computer has read, the second delivers the three entries.
TEST_F(AsyncData, FullComputerRingLeavesDataInTheLineRing) {
    std::string fill(4095, 'f');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(fill.data()), 4095);
    const std::uint16_t entries[3] = {'a', 'b', 'c'};
    io_dce_rx_write(entries, 3);
    io_dce_to_dte_data();
    EXPECT_EQ(io_get_dce_rx_count(), 3u);
    EXPECT_EQ(computer_reads().size(), 4095u);
    io_dce_to_dte_data();
    EXPECT_EQ(computer_reads(), "abc");
}

TEST_F(AsyncData, DigitalLoopWhileIdleEchoesTheComputer) {
    at = std::make_unique<rig::MailRecorder>(TASK_AT);
    x_modem_state = 9;
    x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
    computer_writes("loop me");
    tick();
    EXPECT_EQ(computer_reads(), "loop me");
}

}  // namespace
