// Fax class 1 data between the computer and the DCE rings: +F commands typed
// through the serial side reach the real at task, a recorder plays the data
// pump, and the results come back through the at task's fax messages.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/regs.h"
#include "controller/datalink/fax_data.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

using Entries = std::vector<std::uint16_t>;
using Octets = std::vector<std::uint8_t>;

constexpr char DLE = 0x10;
constexpr char ETX = 0x03;
const std::string kDleEtx{DLE, ETX};
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kConnect = "\r\nCONNECT\r\n";

// HDLC FCS (CRC-16 of ITU-T V.42 / X.25), worked out here independently.
std::uint16_t fcs_of(const Octets& octets) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t o : octets) {
        crc ^= o;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return static_cast<std::uint16_t>(~crc);
}

// Octets as the computer sends them: DLE doubled, DLE ETX behind.
std::string shielded(const Octets& octets) {
    std::string s;
    for (std::uint8_t o : octets) {
        if (o == DLE) s.push_back(DLE);
        s.push_back(static_cast<char>(o));
    }
    return s + kDleEtx;
}

// A frame as the computer gets it from +FRH: the octets and their FCS, low
// octet first, shielded, with DLE ETX.
std::string received(Octets octets) {
    std::uint16_t fcs = fcs_of(octets);
    octets.push_back(static_cast<std::uint8_t>(fcs));
    octets.push_back(static_cast<std::uint8_t>(fcs >> 8));
    return shielded(octets);
}

// A frame as the DSP hands it over.
Entries frame_entries(const Octets& octets, std::uint16_t end_flags = DCE_FLAG_EOF) {
    Entries e;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        std::uint16_t flags = i == 0 ? DCE_FLAG_SOF : 0;
        if (i + 1 == octets.size()) flags |= end_flags;
        e.push_back(static_cast<std::uint16_t>(flags | octets[i]));
    }
    return e;
}

Entries with_closing_flags(Entries e) {
    for (int i = 0; i < 4; ++i) e.push_back(0x207E);
    return e;
}

class FaxData : public datalink::DataLinkTest {
protected:
    void SetUp() override {
        DataLinkTest::SetUp();
        S[87] = 0;  // no echo
        x_modem_mode = MODE_FAX;
        x_modem_state = MODEM_ON_LINE;
        dp->script_result_byte(DP_MSG_TX_EMPTY, 1);
        tick();  // the io task enters command mode
    }

    // The computer's bytes, carried by one tick; what it got back.
    std::string send(const std::string& bytes) {
        computer_writes(bytes);
        tick();
        return computer_reads();
    }

    // A command line, once the io task is back in command mode.
    std::string command(const std::string& line) {
        if (io_state == IO_COMMAND_ENTRY) tick();
        EXPECT_EQ(io_state, IO_COMMAND);
        return send("AT" + line + "\r");
    }

    // The data pump reports the modulation up at the requested rate.
    std::string pump_connects() {
        x_line_rate = x_fax_rate;
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
        return computer_reads();
    }

    // A modulation command answered by CONNECT.
    void begin(const std::string& line) {
        EXPECT_EQ(command(line), "");
        ASSERT_NE(x_fax_state, 0u) << line;
        EXPECT_EQ(rig::escape(pump_connects()), rig::escape(kConnect)) << line;
        ASSERT_EQ(io_state, IO_FAX);
    }

    // Ticks until the computer got something (at most n ticks).
    std::string await_output(int n = 20) {
        std::string out;
        for (int i = 0; i < n && out.empty(); ++i) {
            tick();
            out = computer_reads();
        }
        return out;
    }
};

TEST_F(FaxData, FcsReferenceIsTheHdlcOne) {
    Octets check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(fcs_of(check), 0x906E);
}

