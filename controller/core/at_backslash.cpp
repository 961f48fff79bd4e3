// The backslash, percent and dash commands, the compression command "H and
// the loop tests &T.
#include "controller/core/at_commands.h"
#include "controller/core/at_extended.h"
#include "controller/core/at_task.h"
#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"

namespace modem {

namespace {

constexpr int NO = AT_NO;
constexpr int kZeroOne[10] = {0, 1, NO, NO, NO, NO, NO, NO, NO, NO};

// Reads the decimal number at the parse position and moves past all its
// digits. No digits read as 0; a number too long for 16 bits reads as
// 0x10000 so that every range check refuses it.
std::uint32_t at_get_num() {
    std::uint16_t value = 0;
    bool too_long = false;
    at_read_number(10, &value, &too_long);
    return too_long ? 0x10000 : value;
}

// MNP block size.
void at_backslash_a() {
    static constexpr int kA[10] = {64, 128, 192, 250, NO, NO, NO, NO, NO, NO};
    at_set_option(121, kA);
}

// Break towards the line, of the given length, on a data call only.
void at_backslash_b() {
    std::uint32_t length = at_get_num();
    if (length == 0 || length > 9) return at_cmd_err_ret();
    if (x_modem_mode != MODE_DATA || x_modem_state != MODEM_ON_LINE) return at_report(RESULT_NO_CARRIER);
    S[124] = static_cast<std::uint8_t>(length);
    x_send_mail(IO_MSG_BREAK, TASK_IO, 0, 0);
    atparse_cmd();
}

// XON/XOFF pass-through (\G and \X).
void at_backslash_x() { at_set_option(118, kZeroOne); }

void at_backslash_j() { at_set_option(111, kZeroOne); }

// Break handling.
void at_backslash_k() {
    static constexpr int kK[10] = {0, 1, 2, 3, 4, 5, NO, NO, NO, NO};
    at_set_option(123, kK);
}

// Error-control mode.
void at_backslash_n() {
    static constexpr int kN[10] = {0, 1, 2, 6, 3, 6, NO, 6, NO, NO};
    at_set_option(56, kN);
}

// Flow control towards the computer: \Q1 XON/XOFF, \Q3 RTS/CTS.
void at_backslash_q() {
    static constexpr int kQ[10] = {0, 1, NO, 2, NO, NO, NO, NO, NO, NO};
    at_set_option(88, kQ);
}

// Inactivity time in minutes.
void at_backslash_t() {
    std::uint32_t minutes = at_get_num();
    if (minutes > 255) return at_cmd_err_ret();
    S[30] = static_cast<std::uint8_t>(minutes);
    atparse_cmd();
}

// Connect-message form: \V0 rate only, \V1 and \V2 rate and protocol.
void at_backslash_v() {
    static constexpr int kV[10] = {2, 1, 1, NO, NO, NO, NO, NO, NO, NO};
    at_set_option(44, kV);
}

// Lists the dialling blacklist, where the country keeps one.
void at_percent_b() {
    static constexpr int kB[10] = {0, NO, NO, NO, NO, NO, NO, NO, NO, NO};
    if (S[161] == 0) return at_cmd_err_ret();
    int value;
    if (!at_digit_value(kB, value)) return;
    x_send_mail(DP_MSG_SHOW_BLACKLIST, TASK_DP, 0, 0);
    atparse_cmd();
}

// Data compression: off, or both V.42bis and MNP 5.
void at_percent_c() {
    static constexpr int kC[10] = {0, 3, NO, NO, NO, NO, NO, NO, NO, NO};
    at_set_option(57, kC);
}

// Automatic retrain (S125) and the automatic-mode flag S42.
void at_percent_e() {
    static constexpr int kE[10] = {0, 1, 2, NO, NO, NO, NO, NO, NO, NO};
    int value;
    if (!at_digit_value(kE, value)) return;
    S[125] = value == 1 ? 1 : 0;
    S[42] = value == 0 ? 0 : 1;
    atparse_cmd();
}

// Codec law of the 56K receiver, kept in the EEPROM image as well.
void at_percent_u() {
    std::uint32_t law = at_get_num();
    if (law > 1) return at_cmd_err_ret();
    S[209] = static_cast<std::uint8_t>(law);
    write_eeprom(EE_CODEC_TYPE, static_cast<std::uint8_t>(law));
    UpdateEEPROM();
    atparse_cmd();
}

}  // namespace

void at_backslash() {
    char c = at_take_char();
    switch (c) {
        case 'A': return at_backslash_a();
        case 'B': return at_backslash_b();
        case 'D':
        case 'O':
        case 'U':
        case 'Y':
        case 'Z': return at_dummy();
        case 'G':
        case 'X': return at_backslash_x();
        case 'J': return at_backslash_j();
        case 'K': return at_backslash_k();
        case 'N': return at_backslash_n();
        case 'Q': return at_backslash_q();
        case 'R': return at_y();
        case 'T': return at_backslash_t();
        case 'V': return at_backslash_v();
        default: return at_cmd_err_ret();
    }
}

void at_percent() {
    char c = at_take_char();
    switch (c) {
        case 'B': return at_percent_b();
        case 'C': return at_percent_c();
        case 'E': return at_percent_e();
        case 'T': return at_percent_t();
        case 'U': return at_percent_u();
        default: return at_cmd_err_ret();  // %X included
    }
}

// "H: the same as %C.
void at_data_compression() {
    if (*at_cmd_ptr != 'H') return at_cmd_err_ret();
    ++at_cmd_ptr;
    at_percent_c();
}

// -C: data calling tone, where the country lets it be chosen.
void at_dash() {
    int value;
    if (!at_digit_value(kZeroOne, value)) return;
    if (S[168] == 1) S[35] = static_cast<std::uint8_t>(value);
    atparse_cmd();
}

// Loop tests. The rest of the line is never run; the tests the data pump
// runs report their own result.
void at_and_t() {
    char c = at_take_char();
    bool plain_data_call = x_modem_state == MODEM_ON_LINE && x_modem_mode == MODE_DATA && x_modem_ec == 0;
    switch (c) {
        case '\0':
        case '0':
            if (x_modem_state != 7 && x_modem_state != 9) at_report(RESULT_OK);
            x_send_mail(DP_MSG_V54_END, TASK_DP, 0, 0);
            return;
        case '1':
            if (x_modem_state == MODEM_IDLE) {
                x_send_mail(DP_MSG_ANALOG_LOOP, TASK_DP, 0, 0);
                return;
            }
            break;
        case '3':
            if (x_modem_state == MODEM_IDLE) {
                x_send_mail(DP_MSG_DIGITAL_LOOP, TASK_DP, 0, 0);
                return;
            }
            if (plain_data_call) {
                at_report(RESULT_OK);
                x_send_mail(DP_MSG_DIGITAL_LOOP_ONLINE, TASK_DP, 0, 0);
                return;
            }
            break;
        case '6':
            if (plain_data_call) {
                x_send_mail(DP_MSG_REMOTE_LOOP, TASK_DP, 0, 0);
                x_send_mail(IO_MSG_ONLINE, TASK_IO, 0, 0);
                return;
            }
            break;
        default:
            break;
    }
    at_cmd_err_ret();
}

}  // namespace modem
