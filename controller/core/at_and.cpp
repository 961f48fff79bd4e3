// The ampersand commands and their dispatcher.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"
#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"

namespace modem {

namespace {

constexpr int NO = AT_NO;
// Accepts 0 or no digit: at_digit_value falls back to entry 0 when the next character is not a
// digit, and 1 to 9 answer ERROR.
constexpr int kZero[10] = {0, NO, NO, NO, NO, NO, NO, NO, NO, NO};

// Longest stored telephone number.
constexpr std::uint16_t kNumberMax = 40;

void at_and_c() {
    static constexpr int kC[10] = {0, 1, NO, NO, NO, NO, NO, NO, NO, NO};
    int value;
    if (!at_digit_value(kC, value)) return;
    S[51] = static_cast<std::uint8_t>(value);
    // The message carries no value, so S[51] is written before it is sent.
    x_send_mail(IO_MSG_LINE_SETTINGS, TASK_IO, 0, 0);
    atparse_cmd();
}

void at_and_d() {
    static constexpr int kD[10] = {0, 1, 2, 3, NO, NO, NO, NO, NO, NO};
    at_set_option(52, kD);
}

// Factory defaults without the stored profile. A data or fax call that is up
// is cleared down; when nothing follows, its end brings the result.
void init_defaults() {
    x_init_modem_options();
    bool line_ends = *at_cmd_ptr == '\0';
    bool hang_up = false;
    // A lone &F during a call returns below without running atparse_cmd, while &FE0 asks for the
    // hang-up, sets data mode at once and goes on to E0. In speakerphone mode a longer line
    // neither hangs up nor leaves that mode.
    if (x_modem_mode == MODE_VOICE) {
        hang_up = true;
    } else if (x_modem_mode == MODE_SPEAKERPHONE) {
        hang_up = line_ends;
    } else if (x_modem_state == MODEM_IDLE) {
        hang_up = true;
    } else {
        at_hangup_requested(!line_ends);
        x_send_mail(IO_MSG_HANGUP, TASK_IO, 0, 0);
        if (line_ends) return;
        x_modem_mode = MODE_DATA;
    }
    if (hang_up) {
        x_send_mail(DP_MSG_HANGUP, TASK_DP, 0, 0);
        x_modem_mode = MODE_DATA;
    }
    x_send_mail(IO_MSG_LINE_SETTINGS, TASK_IO, 0, 0);
    atparse_cmd();
}

void at_and_f() {
    int value;
    if (!at_digit_value(kZero, value)) return;
    init_defaults();
}

void at_and_g() {
    static constexpr int kG[10] = {0, 1, 2, NO, NO, NO, NO, NO, NO, NO};
    int value;
    if (!at_digit_value(kG, value)) return;
    // With S[171] set, the digit is still checked and consumed, but S[53] keeps its value and no
    // ERROR is given.
    if (S[171] == 0) S[53] = static_cast<std::uint8_t>(value);
    atparse_cmd();
}

// Flow control towards the computer: &K3 RTS/CTS, &K4 XON/XOFF.
void at_and_k() {
    // Uses the same S[88] coding as \Q: RTS/CTS is stored as 2 and XON/XOFF as 1, so the digit
    // itself is not what lands in the register.
    static constexpr int kK[10] = {0, NO, NO, 2, 1, NO, NO, NO, NO, NO};
    at_set_option(88, kK);
}

// Writes S[56], which &Q and \N also set, so the last of them on a line wins.
void at_and_m() { at_set_option(56, kZero); }

// Pulse dialling ratios, in Japan only.
void at_and_p() {
    static constexpr int kP[10] = {0, 1, 2, NO, NO, NO, NO, NO, NO, NO};
    static constexpr std::uint8_t kMake[3] = {39, 33, 36};
    static constexpr std::uint8_t kBreak[3] = {61, 67, 64};
    int value;
    if (!at_digit_value(kP, value)) return;
    // For other values of S[137] a valid digit is accepted without effect.
    if (S[137] == 16) {
        // The choice is also kept in two flag bits: 0 sets only 0x80 in S[22], 2 sets only 0x40 in
        // S[14], and 1 clears both.
        if (value == 2) S[14] |= 0x40;
        else S[14] &= static_cast<std::uint8_t>(~0x40);
        if (value == 0) S[22] |= 0x80;
        else S[22] &= static_cast<std::uint8_t>(~0x80);
        // Each make and break pair adds up to 100, for example 33 and 67 for &P1. kP lets only 0
        // to 2 through, which keeps the index inside both tables.
        S[138] = kMake[value];
        S[139] = kBreak[value];
    }
    atparse_cmd();
}

// Error-control mode; &Q8 and &Q9 depend on the fall-back choice S36.
void at_and_q() {
    static constexpr int kQ[10] = {0, NO, NO, NO, NO, 5, 6, NO, 8, 9};
    int value;
    if (!at_digit_value(kQ, value)) return;
    // S[36] is read when &Q runs: with S[36] at 4, &Q8 stores 2 and &Q9 stores 7; with 5 they
    // store 4 and 6. Changing S[36] afterwards does not update S[56].
    bool even_fallback = S[36] == 0 || S[36] == 2 || S[36] == 4 || S[36] == 6;
    switch (value) {
        case 5: S[56] = 6; break;
        case 8: S[56] = even_fallback ? 2 : 4; break;
        case 9: S[56] = even_fallback ? 7 : 6; break;
        // Reached by 0, by a missing digit and by 6.
        default: S[56] = 0; break;
    }
    atparse_cmd();
}

// DSR behaviour. &S1 and &S0 are taken; any other character selects 0 and
// is left for the next command.
void at_and_s() {
    if (*at_cmd_ptr == '1') {
        ++at_cmd_ptr;
        S[81] = 1;
    } else {
        if (*at_cmd_ptr == '0') ++at_cmd_ptr;
        S[81] = 0;
    }
    x_send_mail(IO_MSG_LINE_SETTINGS, TASK_IO, 0, 0);
    atparse_cmd();
}

void at_and_w() {
    int value;
    if (!at_digit_value(kZero, value)) return;
    if (!ll_save_modem_options()) return at_cmd_err_ret();
    at_result_code = RESULT_OK;
    atparse_cmd();
}

// &Zn=number: the number is the rest of the line.
void at_and_z() {
    char slot = *at_cmd_ptr;
    // The slot is tested first, so at the end of the line the character behind the NUL is never
    // read.
    if (slot < '0' || slot > '3' || at_cmd_ptr[1] != '=') return at_cmd_err_ret();
    const char* number = at_cmd_ptr + 2;
    std::uint16_t length = x_strlen(number);
    if (length > kNumberMax) return at_cmd_err_ret();
    // Lands on the terminating NUL, so nothing is left to parse and the result is reported
    // directly. The number pointer still marks the start of the text.
    at_cmd_ptr += 2 + length;
    if (!store_number(static_cast<std::uint16_t>(slot - '0'), number)) return at_cmd_err_ret();
    at_report(RESULT_OK);
}

}  // namespace

// Takes the command letter and hands over to a handler, which must itself continue the line or
// settle the result. At the end of the line at_take_char returns NUL without advancing, and the
// default case answers ERROR.
void at_and() {
    char c = at_take_char();
    switch (c) {
        case '&': return at_and_and();
        case 'B': return at_f();
        case 'C': return at_and_c();
        case 'D': return at_and_d();
        case 'F': return at_and_f();
        case 'G': return at_and_g();
        case 'J': return at_y();
        case 'K': return at_and_k();
        case 'M': return at_and_m();
        case 'P': return at_and_p();
        case 'Q': return at_and_q();
        case 'R': return at_dummy();
        case 'S': return at_and_s();
        case 'T': return at_and_t();
        case 'V': return at_and_v();
        case 'W': return at_and_w();
        case 'Y': return at_y();
        case 'Z': return at_and_z();
        default: return at_cmd_err_ret();
    }
}

}  // namespace modem