TEST_F(FaxData, FramesFromTheComputerEndWithOkOnceSent) {
    begin("+FTH=3");
    // A non-final frame (control 0x03): CONNECT for the next one at once.
    EXPECT_EQ(send(shielded({0xFF, 0x03, 0x10, 0x41})), "");
    EXPECT_EQ(rig::escape(await_output()), rig::escape(kConnect));
    EXPECT_EQ(line_takes(), frame_entries({0xFF, 0x03, 0x10, 0x41}));
    // The final frame (control 0x13) gets the closing flags and OK once the
    // DSP has sent it; the at task then stops the transmitter.
    dp->clear();
    dp->script_result_byte(DP_MSG_TX_EMPTY, 0);
    send(shielded({0xFF, 0x13, 0x80}));
    tick(3);
    EXPECT_EQ(computer_reads(), "");
    EXPECT_EQ(line_takes(), with_closing_flags(frame_entries({0xFF, 0x13, 0x80})));
    dp->script_result_byte(DP_MSG_TX_EMPTY, 1);
    EXPECT_EQ(rig::escape(await_output()), rig::escape(kOk));
    EXPECT_EQ(dp->count(DP_MSG_FAX_ABORT), 1u);
    EXPECT_EQ(rig::escape(command("")), rig::escape(kOk));
}

TEST_F(FaxData, ComputerShieldingOfFrames) {
    const struct {
        std::string in;
        Entries out;
    } rows[] = {
        // DLE with anything but DLE or ETX drops both; ETX alone is data.
        {std::string{'\xFF', '\x03', DLE, 'x', ETX, 'y'} + kDleEtx, frame_entries({0xFF, 0x03, 0x03, 'y'})},
        {std::string{'\xFF', DLE, DLE, DLE, DLE} + kDleEtx, with_closing_flags(frame_entries({0xFF, 0x10, 0x10}))},
        {std::string{'A'} + kDleEtx, {0xC041}},
    };
    for (const auto& r : rows) {
        SetUp();
        begin("+FTH=3");
        send(r.in);
        await_output();
        EXPECT_EQ(line_takes(), r.out) << rig::escape(r.in);
    }
}

TEST_F(FaxData, FrameWaitsForRoomInTheLineRing) {
    begin("+FTH=3");
    Octets frame(300, 0x55);
    frame[1] = 0x13;
    // 800 entries queued: 223 free, too few for the frame.
    Entries filler(800, 0x7E);
    io_dce_tx_write(filler.data(), 800);
    send(shielded(frame));
    tick(5);
    EXPECT_EQ(io_get_dce_queue_count(), 800u);
    // The DSP takes 500: 723 free, room for the frame and its closing flags.
    for (int i = 0; i < 500; ++i) io_dce_tx_rptr.store(io_dce_tx_ring().next(io_dce_tx_rptr.load()));
    tick();
    EXPECT_EQ(io_get_dce_queue_count(), 300u + 300u + 4u);
    EXPECT_EQ(io_dce_tx_lost.load(), 0u);
}

TEST_F(FaxData, FinalFrameNeedsRoomForItsClosingFlags) {
    begin("+FTH=3");
    Entries filler(1023 - 5, 0x7E);
    io_dce_tx_write(filler.data(), static_cast<std::uint32_t>(filler.size()));
    // Five entries free: the three-octet frame fits, its flags would not.
    send(shielded({0xFF, 0x13, 0x01}));
    tick(3);
    EXPECT_EQ(io_get_dce_tx_count(), 5u);
    io_dce_tx_rptr.store(io_dce_tx_ring().next(io_dce_tx_rptr.load()));
    io_dce_tx_rptr.store(io_dce_tx_ring().next(io_dce_tx_rptr.load()));
    tick();
    EXPECT_EQ(io_get_dce_tx_count(), 0u);
    EXPECT_EQ(io_dce_tx_lost.load(), 0u);
}

TEST_F(FaxData, OverlongFrameAnswersErrorAndSendsNothing) {
    begin("+FTH=3");
    Octets frame(FAX_TX_FRAME_MAX + 1, 0x10);
    std::string data = shielded(frame);
    // The frame's bytes are taken to its DLE ETX; what follows is a command.
    std::string out = send(data + "AT\r");
    out += await_output();
    out += computer_reads();
    tick(2);
    out += computer_reads();
    EXPECT_EQ(rig::escape(out), rig::escape(kError + kOk));
    EXPECT_TRUE(line_takes().empty());
    EXPECT_EQ(dp->count(DP_MSG_FAX_ABORT), 1u);
}

