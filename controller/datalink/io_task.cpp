/*
 * Moves characters between the computer, the at task and the line as a state machine with one
 * current mode, io_state. io_task receives mail: most messages set a mode or adjust leads, and the
 * tick runs io_periodic_task, which calls the handler for the current mode. The handlers report by
 * mail to the at and data pump tasks, and those answer with further messages. On-line command mode
 * is a flag, io_at_esc_detect, laid over a data mode, so the mode underneath survives it. io_timer
 * is shared by the modes and by LAPM, so code that enters a timed mode must stamp it first.
 */
#include "controller/datalink/io_task.h"
#include "controller/core/reset.h"

#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/datalink/protocols.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"

namespace modem {

std::uint32_t io_state;
// The mode that IO_DRAIN goes back to once the computer has read everything.
std::uint8_t io_old_state;
std::uint32_t io_timer;
// char_to_at mails the address of this byte, not its value, so the next take_char changes what
// that address shows.
std::uint8_t io_dte_rx_last_ch;
std::uint8_t io_at_esc_detect;
std::uint32_t io_at_esc_state;
std::uint32_t io_at_esc_timer;
// The escape detector's own place in the DTE receive ring. It takes nothing out of the ring, so
// the data path reads the same characters independently.
std::uint8_t* io_esc_dte_wptr = io_dte_rx_buff;
std::uint8_t io_send_break_to_remote;
std::uint32_t io_dte_inact_timer;
// The ring write pointers at the last activity seen. A difference from the current ones means that
// characters have arrived in that ring since.
std::uint8_t* io_dte_rx_old_ptr = io_dte_rx_buff;
std::uint8_t* io_dte_tx_old_ptr = io_dte_tx_buff;

namespace {

constexpr std::uint8_t LINE_FEED = 0x0A;
constexpr std::uint8_t TERMINATION_EC_FAILED = 4;

void stamp() { io_timer = x_current_time(); }
// Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x00000010 gives 32
// ms.
std::uint32_t since(std::uint32_t start) { return x_current_time() - start; }

void to_at(std::uint32_t message) { x_send_mail(message, TASK_AT, 0, 0); }
void to_dp(std::uint32_t message) { x_send_mail(message, TASK_DP, 0, 0); }

bool on_line() { return x_modem_state == MODEM_ON_LINE; }

// Takes one character from the DTE receive ring into io_dte_rx_last_ch.
bool take_char() { return io_get_dte_rx_char(&io_dte_rx_last_ch) != 0; }

void char_to_at() { x_send_mail(AT_MSG_CHAR, TASK_AT, reinterpret_cast<std::uintptr_t>(&io_dte_rx_last_ch), 1); }

// On-line command mode: the next character, if any, to the at task.
void one_char_to_at() {
    if (take_char()) char_to_at();
}

// Carrier detect and data set ready once the call is over.
void leads_after_call() {
    // S51 at 0 holds carrier detect on even without a call. DSR drops only when S81 is 1; with
    // other values it is left as it stands.
    if (S[51] == 0) UART_cd_on();
    else UART_cd_off();
    if (S[81] == 1) UART_dsr_off();
}

void restart_inactivity() {
    x_set_current_time(&io_dte_inact_timer);
    io_dte_rx_old_ptr = io_dte_rx_wptr;
    io_dte_tx_old_ptr = io_dte_tx_wptr;
}

// io_state is left alone: the handlers see the flag and send characters to the at task, and
// IO_MSG_ONLINE has only to clear it to resume the data mode.
void escape_check() {
    if (io_at_esc_seq_detected()) {
        io_at_esc_detect = 1;
        to_at(AT_MSG_OK);
    }
}

// Plain asynchronous data begins and is reported. After a V.34 start-up
// the receive ring holds octets from before the connection stood: they are
// dropped now, once; what arrives from here on is data.
void start_async_data() {
    io_state = IO_ASYNC_DATA;
    if (V34Mode != 0) io_init_dce_rx_fifo();
    to_at(AT_MSG_CONNECT);
}

// Error control could not be established: clear the call when S56 demands
// error control, otherwise carry on as plain data.
void error_control_failed(bool required) {
    if (required) {
        io_state = IO_COMMAND_ENTRY;
        to_dp(DP_MSG_CLEARDOWN_NO_CARRIER);
        x_status.termination = TERMINATION_EC_FAILED;
    } else {
        to_dp(DP_MSG_ASYNC_MODE2);
        start_async_data();
    }
}

// ------------------------------------------------------------------ messages

void line_settings() {
    // Carrier detect follows the call only when S51 is 1; values above 1 leave the lead unchanged.
    if (S[51] == 0 || (S[51] == 1 && on_line())) UART_cd_on();
    else if (S[51] == 1) UART_cd_off();
    if (S[81] == 0 || on_line()) UART_dsr_on();
    else UART_dsr_off();
    if (io_state == IO_ASYNC_DATA && S[56] != 8) to_dp(DP_MSG_ASYNC_MODE);
}

// Picks the mode for a new connection. Fax is settled first, then the loop tests, then error
// control, and plain data is what remains. The LAPM and MNP branches return without a CONNECT,
// because the link has still to be negotiated; for LAPM, report_connection sends it later.
void connect() {
    if (S[81] == 1) UART_dsr_on();
    if (x_modem_mode == MODE_FAX) {
        io_fax_init(x_fax_state);
        // The fax operation runs only if the connection came up at the rate asked for. Otherwise
        // the task returns to command mode, and the at task gets the CONNECT mail either way.
        io_state = x_fax_rate == x_line_rate ? IO_FAX : IO_COMMAND_ENTRY;
        to_at(AT_MSG_CONNECT);
        return;
    }
    if (x_modem_mode == MODE_DATA && (S[55] == 1 || S[55] == 3)) x_output(OUT_SPEAKER_OFF);
    // Cleared here so that a call without error control reports none; report_connection later sets
    // 1 for LAPM or 2 for LAPM with V.42bis.
    x_modem_ec = 0;
    io_at_esc_detect = 0;
    io_at_esc_state = 0;
    switch (x_modem_state) {
        case 9:
            io_state = IO_DIGITAL_LOOP_IDLE;
            to_at(AT_MSG_CONNECT);
            return;
        // The only loop mode here that reports no CONNECT to the at task.
        case 8:
            io_state = IO_DIGITAL_LOOP_LINE;
            return;
        case 7:
            io_state = IO_ANALOG_LOOP;
            io_init_dce_rx_fifo();
            to_at(AT_MSG_CONNECT);
            return;
        default:
            break;
    }
    // S56 chooses the protocol only above line rate code 2 and with S27 other than 1. For example,
    // S56 at 7 starts LAPM, which may itself switch to MNP, while S56 at 4 goes straight to MNP.
    if (x_line_rate > 2 && S[27] != 1) {
        switch (S[56]) {
            case 3:
            case 5:
            case 6:
            case 7:
                io_state = IO_LAPM;
                lapm_init();
                return;
            case 2:
            case 4:
                io_state = IO_MNP;
                mnp_init();
                return;
            case 8:
                io_state = IO_V80;
                to_at(AT_MSG_CONNECT);
                return;
            default: start_async_data(); return;
        }
    }
    // No error control is attempted here, so the S56 values that demand it (2, 3 and 7) end the
    // call. With rate code 2, S56 at 7 clears down and S56 at 5 carries on as plain data.
    if (S[56] == 2 || S[56] == 3 || S[56] == 7) {
        io_state = IO_COMMAND_ENTRY;
        to_dp(DP_MSG_CLEARDOWN_NO_CARRIER);
    } else {
        start_async_data();
    }
}

void carrier_lost() {
    io_init_dce_tx_fifo();
    io_init_dce_rx_fifo();
    UART_Flush(0);
    // These tests need the mode the call ended in, so io_state must not be overwritten before
    // them. The high four bits of S117 decide about unread data: 0x35 >> 4 is 3 and keeps it, 0x25
    // >> 4 is 2 and lets it be flushed.
    if (io_state == IO_V80) {
        io_state = IO_COMMAND_ENTRY;
        io_sync_disconnect();
        x_dial_residual = CALL_NO_CARRIER;
    } else if ((S[117] >> 4) != 3 && io_state != IO_COMMAND_ENTRY && io_state != IO_COMMAND &&
               io_state != IO_DIAL_WATCH) {
        // What the call delivered and the computer has not read goes. A call
        // that never reached a data state delivered nothing: the ring holds
        // only the echo and texts of commands, which stay.
        UART_Flush(1);
    }
    io_state = IO_COMMAND_ENTRY;
    leads_after_call();
    UART_xoff_off();
    to_at(AT_MSG_CALL_END);
}

// Ends the call in the way the current mode needs. An established link is released by its protocol
// first, and the data pump is told afterwards; a mode without a link asks the data pump directly.
void hangup() {
    x_status.ud_termination = 81;
    if (x_modem_mode == MODE_FAX) {
        io_fax_disconnect();
        to_dp(DP_MSG_HANGUP_IO);
    } else if (io_state == IO_LAPM) {
        if (lapm_state == LAPM_DATA) {
            // Queues the DISC frames only. The data pump gets its cleardown from LAPM's later
            // ticks, on the peer's answer or after 200 ms.
            lapm_disconnect();
        } else if (lapm_state < LAPM_DATA) {
            // Still setting up: a hang-up must not wait for set-up to time
            // out. The link is abandoned and the data pump clears the call.
            lapm_state = LAPM_FINISHED;
            to_dp(DP_MSG_HANGUP_IO);
        }
    } else if (io_state == IO_MNP) {
        mnp_disconnect();
    } else {
        to_dp(DP_MSG_HANGUP_IO);
    }
}

// -------------------------------------------------------------------- ticks

void command_mode() {
    // The rest of a command line that waited for its command to end.
    if (at_rest_due()) to_at(AT_MSG_PARSE);
    // The mode is tested before each character: a command may move the task to another mode, and
    // the rest of the ring then belongs to that mode.
    while (io_state == IO_COMMAND && take_char()) {
        char_to_at();
        stamp();
    }
    // A command handled above may have started a call or a drain; the sleep check must not replace
    // that mode.
    if (io_state != IO_COMMAND) return;
    // Texts still waiting for the computer need the tick: no sleep.
    if (x_modem_state != MODEM_IDLE || io_dte_tx_texts_waiting() != 0) stamp();
    // S89 counts seconds and 0 disables sleep. With S89 at 10, sleep is requested after 10000 ms
    // without a character, a call or waiting text.
    if (S[89] != 0 && since(io_timer) >= S[89] * 1000u) io_sleep();
}

void going_to_sleep() {
    std::uint8_t keep_awake = 0;
    bool slept = false;
    // The data pump task answers through this address. The local is read on the next line, so the
    // mail has to be handled before x_send_mail returns.
    x_send_mail(DP_MSG_MAY_SLEEP, TASK_DP, reinterpret_cast<std::uintptr_t>(&keep_awake), 0);
    // If the answer is to stay awake, the mode is unchanged and the question is put again on the
    // next tick.
    if (keep_awake == 0) {
        x_sleep_mode();
        slept = true;
        io_state = IO_WAKING;
    }
    if (dp_ring_int_count == 1) io_state = IO_WAKING;
    // Checked last, so that a waiting character overrides IO_WAKING. The data pump is woken before
    // the at task sees the character, which may start a command that needs it.
    if (take_char()) {
        to_dp(DP_MSG_WAKE);
        char_to_at();
        io_state = IO_COMMAND_ENTRY;
        stamp();
        // The character came before the tick stopped: whatever it started
        // (an echo, a result) needs the tick.
        if (slept) x_wakeup();
    }
}

void wait_char() {
    if (take_char()) {
        // With S113 at 2, a wait of exactly 2000 ms still continues and 2001 ms hangs up.
        char_to_at();
        io_state = IO_COMMAND_ENTRY;
    } else if (since(io_timer) > S[113] * 1000u) {
        x_status.ud_termination = 25;
        to_dp(DP_MSG_HANGUP);
        io_state = IO_COMMAND_ENTRY;
    }
}

// Holds the previous mode back until the computer has read the ring and no text is waiting. Each
// tick that finds something left restarts the stamp.
void drain() {
    if (io_dte_tx_rptr != io_dte_tx_wptr || io_dte_tx_texts_waiting() != 0) {
        stamp();
        return;
    }
    // At least one clock step must pass after the ring was last seen in use. Only the low 16 bits
    // are compared, which is enough to tell that the clock has moved.
    if (static_cast<std::uint16_t>(x_current_time()) != static_cast<std::uint16_t>(io_timer)) {
        if (S[51] == 1) UART_cd_on();
        // Synchronous access starts only where the call returns to it: a
        // call that connected as plain data, or one under error control
        // whose S56 was changed in on-line command mode, stays as it is.
        if (io_old_state == IO_V80) io_sync_init();
        io_state = io_old_state;
    }
    // Time spent draining must not count towards the S30 inactivity limit.
    restart_inactivity();
}

void async_data() {
    // In on-line command mode no data moves in either direction; only a pending break is still
    // sent.
    if (io_at_esc_detect) {
        one_char_to_at();
        if (io_send_break_to_remote) io_tx_break();
        return;
    }
    io_dce_to_dte_data();
    io_tx_dte_to_dce_data();
    escape_check();
    io_detect_inactivity();
}

void dial_watch() {
    // The call has connected or ended by itself, so a keystroke no longer cancels anything.
    if (x_modem_state != MODEM_ANSWERING && x_modem_state != MODEM_DIALLING) {
        io_state = IO_COMMAND_ENTRY;
        return;
    }
    while (take_char()) {
        // Line feeds, and whatever arrives in the first 125 ms, are dropped without effect, so the
        // tail of the dial command's own line does not cancel the call.
        if (io_dte_rx_last_ch == LINE_FEED || since(io_timer) < 125) continue;
        x_status.ud_termination = 80;
        // Saved before the mail because handling the hang-up may change x_modem_mode. It is put
        // back afterwards, with speakerphone becoming voice.
        std::uint32_t mode = x_modem_mode;
        to_dp(DP_MSG_HANGUP);
        x_modem_mode = mode == MODE_SPEAKERPHONE ? MODE_VOICE : mode;
        x_dial_residual = CALL_NO_CARRIER;
        to_at(AT_MSG_CALL_END);
        io_state = IO_COMMAND_ENTRY;
        return;
    }
}

void error_control() {
    // The protocol is chosen once per tick. If LAPM falls back to MNP inside lapm_background, it
    // changes io_state and MNP first runs on the next tick.
    if (io_state == IO_LAPM) {
        lapm_clean_rcv_frame();
        if (lapm_background(LAPM_KEEP_STATE) == LAPM_FAILED) {
            // S56 at 3 or 7 demands error control and clears the call. With 5 or 6 the LAPM state
            // is reset and the call goes on as plain data.
            if (S[56] != 3 && S[56] != 7) lapm_state = 0;
            error_control_failed(S[56] == 3 || S[56] == 7);
        }
    } else if (mnp_background() == 0) {
        // For MNP the demanding values are 2 and 7, so S56 at 4 or 6 continues without error
        // control.
        if (S[56] != 2 && S[56] != 7) mnp_state = 0;
        error_control_failed(S[56] == 2 || S[56] == 7);
    }
    if (io_at_esc_detect) {
        one_char_to_at();
    } else {
        escape_check();
        io_detect_inactivity();
    }
}

}  // namespace

// ------------------------------------------------------------------ routines

void io_init_task() {
    io_state = IO_COMMAND_ENTRY;
    io_old_state = 0;
    io_at_esc_detect = 0;
    io_at_esc_state = 0;
    io_send_break_to_remote = 0;
    io_uart_status = 0;
    io_uart_msr = 0;
    UART_SetQue();
    io_init_dce_tx_fifo();
    io_init_dce_rx_fifo();
    UART_ri_off();
    UART_cts_on();
    UART_cd_off();
    UART_dsr_on();
    io_sync_power_up_init();
}

void io_sleep() {
    // Only announces the intention; going_to_sleep decides on a later tick whether the clock may
    // stop.
    to_dp(DP_MSG_SLEEP);
    io_state = IO_GOING_TO_SLEEP;
}

void io_send_break() {
    std::uint32_t rate = x_line_rate < LINE_RATE_CODES ? io_line_rate[x_line_rate] : 0;
    // With the rate in bit/s, S124 counts tenths of a second: 9600 * 3 / 80 is 360 octets, or 0.3
    // s. A rate code outside the table gives a length of 0.
    std::uint32_t octets = rate * S[124] / 80;
    // The length is held in 16 bits, so it is capped rather than wrapped: 33600 with S124 at 200
    // gives 84000, stored as 65535.
    io_break_length = static_cast<std::uint16_t>(octets > 0xFFFF ? 0xFFFF : octets);
    io_uart_status |= LEAD_SENDING_BREAK;
    io_send_break_to_remote = 1;
    if (!on_line()) return;
    if (io_at_esc_detect == 0) {
        switch (S[123]) {
            case 0:
            case 2:
            case 4:
                // With these S123 values a break from the computer acts as an escape to command
                // mode, so the request to send one is withdrawn.
                io_send_break_to_remote = 0;
                io_at_esc_detect = 1;
                to_at(AT_MSG_OK);
                return;
            case 1:
                // S123 at 1 makes the break destructive: data not yet sent is thrown away and the
                // break goes ahead of what follows.
                io_init_dce_tx_fifo();
                UART_Flush(0);
                break;
            default:
                break;
        }
    } else if (S[123] == 0 || S[123] == 1) {
        // In on-line command mode the break is sent for every S123 value; 0 and 1 also discard the
        // data waiting for the line.
        io_init_dce_tx_fifo();
    }
    // Each data mode sends a break in its own way; in other modes only the flag and the length
    // remain set.
    if (io_state == IO_ASYNC_DATA) io_tx_break();
    else if (io_state == IO_LAPM) lapm_tx_break();
    else if (io_state == IO_MNP) mnp_tx_break();
}

// Recognises silence, three S2 characters and silence again, handling at most one character per
// call. State 0 arms the detector, 1 waits for the first character after the guard time, 2 and 3
// wait for the other two, and 4 waits out the closing silence. Returns 1 once, when that silence
// is complete.
std::uint8_t io_at_esc_seq_detected() {
    // Times in the whole clock: a silence of more than 65 535 ms before the
    // escape characters is still longer than the guard time.
    const std::uint32_t now = x_current_time();
    const std::uint32_t elapsed = now - io_at_esc_timer;
    // Guard time; a small S12 gives none rather than a wrapped one.
    std::uint16_t guard = S[12] * 20u >= 100u ? static_cast<std::uint16_t>(S[12] * 20u - 100u) : 0;
    // True while the ring holds a character the detector has not looked at. The slot at
    // io_esc_dte_wptr is meaningful only then.
    bool fresh = io_esc_dte_wptr != io_dte_rx_wptr;
    // The top bit is masked off so that a parity bit does not hide the character: 0xAB matches an
    // S2 of 43.
    bool escape = fresh && (*io_esc_dte_wptr & 0x7F) == S[2];
    auto advance = [] { io_esc_dte_wptr = io_dte_rx_ring().next(io_esc_dte_wptr); };

    switch (io_at_esc_state) {
        case 0:
            // An S2 above 127 switches the escape sequence off.
            if (S[2] > 127) return 0;
            // Characters already received are skipped, so the silence is measured from this
            // moment.
            io_esc_dte_wptr = io_dte_rx_wptr;
            io_at_esc_timer = now;
            io_at_esc_state = 1;
            return 0;
        case 1:
            if (!fresh) return 0;
            if (!escape) {
                // Ordinary data restarts the silence, and everything received so far is skipped at
                // once.
                io_esc_dte_wptr = io_dte_rx_wptr;
                io_at_esc_timer = now;
            } else if (elapsed >= guard) {
                // Reached after enough silence. With S12 at 50 the guard is 50 * 20 - 100 = 900
                // ms; S12 at 5 or less gives 0.
                io_at_esc_state = 2;
                io_at_esc_timer = now;
                advance();
            } else {
                // The character came too soon after other data, so it is data itself; the next
                // call arms the detector afresh.
                io_at_esc_state = 0;
            }
            return 0;
        case 2:
        case 3:
            if (escape) {
                // State 2 becomes 3 and then 4, so three matching characters in all are needed.
                ++io_at_esc_state;
                io_at_esc_timer = now;
                advance();
            } else if (fresh || elapsed >= (S[12] + 25u) * 20u) {
                // Another character, or a gap of (S12 + 25) * 20 ms, breaks the sequence; with S12
                // at 50 that is 1500 ms.
                io_at_esc_state = 0;
            }
            return 0;
        case 4:
            if (fresh) {
                // Anything typed during the closing silence shows that the three characters were
                // data.
                io_at_esc_state = 0;
                return 0;
            }
            if (elapsed < guard) return 0;
            // The data held for the computer stays, under its flow control,
            // and the OK follows it.
            io_at_esc_state = 0;
            return 1;
        default:
            io_at_esc_state = 0;
            return 0;
    }
}

void io_detect_inactivity() {
    // S30 is the limit in minutes, and 0 turns the check off.
    if (S[30] == 0) return;
    // Traffic in either direction counts as activity.
    if (io_dte_rx_wptr != io_dte_rx_old_ptr || io_dte_tx_wptr != io_dte_tx_old_ptr) {
        restart_inactivity();
    } else if (x_elapsed_minutes(io_dte_inact_timer) >= S[30]) {
        x_status.ud_termination = 25;
        to_dp(DP_MSG_CLEARDOWN);
        // Restarting the time keeps the cleardown from being mailed again on each tick while the
        // call is being ended.
        x_set_current_time(&io_dte_inact_timer);
    }
}

// Runs one mode's step per tick; a mode set during the step normally gets its first step on the
// next tick.
void io_periodic_task() {
    switch (io_state) {
        case IO_COMMAND_ENTRY:
            // Stamping on entry makes the S89 sleep delay run from the return to command mode.
            stamp();
            io_state = IO_COMMAND;
            break;
        case IO_COMMAND: command_mode(); break;
        case IO_GOING_TO_SLEEP: going_to_sleep(); break;
        case IO_WAKING:
            if (x_modem_state == MODEM_IDLE) to_dp(DP_MSG_WAKE);
            stamp();
            io_state = IO_COMMAND_ENTRY;
            break;
        case IO_WAIT_CHAR: wait_char(); break;
        case IO_DRAIN: drain(); break;
        case IO_ASYNC_DATA: async_data(); break;
        case IO_DIAL_WATCH: dial_watch(); break;
        case IO_V80: io_sync_background(); break;
        case IO_FAX:
            if (io_fax_background() == 0) io_state = IO_COMMAND_ENTRY;
            break;
        case IO_VOICE:
            if (io_voice_background() == 0) {
                // The mode is set before the mails, so that a new mode started while they are
                // handled is not overwritten.
                io_state = IO_COMMAND_ENTRY;
                to_dp(DP_MSG_VOICE_END);
                to_at(AT_MSG_OK);
            }
            break;
        case IO_LAPM:
        case IO_MNP: error_control(); break;
        case IO_ANALOG_LOOP:
            if (io_at_esc_detect) {
                one_char_to_at();
            } else {
                io_dce_to_dte_data();
                io_tx_dte_to_dce_data();
                escape_check();
            }
            break;
        case IO_DIGITAL_LOOP_LINE:
            // The loop towards the line goes on while characters are passed to the at task, so
            // commands work here without an escape sequence.
            io_dce_loopback();
            one_char_to_at();
            break;
        case IO_DIGITAL_LOOP_IDLE:
            if (io_at_esc_detect) {
                one_char_to_at();
            } else {
                io_dte_loopback();
                escape_check();
            }
            break;
        case IO_CALLER_ID:
            if (io_rx_cid() == 0) {
                io_state = IO_COMMAND_ENTRY;
                to_dp(DP_MSG_CID_END);
            }
            break;
        default: break;
    }
}

std::uint32_t io_task(std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2) {
    switch (message) {
        case IO_MSG_INIT: io_init_task(); break;
        case IO_MSG_RESET:
            UART_ri_off();
            UART_cts_off();
            UART_cd_off();
            UART_dsr_off();
            io_uart_status = 0;
            break;
        case IO_MSG_TICK:
            // Waiting texts move first, so that command_mode and drain judge by what is still
            // left.
            io_dte_tx_texts_flush();
            io_periodic_task();
            break;
        case IO_MSG_LINE_SETTINGS: line_settings(); break;
        case IO_MSG_CALLER_ID:
            io_cid_init();
            io_state = IO_CALLER_ID;
            break;
        case IO_MSG_CONNECT: connect(); break;
        case IO_MSG_CARRIER_LOST: carrier_lost(); break;
        case IO_MSG_HANGUP: hangup(); break;
        case IO_MSG_IDLE:
            io_state = IO_COMMAND_ENTRY;
            stamp();
            break;
        case IO_MSG_FAX_COMMAND:
            io_state = IO_FAX;
            // 5 is FAX_OP_WAIT: the task waits in fax mode before any data operation starts.
            io_fax_init(5);
            stamp();
            break;
        case IO_MSG_TEXT:
            // A text goes whole, after what the computer has not read yet:
            // on a full ring it waits for room.
            if (p1 == 0) break;
            // p1 carries the text's address and p2 its length, of which the low 16 bits are used.
            io_dte_tx_text(reinterpret_cast<const std::uint8_t*>(p1), static_cast<std::uint16_t>(p2));
            break;
        case IO_MSG_BREAK: io_send_break(); break;
        case IO_MSG_ONLINE:
            if (io_state == IO_V80) {
                io_sync_on_line();
            } else {
                // The data mode was kept in io_state, so clearing the escape state is enough to
                // let data flow again.
                io_at_esc_detect = 0;
                io_at_esc_state = 0;
                to_at(AT_MSG_CONNECT);
            }
            break;
        case IO_MSG_DRAIN:
            // Must be saved before the next line replaces it, as drain returns to this mode.
            io_old_state = static_cast<std::uint8_t>(io_state);
            io_state = IO_DRAIN;
            stamp();
            break;
        case IO_MSG_WAIT_CHAR:
            io_state = IO_WAIT_CHAR;
            stamp();
            break;
        case IO_MSG_FAX_END:
            io_fax_disconnect();
            leads_after_call();
            break;
        case IO_MSG_V54_LOOP_START: io_tx_v54(0); break;
        case IO_MSG_V54_LOOP_END: io_tx_v54(1); break;
        case IO_MSG_VOICE_TX:
        case IO_MSG_VOICE_RX:
        case IO_MSG_VOICE_TXRX:
            io_state = IO_VOICE;
            io_voice_init(message == IO_MSG_VOICE_TX ? 2 : message == IO_MSG_VOICE_RX ? 0 : 8);
            break;
        case IO_MSG_ONLINE_COMMAND:
            // Enters plain data with the escape flag already set, so async_data feeds the at task
            // until IO_MSG_ONLINE clears it.
            io_at_esc_detect = 1;
            io_state = IO_ASYNC_DATA;
            break;
        case IO_MSG_SLEEP:
            // Sleeps at once, without the question to the data pump that going_to_sleep puts.
            x_sleep_mode();
            io_state = IO_WAKING;
            break;
        case IO_MSG_RETRAIN_START:
            if (io_state == IO_V80) io_sync_retrain_done(0);
            break;
        case IO_MSG_RETRAIN_DONE:
            if (io_state == IO_V80) io_sync_retrain_done(1);
            // The frames could not flow during the retrain, so LAPM's time-out starts again. This
            // writes io_timer, whatever the current mode is.
            lapm_reset_timer();
            break;
        case IO_MSG_DIAL_WATCH:
            io_state = IO_DIAL_WATCH;
            stamp();
            break;
        default: break;
    }
    return 0;
}

// Every global of this file back to its value at program start.
void io_task_reset_globals() {
    reset_value(io_state);
    reset_value(io_old_state);
    reset_value(io_timer);
    reset_value(io_dte_rx_last_ch);
    reset_value(io_at_esc_detect);
    reset_value(io_at_esc_state);
    reset_value(io_at_esc_timer);
    // The ring pointers start at their buffers rather than at zero, so they are assigned
    // explicitly.
    io_esc_dte_wptr = io_dte_rx_buff;
    reset_value(io_send_break_to_remote);
    reset_value(io_dte_inact_timer);
    io_dte_rx_old_ptr = io_dte_rx_buff;
    io_dte_tx_old_ptr = io_dte_tx_buff;
}

}  // namespace modem
