#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/uart16550.h"
#include "controller/datapump/dp_task.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

using Rings = datalink::DataLinkTest;

std::string published() {
    std::string out;
    std::uint8_t ch;
    while (io_get_dte_rx_char(&ch)) out.push_back(static_cast<char>(ch));
    return out;
}

// The ring type every ring uses: one element always stays empty, and every
// operation wraps at the end of the storage.
TEST(RingView, KeepsOneElementEmptyAcrossTheWrap) {
    int storage[5] = {};
    ring_view<int> ring{storage, storage + 5, storage + 3, storage + 3};
    EXPECT_EQ(ring_put(ring, 6, [](std::uint32_t i) { return 10 + static_cast<int>(i); }), 4u);
    EXPECT_EQ(ring.used(), 4u);
    EXPECT_EQ(ring.room(), 0u);
    EXPECT_FALSE(ring.push(99));
    EXPECT_EQ(ring.w, storage + 2);
    EXPECT_EQ(*ring.prev(ring.w), 13);
    EXPECT_EQ(ring.prev(storage), storage + 4);
    EXPECT_EQ(ring.distance(storage + 4, storage + 1), 2u);

    std::vector<int> taken;
    EXPECT_EQ(ring_get(ring, 3, [&taken](std::uint32_t, int v) { taken.push_back(v); }), 3u);
    EXPECT_EQ(taken, (std::vector<int>{10, 11, 12}));
    int v = 0;
    EXPECT_TRUE(ring.pop(v));
    EXPECT_EQ(v, 13);
    EXPECT_FALSE(ring.pop(v));
    EXPECT_TRUE(ring.empty());

    // A move takes no more than the source holds and the destination has
    // room for.
    EXPECT_EQ(ring_put(ring, 3, [](std::uint32_t i) { return static_cast<int>(i); }), 3u);
    int small[3] = {};
    ring_view<int> to{small, small + 3, small, small};
    EXPECT_EQ(ring_move(ring, to, 10, [](int x) { return x * 2; }), 2u);
    EXPECT_EQ(ring.used(), 1u);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(small[1], 2);
}

TEST_F(Rings, SerialWriteTakesAtMostTheFreeSpace) {
    computer_writes(std::string(5000, 'x'));
    EXPECT_EQ(UART_CommWriteCount(), 4096);
    computer_writes("more");
    EXPECT_EQ(UART_CommWriteCount(), 4096);
    UART_CopyDteTxData();
    EXPECT_EQ(published(), std::string(4096, 'x'));
    UART_CopyDteTxData();
    EXPECT_EQ(UART_CommWriteCount(), 0);
}

TEST_F(Rings, BytesWaitForThePublication) {
    computer_writes("ab");
    EXPECT_EQ(io_get_dte_rx_bytes(), 0u);
    io_app_tx_data_update = 1;  // an append half done
    UART_CopyDteTxData();
    EXPECT_EQ(io_get_dte_rx_bytes(), 0u);
    io_app_tx_data_update = 0;
    UART_CopyDteTxData();
    EXPECT_EQ(published(), "ab");
}

TEST_F(Rings, XonXoffFromTheComputer) {
    const struct {
        const char* name;
        std::uint32_t state;
        std::uint8_t pass_through;  // S118
        std::string written;
        std::string stored;
        bool held;
        std::uint8_t online_command = 0;
    } cases[] = {
        {"on line: XOFF taken out and holds the data", MODEM_ON_LINE, 0, "ab\x13" "c", "abc", true},
        {"on line: XON releases it", MODEM_ON_LINE, 0, "ab\x13" "c\x11", "abc", false},
        {"on line with S118=1: stored as well", MODEM_ON_LINE, 1, "ab\x13" "c", "ab\x13" "c", true},
        {"XOFF with parity bit under the 7-bit mask", MODEM_ON_LINE, 0, "a\x93", "a", true},
        {"command mode: an ordinary byte", MODEM_IDLE, 0, "ab\x13" "c", "ab\x13" "c", false},
        {"on-line command mode: XOFF holds the data", MODEM_ON_LINE, 0, "AT\x13", "AT", true, 1},
        {"on-line command mode: XON releases it", MODEM_ON_LINE, 0, "\x13" "AT\x11", "AT", false, 1},
    };
    for (const auto& c : cases) {
        SetUp();
        x_modem_state = c.state;
        io_at_esc_detect = c.online_command;
        x_parity_mask = 0x7F;
        S[88] = 1;
        S[118] = c.pass_through;
        io_put_dte_tx_char('r');  // received data waiting for the computer
        computer_writes(c.written);
        UART_CopyDteTxData();
        EXPECT_EQ(published(), c.stored) << c.name;
        EXPECT_EQ(UART_CommReadCount(), c.held ? 0 : 1) << c.name;
    }
}