TEST_F(FaxData, LongestFrameIsSent) {
    begin("+FTH=3");
    Octets frame(FAX_TX_FRAME_MAX, 0x20);
    frame[1] = 0x13;
    send(shielded(frame));
    tick();
    EXPECT_EQ(line_takes(), with_closing_flags(frame_entries(frame)));
}

TEST_F(FaxData, ComputerSilentForFiveSecondsIsAnError) {
    begin("+FTH=3");
    // Bytes every 4 s keep the frame open.
    for (int i = 0; i < 3; ++i) {
        tick(1, 4000);
        EXPECT_EQ(send("\xFF"), "");
    }
    tick(1, 4900);
    EXPECT_EQ(computer_reads(), "");
    tick(1, 200);
    EXPECT_EQ(rig::escape(computer_reads()), rig::escape(kError));
    EXPECT_EQ(io_state, IO_COMMAND_ENTRY);
}

TEST_F(FaxData, TransmitterThatStopsDrainingIsAnError) {
    begin("+FTH=3");
    send(shielded({0xFF, 0x13}));
    tick();
    ASSERT_EQ(io_fax_state, FAX_TX_DRAIN);
    // The DSP takes one entry, then nothing for 5 s.
    io_dce_tx_rptr.store(io_dce_tx_ring().next(io_dce_tx_rptr.load()));
    tick(1, 4000);
    tick(1, 4000);
    EXPECT_EQ(computer_reads(), "");
    tick(1, 1100);
    EXPECT_EQ(rig::escape(computer_reads()), rig::escape(kError));
    EXPECT_EQ(io_get_dce_queue_count(), 0u);
}

TEST_F(FaxData, TransmitDataWithTail) {
    begin("+FTM=96");
    EXPECT_EQ(line_takes(), Entries(6, 0xFF));
    dp->script_result_byte(DP_MSG_TX_EMPTY, 0);
    send(std::string{'a', DLE, DLE, DLE, 'q', ETX, 'b'} + kDleEtx + "c");
    Entries expected{'a', 0x10, 0x03, 'b'};
    expected.insert(expected.end(), 36, 0x00);
    EXPECT_EQ(line_takes(), expected);
    // The 'c' behind DLE ETX is left for the command line.
    EXPECT_EQ(io_get_dte_rx_bytes(), 1u);
    dp->script_result_byte(DP_MSG_TX_EMPTY, 1);
    EXPECT_EQ(rig::escape(await_output()), rig::escape(kOk));
    EXPECT_EQ(dp->count(DP_MSG_FAX_ABORT), 1u);
}

TEST_F(FaxData, TransmitDataKeepsRoomForTheTail) {
    begin("+FTM=96");
    std::string data(2000, 'z');
    computer_writes(data + kDleEtx);
    std::size_t sent = 0;
    for (int i = 0; i < 10; ++i) {
        tick();
        sent += line_takes().size();
    }
    EXPECT_EQ(sent, 6u + 2000u + 36u);
    EXPECT_EQ(io_dce_tx_lost.load(), 0u);
}

TEST_F(FaxData, ReceiveDataUntilAKeystroke) {
    begin("+FRM=96");
    line_gives({0x41, 0x10, 0x42, 0x03});
    tick();
    EXPECT_EQ(computer_reads(), (std::string{'A', DLE, DLE, 'B', ETX}));
    dp->clear();
    EXPECT_EQ(rig::escape(send("x")), rig::escape(kDleEtx + kOk));
    EXPECT_EQ(dp->count(DP_MSG_FAX_ABORT), 1u);
    EXPECT_EQ(io_state, IO_COMMAND_ENTRY);
}

