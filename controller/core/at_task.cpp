#include "controller/core/at_task.h"
#include "controller/core/reset.h"

#include "controller/core/at_commands.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/core/trace.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"

namespace modem {

char at_cmd_buf[AT_CMD_MAX + 1];
std::uint16_t at_cmd_len;
char* at_cmd_ptr = at_cmd_buf;
std::uint32_t at_state;
std::uint8_t at_char_a;
std::uint8_t at_parity;
std::uint32_t at_result_code = RESULT_NONE;
std::uint8_t at_connect_code_flag;
std::uint8_t at_view_more;
std::uint8_t at_vsm_format;

namespace {

constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t ESC = 0x1B;

// The rest of an over-long line is passed over up to its end.
constexpr std::uint32_t AT_STATE_OVERLONG = 3;

// Set while a hang-up asked for by a line that reported its own result is
// under way: the end of that call reports nothing.
std::uint8_t at_call_end_quiet;

// A command whose result comes later as mail (a tone string, a fax
// modulation or silence) holds the rest of its line until it has ended, so
// that the line gives one final result, after all of its output.
enum : std::uint8_t {
    REST_NONE = 0,
    REST_HELD = 1,  // the command runs; its end decides
    REST_DUE = 2,   // it ended well: the rest runs from command mode
};
std::uint8_t at_deferred;  // the command being run defers its result
std::uint8_t at_rest;

// A final result of the held command: the rest of its line is not run.
void drop_rest() { at_rest = REST_NONE; }

// The held command ended well: its OK is the rest's to give.
bool rest_goes_on() {
    if (at_rest != REST_HELD) return false;
    at_rest = REST_DUE;
    return true;
}

// Unsolicited reports (a ring, the end of a call seen while a report's page
// waits for a key) leave the result of the line being run as it was.
void report_event(std::uint32_t index) {
    const std::uint32_t pending = at_result_code;
    at_report(index);
    at_result_code = pending;
}

void send_erase() {
    const char erase[3] = {static_cast<char>(S[5]), ' ', static_cast<char>(S[5])};
    at_send_raw(erase, 3);
}

// Parity sensing on the T of the prefix. first/second are the bit 7 of the
// upper-case pair's A and T, or of the lower-case pair's t and a.
void sense_parity(std::uint8_t t_received) {
    std::uint8_t a = at_char_a & 0x7F;
    std::uint8_t t = t_received & 0x7F;
    bool upper = a == 'A' && t == 'T';
    bool lower = a == 'a' && t == 't';
    if (S[19] == 0 && S[13] == 8 && (upper || lower)) {
        bool first = ((upper ? at_char_a : t_received) & 0x80) != 0;
        bool second = ((upper ? t_received : at_char_a) & 0x80) != 0;
        at_parity = first ? (second ? 3 : 1) : (second ? 2 : 0);
        x_parity_mask = at_parity != 0 ? 0x7F : 0xFF;
    } else {
        at_parity = 0;
        x_parity_mask = S[13] == 7 ? 0x7F : 0xFF;
    }
}

bool next_is(const char* name) {
    for (std::size_t i = 0; name[i] != '\0'; ++i) {
        if (at_cmd_ptr[i] != name[i]) return false;
    }
    return true;
}

// Runs the handler of a command named by the letters at at_cmd_ptr, after
// moving past those letters.
template <typename Handler>
void run_past(std::size_t letters, Handler handler) {
    at_cmd_ptr += letters;
    handler();
}

// The commands behind '+', with at_cmd_ptr just past the '+'.
void dispatch_plus() {
    switch (*at_cmd_ptr) {
        case 'F': return run_past(1, at_fax);
        case 'A': return run_past(1, at_v8_v8bis_cmd);
        case 'G': return run_past(1, at_plus_g);
        case 'V': return run_past(1, at_voice);
        case 'D':
            if (next_is("DR")) return run_past(2, [] { at_report_sw(0); });
            if (next_is("DS")) return run_past(2, at_comp_sw);
            break;
        case 'E':
            if (next_is("ER")) return run_past(2, [] { at_report_sw(3); });
            if (next_is("ESR")) return run_past(3, at_srej);
            if (next_is("ES")) return run_past(2, at_error_control_sw);
            if (next_is("ETBM")) return run_past(4, at_data_remain);
            if (next_is("EB")) return run_past(2, at_break_sel);
            break;
        case 'I':
            if (next_is("ILRR")) return run_past(4, [] { at_report_sw(1); });
            if (next_is("IPR")) return run_past(3, at_dte_rate);
            if (next_is("ICF")) return run_past(3, at_data_fmt);
            if (next_is("IFC")) return run_past(3, at_flow_control_sw);
            return run_past(1, at_sync_flow_control);
        case 'M':
            if (next_is("MR")) return run_past(2, [] { at_report_sw(2); });
            if (next_is("MS")) return run_past(2, at_modulation);
            if (next_is("MA")) return run_past(2, at_auto_modulation);
            break;
        default:
            break;
    }
    at_cmd_err_ret();
}

// The commands behind '-', with at_cmd_ptr just past the '-'. "-V90" leaves
// at_cmd_ptr on the 9: at_v90 moves past the two digits itself.
void dispatch_dash() {
    if (*at_cmd_ptr == 'C') return run_past(1, at_dash);
    if (next_is("V90")) return run_past(1, at_v90);
    at_cmd_err_ret();
}

void dispatch(char c) {
    switch (c) {
        case 'A': return at_a();
        case 'B': return at_b();
        case 'D': return at_d();
        case 'E': return at_e();
        case 'H': return at_h();
        case 'I': return at_i();
        case 'L': return at_l();
        case 'M': return at_m();
        case 'N': return at_n();
        case 'O': return at_o();
        case 'P': return at_p();
        case 'Q': return at_q();
        case 'S': return at_s();
        case 'T': return at_t();
        case 'V': return at_v();
        case 'W': return at_w();
        case 'X': return at_x();
        case 'Y': return at_y();
        case 'Z': return at_z();
        case 'C':
        case 'F': return at_f();
        case '&': return at_and();
        case '\\': return at_backslash();
        case '%': return at_percent();
        case '"': return at_data_compression();
        case '#': return at_pound();
        case '!': return at_bang();
        case '-': return dispatch_dash();
        case '+': return dispatch_plus();
        default: return at_cmd_err_ret();
    }
}

void report_call_end() {
    drop_rest();
    std::uint32_t result;
    switch (x_dial_residual) {
        case CALL_OK: result = RESULT_OK; break;
        case CALL_NO_DIALTONE: result = RESULT_NO_DIALTONE; break;
        case CALL_BUSY: result = RESULT_BUSY; break;
        case CALL_NO_ANSWER: result = RESULT_NO_ANSWER; break;
        case CALL_DELAYED: result = RESULT_DELAYED; break;
        case CALL_BLACKLISTED: result = RESULT_BLACKLISTED; break;
        case CALL_BLACKLIST_FULL: result = RESULT_BLACKLIST_FULL; break;
        case CALL_DLP_ERROR: result = RESULT_DLP_ERROR; break;
        default: result = RESULT_NO_CARRIER; break;
    }
    if (at_view_more) report_event(result);
    else at_report(result);
}

void report_connect() {
    // A call answered while a report's page waits for its key ends that
    // wait, as a new line does: the keys typed from here on are the call's
    // data or the next command line, not the page's key.
    at_view_more = 0;
    if (x_modem_mode == MODE_FAX) {
        // A fax modulation's CONNECT comes before its data, not at its end.
        if (x_fax_rate == x_line_rate) {
            if (S[51] == 1) UART_cd_on();
            at_report(RESULT_CONNECT);
        } else {
            drop_rest();
            at_report(RESULT_FCERROR);
        }
        return;
    }
    drop_rest();
    if (S[50] != 0 && S[134] != 0) at_v25t_report();
    at_connect_code();
    x_send_mail(IO_MSG_DRAIN, TASK_IO, 0, 0);
    at_output_msg(nullptr, 0);
}

void report_ring() {
    if (x_modem_mode == MODE_VOICE) {
        if (S[80] & 0x20) {
            const char pair[2] = {static_cast<char>(DLE), 'R'};
            at_send_raw(pair, 2);
        }
        return;
    }
    x_status.ud_termination = 45;
    report_event(RESULT_RING);
}

}  // namespace

void at_send_raw(const char* bytes, std::uint16_t count) {
    x_send_mail(IO_MSG_TEXT, TASK_IO, reinterpret_cast<std::uintptr_t>(bytes), count);
}

void at_init_variables() {
    at_result_code = RESULT_NONE;
    at_state = 0;
    at_cmd_ptr = at_cmd_buf;
    at_cmd_buf[0] = '\0';
    at_cmd_len = 0;
    at_connect_code_flag = 0;
    at_view_more = 0;
    at_vsm_format = 0;
    at_call_end_quiet = 0;
    at_deferred = 0;
    at_rest = REST_NONE;
}

std::uint8_t get_next_char(std::uint8_t character) {
    std::uint8_t c = character & 0x7F;
    if (S[87] != 0 && at_state != AT_STATE_OVERLONG) {
        bool echo = c == 'a' || (at_state == 0 && c == 'A') ||
                    (at_state == 1 && (c == 'T' || c == 't' || c == 'A' || c == '/')) ||
                    (at_state == 2 && c != S[5] && at_cmd_len < AT_CMD_MAX);
        if (echo) {
            const char byte = static_cast<char>(character);
            at_send_raw(&byte, 1);
        }
    }
    return c;
}

void atparse_state(std::uint8_t character) {
    std::uint8_t c = get_next_char(character);
    switch (at_state) {
        case 0:
            if (c == 'A' || c == 'a') {
                at_char_a = character;
                at_state = 1;
            }
            break;
        case 1:
            if (c == 'T' || c == 't') {
                // A new line: what an earlier one held is not run.
                at_deferred = 0;
                drop_rest();
                sense_parity(character);
                at_state = 2;
                at_cmd_len = 0;
                at_cmd_buf[0] = '\0';
            } else if (c == '/') {
                if (tracing()) trace_event(TraceKind::at_command, "A/ (AT%s)", at_cmd_buf);
                at_deferred = 0;
                drop_rest();
                const char eol = static_cast<char>(S[3]);
                at_send_raw(&eol, 1);
                at_cmd_ptr = at_cmd_buf;
                at_cmd_len = x_strlen(at_cmd_buf);
                at_result_code = RESULT_NONE;
                atparse_cmd();
            } else if (c != 'A' && c != 'a') {
                at_state = 0;
                send_erase();
            }
            break;
        case 2:
            if (c == S[3]) {
                at_cmd_buf[at_cmd_len] = '\0';
                if (tracing()) trace_event(TraceKind::at_command, "AT%s", at_cmd_buf);
                at_result_code = RESULT_NONE;
                at_cmd_filter();
                atparse_cmd();
            } else if (c == S[5]) {
                if (at_cmd_len > 0) {
                    at_cmd_buf[--at_cmd_len] = '\0';
                    send_erase();
                }
            } else if (c == 0) {
                // A NUL would end the stored line early and leave the
                // commands behind it unrun: it is passed over, as the
                // filter passes over a blank.
            } else if (at_cmd_len < AT_CMD_MAX) {
                at_cmd_buf[at_cmd_len++] = static_cast<char>(c);
                at_cmd_buf[at_cmd_len] = '\0';
            } else {
                // The line is dropped; its tail is not a line of its own
                // and runs nothing. ERROR comes once, when the line ends.
                at_cmd_len = 0;
                at_cmd_buf[0] = '\0';
                at_state = AT_STATE_OVERLONG;
            }
            break;
        case AT_STATE_OVERLONG:
            if (c == S[3]) {
                at_state = 0;
                at_cmd_err_ret();
            }
            break;
    }
}

void at_cmd_filter() {
    std::uint16_t out = 0;
    for (std::uint16_t in = 0; at_cmd_buf[in] != '\0'; ++in) {
        char c = at_cmd_buf[in];
        if (c == ' ') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        at_cmd_buf[out++] = c;
    }
    at_cmd_buf[out] = '\0';
    at_cmd_len = out;
    at_cmd_ptr = at_cmd_buf;
}

void atparse_cmd() {
    char c = *at_cmd_ptr;
    if (c == '\0') {
        if (at_result_code == RESULT_NONE) at_result_code = RESULT_OK;
        at_output_msg(nullptr, 0);
    } else {
        ++at_cmd_ptr;
        dispatch(c);
    }
    at_state = 0;
}

void at_cmd_err_ret() { at_report(RESULT_ERROR); }

void at_hangup_requested(bool line_goes_on) { at_call_end_quiet = line_goes_on ? 1 : 0; }

// The rest of the line is held from before the command starts its work: the
// work may end at once, inside the message that starts it.
void at_defer_result() {
    at_result_code = RESULT_NONE;
    at_deferred = 1;
    at_rest = REST_HELD;
}

bool at_end_deferred(bool semicolon) {
    if (at_deferred == 0) return false;
    at_deferred = 0;
    if (!semicolon) {
        // Last on its line, the command's own result is the line's: one that
        // came already, inside the command, is given now.
        if (at_rest == REST_DUE) at_report(RESULT_OK);
        at_rest = REST_NONE;
    }
    return true;
}

// Not while the computer is typing a line: that line, once it has begun,
// drops the rest.
bool at_rest_due() { return at_rest == REST_DUE && at_state == 0; }

void at_drop_line() {
    if (at_state == 2) {
        at_cmd_len = 0;
        at_cmd_buf[0] = '\0';
    }
    // What a dial still on its way would hand back behind its ';' is the
    // last program's: it runs nothing. The line itself stays for A/.
    at_cmd_ptr = at_cmd_buf + x_strlen(at_cmd_buf);
    at_state = 0;
    // A report's next page waits for a key of the program that asked for
    // it, not for the next program's first command; nor does the rest of a
    // line wait for its command to end.
    at_view_more = 0;
    at_deferred = 0;
    drop_rest();
}

std::uint32_t at_task(std::uint32_t message, std::uintptr_t p1, std::uintptr_t /*p2*/) {
    switch (message) {
        case AT_MSG_INIT:
            at_init_variables();
            break;
        case AT_MSG_RING:
            report_ring();
            break;
        case AT_MSG_PARSE:
            if (at_rest == REST_HELD) break;
            if (at_rest == REST_DUE) {
                at_rest = REST_NONE;
                at_result_code = RESULT_NONE;
            }
            atparse_cmd();
            break;
        case AT_MSG_CONNECT:
            report_connect();
            break;
        case AT_MSG_CALL_END:
            // One final result for each line: the line that asked for this
            // hang-up has given its own.
            if (at_call_end_quiet) at_call_end_quiet = 0;
            else report_call_end();
            break;
        case AT_MSG_CHAR: {
            std::uint8_t ch = *reinterpret_cast<const std::uint8_t*>(p1);
            if (at_view_more) {
                if ((ch & 0x7F) == ESC) {
                    at_view_more = 0;
                    at_report(RESULT_OK);
                } else {
                    at_view();
                }
            } else {
                atparse_state(ch);
            }
            break;
        }
        case AT_MSG_OK:
            if (!rest_goes_on()) at_report(RESULT_OK);
            break;
        case AT_MSG_ERROR:
            drop_rest();
            at_report(RESULT_ERROR);
            break;
        case AT_MSG_FAX_OK:
            if (x_fax_state == 1 || x_fax_state == 3) x_send_mail(DP_MSG_FAX_ABORT, TASK_DP, 0, 0);
            if (!rest_goes_on()) at_report(RESULT_OK);
            break;
        case AT_MSG_FAX_ERROR:
            drop_rest();
            x_send_mail(DP_MSG_FAX_ABORT, TASK_DP, 0, 0);
            at_report(RESULT_ERROR);
            break;
        default:
            break;
    }
    return 0;
}

// Every global of this file back to its value at program start.
void at_task_reset_globals() {
    reset_value(at_cmd_buf);
    reset_value(at_cmd_len);
    at_cmd_ptr = at_cmd_buf;
    reset_value(at_state);
    reset_value(at_char_a);
    reset_value(at_parity);
    at_result_code = RESULT_NONE;
    reset_value(at_connect_code_flag);
    reset_value(at_view_more);
    reset_value(at_vsm_format);
    reset_value(at_call_end_quiet);
    reset_value(at_deferred);
    reset_value(at_rest);
}

}  // namespace modem
