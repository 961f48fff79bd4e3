// V.8 and V.8bis commands (+A8E, +A8T) and the V.80 synchronous access
// commands (+ES=6,,8, +ESA, +ITF). They parse at at_cmd_ptr and go on with
// the line after every accepted form.
#include "controller/core/at_commands.h"
#include "controller/core/reset.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_subcommand.h"
#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/v80.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/v8bis.h"

namespace modem {

std::uint8_t V80_Options[V80_OPTIONS_SIZE];
std::uint8_t V8bis_Options[V8BIS_OPTIONS_SIZE];

void v80_default_options() {
    static constexpr std::uint8_t kDefaults[V80_OPTIONS_SIZE] = {0, 99, 99, 99, 0, 0, 99, 99,
                                                                 0x00, 0x04,   // off threshold 1024
                                                                 0x00, 0x01};  // on threshold 256
    for (int i = 0; i < V80_OPTIONS_SIZE; ++i) V80_Options[i] = kDefaults[i];
}

namespace {

constexpr std::uint16_t NO_DIGITS = 0xFFFF;
constexpr std::uint16_t ITF_MAX = 1024;
constexpr int ESA_FIELDS = 8;

// Continues the line at p.
void go_on(const char* p) {
    at_cmd_ptr = const_cast<char*>(p);
    atparse_cmd();
}

// Answers text and continues the line at p.
void answer_and_go_on(const char* text, const char* p) {
    at_answer(text);
    go_on(p);
}

// A decimal number at p, NO_DIGITS when there is none.
std::uint16_t get_value(const char*& p) {
    std::uint16_t value;
    return at_read_digits(p, 10, &value) > 0 ? value : NO_DIGITS;
}

std::uint16_t itf_threshold(int index) {
    return static_cast<std::uint16_t>(V80_Options[index] | (V80_Options[index + 1] << 8));
}

void set_itf_threshold(int index, std::uint16_t value) {
    V80_Options[index] = static_cast<std::uint8_t>(value);
    V80_Options[index + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A data or fax call is on line: the V.42bis dictionary, where the V.8bis
// records live, may be in use.
bool on_line_data_or_fax() { return x_modem_state == MODEM_ON_LINE && x_modem_mode <= MODE_FAX; }

// ---------------------------------------------------------------- +A8E

void answer_v8_settings(const char* p) {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    at_PutMsgDec(&msg, S[85]);
    at_PutMsgChar(&msg, ',');
    at_PutMsgDec(&msg, S[83]);
    at_PutMsgChar(&msg, ',');
    at_PutMsgHexByte(&msg, S[84]);
    at_PutMsgChar(&msg, ',');
    at_PutMsgDec(&msg, S[106]);
    at_answer(&msg);
    go_on(p);
}

// +A8E=o,a,cf,b: every field may be empty; the values are stored once the
// whole list has been accepted.
void set_v8(const char* p) {
    std::uint16_t o;
    std::uint16_t a = NO_DIGITS;
    std::uint16_t cf = NO_DIGITS;
    std::uint16_t b = NO_DIGITS;
    bool o_given = at_read_digits(p, 10, &o) > 0;
    if (o_given && o != 1 && o != 6) return at_cmd_err_ret();
    if (*p != '\0') {
        // Anything but a ',' here is an answer mode without digits, which is 0.
        if (*p != ',') return at_cmd_err_ret();
        ++p;
        if (at_read_digits(p, 10, &a) == 0) a = NO_DIGITS;
        else if (a != 1 && a != 5) return at_cmd_err_ret();
        if (*p == ',') {
            ++p;
            if (at_read_digits(p, 16, &cf) == 0) cf = NO_DIGITS;
            else if (cf > 0xFF) return at_cmd_err_ret();
            if (*p == ',') {
                ++p;
                if (at_read_digits(p, 10, &b) == 0) b = NO_DIGITS;
                else if (b > 2) return at_cmd_err_ret();
            }
        }
    }
    // The V.8bis receiver's reset works in the V.42bis dictionary, which a
    // data or fax call on line may be using.
    if (b != NO_DIGITS && on_line_data_or_fax()) return at_cmd_err_ret();
    if (o_given) {
        S[85] = static_cast<std::uint8_t>(o);
        if (o == 6) S[35] = 1;
    }
    if (a != NO_DIGITS) S[83] = static_cast<std::uint8_t>(a);
    if (cf != NO_DIGITS) S[84] = static_cast<std::uint8_t>(cf);
    if (b != NO_DIGITS) {
        S[106] = static_cast<std::uint8_t>(b);
        x_send_mail(DP_MSG_V8BIS_RX_RESET, TASK_DP, 0, 0);
    }
    go_on(p);
}

void at_v8_cmd() {
    const char* p = at_cmd_ptr;
    if (p[0] == '?') return answer_v8_settings(p + 1);
    if (p[0] == '=' && p[1] == '?') return answer_and_go_on("(1,6),(1,5),(0-FF),(0-2)", p + 2);
    if (p[0] == '=') return set_v8(p + 1);
    at_cmd_err_ret();
}

// ---------------------------------------------------------------- +A8T

// One octet of a message: up to two hexadecimal digits. 1 when a pair was
// read; 0 when the message ends: at a character that is not a hexadecimal
// digit, or after a lone 0 digit, which is the terminating 0 octet
// (terminator set); -1 for a lone digit other than 0.
int get_v8bis_parameter(const char*& p, std::uint8_t& octet, bool& terminator) {
    terminator = false;
    int high = at_hex_digit_value(p[0]);
    if (high < 0) return 0;
    int low = at_hex_digit_value(p[1]);
    if (low < 0) {
        if (high != 0) return -1;
        ++p;
        octet = 0;
        terminator = true;
        return 0;
    }
    octet = static_cast<std::uint8_t>(high << 4 | low);
    p += 2;
    return 1;
}

// The octets of one message into buffer (V8BIS_MSG_SIZE octets); false for a
// lone non-zero digit.
bool get_v8bis_msg(const char*& p, std::uint8_t* buffer, std::uint8_t& count) {
    count = 0;
    for (;;) {
        std::uint8_t octet = 0;
        bool terminator;
        int r = get_v8bis_parameter(p, octet, terminator);
        if (r < 0) return false;
        if (r > 0 || terminator) {
            if (count < V8BIS_MSG_SIZE) buffer[count++] = octet;
        }
        if (r == 0) return true;
    }
}

void skip_comma(const char*& p) {
    if (*p == ',') ++p;
}

void answer_v8bis_options(const char* p) {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    at_PutMsgStr(&msg, ",,,");
    if (V8bis_Options[1] != V8BIS_NOT_GIVEN) at_PutMsgDec(&msg, V8bis_Options[1]);
    at_PutMsgChar(&msg, ',');
    at_PutMsgDec(&msg, V8bis_Options[2]);
    at_PutMsgChar(&msg, ',');
    at_PutMsgDec(&msg, V8bis_Options[3]);
    at_answer(&msg);
    x_send_mail(DP_MSG_V8BIS_CMD, TASK_DP, 0, 0);
    go_on(p);
}

// +A8T=signal,msg1,msg2,sig_en,msg_en,supp_delay.
void set_v8bis(const char* p) {
    // The messages and the control record live in the V.42bis dictionary,
    // which a data or fax call on line may be using.
    if (on_line_data_or_fax()) return at_cmd_err_ret();
    V8bis_Options[0] = 0;
    V8bis_Options[1] = V8BIS_NOT_GIVEN;
    v8bis_ptr->msg1_count = 0;
    v8bis_ptr->msg2_count = 0;
    if (*p == '\0') return at_cmd_err_ret();

    std::uint16_t n;
    if (at_isdegit(*p)) {
        at_read_digits(p, 10, &n);
        if (n > 10) return at_cmd_err_ret();
        V8bis_Options[0] = static_cast<std::uint8_t>(n);
    }
    skip_comma(p);
    if (at_hex_digit_value(*p) >= 0 && !get_v8bis_msg(p, v8bis_msg1, v8bis_ptr->msg1_count)) return at_cmd_err_ret();
    skip_comma(p);
    if (at_hex_digit_value(*p) >= 0) {
        if (!get_v8bis_msg(p, v8bis_msg2, v8bis_ptr->msg2_count)) return at_cmd_err_ret();
        // A second message of its terminating 0 octet alone is none.
        if (v8bis_ptr->msg2_count == 1 && v8bis_msg2[0] == 0) v8bis_ptr->msg2_count = 0;
    }
    skip_comma(p);
    if (at_isdegit(*p)) {
        at_read_digits(p, 10, &n);
        if (n > 1) return at_cmd_err_ret();
        V8bis_Options[1] = static_cast<std::uint8_t>(n);
    }
    skip_comma(p);
    if (at_isdegit(*p)) {
        at_read_digits(p, 10, &n);
        if (n > 1) return at_cmd_err_ret();
        V8bis_Options[2] = static_cast<std::uint8_t>(n);
    }
    skip_comma(p);
    if (at_isdegit(*p)) {
        at_read_digits(p, 10, &n);
        if (n != 1) return at_cmd_err_ret();
        V8bis_Options[3] = 1;
    }
    bool something_to_send = V8bis_Options[0] != 0 || v8bis_ptr->msg1_count != 0 || v8bis_ptr->msg2_count != 0;
    x_send_mail(something_to_send ? DP_MSG_V8BIS_NEW : DP_MSG_V8BIS_CMD, TASK_DP, 0, 0);
    go_on(p);
}

void at_v8bis_a8t_cmd() {
    const char* p = at_cmd_ptr;
    if (p[0] == '?') return answer_v8bis_options(p + 1);
    if (p[0] == '=' && p[1] == '?') {
        at_answer("(0-10),(0-64),(0-64),(0-1),(0-1),(0-1)");
        x_send_mail(DP_MSG_V8BIS_CMD, TASK_DP, 0, 0);
        return go_on(p + 2);
    }
    if (p[0] == '=') return set_v8bis(p + 1);
    at_cmd_err_ret();
}

// ---------------------------------------------------------------- +ES, +ESA

// Continues behind a +ES form, skipping a ';' right behind it.
void es_go_on(const char* p) {
    if (*p == ';') ++p;
    at_result_ok();
    go_on(p);
}

// +ES= parameters: 6, 6,,8 or ,,8 select synchronous access.
void at_sync(const char* p) {
    if (*p == '?') {
        at_answer("+ES:(6),,(8)");
        return es_go_on(p + 1);
    }
    std::uint16_t orig = get_value(p);
    if (orig != 6 && orig != NO_DIGITS) return at_cmd_err_ret();
    bool pair = p[0] == ',' && p[1] == ',';
    if (pair) {
        p += 2;
        std::uint16_t mode = get_value(p);
        if (mode != 8 && !(mode == NO_DIGITS && orig == 6)) return at_cmd_err_ret();
    } else if (orig == NO_DIGITS) {
        return at_cmd_err_ret();
    }
    if (*p != '\0' && *p != ';') return at_cmd_err_ret();
    S[56] = 8;
    es_go_on(p);
}

void answer_sync_access_options(const char* p) {
    at_msg_buf msg;
    at_ClearMessage(&msg);
    for (int i = 0; i < ESA_FIELDS; ++i) {
        if (i > 0) at_PutMsgChar(&msg, ',');
        std::uint8_t v = V80_Options[i];
        if (v == 0 || (i == 4 && v == 1)) at_PutMsgDec(&msg, v);
    }
    at_answer(&msg);
    go_on(p);
}

// +ESA=p1,...,p8. Fields 1-4 and 6-8 take only 0, field 5 takes 0 or 1.
void set_sync_access_options(const char* p) {
    const char* after_comma = nullptr;
    for (int i = 0; i < ESA_FIELDS; ++i) {
        if (*p == '\0') break;
        if (*p == ',') {  // empty field
            after_comma = ++p;
            continue;
        }
        const char* field = p;
        std::uint16_t value;
        at_read_digits(p, 10, &value);  // a field without digits reads as 0
        if (!(value == 0 || (i == 4 && value == 1))) {
            p = field;  // left for the next command
            break;
        }
        V80_Options[i] = static_cast<std::uint8_t>(value);
        if (*p == ',') after_comma = ++p;
    }
    // A ',' ending the line leaves the line to end in ERROR.
    if (*p == '\0' && after_comma == p) p -= 2;
    at_result_ok();
    go_on(p);
}

void at_sync_access_mode(const char* p) {
    if (p[0] == '?') return answer_sync_access_options(p + 1);
    if (p[0] == '=' && p[1] == '?') return answer_and_go_on("(0),(0),,,(0-1),(0),,", p + 2);
    if (p[0] == '=') return set_sync_access_options(p + 1);
    at_cmd_err_ret();
}

}  // namespace

void at_v8_v8bis_cmd() {
    const char* p = at_cmd_ptr;
    if (p[0] == '8' && (p[1] == 'E' || p[1] == 'T')) {
        at_cmd_ptr += 2;
        return p[1] == 'E' ? at_v8_cmd() : at_v8bis_a8t_cmd();
    }
    at_cmd_err_ret();
}

void at_sync_mode() {
    const char* p = at_cmd_ptr;
    if (*p == 'S') ++p;
    switch (*p) {
        case '?':
            at_answer(S[56] == 8 ? "+ES:6,,8" : "+ES:,,");
            return es_go_on(p + 1);
        case '=': return at_sync(p + 1);
        case 'A': return at_sync_access_mode(p + 1);
        default: return at_cmd_err_ret();
    }
}

// +ITF: the V.80 transmit flow-control thresholds. The stored pair always has
// the on threshold below the off threshold, or both 0.
void at_sync_flow_control() {
    const char* p = at_cmd_ptr;
    if (p[0] != 'T' || p[1] != 'F') return at_cmd_err_ret();
    p += 2;
    std::uint16_t old_off = itf_threshold(V80_ITF_OFF);
    if (p[0] == '?') {
        at_msg_buf msg;
        at_ClearMessage(&msg);
        at_PutMsgDec(&msg, old_off);
        at_PutMsgChar(&msg, ',');
        at_PutMsgDec(&msg, itf_threshold(V80_ITF_ON));
        at_answer(&msg);
        ++p;
    } else if (p[0] == '=' && p[1] == '?') {
        at_answer("+ITF:(0-1024),(0-1024)");
        p += 2;
    } else if (p[0] == '=') {
        ++p;
        std::uint16_t off;
        at_read_digits(p, 10, &off);
        if (off > ITF_MAX) return at_cmd_err_ret();
        set_itf_threshold(V80_ITF_OFF, off);
        std::uint16_t on = 0;
        bool on_given = *p != '\0';
        if (*p == ',') {
            ++p;
            bool comma_ends_line = *p == '\0';
            at_read_digits(p, 10, &on);
            // An on threshold of 0 clears both below.
            if (comma_ends_line || on > ITF_MAX || (on != 0 && on >= off)) {
                set_itf_threshold(V80_ITF_OFF, old_off);
                return at_cmd_err_ret();
            }
        }
        // Any other character is an on threshold without digits, 0.
        if (on_given) set_itf_threshold(V80_ITF_ON, on);
    } else {
        return at_cmd_err_ret();
    }

    std::uint16_t off = itf_threshold(V80_ITF_OFF);
    std::uint16_t on = itf_threshold(V80_ITF_ON);
    if (off == 0 || on == 0) {
        set_itf_threshold(V80_ITF_OFF, 0);
        set_itf_threshold(V80_ITF_ON, 0);
    } else if (on >= off) {
        set_itf_threshold(V80_ITF_OFF, old_off);
        return at_cmd_err_ret();
    }
    at_result_ok();
    go_on(p);
}

// Every global of this file back to its value at program start.
void at_v8_reset_globals() {
    reset_value(V80_Options);
    reset_value(V8bis_Options);
}

}  // namespace modem