// The computer's ring runs full during +FRM; a keystroke then ends
// reception with DLE ETX and OK, both whole. With less room than that left
// (the ring filled otherwise) the end waits until the computer reads.
TEST_F(FaxData, ReceiveDataEndsWholeWhenTheComputerLags) {
    for (std::uint32_t free : {0u, 2u, 17u}) {
        SetUp();
        begin("+FRM=96");
        if (free == 0) {
            line_gives(Entries(DCE_RX_SIZE - 1, 'd'));
            tick();
            line_gives(Entries(DCE_RX_SIZE - 1, 'e'));
            tick();
            EXPECT_GT(io_get_dce_rx_count(), 0u);  // the computer's ring is full
        } else {
            const std::string fill(DTE_TX_SIZE - 1 - free, 'f');
            io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(fill.data()), static_cast<std::uint32_t>(fill.size()));
        }
        computer_writes("x");
        tick();
        std::string out = computer_reads();
        if (free != 0) {
            EXPECT_EQ(io_fax_state, FAX_RX_DATA) << free;
            tick();
            out += computer_reads();
        }
        ASSERT_GE(out.size(), kDleEtx.size() + kOk.size()) << free;
        EXPECT_EQ(rig::escape(out.substr(out.size() - 8)), rig::escape(kDleEtx + kOk)) << free;
        EXPECT_EQ(io_state, IO_COMMAND_ENTRY) << free;
        EXPECT_EQ(io_dte_tx_lost.load(), 0u) << free;
    }
}

TEST_F(FaxData, ReceiveDataCarrierLossDeliversEverythingFirst) {
    begin("+FRM=96");
    // More than fits in one pass: the end mark waits until all is delivered
    // and there is room for it.
    line_gives(Entries(DCE_RX_SIZE - 1, 0x10));
    x_dial_residual = CALL_NO_CARRIER;
    x_send_mail(IO_MSG_FAX_END, TASK_IO, 0, 0);
    tick();
    std::string out = computer_reads();
    EXPECT_EQ(io_get_dce_rx_count(), 9u);  // the ring keeps room for the end
    tick();
    out += computer_reads();
    EXPECT_TRUE(out == std::string(2 * (DCE_RX_SIZE - 1), DLE) + kDleEtx + "\r\nNO CARRIER\r\n")
        << rig::escape(out.substr(out.size() - 40));
    EXPECT_EQ(io_dte_tx_lost.load(), 0u);
}

// After a carrier loss during +FRM with the computer's ring filled by
// something else, the end mark and the result wait for room: neither is
// lost, and they come in order.
TEST_F(FaxData, ReceiveDataCarrierLossEndWaitsForRoom) {
    for (std::uint32_t free : {0u, 1u, 17u}) {
        SetUp();
        begin("+FRM=96");
        const std::string fill(DTE_TX_SIZE - 1 - free, 'f');
        io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(fill.data()), static_cast<std::uint32_t>(fill.size()));
        x_dial_residual = CALL_NO_CARRIER;
        x_send_mail(IO_MSG_FAX_END, TASK_IO, 0, 0);
        tick();
        EXPECT_EQ(io_fax_state, FAX_RX_DATA_LOST) << free;
        std::string out = computer_reads();
        tick();
        out += computer_reads();
        EXPECT_TRUE(out == fill + kDleEtx + "\r\nNO CARRIER\r\n") << free << ": " << rig::escape(out.substr(fill.size()));
        EXPECT_EQ(io_dte_tx_lost.load(), 0u) << free;
    }
}

