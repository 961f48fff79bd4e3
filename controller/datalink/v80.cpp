// V.80 synchronous access (io state 9): octets between the computer and the
// line in the transparent sub-mode or as HDLC frames in the framed sub-mode,
// with the in-band EM sequences that shield the control characters and carry
// the frame ends, the mode switches and the call controls.
#include "controller/datalink/v80.h"
#include "controller/core/reset.h"

#include <cstdint>
#include <initializer_list>

#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/extension_handset.h"

namespace modem {

std::uint32_t io_sync_state;
std::uint8_t io_sync_em_char;
std::uint8_t v80_esc_char;
std::uint8_t io_hunt_for_last_byte;
std::uint16_t io_sync_buffered_byte;
std::uint8_t v80_set_rate_state;
std::uint8_t v80_max_tx_rate = V80_NOT_GIVEN;
std::uint8_t v80_max_rx_rate = V80_NOT_GIVEN;
std::uint8_t v80_retrain;
std::uint8_t v80_SOF_flag;
std::uint16_t v80_tx_timer;
std::uint16_t v80_rx_timer;

namespace {

constexpr std::uint8_t XON = 0x11;
constexpr std::uint8_t XOFF = 0x13;

// Room the two directions keep: an octet from the computer writes at most
// two entries, with the held-back one three; an entry from the line gives at
// most six octets (an unfinished frame's error report, a shielded octet and
// the frame end).
constexpr std::uint32_t TX_ROOM = 6;
constexpr std::uint32_t RX_ROOM = 6;
// What the computer's ring always keeps free for the end of the call: the
// answer to the computer's EM 0xBA, the EM 0xBA of the call end and the
// result line after it. Data and reports leave it free; the answers to the
// computer's EM sequences wait until it is there.
constexpr std::uint32_t END_ROOM = 2 + 2 + IO_RESULT_ROOM;
constexpr std::uint16_t TX_IDLE_MS = 20000;
constexpr std::uint16_t RX_IDLE_MS = 5000;

constexpr std::uint8_t RATE_FIRST = 0x20;
constexpr std::uint8_t RATE_LAST = 0x2E;
constexpr std::uint32_t RATE_CODE_FIRST = 4;   // 1200 bit/s
constexpr std::uint32_t RATE_CODE_LAST = 17;   // 31 200 bit/s
constexpr std::uint8_t S37_FIRST = 5;

std::uint16_t now16() { return static_cast<std::uint16_t>(x_current_time()); }
std::uint16_t since16(std::uint16_t stamp) { return static_cast<std::uint16_t>(now16() - stamp); }

void to_dp(std::uint32_t message) { x_send_mail(message, TASK_DP, 0, 0); }

// Bytes for the computer; what does not fit is dropped and counted.
void to_computer(std::initializer_list<std::uint8_t> bytes) {
    io_dte_tx_write(bytes.begin(), static_cast<std::uint32_t>(bytes.size()));
}

bool fcs_option() { return V80_Options[V80_OPT_FCS] == 1; }

// Entries written towards the DSP in this tick.
std::uint32_t tx_written;

// The computer's frame was cut by a retrain: its octets are dropped up to
// its frame end.
std::uint8_t tx_skip_frame;

void write_entry(std::uint16_t entry) { tx_written += io_dce_tx_write(&entry, 1); }

// One octet of the computer's data. In the framed sub-mode the last octet is
// held back, so that the frame end can mark it.
void send_octet(std::uint8_t octet) {
    if (tx_skip_frame) return;
    if (io_sync_state != V80_FRAMED) {
        write_entry(octet);
        return;
    }
    std::uint16_t flag = DCE_FLAG_SOF;
    if (io_hunt_for_last_byte) {
        write_entry(io_sync_buffered_byte);
        flag = 0;
    }
    io_sync_buffered_byte = static_cast<std::uint16_t>(flag | octet);
    io_hunt_for_last_byte = 1;
}

// The frame ends: the held-back octet goes, marked as the last one. The mark
// closes the frame on the line with or without an FCS; the FCS option only
// decides whether the DSP adds one.
void end_frame() {
    tx_skip_frame = 0;
    if (!io_hunt_for_last_byte) return;
    write_entry(static_cast<std::uint16_t>(io_sync_buffered_byte | DCE_FLAG_EOF));
    io_hunt_for_last_byte = 0;
}

void enter_framed() {
    io_sync_state = V80_FRAMED;
    v80_SOF_flag = 0;
    to_dp(DP_MSG_HDLC_MODE);
    if (!fcs_option()) to_dp(DP_MSG_HDLC_NOCRC_MODE);
}

void enter_transparent() {
    // A frame the computer has begun is closed first: its held-back octet
    // would otherwise be lost or start a later frame. A frame cut by a
    // retrain ends here as well.
    end_frame();
    io_sync_state = V80_TRANSPARENT;
    v80_SOF_flag = 0;
    to_dp(DP_MSG_SYNC_MARK_MODE);
}

// The character behind an EM may ask for a two-octet answer to the
// computer and a result after it: it waits until the computer's ring has
// room for both.
bool answer_fits() { return io_sync_em_char == 0 || io_get_dte_tx_count() >= END_ROOM; }

// The data octets an EM sequence stands for.
struct EmData {
    std::uint8_t code;
    std::uint8_t count;
    std::uint8_t first;
    std::uint8_t second;
};

constexpr EmData kEmData[] = {
    {0x19, 1, V80_EM, 0},         {0x5C, 1, V80_EM, 0},          {0x99, 1, V80_EM_HIGH, 0},
    {0x76, 1, V80_EM_HIGH, 0},    {0xA0, 1, XON, 0},             {0xA1, 1, XOFF, 0},
    {0x5D, 2, V80_EM, V80_EM},    {0x77, 2, V80_EM_HIGH, V80_EM_HIGH},
    {0xA2, 2, XON, XON},          {0xA3, 2, XOFF, XOFF},         {0xA4, 2, V80_EM, V80_EM_HIGH},
    {0xA5, 2, V80_EM, XON},       {0xA6, 2, V80_EM, XOFF},       {0xA7, 2, V80_EM_HIGH, V80_EM},
    {0xA8, 2, V80_EM_HIGH, XON},  {0xA9, 2, V80_EM_HIGH, XOFF},  {0xAA, 2, XON, V80_EM},
    {0xAB, 2, XON, V80_EM_HIGH},  {0xAC, 2, XON, XOFF},          {0xAD, 2, XOFF, V80_EM},
    {0xAE, 2, XOFF, V80_EM_HIGH}, {0xAF, 2, XOFF, XON},
};

// The character after an EM from the computer.
void em_sequence(std::uint8_t c) {
    for (const auto& d : kEmData) {
        if (d.code != c) continue;
        send_octet(d.first);
        if (d.count == 2) send_octet(d.second);
        return;
    }
    switch (c) {
        case V80_MARK:
            if (io_sync_state == V80_FRAMED) enter_transparent();
            break;
        case V80_FLAG:
            if (io_sync_state == V80_FRAMED) end_frame();
            else enter_framed();
            break;
        case V80_EOT:
            to_computer({V80_EM, V80_EOT});
            to_dp(DP_MSG_HANGUP_IO);
            break;
        case V80_ECS:
            io_at_esc_detect = 1;
            to_computer({v80_esc_char, V80_ECS});
            x_send_mail(AT_MSG_OK, TASK_AT, 0, 0);
            break;
        case V80_RRN:
            set_s37_reg();
            to_dp(DP_MSG_RENEGOTIATE);
            break;
        case V80_RTN:
            set_s37_reg();
            to_dp(DP_MSG_RETRAIN);
            break;
        case V80_RATE: v80_set_rate_state = 1; break;
        default:
            send_octet(V80_EM);
            send_octet(c);
            break;
    }
}

// The received octet, shielded for the computer.
void deliver_octet(std::uint8_t octet) {
    switch (octet) {
        case XON: to_computer({V80_EM, 0xA0}); break;
        case XOFF: to_computer({V80_EM, 0xA1}); break;
        case V80_EM: to_computer({V80_EM, 0x5C}); break;
        case V80_EM_HIGH: to_computer({V80_EM, 0x76}); break;
        default: to_computer({octet}); break;
    }
}

// Reports to the computer that the data pump's messages ask for: the
// retrain start, the rate report, and the rate report with the frame flag
// that opens the call. Each goes whole once the computer's ring has room for
// it beside END_ROOM; until then it waits, in order, and the line's data
// waits behind it.
enum Report : std::uint8_t { REPORT_RETRAIN, REPORT_RATE, REPORT_CONNECT };
constexpr std::uint32_t REPORTS_HELD = 8;
Report reports[REPORTS_HELD];
std::uint32_t reports_waiting;

std::uint32_t report_length(Report r) { return r == REPORT_RETRAIN ? 2 : r == REPORT_RATE ? 4 : 6; }

void write_report(Report r) {
    if (r == REPORT_RETRAIN) {
        to_computer({V80_EM, V80_RTN});
        return;
    }
    to_computer({V80_EM, V80_RATE, v80_connect_rate_conversion(x_line_rate_tx),
                 v80_connect_rate_conversion(x_line_rate)});
    if (r == REPORT_CONNECT) to_computer({V80_EM, V80_FLAG});
}

// Writes the waiting reports that fit, oldest first; true when none waits.
bool flush_reports() {
    std::uint32_t done = 0;
    while (done < reports_waiting && io_get_dte_tx_count() >= report_length(reports[done]) + END_ROOM) {
        write_report(reports[done++]);
    }
    for (std::uint32_t i = done; i < reports_waiting; ++i) reports[i - done] = reports[i];
    reports_waiting -= done;
    return reports_waiting == 0;
}

// A retrain drops what waits for the DSP. When that cuts the computer's
// frame (its first octet has gone towards the DSP and entries of it are
// dropped), the DSP holds a beginning that must never be closed with a
// later tail: the rest of the frame is dropped as well, up to the
// computer's frame end, and no end mark goes for it. The DSP's frame stays
// open until the next frame starts, and the far end takes it as bad.
void drop_queue_for_retrain() {
    auto ring = io_dce_tx_ring();
    if (ring.empty()) return;
    io_dce_tx_wptr.store(ring.r);
    if (io_sync_state == V80_FRAMED && io_hunt_for_last_byte && (io_sync_buffered_byte & DCE_FLAG_SOF) == 0) {
        io_hunt_for_last_byte = 0;
        tx_skip_frame = 1;
    }
}

void report(Report r) {
    if (reports_waiting < REPORTS_HELD) {
        reports[reports_waiting++] = r;
    } else {
        io_dte_tx_lost += report_length(r);  // a computer that reads nothing for eight retrains
    }
    flush_reports();
}

}  // namespace

// ------------------------------------------------------------------ rates

std::uint8_t v80_connect_rate_conversion(std::uint32_t line_rate) {
    if (line_rate < RATE_CODE_FIRST || line_rate > RATE_CODE_LAST) return RATE_LAST;
    return static_cast<std::uint8_t>(RATE_FIRST + (line_rate - RATE_CODE_FIRST));
}

std::uint8_t get_user_max_rate(std::uint8_t character) {
    if (character < RATE_FIRST || character > RATE_LAST) return 0;
    return static_cast<std::uint8_t>(S37_FIRST + (character - RATE_FIRST));
}

void set_s37_reg() {
    std::uint8_t r = v80_max_tx_rate < v80_max_rx_rate ? v80_max_tx_rate : v80_max_rx_rate;
    if (r == 0) return;
    S[37] = r;
    S[42] = 1;
}

// ------------------------------------------------------------- life cycle

void io_sync_power_up_init() {
    v80_default_options();
    v80_tx_timer = 0;
    v80_rx_timer = 0;
    v80_retrain = 0;
    reports_waiting = 0;
}

void io_sync_send_connect_msg() {
    if (io_sync_state == V80_FRAMED && !fcs_option()) to_dp(DP_MSG_HDLC_NOCRC_MODE);
    report(REPORT_CONNECT);
}

void io_sync_init() {
    io_init_dce_tx_fifo_len(V80_DCE_TX_ENTRIES);
    UART_SetTxQue();
    dp_init_local_phone_onhook();
    io_sync_em_char = 0;
    io_hunt_for_last_byte = 0;
    tx_skip_frame = 0;
    v80_set_rate_state = 0;
    v80_max_tx_rate = V80_NOT_GIVEN;
    v80_max_rx_rate = V80_NOT_GIVEN;
    v80_SOF_flag = 0;
    if (V80_Options[V80_OPT_START_MODE] == 0) {
        x_status.v80_active = 1;
        to_dp(DP_MSG_HDLC_MODE);
        io_sync_state = V80_FRAMED;
    } else {
        x_status.v80_active = 2;
        to_dp(DP_MSG_SYNC_MARK_MODE);
        io_sync_state = V80_TRANSPARENT;
    }
    io_sync_send_connect_msg();
    io_init_dce_rx_fifo();
    v80_tx_timer = 0;
    v80_rx_timer = 0;
    S[42] = 1;
}

void io_sync_disconnect() {
    if (x_dial_residual != CALL_OK) to_computer({V80_EM, V80_EOT});
    v80_retrain = 0;
    S[42] = 1;
    UART_SetTxQue();
    io_sync_power_up_init();
    S[84] = 0xC1;
    S[56] = 6;
}

void io_sync_on_line() {
    io_at_esc_detect = 0;
    io_at_esc_state = 0;
    io_sync_em_char = 0;
}

void io_sync_retrain_done(std::uint8_t finished) {
    if (finished == 0) {
        report(REPORT_RETRAIN);
        S[42] = 1;
        v80_retrain = 1;
        return;
    }
    report(REPORT_RATE);
    S[42] = v80_max_tx_rate == V80_NOT_GIVEN ? 1 : 0;
    v80_retrain = 0;
}

// ------------------------------------------------------------------- data

void io_tx_dte_to_dce_sync_data() {
    tx_written = 0;
    std::uint8_t c;
    while (io_at_esc_detect == 0 && io_get_dce_tx_count() > TX_ROOM && answer_fits() && io_get_dte_rx_char(&c)) {
        if (v80_set_rate_state == 1) {
            v80_max_tx_rate = get_user_max_rate(c);
            v80_set_rate_state = 2;
        } else if (v80_set_rate_state == 2) {
            v80_max_rx_rate = get_user_max_rate(c);
            v80_set_rate_state = 0;
        } else if (io_sync_em_char) {
            io_sync_em_char = 0;
            em_sequence(c);
        } else if (c == V80_EM || c == V80_EM_HIGH) {
            io_sync_em_char = 1;
            v80_esc_char = c;
        } else {
            send_octet(c);
        }
    }
    if (tx_written != 0) {
        v80_tx_timer = now16();
        io_start_dce_transmit();
    } else if (since16(v80_tx_timer) > TX_IDLE_MS) {
        // A transmitter that has stalled is started again.
        v80_tx_timer = now16();
        dp_dsp_data_in_progress = 0;
        io_start_dce_transmit();
    }
}

namespace {

// A received frame ended bad: only with the FCS option does the computer
// hear of it; the receiver hunts for the next frame start.
void end_bad_frame() {
    if (fcs_option()) to_computer({V80_EM, V80_ERR});
    v80_SOF_flag = 0;
}

}  // namespace

void io_dce_to_dte_sync_data() {
    bool delivered = false;
    std::uint16_t entry;
    while (io_get_dte_tx_count() >= RX_ROOM + END_ROOM && io_read_dce_fifo(1, &entry) == 1) {
        bool framed = io_sync_state == V80_FRAMED;
        if (framed) {
            if (entry == DCE_FLAG_BAD) {
                // The host deframer's mark of an aborted frame or a bad
                // FCS: it carries no octet and ends the frame as bad.
                if (v80_SOF_flag) end_bad_frame();
                continue;
            }
            if (entry & DCE_FLAG_SOF) {
                // A frame that never ended is bad; the next one starts.
                if (v80_SOF_flag) end_bad_frame();
                v80_SOF_flag = 1;
            } else if (!v80_SOF_flag) {
                continue;
            }
        } else {
            v80_SOF_flag = 1;
        }
        deliver_octet(static_cast<std::uint8_t>(entry));
        delivered = true;
        if (framed && (entry & DCE_FLAG_EOF)) {
            if ((entry & DCE_FLAG_BAD) == 0) to_computer({V80_EM, V80_FLAG});
            else end_bad_frame();
            v80_SOF_flag = 0;
        }
    }
    if (delivered) {
        v80_rx_timer = now16();
    } else if (since16(v80_rx_timer) > RX_IDLE_MS) {
        dp_regread(HPR_DP_COUNT);
        v80_rx_timer = now16();
    }
}

void io_sync_background() {
    if (io_at_esc_detect) {
        while (io_at_esc_detect && io_get_dte_rx_char(&io_dte_rx_last_ch)) {
            x_send_mail(AT_MSG_CHAR, TASK_AT, reinterpret_cast<std::uintptr_t>(&io_dte_rx_last_ch), 1);
        }
        return;
    }
    bool reported = flush_reports();
    if (v80_retrain == 0) {
        if (reported) io_dce_to_dte_sync_data();
    } else {
        drop_queue_for_retrain();
    }
    io_tx_dte_to_dce_sync_data();
    dp_local_phone_detect();
}

// Every global of this file back to its value at program start.
void v80_reset_globals() {
    reset_value(io_sync_state);
    reset_value(io_sync_em_char);
    reset_value(v80_esc_char);
    reset_value(io_hunt_for_last_byte);
    reset_value(io_sync_buffered_byte);
    reset_value(v80_set_rate_state);
    v80_max_tx_rate = V80_NOT_GIVEN;
    v80_max_rx_rate = V80_NOT_GIVEN;
    reset_value(v80_retrain);
    reset_value(v80_SOF_flag);
    reset_value(v80_tx_timer);
    reset_value(v80_rx_timer);
    reset_value(tx_written);
    reset_value(tx_skip_frame);
    reset_value(reports);
    reset_value(reports_waiting);
}

}  // namespace modem
