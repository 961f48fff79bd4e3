/*
 * Carries bytes from the computer to the controller, bytes and texts back to the computer, and
 * 16-bit entries to and from the data pump, each direction through its own static ring. Computer
 * bytes enter by UART_CommWriteString behind private pointers, become visible when
 * UART_CopyDteTxData publishes them, and leave by io_get_dte_rx_char. Every ring operation works
 * on a pointer snapshot and then stores back only the pointer it moved, so elements are in place
 * before the other side can see them. Writes towards the data pump may be followed by a mail to
 * TASK_DP. The lead functions share io_uart_status and turn some lead changes into mail for the AT
 * and io tasks.
 */
#include "controller/datalink/rings.h"
#include "controller/core/reset.h"

#include <algorithm>

#include "controller/core/at_task.h"
#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/uart16550.h"
#include "controller/datapump/dp_task.h"

namespace modem {

std::uint8_t io_dte_rx_buff[DTE_RX_SIZE];
std::uint8_t* io_dte_rx_sptr = io_dte_rx_buff;
std::uint8_t* io_dte_rx_eptr = io_dte_rx_buff + DTE_RX_SIZE;
std::uint8_t* io_dte_rx_rptr = io_dte_rx_buff;
std::uint8_t* io_dte_rx_wptr = io_dte_rx_buff;
// These four walk the same array as the io_dte_rx pointers, so publishing received bytes is a
// pointer copy and no data moves.
std::uint8_t* io_app_tx_sptr = io_dte_rx_buff;
std::uint8_t* io_app_tx_eptr = io_dte_rx_buff + DTE_RX_SIZE;
std::uint8_t* io_app_tx_wptr = io_dte_rx_buff;
std::uint8_t* io_app_tx_rptr = io_dte_rx_buff;
std::uint16_t io_app_tx_count;
std::uint8_t io_app_tx_data_update;

std::uint8_t io_dte_tx_buff[DTE_TX_SIZE];
std::uint8_t* io_dte_tx_sptr = io_dte_tx_buff;
std::uint8_t* io_dte_tx_eptr = io_dte_tx_buff + DTE_TX_SIZE;
std::uint8_t* io_dte_tx_rptr = io_dte_tx_buff;
std::uint8_t* io_dte_tx_wptr = io_dte_tx_buff;

std::uint16_t io_dce_tx_buff[DCE_TX_SIZE];
dce_ptr io_dce_tx_sptr{io_dce_tx_buff};
dce_ptr io_dce_tx_eptr{io_dce_tx_buff + DCE_TX_SIZE};
dce_ptr io_dce_tx_rptr{io_dce_tx_buff};
dce_ptr io_dce_tx_wptr{io_dce_tx_buff};
std::uint16_t io_dce_rx_buff[DCE_RX_SIZE];
dce_ptr io_dce_rx_sptr{io_dce_rx_buff};
dce_ptr io_dce_rx_eptr{io_dce_rx_buff + DCE_RX_SIZE};
dce_ptr io_dce_rx_rptr{io_dce_rx_buff};
dce_ptr io_dce_rx_wptr{io_dce_rx_buff};

std::atomic<std::uint32_t> io_dte_tx_lost;
std::atomic<std::uint32_t> io_dce_tx_lost;
std::atomic<std::uint32_t> io_dce_rx_lost;

std::uint16_t io_uart_status;
std::uint8_t io_uart_msr;

namespace {

// Texts waiting for room in the DTE transmit ring, oldest first.
std::uint8_t text_wait[DTE_TX_TEXT_WAIT];
// Counts octets in text_wait, not texts; the boundaries between texts are not kept.
std::uint32_t text_waiting;

// The four loads are separate, so the other side may move its pointer in between. That only makes
// the snapshot cautious: a reader sees too few entries or a writer too little room, never too
// much.
ring_view<std::uint16_t> dce_view(const dce_ptr& s, const dce_ptr& e, const dce_ptr& r, const dce_ptr& w) {
    return {s.load(), e.load(), r.load(), w.load()};
}

}  // namespace

ring_view<std::uint8_t> io_dte_rx_ring() { return {io_dte_rx_sptr, io_dte_rx_eptr, io_dte_rx_rptr, io_dte_rx_wptr}; }
ring_view<std::uint8_t> io_dte_tx_ring() { return {io_dte_tx_sptr, io_dte_tx_eptr, io_dte_tx_rptr, io_dte_tx_wptr}; }
ring_view<std::uint16_t> io_dce_tx_ring() {
    return dce_view(io_dce_tx_sptr, io_dce_tx_eptr, io_dce_tx_rptr, io_dce_tx_wptr);
}
ring_view<std::uint16_t> io_dce_rx_ring() {
    return dce_view(io_dce_rx_sptr, io_dce_rx_eptr, io_dce_rx_rptr, io_dce_rx_wptr);
}

std::uint32_t io_dte_tx_write(const std::uint8_t* bytes, std::uint32_t n) {
    auto ring = io_dte_tx_ring();
    std::uint32_t done = ring_put(ring, n, io_dte_tx_lost, [bytes](std::uint32_t i) { return bytes[i]; });
    io_dte_tx_wptr = ring.w;
    return done;
}

// Asking for no more than the room keeps io_dte_tx_lost untouched here. A text may enter in
// pieces: with 300 octets waiting and room for 100, 100 go in and the other 200 move to the front
// of the store. The copy runs forward to a lower address, so the overlap does no harm.
void io_dte_tx_texts_flush() {
    if (text_waiting == 0) return;
    std::uint32_t done = io_dte_tx_write(text_wait, std::min(text_waiting, io_dte_tx_ring().room()));
    std::copy(text_wait + done, text_wait + text_waiting, text_wait);
    text_waiting -= done;
}

std::uint32_t io_dte_tx_texts_waiting() { return text_waiting; }

std::uint32_t io_dte_tx_text(const std::uint8_t* bytes, std::uint32_t n) {
    io_dte_tx_texts_flush();
    // The direct path needs an empty store, or a short new text would overtake older ones still
    // waiting.
    if (text_waiting == 0 && n <= io_dte_tx_ring().room()) return io_dte_tx_write(bytes, n);
    // With 500 octets waiting, 12 are free, so a text of 20 is dropped and adds 20 to the lost
    // count.
    if (n > DTE_TX_TEXT_WAIT - text_waiting) {
        io_dte_tx_lost += n;  // whole or not at all: a text cut short reads as another
        return 0;
    }
    std::copy(bytes, bytes + n, text_wait + text_waiting);
    text_waiting += n;
    return n;
}

std::uint32_t io_dce_tx_write(const std::uint16_t* entries, std::uint32_t n) {
    auto ring = io_dce_tx_ring();
    std::uint32_t done = ring_put(ring, n, io_dce_tx_lost, [entries](std::uint32_t i) { return entries[i]; });
    // The store comes after ring_put has filled the entries; moved earlier, it would let the
    // interrupt side read stale entries.
    io_dce_tx_wptr.store(ring.w);
    return done;
}

std::uint32_t io_dce_rx_write(const std::uint16_t* entries, std::uint32_t n) {
    auto ring = io_dce_rx_ring();
    std::uint32_t done = ring_put(ring, n, io_dce_rx_lost, [entries](std::uint32_t i) { return entries[i]; });
    io_dce_rx_wptr.store(ring.w);
    return done;
}

// ------------------------------------------------------------ set-up, flush

void UART_SetQue() {
    UART_SetRxQue();
    UART_SetTxQue();
}

// Receive and transmit are named from the computer's side here: this sets up the DTE transmit
// ring, and UART_SetTxQue the DTE receive ring.
void UART_SetRxQue() {
    io_dte_tx_sptr = io_dte_tx_buff;
    io_dte_tx_eptr = io_dte_tx_buff + DTE_TX_SIZE;
    UART_Flush(1);
}

void UART_SetTxQue() {
    io_dte_rx_sptr = io_app_tx_sptr = io_dte_rx_buff;
    io_dte_rx_eptr = io_app_tx_eptr = io_dte_rx_buff + DTE_RX_SIZE;
    io_app_tx_data_update = 0;
    UART_Flush(0);
    // The flush has just moved the write pointer to the start, so this pointer has to follow or it
    // would refer to a position from before the flush.
    io_esc_dte_wptr = io_dte_rx_wptr;
}

// Any value other than 0 selects the transmit side. The private pointers and the count are reset
// along with the published ones, because UART_CopyDteTxData would otherwise publish the old write
// position again and bring flushed bytes back.
std::uint16_t UART_Flush(std::uint16_t which) {
    if (which == 0) {
        io_dte_rx_rptr = io_dte_rx_wptr = io_dte_rx_sptr;
        io_app_tx_wptr = io_app_tx_rptr = io_app_tx_sptr;
        io_app_tx_count = 0;
    } else {
        io_dte_tx_rptr = io_dte_tx_wptr = io_dte_tx_sptr;
        text_waiting = 0;
    }
    io_app_tx_data_update = 0;
    return 0;
}

void io_init_dce_tx_fifo() { io_init_dce_tx_fifo_len(DCE_TX_SIZE); }

void io_init_dce_tx_fifo_len(std::uint32_t entries) {
    // One element stays empty, so a ring of fewer than 2 entries could hold nothing; such a
    // length, or one beyond the array, gives the full size.
    if (entries < 2 || entries > DCE_TX_SIZE) entries = DCE_TX_SIZE;
    ring_init(io_dce_tx_sptr, io_dce_tx_eptr, io_dce_tx_rptr, io_dce_tx_wptr, io_dce_tx_buff, entries);
}

void io_init_dce_rx_fifo() {
    ring_init(io_dce_rx_sptr, io_dce_rx_eptr, io_dce_rx_rptr, io_dce_rx_wptr, io_dce_rx_buff, DCE_RX_SIZE);
}

// ------------------------------------------------------------- serial side

void UART_CommWriteString(const std::uint8_t* bytes, std::uint16_t length) {
    io_app_tx_data_update = 1;
    // The usable size is 4097 - 1 = 4096 bytes, so with 4000 unread at most 96 are looked at. The
    // rest of the string is ignored and not counted as lost; UART_CommWriteCount lets the caller
    // work out the room first.
    auto room = static_cast<std::uint16_t>((io_app_tx_eptr - io_app_tx_sptr) - 1 - io_app_tx_count);
    std::uint16_t n = std::min(length, room);
    // On line, in on-line command mode too: the data the modem holds for
    // the computer stays under its flow control until the computer itself
    // releases it.
    bool flow_bytes = S[88] == 1 && x_modem_mode == MODE_DATA && x_modem_state == MODEM_ON_LINE;
    ring_view<std::uint8_t> queue{io_app_tx_sptr, io_app_tx_eptr, io_app_tx_rptr, io_app_tx_wptr};
    std::uint16_t stored = 0;
    for (std::uint16_t i = 0; i < n; ++i) {
        std::uint8_t b = bytes[i];
        if (flow_bytes) {
            // The parity bit must not hide a flow-control byte: with a mask of 0x7F, 0x93 compares
            // as 0x13. The byte stored further down is the unmasked one.
            std::uint8_t c = b & x_parity_mask;
            if (c == 0x13 || c == 0x11) {
                if (c == 0x13) UART_xoff_on();
                else UART_xoff_off();
                // Unless S[118] is 1, the flow-control byte ends here, which is why stored can be
                // smaller than n and the count grows by stored.
                if (S[118] != 1) continue;
            }
        }
        if (queue.push(b)) ++stored;
    }
    if (stored != 0) {
        io_app_tx_count = static_cast<std::uint16_t>(io_app_tx_count + stored);
        io_app_tx_wptr = queue.w;
    }
    io_app_tx_data_update = 0;
}

std::uint16_t UART_CommWriteCount() { return io_app_tx_count; }

// Received data stays held under the computer's RTS or XOFF in on-line
// command mode as well: it was acknowledged on the line, and a computer that
// holds it off has no room for it. The results of commands follow it.
std::uint16_t UART_CommReadCount() {
    if (x_modem_state == MODEM_ON_LINE && x_modem_mode == MODE_DATA && S[56] != 8) {
        if (S[88] == 2 && (io_uart_status & LEAD_RTS) == 0) return 0;
        if (S[88] == 1 && (io_uart_status & LEAD_XOFF) != 0) return 0;
    }
    return static_cast<std::uint16_t>(io_dte_tx_ring().used());
}

// Swaps positions between the two pointer sets: the write pointer goes out to the controller, the
// read pointer comes back and frees room for the serial side. While an append is in progress
// nothing is exchanged, and the bytes appear at a later call. The count is recomputed from the
// ring, which takes off what the controller has read.
void UART_CopyDteTxData() {
    if (io_app_tx_data_update == 1) return;
    io_dte_rx_wptr = io_app_tx_wptr;
    io_app_tx_rptr = io_dte_rx_rptr;
    io_app_tx_count = static_cast<std::uint16_t>(io_dte_rx_ring().used());
}

std::uint32_t io_get_dte_rx_bytes() { return io_dte_rx_ring().used(); }

// ----------------------------------------------------- controller, DTE side

std::uint8_t io_get_dte_rx_char(std::uint8_t* ch) {
    auto ring = io_dte_rx_ring();
    if (!ring.pop(*ch)) return 0;
    io_dte_rx_rptr = ring.r;
    return 1;
}

// Writes straight into the ring without regard to waiting texts, so order is kept only if
// io_get_dte_tx_count showed room beforehand. On a full ring the byte is dropped and counted.
void io_put_dte_tx_char(std::uint8_t ch) { io_dte_tx_write(&ch, 1); }

void io_write_dte_fifo(std::uint16_t n, const std::uint16_t* entries) {
    auto ring = io_dte_tx_ring();
    // Only the low byte goes to the computer; the entry 0x4041 becomes 0x41.
    ring_put(ring, n, io_dte_tx_lost, [entries](std::uint32_t i) { return static_cast<std::uint8_t>(entries[i]); });
    io_dte_tx_wptr = ring.w;
}

std::uint32_t io_get_dte_tx_count() { return text_waiting != 0 ? 0 : io_dte_tx_ring().room(); }

// --------------------------------------------------------------- DCE rings

std::uint32_t io_get_dce_rx_count() { return io_dce_rx_ring().used(); }

std::uint8_t io_read_dce_fifo(std::uint8_t n, std::uint16_t* entries) {
    auto ring = io_dce_rx_ring();
    std::uint32_t taken = ring_get(ring, n, [entries](std::uint32_t i, std::uint16_t entry) { entries[i] = entry; });
    // Storing the read pointer gives the slots back to the writer, so it must follow the copying.
    io_dce_rx_rptr.store(ring.r);
    return static_cast<std::uint8_t>(taken);
}

void io_write_dce_fifo(std::uint8_t n, const std::uint16_t* entries) {
    io_dce_tx_write(entries, n);
    io_start_dce_transmit();
}

// Marks the frame's ends in the entries: three octets a, b, c become 0x4000|a, b, 0x8000|c. A
// count of 0 or 1 sends octets[0] with both flags, so 0x41 becomes 0xC041, and octets must point
// to at least one octet.
void io_tx_hdlc_frame(std::uint8_t n, const std::uint8_t* octets) {
    auto ring = io_dce_tx_ring();
    if (n <= 1) {
        std::uint16_t one = static_cast<std::uint16_t>(DCE_FLAG_SOF | DCE_FLAG_EOF | octets[0]);
        ring_put(ring, 1, io_dce_tx_lost, [one](std::uint32_t) { return one; });
    } else if (ring.room() < n) {
        io_dce_tx_lost += n;  // a frame goes whole or not at all
    } else {
        ring_put(ring, n, io_dce_tx_lost, [n, octets](std::uint32_t i) {
            std::uint16_t flag = i == 0 ? DCE_FLAG_SOF : i + 1u == n ? DCE_FLAG_EOF : 0;
            return static_cast<std::uint16_t>(flag | octets[i]);
        });
    }
    // One store publishes the whole frame, so the reader never finds its start without its end.
    // After a dropped frame the pointer is unchanged.
    io_dce_tx_wptr.store(ring.w);
    io_start_dce_transmit();
}

// The mail carries no data; it only tells the task to look at the ring.
void io_start_dce_transmit() { x_send_mail(DP_MSG_START_TX, TASK_DP, 0, 0); }

// Room and queue count add up to the ring size less one: 1023 at full size, less after
// io_init_dce_tx_fifo_len has shortened the ring.
std::uint32_t io_get_dce_tx_count() { return io_dce_tx_ring().room(); }

std::uint32_t io_get_dce_queue_count() { return io_dce_tx_ring().used(); }

// An empty ring is not enough, since the data pump may still hold entries it has taken, so it is
// asked as well. Its answer arrives through the address of a local variable and must be written
// before x_send_mail returns; without an answer the result is 0.
std::uint8_t io_dce_tx_fifo_empty() {
    if (io_get_dce_queue_count() != 0) return 0;
    std::uint8_t empty = 0;
    x_send_mail(DP_MSG_TX_EMPTY, TASK_DP, reinterpret_cast<std::uintptr_t>(&empty), 0);
    return empty != 0 ? 1 : 0;
}

// ------------------------------------------------------------------- leads

namespace {

// A lead driven by the modem: its state bit and change bit in the lead word,
// its state bit and delta bit in the modem-status image.
struct Lead {
    std::uint16_t state;
    std::uint16_t changed;
    std::uint8_t msr_state;
    std::uint8_t msr_delta;
};

constexpr Lead kDsr{LEAD_DSR, LEAD_DSR_CHANGED, uart::MSR_DSR, uart::MSR_DDSR};
constexpr Lead kCts{LEAD_CTS, LEAD_CTS_CHANGED, uart::MSR_CTS, uart::MSR_DCTS};
constexpr Lead kDcd{LEAD_DCD, LEAD_DCD_CHANGED, uart::MSR_DCD, uart::MSR_DDCD};
constexpr Lead kRi{LEAD_RI, LEAD_RI_CHANGED, uart::MSR_RI, uart::MSR_TERI};

// Keeps the lead word and the status image in step. Change bits are set only on a real change and
// are not cleared here: from all zero, CTS on gives 0x0028 and 0x11, and CTS off then leaves
// 0x0020 and 0x01. Repeating a level adds nothing.
void drive(const Lead& lead, bool on) {
    bool was = (io_uart_status & lead.state) != 0;
    if (on) {
        io_uart_status |= lead.state;
        io_uart_msr |= lead.msr_state;
    } else {
        io_uart_status = static_cast<std::uint16_t>(io_uart_status & ~lead.state);
        io_uart_msr = static_cast<std::uint8_t>(io_uart_msr & ~lead.msr_state);
    }
    if (was != on) {
        io_uart_status |= lead.changed;
        io_uart_msr |= lead.msr_delta;
    }
}

void set_bits(std::uint16_t bits) { io_uart_status |= bits; }
void clear_bits(std::uint16_t bits) { io_uart_status = static_cast<std::uint16_t>(io_uart_status & ~bits); }

}  // namespace

void UART_dsr_on() { drive(kDsr, true); }
void UART_dsr_off() { drive(kDsr, false); }
void UART_cts_on() { drive(kCts, true); }
void UART_cts_off() { drive(kCts, false); }
void UART_ri_on() { drive(kRi, true); }
void UART_ri_off() { drive(kRi, false); }

void UART_cd_on() {
    drive(kDcd, true);
    // The lamp output is sent on every call, even when the lead was already on.
    x_output(OUT_CD_LAMP_ON);
}

void UART_cd_off() {
    drive(kDcd, false);
    x_output(OUT_CD_LAMP_OFF);
}

void UART_dtr_on() { set_bits(LEAD_DTR); }

// Acts on the falling edge only; a repeated call returns at once. S[52] picks the reaction: 1
// sends a data call to command mode, 2 hangs up, 3 reloads the options and hangs up. The first two
// need a call in progress, while 3 acts in idle and ringing too.
void UART_dtr_off() {
    if ((io_uart_status & LEAD_DTR) == 0) return;
    if (x_modem_state != MODEM_IDLE && x_modem_state != MODEM_RINGING) {
        // io_at_esc_detect being 0 means command mode has not been entered yet, so OK is not
        // reported a second time.
        if (S[52] == 1 && x_modem_mode == MODE_DATA && io_at_esc_detect == 0) {
            io_at_esc_detect = 1;
            x_send_mail(AT_MSG_OK, TASK_AT, 0, 0);
        } else if (S[52] == 2) {
            x_send_mail(IO_MSG_HANGUP, TASK_IO, 0, 0);
        }
    }
    if (S[52] == 3) {
        x_init_modem_options();
        ll_load_modem_options();
        x_send_mail(IO_MSG_HANGUP, TASK_IO, 0, 0);
    }
    clear_bits(LEAD_DTR);
}

// A low DTR blocks only with S[52] at 2; under the other settings the lead's level does not matter
// here.
std::uint8_t UART_dtr_blocked() { return (io_uart_status & LEAD_DTR) == 0 && S[52] == 2 ? 1 : 0; }

void UART_rts_on() { set_bits(LEAD_RTS); }
void UART_rts_off() { clear_bits(LEAD_RTS); }
// Only asks the io task for a break; LEAD_SENDING_BREAK is not set at this point.
void UART_start_break() { x_send_mail(IO_MSG_BREAK, TASK_IO, 0, 0); }
void UART_stop_break() { clear_bits(LEAD_SENDING_BREAK); }
void UART_xoff_on() { set_bits(LEAD_XOFF); }
void UART_xoff_off() { clear_bits(LEAD_XOFF); }

void UART_dce_break_on() {
    set_bits(LEAD_BREAK_RECEIVED);
    // With S[123] at 0 or 1 the break overtakes the data: everything queued for the computer,
    // waiting texts included, is discarded and the zero octet comes first.
    if (S[123] == 0 || S[123] == 1) UART_Flush(1);
    // In order behind what waits for the computer.
    const std::uint8_t zero = 0x00;
    io_dte_tx_text(&zero, 1);
}

void UART_data_bits(std::uint8_t bits) { S[13] = bits; }
void UART_parity(std::uint8_t parity) { S[19] = parity; }

// The data bits and parity setters only store their values; the io task is told here, so this call
// belongs last when several settings change.
void UART_stop_bits(std::uint8_t stop) {
    S[15] = stop;
    x_send_mail(IO_MSG_LINE_SETTINGS, TASK_IO, 0, 0);
}

// Every global of this file back to its value at program start.
void rings_reset_globals() {
    reset_value(io_dte_rx_buff);
    ring_init(io_dte_rx_sptr, io_dte_rx_eptr, io_dte_rx_rptr, io_dte_rx_wptr, io_dte_rx_buff, DTE_RX_SIZE);
    ring_init(io_app_tx_sptr, io_app_tx_eptr, io_app_tx_rptr, io_app_tx_wptr, io_dte_rx_buff, DTE_RX_SIZE);
    reset_value(io_app_tx_count);
    reset_value(io_app_tx_data_update);
    reset_value(io_dte_tx_buff);
    ring_init(io_dte_tx_sptr, io_dte_tx_eptr, io_dte_tx_rptr, io_dte_tx_wptr, io_dte_tx_buff, DTE_TX_SIZE);
    reset_value(io_dce_tx_buff);
    // Also undoes a shortened length, since the ring goes back to its full size.
    io_init_dce_tx_fifo();
    reset_value(io_dce_rx_buff);
    io_init_dce_rx_fifo();
    reset_value(io_dte_tx_lost);
    reset_value(io_dce_tx_lost);
    reset_value(io_dce_rx_lost);
    reset_value(io_uart_status);
    reset_value(io_uart_msr);
    reset_value(text_wait);
    reset_value(text_waiting);
}

}  // namespace modem