TEST_F(FaxData, ReceivedFramesGetTheirFcsAndOk) {
    // A frame whose FCS has a DLE octet, found by search.
    Octets dle_fcs;
    for (int a = 0; a < 256 && dle_fcs.empty(); ++a) {
        for (int b = 0; b < 256; ++b) {
            Octets f{0xFF, 0x13, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
            std::uint16_t fcs = fcs_of(f);
            if ((fcs & 0xFF) == 0x10 || (fcs >> 8) == 0x10) {
                dle_fcs = f;
                break;
            }
        }
    }
    ASSERT_FALSE(dle_fcs.empty());
    const Octets csi{0xFF, 0x03, 0x40, 0x10, 0x31};
    begin("+FRH=3");
    // The tail of a frame whose start was missed is dropped; the good frame
    // behind it is delivered, the one after it waits for the next +FRH.
    Entries line{0x55, 0x8056};
    auto good = frame_entries(csi);
    line.insert(line.end(), good.begin(), good.end());
    auto next = frame_entries(dle_fcs);
    line.insert(line.end(), next.begin(), next.end());
    line_gives(line);
    EXPECT_EQ(rig::escape(await_output()), rig::escape(received(csi) + kOk));
    EXPECT_EQ(dp->count(DP_MSG_FAX_ABORT), 0u);
    EXPECT_EQ(command("+FRH=3"), "");
    // The data pump reports its running receiver again.
    std::string out = pump_connects();
    out += await_output();
    EXPECT_EQ(rig::escape(out), rig::escape(kConnect + received(dle_fcs) + kOk));
}

// A frame that failed its FCS check on the line reaches the computer with an
// FCS that fails the check too, and the operation ends with ERROR (never OK),
// so that the fax program asks again; the next frame is good.
TEST_F(FaxData, ReceivedBadFrameIsDeliveredAndEndsWithError) {
    const Octets damaged{0xFF, 0x13, 0x84, 0x10, 0x55};
    const Octets good{0xFF, 0x13, 0x84, 0x00, 0x55};
    begin("+FRH=3");
    Entries line = frame_entries(damaged, DCE_FLAG_EOF | DCE_FLAG_BAD);
    auto next = frame_entries(good);
    line.insert(line.end(), next.begin(), next.end());
    line_gives(line);
    std::uint16_t wrong = static_cast<std::uint16_t>(~fcs_of(damaged));
    Octets delivered = damaged;
    delivered.push_back(static_cast<std::uint8_t>(wrong));
    delivered.push_back(static_cast<std::uint8_t>(wrong >> 8));
    EXPECT_NE(wrong, fcs_of(damaged));
    EXPECT_EQ(rig::escape(await_output()), rig::escape(shielded(delivered) + kError));
    EXPECT_EQ(io_state == IO_FAX, false);
    EXPECT_EQ(command("+FRH=3"), "");
    std::string out = pump_connects();
    out += await_output();
    EXPECT_EQ(rig::escape(out), rig::escape(kConnect + received(good) + kOk));
}

TEST_F(FaxData, ReceivedFrameLongerThanTheBufferIsDropped) {
    begin("+FRH=3");
    // 2100 DLE octets take 4200 entries in the buffer.
    Entries big = frame_entries(Octets(2100, 0x10));
    for (std::size_t from = 0; from < big.size(); from += 1000) {
        line_gives(Entries(big.begin() + static_cast<long>(from),
                           big.begin() + static_cast<long>(std::min(big.size(), from + 1000))));
        tick();
        EXPECT_EQ(computer_reads(), "");
    }
    const Octets small{0xFF, 0x13, 0x22};
    line_gives(frame_entries(small));
    EXPECT_EQ(rig::escape(await_output()), rig::escape(received(small) + kOk));
}

// The frame buffer's bound at its exact value: a frame whose shielded form
// with its FCS and DLE ETX takes all 4096 entries, longer than the
// computer's ring holds, reaches the computer in parts, with OK after it;
// one octet more and the frame is dropped.
TEST_F(FaxData, ReceivedFrameFillingTheBufferExactlyIsDelivered) {
    auto crc_step = [](std::uint16_t crc, std::uint8_t o) {
        crc ^= o;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
        return crc;
    };
    // 4086 plain octets, two chosen so that both FCS octets are DLE, and a
    // DLE: 4088 + 2 + 4 + 2 entries.
    Octets frame(4086, 0x55);
    frame[0] = 0xFF;
    frame[1] = 0x13;
    std::uint16_t prefix = 0xFFFF;
    for (std::uint8_t o : frame) prefix = crc_step(prefix, o);
    bool found = false;
    for (int a = 0; a < 256 && !found; ++a) {
        for (int b = 0; b < 256 && !found; ++b) {
            if (a == DLE || b == DLE) continue;
            std::uint16_t crc = crc_step(crc_step(crc_step(prefix, static_cast<std::uint8_t>(a)), static_cast<std::uint8_t>(b)), DLE);
            if (static_cast<std::uint16_t>(~crc) == 0x1010) {
                frame.push_back(static_cast<std::uint8_t>(a));
                frame.push_back(static_cast<std::uint8_t>(b));
                found = true;
            }
        }
    }
    ASSERT_TRUE(found);
    frame.push_back(DLE);
    ASSERT_EQ(received(frame).size(), IO_FAX_BUF_SIZE);

    // The line's ring holds 2047 entries: the DSP hands the frame over in
    // pieces.
    auto line_gives_in_pieces = [this](const Entries& e) {
        for (std::size_t from = 0; from < e.size(); from += 1000) {
            line_gives(Entries(e.begin() + static_cast<long>(from), e.begin() + static_cast<long>(std::min(e.size(), from + 1000))));
            tick();
        }
    };
    begin("+FRH=3");
    line_gives_in_pieces(frame_entries(frame));
    std::string out;
    for (int i = 0; i < 20 && out.find(kOk) == std::string::npos; ++i) {
        tick();
        out += computer_reads();
    }
    EXPECT_TRUE(out == received(frame) + kOk) << out.size();

    // One plain octet more in front: dropped, and the frame behind it is
    // the one delivered.
    EXPECT_EQ(command("+FRH=3"), "");
    pump_connects();
    Octets longer(frame.size() + 1, 0x55);
    line_gives_in_pieces(frame_entries(longer));
    EXPECT_EQ(computer_reads(), "");
    const Octets small{0xFF, 0x13, 0x22};
    line_gives(frame_entries(small));
    EXPECT_EQ(rig::escape(await_output()), rig::escape(received(small) + kOk));
    EXPECT_EQ(io_dte_tx_lost.load(), 0u);
}

TEST_F(FaxData, ReceivedFrameWaitsForRoomForTheComputer) {
    begin("+FRH=3");
    // Fill the computer's ring to 3 bytes short.
    std::string fill(DTE_TX_SIZE - 1 - 3, 'f');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(fill.data()), static_cast<std::uint32_t>(fill.size()));
    const Octets f{0xFF, 0x13, 0x22};
    line_gives(frame_entries(f));
    tick(3);
    EXPECT_EQ(io_fax_state, FAX_RX_FRAME_READY);
    EXPECT_EQ(computer_reads(), fill);
    EXPECT_EQ(rig::escape(await_output()), rig::escape(received(f) + kOk));
    EXPECT_EQ(io_dte_tx_lost.load(), 0u);
}

