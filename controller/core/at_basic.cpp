// The one-letter commands and the routines every command handler shares.
#include "controller/core/at_commands.h"
#include "controller/core/at_task.h"
#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"

namespace modem {

// ------------------------------------------------------- shared routines

bool at_isdegit(char c) { return c >= '0' && c <= '9'; }

char at_take_char() {
    char c = *at_cmd_ptr;
    if (c != '\0') ++at_cmd_ptr;
    return c;
}

bool at_digit_value(const int (&values)[10], int& value) {
    char c = *at_cmd_ptr;
    int selected = at_isdegit(c) ? values[c - '0'] : values[0];
    if (selected == AT_NO) {
        at_cmd_err_ret();
        return false;
    }
    if (at_isdegit(c)) ++at_cmd_ptr;
    value = selected;
    return true;
}

void at_set_option(int index, const int (&values)[10]) {
    int value;
    if (!at_digit_value(values, value)) return;
    S[index] = static_cast<std::uint8_t>(value);
    atparse_cmd();
}

void at_dummy() {
    if (at_isdegit(*at_cmd_ptr)) ++at_cmd_ptr;
    atparse_cmd();
}

void at_f() {
    if (at_take_char() != '1') return at_cmd_err_ret();
    atparse_cmd();
}

void at_y() {
    if (at_isdegit(*at_cmd_ptr)) {
        if (*at_cmd_ptr != '0') return at_cmd_err_ret();
        ++at_cmd_ptr;
    }
    atparse_cmd();
}

// ------------------------------------------------------ one-letter commands

namespace {

constexpr int NO = AT_NO;
constexpr int kZeroOne[10] = {0, 1, NO, NO, NO, NO, NO, NO, NO, NO};
constexpr int kZeroToThree[10] = {0, 1, 2, 3, NO, NO, NO, NO, NO, NO};

// The dial string handed to the data pump, terminators included.
constexpr std::uint16_t kDialMax = 60;

bool voice_mode() { return x_modem_mode == MODE_VOICE || x_modem_mode == MODE_SPEAKERPHONE; }

}  // namespace

void at_a() {
    if (x_modem_state != MODEM_IDLE && x_modem_state != MODEM_RINGING && x_modem_state != MODEM_OFF_HOOK) {
        return at_cmd_err_ret();
    }
    if (x_modem_mode == MODE_FAX) {
        x_fax_v17 = 0;
        x_fax_state = 1;
        x_fax_rate = 2;
    }
    if (UART_dtr_blocked()) return at_cmd_err_ret();
    x_send_mail(DP_MSG_ANSWER, TASK_DP, 0, 0);
}

// B0 and B15 select ITU modulations, B1 and B16 Bell ones where the country
// allows them; B2 and B3 clear the second option.
void at_b() {
    char c = *at_cmd_ptr;
    if (at_isdegit(c)) ++at_cmd_ptr;
    else c = '0';
    bool bell = false;
    switch (c) {
        case '0': break;
        case '1': {
            char second = *at_cmd_ptr;
            if (at_isdegit(second)) {
                if (second != '5' && second != '6') return at_cmd_err_ret();
                ++at_cmd_ptr;
            }
            bell = second != '5';
            break;
        }
        case '2':
        case '3':
            S[59] = 0;
            return atparse_cmd();
        default:
            return at_cmd_err_ret();
    }
    if (!bell) S[58] = 0;
    else if (S[172] != 0) S[58] = 1;
    S[59] = 1;
    atparse_cmd();
}

void at_d() {
    bool allowed = x_modem_state == MODEM_OFF_HOOK || x_modem_state == MODEM_IDLE ||
                   (x_modem_state == MODEM_RINGING && *at_cmd_ptr == ';');
    if (!allowed) return at_cmd_err_ret();
    if (x_modem_mode == MODE_FAX) {
        if (x_input(57) != 0) return at_cmd_err_ret();
        x_fax_v17 = 0;
        x_fax_state = 2;
        x_fax_rate = 2;
    }
    if (UART_dtr_blocked()) return at_cmd_err_ret();

    // Everything up to the end of the line or the first ';', with the
    // terminator that stopped the copy; a ';' gets a NUL behind it and the
    // line resumes behind it when the data pump hands it back.
    char dial[kDialMax];
    std::uint16_t n = 0;
    while (n < kDialMax - 1 && *at_cmd_ptr != '\0' && *at_cmd_ptr != ';') dial[n++] = *at_cmd_ptr++;
    if (*at_cmd_ptr == ';' && n < kDialMax - 1) {
        dial[n++] = ';';
        ++at_cmd_ptr;
    }
    dial[n++] = '\0';
    x_send_mail(DP_MSG_DIAL, TASK_DP, reinterpret_cast<std::uintptr_t>(dial), n);
}

void at_e() { at_set_option(87, kZeroOne); }

void at_h() {
    if (*at_cmd_ptr == '1') {
        ++at_cmd_ptr;
        if (S[173] >= 2 || (x_modem_state != MODEM_IDLE && x_modem_state != MODEM_RINGING)) {
            return at_cmd_err_ret();
        }
        // The data pump writes the reply only when the line is unusable.
        std::uint8_t refused = 0;
        x_send_mail(DP_MSG_OFFHOOK, TASK_DP, reinterpret_cast<std::uintptr_t>(&refused), 1);
        if (refused != 0) return at_report(RESULT_DLP_ERROR);
        return atparse_cmd();
    }
    int value;
    if (!at_digit_value(kZeroOne, value)) return;
    if (voice_mode() || x_modem_state == MODEM_IDLE) {
        x_send_mail(DP_MSG_HANGUP, TASK_DP, 0, 0);
    } else {
        // A call is up or being set up: the io task clears it down. Alone on
        // the line, the result comes with the end of the call; with more
        // behind it, the line gives its own.
        const bool line_goes_on = *at_cmd_ptr != '\0';
        at_hangup_requested(line_goes_on);
        x_send_mail(IO_MSG_HANGUP, TASK_IO, 0, 0);
        if (!line_goes_on) return;
    }
    io_at_esc_detect = 0;
    atparse_cmd();
}

void at_l() {
    static constexpr std::uint32_t kVolume[4] = {DP_MSG_VOLUME_LOW, DP_MSG_VOLUME_LOW, DP_MSG_VOLUME_MEDIUM,
                                                 DP_MSG_VOLUME_HIGH};
    int value;
    if (!at_digit_value(kZeroToThree, value)) return;
    if (value == 0) x_send_mail(kVolume[0], TASK_DP, 0, 0);
    S[54] = static_cast<std::uint8_t>(value);
    if (value != 0) x_send_mail(kVolume[value], TASK_DP, 0, 0);
    atparse_cmd();
}

void at_m() {
    int value;
    if (!at_digit_value(kZeroToThree, value)) return;
    S[55] = static_cast<std::uint8_t>(value);
    if (value == 0 && x_modem_mode != MODE_SPEAKERPHONE) {
        x_send_mail(DP_MSG_SPEAKER_OFF, TASK_DP, 0, 0);
    } else if (value == 2 && (x_modem_state == MODEM_ON_LINE || x_modem_state == MODEM_OFF_HOOK) &&
               x_modem_mode != MODE_SPEAKERPHONE) {
        x_send_mail(DP_MSG_SPEAKER, TASK_DP, 0, 0);
    }
    atparse_cmd();
}

void at_n() {
    int value;
    if (!at_digit_value(kZeroOne, value)) return;
    S[42] = S[43] = static_cast<std::uint8_t>(value);
    atparse_cmd();
}

// Back to data mode, or a retrain or rate renegotiation of the call. A fax
// call has no data mode to go back to: its data flows only under the
// modulation commands.
void at_o() {
    if (x_modem_state != MODEM_ON_LINE && x_modem_state != 7 && x_modem_state != 10) return at_cmd_err_ret();
    if (x_modem_mode == MODE_FAX) return at_cmd_err_ret();
    switch (*at_cmd_ptr) {
        case '\0':
        case '0': x_send_mail(IO_MSG_ONLINE, TASK_IO, 0, 0); break;
        case '1': x_send_mail(DP_MSG_RETRAIN, TASK_DP, 0, 0); break;
        case '3': x_send_mail(DP_MSG_RENEGOTIATE, TASK_DP, 0, 0); break;
        default: at_cmd_err_ret(); break;
    }
}

void at_p() {
    if (S[195] == 0) S[47] = 0;
    atparse_cmd();
}

void at_q() { at_set_option(49, kZeroOne); }

void at_t() {
    S[47] = 1;
    atparse_cmd();
}

void at_v() {
    int value;
    if (!at_digit_value(kZeroOne, value)) return;
    S[50] = static_cast<std::uint8_t>(value);
    if (value) S[14] |= 0x08;
    else S[14] &= static_cast<std::uint8_t>(~0x08);
    atparse_cmd();
}

void at_w() {
    static constexpr int kW[10] = {0, 1, 2, NO, NO, NO, NO, NO, NO, NO};
    int value;
    if (!at_digit_value(kW, value)) return;
    S[112] = value == 2 ? 0 : 1;
    S[44] = value == 0 ? 2 : 1;
    atparse_cmd();
}

// Result-code level: X0-X4 choose the dial-tone and busy detection and the
// level bits of S22 (a country whose S169 or S170 is set turns off the
// detection the level does not ask for); X5-X7 leave S22 alone.
void at_x() {
    static constexpr int kX[10] = {0, 1, 2, 3, 4, 5, 6, 7, NO, NO};
    static constexpr std::uint8_t kLevel[5] = {0, 4, 5, 6, 7};
    int value;
    if (!at_digit_value(kX, value)) return;
    if (value <= 4) {
        bool dial_tone = value == 2 || value == 4;
        bool busy = value == 3 || value == 4;
        S[44] = value == 0 ? 0 : 1;
        if (dial_tone) S[45] = 1;
        else if (S[169] != 0) S[45] = 0;
        if (busy) S[46] = 1;
        else if (S[170] != 0) S[46] = 0;
        S[22] = static_cast<std::uint8_t>((S[22] & 0x8F) | (kLevel[value] << 4));
    } else {
        S[44] = value == 7 ? 0 : 1;
        S[45] = 1;
        S[46] = 1;
    }
    atparse_cmd();
}

// Factory defaults and the stored profile.
void at_z() {
    int value;
    if (!at_digit_value(kZeroOne, value)) return;
    x_init_modem_options();
    ll_load_modem_options();
    if (voice_mode() || x_modem_state == MODEM_IDLE) {
        x_send_mail(DP_MSG_HANGUP, TASK_DP, 0, 0);
        x_modem_mode = MODE_DATA;
        x_send_mail(DP_MSG_REINIT, TASK_DP, 0, 0);
        x_send_mail(IO_MSG_LINE_SETTINGS, TASK_IO, 0, 0);
        at_report(RESULT_OK);
    } else {
        // The result comes with the end of the call.
        at_hangup_requested(false);
        x_send_mail(IO_MSG_HANGUP, TASK_IO, 0, 0);
    }
}

}  // namespace modem
