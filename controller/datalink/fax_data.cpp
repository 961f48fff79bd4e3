#include "controller/datalink/fax_data.h"
#include "controller/core/reset.h"

#include <cstdint>

#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/async_data.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/dp_task.h"

namespace modem {

static_assert(V42BIS_DICT_ENTRIES >= IO_FAX_BUF_SIZE, "the frame buffer fits the dictionary storage");

std::uint32_t io_fax_state;
std::uint16_t* const io_fax_buf = right;
std::uint16_t io_hdlc_byte_count;
std::uint16_t* io_dce_tx_rptr_old = io_dce_tx_buff;

namespace {

constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t NO_DLE = 0xFF;  // io_dte_rx_last_ch: no DLE pending
constexpr std::uint8_t FINAL_BIT = 0x10;  // in a frame's control octet
constexpr std::uint8_t HDLC_FLAG = 0x7E;

constexpr std::uint32_t TX_DATA_ROOM = 36;  // also the zero octets of the tail
constexpr std::uint16_t PREAMBLE_OCTETS = 6;
constexpr std::uint32_t RX_DATA_ROOM = 2;
// What the computer's ring keeps free while data is received: the DLE ETX
// that ends reception and the result line after it.
constexpr std::uint32_t RX_END_ROOM = 2 + IO_RESULT_ROOM;
constexpr std::uint32_t TIMEOUT_MS = 5000;
// A received octet takes up to two entries and the frame end up to six
// (two FCS octets, each possibly doubled, and DLE ETX).
constexpr std::uint16_t RX_FRAME_END_ENTRIES = 6;

// A frame is being received (a start-of-frame entry was seen).
bool rx_in_frame;
// The received frame in the buffer failed its FCS check on the line: it is
// delivered all the same and the operation ends with ERROR.
bool rx_frame_bad;
// The frame from the computer was longer than the line can take: its octets
// are dropped up to its DLE ETX and the operation answers ERROR.
bool tx_overlong;
// Entries of the received frame in the buffer already delivered.
std::uint16_t rx_delivered;

void stamp() { io_timer = x_current_time(); }
std::uint32_t since_stamp() { return x_current_time() - io_timer; }

void to_at(std::uint32_t message) { x_send_mail(message, TASK_AT, 0, 0); }

void dle_etx_to_computer() {
    const std::uint8_t end[2] = {DLE, ETX};
    io_dte_tx_write(end, 2);
}

// An octet for the computer, with a DLE doubled. The caller has asked for
// room.
void deliver(std::uint8_t octet) {
    const std::uint8_t pair[2] = {DLE, DLE};
    if (octet == DLE) io_dte_tx_write(pair, 2);
    else io_dte_tx_write(&octet, 1);
}

enum class Unshielded { nothing, octet, end };

// T.31 shielding of the computer's data: DLE DLE is one DLE, DLE ETX ends
// the data, DLE with any other character drops both. The pending DLE is kept
// in io_dte_rx_last_ch.
Unshielded unshield(std::uint8_t c, std::uint8_t& octet) {
    if (io_dte_rx_last_ch == DLE) {
        io_dte_rx_last_ch = NO_DLE;
        if (c == DLE) {
            octet = DLE;
            return Unshielded::octet;
        }
        return c == ETX ? Unshielded::end : Unshielded::nothing;
    }
    if (c == DLE) {
        io_dte_rx_last_ch = DLE;
        return Unshielded::nothing;
    }
    octet = c;
    return Unshielded::octet;
}

void buf_put(std::uint8_t octet) { io_fax_buf[io_hdlc_byte_count++] = octet; }

// A received octet into the frame buffer, a DLE doubled.
void buf_put_shielded(std::uint8_t octet) {
    if (octet == DLE) buf_put(DLE);
    buf_put(octet);
}

void empty_buffer() {
    io_hdlc_byte_count = 0;
    rx_delivered = 0;
}

bool frame_is_final() { return io_hdlc_byte_count >= 2 && (io_fax_buf[1] & FINAL_BIT) != 0; }

void fax_error() {
    to_at(AT_MSG_FAX_ERROR);
    io_fax_state = FAX_IDLE;
}

void finished_ok() {
    to_at(AT_MSG_FAX_OK);
    io_fax_state = FAX_IDLE;
    empty_buffer();
}

}  // namespace

// --------------------------------------------------------------- start, end

void io_fax_init(std::uint32_t type) {
    switch (type) {
        case FAX_OP_FTH: io_fax_state = FAX_TX_COLLECT; break;
        case FAX_OP_FRH: io_fax_state = FAX_RX_FRAME; break;
        case FAX_OP_FTM: io_fax_state = FAX_TX_DATA; break;
        case FAX_OP_FRM: io_fax_state = FAX_RX_DATA; break;
        case FAX_OP_WAIT: io_fax_state = FAX_WAIT; break;
        default: io_fax_state = FAX_IDLE; break;
    }
    empty_buffer();
    rx_in_frame = false;
    rx_frame_bad = false;
    tx_overlong = false;
    io_dte_rx_last_ch = NO_DLE;
    io_dce_tx_rptr_old = io_dce_tx_rptr.load();
    stamp();
    if (type == FAX_OP_FTM) io_fax_sync_tx_ini();
}

void io_fax_disconnect() {
    if (x_fax_state == FAX_OP_FRM) io_fax_state = FAX_RX_DATA_LOST;
}

void io_fax_sync_tx_ini() {
    std::uint16_t ones[PREAMBLE_OCTETS];
    for (auto& e : ones) e = 0xFF;
    io_dce_tx_write(ones, PREAMBLE_OCTETS);
}

// --------------------------------------------------------------------- data

std::uint8_t io_fax_sync_dte_to_dce() {
    std::uint8_t result = 0;
    std::uint8_t c;
    while (io_get_dce_tx_count() > TX_DATA_ROOM && io_get_dte_rx_char(&c)) {
        std::uint8_t octet;
        auto u = unshield(c, octet);
        if (u == Unshielded::octet) {
            std::uint16_t entry = octet;
            io_dce_tx_write(&entry, 1);
        } else if (u == Unshielded::end) {
            // The modulation's tail.
            std::uint16_t zeros[TX_DATA_ROOM] = {};
            io_dce_tx_write(zeros, TX_DATA_ROOM);
            result = 1;
            break;
        }
    }
    io_start_dce_transmit();
    return result;
}

std::uint8_t io_fax_sync_dce_to_dte() {
    std::uint16_t entry;
    while (io_get_dte_tx_count() > RX_DATA_ROOM + RX_END_ROOM && io_read_dce_fifo(1, &entry) == 1) {
        deliver(static_cast<std::uint8_t>(entry));
    }
    return io_get_dce_rx_count() != 0 ? 1 : 0;
}

// ------------------------------------------------------------------- frames

std::uint8_t io_fax_hdlc_dte_to_buf() {
    std::uint8_t c;
    while (io_get_dte_rx_char(&c)) {
        std::uint8_t octet;
        auto u = unshield(c, octet);
        if (u == Unshielded::end) return 1;
        if (u != Unshielded::octet) continue;
        if (io_hdlc_byte_count < FAX_TX_FRAME_MAX) buf_put(octet);
        else tx_overlong = true;
    }
    return 0;
}

std::uint8_t io_fax_hdlc_buf_to_dce() {
    const std::uint16_t n = io_hdlc_byte_count;
    const bool final = frame_is_final();
    // The closing flags need room as well as the frame.
    if (io_get_dce_tx_count() < n + (final ? FAX_CLOSING_FLAGS : 0u)) return 0;
    auto ring = io_dce_tx_ring();
    ring_put(ring, n, io_dce_tx_lost, [n](std::uint32_t i) {
        std::uint16_t flags = 0;
        if (i == 0) flags |= DCE_FLAG_SOF;
        if (i + 1u == n) flags |= DCE_FLAG_EOF;
        return static_cast<std::uint16_t>(flags | (io_fax_buf[i] & 0xFF));
    });
    if (final) {
        ring_put(ring, FAX_CLOSING_FLAGS, io_dce_tx_lost,
                 [](std::uint32_t) { return static_cast<std::uint16_t>(DCE_FLAG_RAW | HDLC_FLAG); });
    }
    io_dce_tx_wptr.store(ring.w);
    io_start_dce_transmit();
    return 1;
}

std::uint8_t io_fax_hdlc_dce_to_buf() {
    std::uint16_t entry;
    while (io_read_dce_fifo(1, &entry) == 1) {
        if (entry & DCE_FLAG_SOF) {
            empty_buffer();
            io_crc = 0xFFFF;
            rx_in_frame = true;
        } else if (!rx_in_frame) {
            // The tail of a frame whose start was not seen.
            continue;
        }
        if (io_hdlc_byte_count + 2 + RX_FRAME_END_ENTRIES > IO_FAX_BUF_SIZE) {
            // Longer than the buffer: dropped, like a bad frame.
            rx_in_frame = false;
            empty_buffer();
            continue;
        }
        auto octet = static_cast<std::uint8_t>(entry);
        buf_put_shielded(octet);
        io_compute_crc(octet);
        if ((entry & DCE_FLAG_EOF) == 0) continue;
        rx_in_frame = false;
        // A frame damaged on the line goes to the computer as it came, with
        // an FCS that fails the check as the line's did, and ends with ERROR.
        rx_frame_bad = (entry & DCE_FLAG_BAD) == DCE_FLAG_BAD;
        auto fcs = static_cast<std::uint16_t>(rx_frame_bad ? io_crc : ~io_crc);
        buf_put_shielded(static_cast<std::uint8_t>(fcs));
        buf_put_shielded(static_cast<std::uint8_t>(fcs >> 8));
        buf_put(DLE);
        buf_put(ETX);
        return 1;
    }
    return 0;
}

// The frame goes to the computer whole once its ring has room for it; a
// frame whose shielded form is longer than the ring can ever hold goes in
// parts, as the room comes.
std::uint8_t io_fax_hdlc_buf_to_dte() {
    const std::uint32_t left = io_hdlc_byte_count - rx_delivered;
    const std::uint32_t room = io_get_dte_tx_count();
    if (room < left && io_hdlc_byte_count <= DTE_TX_SIZE - 1) return 0;
    const auto n = static_cast<std::uint16_t>(left < room ? left : room);
    io_write_dte_fifo(n, io_fax_buf + rx_delivered);
    rx_delivered = static_cast<std::uint16_t>(rx_delivered + n);
    if (rx_delivered < io_hdlc_byte_count) return 0;
    empty_buffer();
    return 1;
}

// ------------------------------------------------------------------ watches

// The keystroke is taken only once the end of reception and its result fit
// into the computer's ring.
void io_fax_monitor_dte() {
    std::uint8_t c;
    if (io_get_dte_tx_count() < RX_END_ROOM || !io_get_dte_rx_char(&c)) return;
    dle_etx_to_computer();
    io_fax_state = FAX_IDLE;
    to_at(AT_MSG_OK);
    x_send_mail(DP_MSG_FAX_ABORT, TASK_DP, 0, 0);
}

void io_fax_inactivity_check() {
    std::uint16_t* r = io_dce_tx_rptr.load();
    if (r != io_dce_tx_rptr_old) {
        io_dce_tx_rptr_old = r;
        stamp();
    } else if (since_stamp() >= TIMEOUT_MS) {
        fax_error();
        io_init_dce_tx_fifo();
        io_init_dce_rx_fifo();
    }
}

// --------------------------------------------------------------------- tick

// The keystroke and progress checks run only while the operation does: once
// it has reported its result, what the computer sends belongs to the next
// command.
std::uint8_t io_fax_background() {
    switch (io_fax_state) {
        case FAX_RX_DATA:
            io_fax_sync_dce_to_dte();
            io_fax_monitor_dte();
            break;
        case FAX_RX_DATA_LOST:
            // Everything received goes to the computer before the end mark.
            if (io_fax_sync_dce_to_dte() == 0 && io_get_dte_tx_count() >= RX_END_ROOM) {
                dle_etx_to_computer();
                io_fax_state = FAX_IDLE;
                to_at(AT_MSG_CALL_END);
            }
            break;
        case FAX_RX_FRAME:
            if (io_fax_hdlc_dce_to_buf()) io_fax_state = FAX_RX_FRAME_READY;
            io_fax_monitor_dte();
            break;
        case FAX_RX_FRAME_READY:
            // A keystroke aborts only while nothing of the frame has gone;
            // once it has, the frame and its result follow whole.
            if (!io_fax_hdlc_buf_to_dte()) {
                if (rx_delivered == 0) io_fax_monitor_dte();
            } else if (io_get_dte_tx_count() >= IO_RESULT_ROOM) {
                if (rx_frame_bad) {
                    rx_frame_bad = false;
                    fax_error();
                } else {
                    finished_ok();
                }
            }
            break;
        case FAX_TX_DATA:
            if (io_fax_sync_dte_to_dce()) {
                io_fax_state = FAX_TX_DRAIN;
                stamp();
            }
            io_fax_inactivity_check();
            break;
        case FAX_TX_COLLECT: {
            bool arriving = io_get_dte_rx_bytes() != 0;
            if (io_fax_hdlc_dte_to_buf()) {
                if (tx_overlong) {
                    tx_overlong = false;
                    empty_buffer();
                    fax_error();
                } else {
                    io_fax_state = FAX_TX_FRAME_READY;
                }
            } else if (arriving) {
                stamp();
            } else if (since_stamp() >= TIMEOUT_MS) {
                fax_error();
            }
            break;
        }
        case FAX_TX_FRAME_READY:
            if (io_fax_hdlc_buf_to_dce()) {
                if (!frame_is_final() && io_hdlc_byte_count != 0) {
                    to_at(AT_MSG_CONNECT);
                    io_fax_state = FAX_TX_COLLECT;
                    empty_buffer();
                } else {
                    io_fax_state = FAX_TX_DRAIN;
                }
                stamp();
            } else {
                // Waiting for room: a transmitter that has stopped draining
                // ends the operation.
                io_fax_inactivity_check();
            }
            break;
        case FAX_TX_DRAIN:
            if (io_dce_tx_fifo_empty()) finished_ok();
            else io_fax_inactivity_check();
            break;
        case FAX_WAIT: io_fax_monitor_dte(); break;
        default: io_fax_state = FAX_IDLE; break;
    }
    return io_fax_state != FAX_IDLE ? 1 : 0;
}

// Every global of this file back to its value at program start.
void fax_data_reset_globals() {
    reset_value(io_fax_state);
    reset_value(io_hdlc_byte_count);
    io_dce_tx_rptr_old = io_dce_tx_buff;
    reset_value(rx_in_frame);
    reset_value(rx_frame_bad);
    reset_value(tx_overlong);
    reset_value(rx_delivered);
}

}  // namespace modem