TEST_F(FaxData, KeystrokeAbortsReceptionAndWaits) {
    for (const char* line : {"+FRH=3", "+FRS=8"}) {
        SetUp();
        EXPECT_EQ(command(line), "") << line;
        ASSERT_EQ(io_state, IO_FAX) << line;
        dp->clear();
        EXPECT_EQ(rig::escape(send("\r")), rig::escape(kDleEtx + kOk)) << line;
        EXPECT_EQ(dp->count(DP_MSG_FAX_ABORT), 1u) << line;
    }
}

// Random bytes from the computer and random entries from the line, in every
// operation, never overrun a buffer or a ring.
TEST_F(FaxData, RandomTrafficStaysInBounds) {
    std::mt19937 rng(31);
    for (const char* line : {"+FTH=3", "+FTM=96", "+FRH=3", "+FRM=96"}) {
        for (int round = 0; round < 20; ++round) {
            SetUp();
            begin(line);
            // Command lines typed after the operation go nowhere.
            at = std::make_unique<rig::MailRecorder>(TASK_AT);
            for (int t = 0; t < 60 && io_state == IO_FAX; ++t) {
                std::string data;
                int n = static_cast<int>(rng() % 400);
                for (int i = 0; i < n; ++i) data.push_back(static_cast<char>(rng() % 4 == 0 ? DLE : rng() & 0xFF));
                if (line[2] == 'R') data.clear();  // a keystroke would end reception
                computer_writes(data);
                Entries entries(rng() % 700);
                for (auto& e : entries) e = static_cast<std::uint16_t>(rng() & 0xE8FF);
                line_gives(entries);
                tick(1, static_cast<int>(rng() % 200));
                if (rng() % 8 == 0) computer_reads();
                if (rng() % 2 == 0) line_takes();
                ASSERT_LE(io_hdlc_byte_count, IO_FAX_BUF_SIZE);
            }
            EXPECT_EQ(io_dte_tx_lost.load(), 0u) << line;
            EXPECT_EQ(io_dce_tx_lost.load(), 0u) << line;
        }
    }
}

}  // namespace