TEST_F(Rings, OnlyFlowControlBytesLeaveTheQueueAlone) {
    x_modem_state = MODEM_ON_LINE;
    S[88] = 1;
    std::uint8_t* before = io_app_tx_wptr;
    computer_writes("\x13\x11\x13");
    EXPECT_EQ(io_app_tx_wptr, before);
    EXPECT_EQ(UART_CommWriteCount(), 0);
}

// Received data waits under the computer's RTS while a call is up, in
// on-line command mode as well (the computer has no room for it there
// either); V.80 and the modem's own command mode do not hold.
TEST_F(Rings, RtsHoldsReceivedDataWhileOnLine) {
    S[88] = 2;
    io_put_dte_tx_char('r');
    UART_rts_off();
    EXPECT_EQ(UART_CommReadCount(), 1);  // command mode
    x_modem_state = MODEM_ON_LINE;
    EXPECT_EQ(UART_CommReadCount(), 0);
    io_at_esc_detect = 1;
    EXPECT_EQ(UART_CommReadCount(), 0);  // on-line command mode
    UART_rts_on();
    EXPECT_EQ(UART_CommReadCount(), 1);
    UART_rts_off();
    S[56] = 8;
    EXPECT_EQ(UART_CommReadCount(), 1);  // V.80
}

TEST_F(Rings, CheckedWritesNeverPassTheReader) {
    // DTE transmit ring: 4095 usable bytes.
    std::uint32_t lost = io_dte_tx_lost;
    const std::string data(4093, 'd');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<std::uint32_t>(data.size()));
    io_put_dte_tx_char('!');
    const std::uint16_t entries[3] = {0x141, 0x142, 0x143};
    io_write_dte_fifo(3, entries);
    EXPECT_EQ(io_get_dte_tx_count(), 0u);
    EXPECT_EQ(io_dte_tx_lost - lost, 2u);
    EXPECT_EQ(computer_reads(), data + "!A");

    // DCE transmit ring: 1023 usable entries.
    lost = io_dce_tx_lost;
    std::vector<std::uint16_t> block(200, 0x55);
    for (int i = 0; i < 6; ++i) io_write_dce_fifo(200, block.data());
    EXPECT_EQ(io_get_dce_queue_count(), 1023u);
    EXPECT_EQ(io_dce_tx_lost - lost, 177u);
    EXPECT_EQ(line_takes().size(), 1023u);
}

// Texts through the io task go whole and in order, after the data the
// computer has not read: on a full ring they wait for room (and the data
// paths, which see no room while they wait, wait behind them); only a text
// too long for the waiting store is dropped, whole.
TEST_F(Rings, TextsWaitForRoomAndFollowTheData) {
    auto text = [](const std::string& t) {
        x_send_mail(IO_MSG_TEXT, TASK_IO, reinterpret_cast<std::uintptr_t>(t.data()), t.size());
    };
    std::uint32_t lost = io_dte_tx_lost;
    const std::string data(4090, 'd');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<std::uint32_t>(data.size()));
    text("\r\nOK\r\n");
    text("E");
    EXPECT_EQ(io_get_dte_tx_count(), 0u) << "data waits behind the texts";
    text(std::string(DTE_TX_TEXT_WAIT, 'x'));
    EXPECT_EQ(io_dte_tx_lost - lost, DTE_TX_TEXT_WAIT);
    std::string got = computer_reads();
    tick();
    got += computer_reads();
    EXPECT_TRUE(got == data + "\r\nOK\r\nE") << rig::escape(got.substr(data.size() - 4));
    EXPECT_EQ(io_get_dte_tx_count(), DTE_TX_SIZE - 1);

    // Emptying the ring empties what waits for it.
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<std::uint32_t>(data.size()));
    text("\r\nOK\r\n");
    UART_Flush(1);
    tick();
    EXPECT_EQ(computer_reads(), "");
}

TEST_F(Rings, HdlcFrameFlags) {
    const std::uint8_t octets[3] = {1, 2, 3};
    io_tx_hdlc_frame(1, octets);
    io_tx_hdlc_frame(3, octets);
    io_tx_hdlc_frame(0, octets);
    EXPECT_EQ(line_takes(), (std::vector<std::uint16_t>{0xC001, 0x4001, 0x0002, 0x8003, 0xC001}));
    EXPECT_EQ(dp->count(DP_MSG_START_TX), 3u);

    // A frame that does not fit is dropped whole.
    std::vector<std::uint16_t> fill(1021, 0);
    io_write_dce_fifo(255, fill.data());
    io_write_dce_fifo(255, fill.data());
    io_write_dce_fifo(255, fill.data());
    io_write_dce_fifo(255, fill.data());
    io_write_dce_fifo(1, fill.data());
    std::uint32_t lost = io_dce_tx_lost;
    io_tx_hdlc_frame(3, octets);
    EXPECT_EQ(io_get_dce_queue_count(), 1021u);
    EXPECT_EQ(io_dce_tx_lost - lost, 3u);
}

TEST_F(Rings, LeadsReportChangesAndBothRingEdges) {
    io_uart_status = 0;
    io_uart_msr = 0;
    UART_ri_on();
    EXPECT_EQ(io_uart_status, LEAD_RI | LEAD_RI_CHANGED);
    io_uart_status = LEAD_RI;
    io_uart_msr = uart::MSR_RI;
    UART_ri_off();
    EXPECT_EQ(io_uart_status, LEAD_RI_CHANGED);
    EXPECT_EQ(io_uart_msr, uart::MSR_TERI);
    UART_cd_on();
    UART_cd_on();  // no change the second time
    EXPECT_EQ(io_uart_msr, uart::MSR_TERI | uart::MSR_DCD | uart::MSR_DDCD);
    io_uart_msr = 0;
    UART_dsr_off();  // already off: no delta
    EXPECT_EQ(io_uart_msr, 0);
}

TEST_F(Rings, DtrDrop) {
    const struct {
        const char* name;
        std::uint32_t state;
        std::uint8_t s52;
        bool hangup;        // DP_MSG_HANGUP_IO from the io task
        bool command_mode;  // on-line command mode and OK
    } cases[] = {
        {"idle, &D2: only the lead", MODEM_IDLE, 2, false, false},
        {"idle, &D3: profile reloaded and hung up", MODEM_IDLE, 3, true, false},
        {"on line, &D2: hung up", MODEM_ON_LINE, 2, true, false},
        {"on line, &D1: on-line command mode", MODEM_ON_LINE, 1, false, true},
        {"on line, &D0: only the lead", MODEM_ON_LINE, 0, false, false},
    };
    for (const auto& c : cases) {
        SetUp();
        at = std::make_unique<rig::MailRecorder>(TASK_AT);
        x_modem_state = c.state;
        S[52] = c.s52;
        S[7] = 99;  // a factory reset puts it back
        UART_dtr_off();
        EXPECT_EQ(io_uart_status & LEAD_DTR, 0) << c.name;
        EXPECT_EQ(dp->count(DP_MSG_HANGUP_IO), c.hangup ? 1u : 0u) << c.name;
        EXPECT_EQ(io_at_esc_detect, c.command_mode ? 1 : 0) << c.name;
        EXPECT_EQ(at->count(AT_MSG_OK), c.command_mode ? 1u : 0u) << c.name;
        EXPECT_EQ(S[7] == 99, c.s52 != 3) << c.name;
        dp->clear();
        UART_dtr_off();  // DTR already down: nothing more
        EXPECT_EQ(dp->count(DP_MSG_HANGUP_IO), 0u) << c.name;
    }
}

TEST_F(Rings, BreakFromTheLine) {
    for (std::uint8_t s123 : {0, 1, 5}) {
        SetUp();
        S[123] = s123;
        io_put_dte_tx_char('d');
        UART_dce_break_on();
        EXPECT_TRUE(io_uart_status & LEAD_BREAK_RECEIVED);
        EXPECT_EQ(computer_reads(), s123 <= 1 ? std::string(1, '\0') : std::string("d\0", 2)) << int(s123);
    }
}

}  // namespace
