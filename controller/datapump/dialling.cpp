// The dial-string interpreter: one step per tick, off hook, dial tone,
// DTMF and pulse digits, the modifiers, and the result for the state
// machine.
#include "controller/datapump/dialling.h"
#include "controller/core/reset.h"

#include <cstring>

#include "controller/core/at_task.h"
#include "controller/core/board.h"
#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datapump/blacklist.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/speakerphone.h"

namespace modem {

std::uint32_t dp_dial_state;
char* dp_dial_ptr = dp_dial_string;
std::uint32_t dp_dial_timer;
std::uint32_t dp_dial_pause;
std::uint32_t dp_max_pause;

namespace {

// Dialler states.
enum : std::uint32_t {
    DS_START = 0,
    DS_SETTLE = 1,
    DS_DIAL_TONE = 2,
    DS_WAIT_W = 3,
    DS_FLASH_ON_HOOK = 4,
    DS_FLASH_OFF_HOOK = 5,
    DS_QUIET_ANSWER = 6,
    DS_BONG = 7,
    DS_NEXT = 8,
    DS_PAUSE = 9,
    DS_DIGIT = 10,
};

// Start of the dial string after the leading pauses were dropped, and
// whether state 0 has done its one-time preparation.
char* dial_start = dp_dial_string;
bool prepared = false;
// How long a digit may keep the DSP's digit bit set, from dp_dial_timer.
std::uint32_t digit_limit = 0;

bool speakerphone() { return x_modem_mode == MODE_SPEAKERPHONE; }
bool data_or_fax() { return x_modem_mode == MODE_DATA || x_modem_mode == MODE_FAX; }
bool tone_dialling() { return S[47] == 1; }
std::uint8_t country() { return S[137]; }

void restamp() { dp_dial_timer = x_current_time(); }
bool waited(std::uint32_t ms) { return dp_since_long(dp_dial_timer) >= ms; }

std::uint8_t fail(std::uint32_t residual) {
    x_dial_residual = residual;
    return DIAL_FAILED;
}

// A failure before dialling is recorded in the blacklist outside the
// speakerphone.
std::uint8_t fail_recorded(std::uint32_t residual) {
    if (S[161] != 0 && !speakerphone()) dp_update_blacklist(dp_dial_string, 1);
    return fail(residual);
}

void pause(std::uint32_t ms) {
    dp_dial_pause = ms;
    dp_dial_state = DS_PAUSE;
}

void volume_by_s54() { x_output(S[54] == 3 ? 11 : S[54] == 2 ? 10 : 9); }

// Puts stored number n in place of the dial-string characters from `from`
// up to `rest`, keeping what follows, within the dial string's size. Gives
// the position behind the number, or null when n is not 0-3, the number is
// empty or it refers to a stored number itself (numbers expand one level
// only).
char* expand_stored_number(char* from, char n_char, const char* rest) {
    char number[EE_NUMBER_LENGTH + 1];
    if (n_char < '0' || n_char > '3') return nullptr;
    if (load_number(static_cast<std::uint16_t>(n_char - '0'), number) == 0 || number[0] == '\0') return nullptr;
    if (std::strstr(number, "S=") != nullptr) return nullptr;
    char tail[DP_DIAL_STRING_SIZE];
    std::size_t t = 0;
    while (rest[t] != '\0' && t < sizeof tail - 1) {
        tail[t] = rest[t];
        ++t;
    }
    tail[t] = '\0';
    char* end = dp_dial_string + DP_DIAL_STRING_SIZE - 1;
    for (const char* p = number; *p != '\0' && from < end;) *from++ = *p++;
    char* behind = from;
    for (const char* p = tail; *p != '\0' && from < end;) *from++ = *p++;
    *from = '\0';
    return behind;
}

// Drops pauses at the start and directly after a leading T or P: a comma
// after T, P or a comma takes that character's place and the start moves
// on.
char* drop_leading_pauses(char* p) {
    for (;;) {
        if (*p == ',') {
            ++p;
        } else if ((*p == 'T' || *p == 'P') && p[1] == ',') {
            p[1] = *p;
            ++p;
        } else {
            return p;
        }
    }
}

void redial_text() {
    char text[2 + 10 + DP_DIAL_STRING_SIZE];
    std::uint16_t n = 0;
    text[n++] = static_cast<char>(S[3]);
    text[n++] = static_cast<char>(S[4]);
    for (const char* p = "Dialing..."; *p; ++p) text[n++] = *p;
    for (const char* p = dp_dial_ptr; *p && n < sizeof text; ++p) text[n++] = *p;
    dp_send_text(text, n);
}

// ----------------------------------------------------------- state 0

// The one-time part of state 0; DIAL_CONTINUE to go on, else the result.
std::uint8_t prepare() {
    dp_busy_state = 0;
    dp_answer_state = 0;
    dp_max_pause = 0;
    if (!dp_stored_number(dp_dial_string)) return fail(CALL_OK);
    dial_start = dp_dial_string;
    if (S[185] == 1) {
        if (!dp_test_dialstring(dp_dial_string)) dp_dial_string[0] = '\0';
        dial_start = drop_leading_pauses(dp_dial_string);
    }
    dp_dial_ptr = dial_start;
    if (*dial_start == 'T') S[47] = 1;
    if (*dial_start == 'P' && S[195] == 0) S[47] = 0;
    if (data_or_fax() && (dp_dialing_status == 0 || dp_dialing_status == 2) && S[122] == 0 && S[161] != 0 &&
        dp_check_list(dp_dial_string)) {
        return DIAL_FAILED;
    }
    return DIAL_CONTINUE;
}

std::uint8_t dial_start_step() {
    if (!prepared) {
        std::uint8_t r = prepare();
        if (r != DIAL_CONTINUE) return r;
        prepared = true;
    }
    // A new call waits 6 s after the last one went idle, timed on the long
    // clock: the modem may have been idle for any length of time.
    if (data_or_fax() && dp_dialing_status == 0 && country() != 25 && dp_first_call == 0 &&
        dp_since_long(dp_idle_timer) < 6000) {
        return DIAL_CONTINUE;
    }
    if (speakerphone()) {
        if (dp_dialing_status == 0 && *dp_dial_ptr != '\0') {
            if (dp_since(dp_timer1.load()) < static_cast<std::uint32_t>(S[191]) * 100u) return DIAL_CONTINUE;
            dp_timer1 = dp_now();
        }
        dp_dialing_status = 2;
        dp_dial_state = DS_NEXT;
    } else if (dp_dialing_status == 0) {
        if (!dp_offhook_cmd()) return fail(CALL_DLP_ERROR);  // a digital line
        dp_dialing_status = 2;
        dp_ocp_timer = dp_now();
        dp_dial_state = DS_SETTLE;
    } else if (dp_dialing_status == 1) {
        dp_offhook_cmd();
        dp_dialing_status = 2;
        dp_dial_state = DS_NEXT;
    } else {
        if (S[106] == 2) dp_offhook_cmd();
        if (x_modem_mode != MODE_VOICE && S[55] != 0) x_output(OUT_SPEAKER_ON);
        dp_dial_state = DS_NEXT;
    }
    restamp();
    if (S[55] == 3) x_output(OUT_SPEAKER_OFF);
    return DIAL_CONTINUE;
}

// ----------------------------------------------------------- waits

std::uint8_t settle_step() {
    if (!waited(55)) return DIAL_CONTINUE;
    if (*dp_dial_ptr == '\0') {
        dp_dial_state = DS_NEXT;
    } else if (*dp_dial_ptr == ';') {
        dp_dialing_status = 0;
        dp_dial_state = DS_NEXT;
    } else {
        dp_detect_tones_cmd();
        restamp();
        dp_dial_state = DS_DIAL_TONE;
    }
    return DIAL_CONTINUE;
}

std::uint8_t dial_tone_step() {
    if (S[45] == 0 && S[169] != 0) {  // blind dialling
        if (waited(static_cast<std::uint32_t>(S[6]) * 1000u)) {
            if (S[169] == 2 && data_or_fax()) x_output(OUT_SPEAKER_ON);
            dp_timer = dp_now();
            dp_dial_state = DS_NEXT;
        }
        return DIAL_CONTINUE;
    }
    if (waited(static_cast<std::uint32_t>(S[145]) * 10u) && dp_dial_tone_detected()) {
        dp_dial_state = DS_NEXT;
    } else if (S[46] != 0 && S[192] != 0 && dp_busy_tone_detected()) {
        return fail_recorded(CALL_BUSY);
    } else if (waited(country() == 15 ? 6000u : 10000u)) {
        return fail_recorded(CALL_NO_DIALTONE);
    }
    return DIAL_CONTINUE;
}

std::uint8_t wait_w_step() {
    if (speakerphone()) {
        if (waited(static_cast<std::uint32_t>(S[191]) * 100u)) dp_dial_state = DS_NEXT;
        return DIAL_CONTINUE;
    }
    if (S[202] >= S[7] && dp_busy_tone_detected()) return fail(CALL_BUSY);
    if (dp_dial_tone_detected()) {
        dp_dial_state = DS_NEXT;
    } else if (waited(static_cast<std::uint32_t>(S[202]) * 1000u)) {
        return fail(CALL_NO_DIALTONE);
    }
    return DIAL_CONTINUE;
}

std::uint8_t flash_on_hook_step() {
    if (waited(static_cast<std::uint32_t>(S[175]) * 10u)) {
        if (speakerphone()) dp_spkpn_offhook();
        else
            x_output(OUT_OFF_HOOK);
        restamp();
        dp_dial_state = DS_FLASH_OFF_HOOK;
    }
    return DIAL_CONTINUE;
}

std::uint8_t quiet_answer_step() {
    if (dp_busy_tone_detected()) return fail(CALL_BUSY);
    if (dp_dial_tone_detected() || dp_answer_tone_detected()) return fail(CALL_NO_ANSWER);
    if (dp_quiet_answer_detected()) {
        dp_dial_state = DS_NEXT;
    } else if (dp_s7_passed()) {
        return fail(CALL_NO_ANSWER);
    }
    return DIAL_CONTINUE;
}

std::uint8_t bong_step() {
    if (dp_busy_tone_detected()) return fail(CALL_BUSY);
    if (dp_bong_tone_detected()) {
        restamp();
        pause(1000);
    } else if (waited(50000)) {
        return fail(CALL_NO_DIALTONE);
    }
    return DIAL_CONTINUE;
}

std::uint8_t pause_step() {
    if (waited(dp_dial_pause)) {
        dp_dial_state = DS_NEXT;
        if (speakerphone()) dp_write_dsp_ram(dsp_ram::DIAL_GAIN, 0x200);
    }
    return DIAL_CONTINUE;
}

std::uint8_t digit_step() {
    // A DSP that never clears its digit bit does not hold the dial for ever.
    if ((dp_read_dsp_ram(dsp_ram::STATUS) & 0x10) && !waited(digit_limit)) return DIAL_CONTINUE;
    if (tone_dialling()) {
        dp_dial_state = DS_NEXT;
    } else {
        restamp();
        pause(country() == 35 ? 550 : 850);
    }
    return DIAL_CONTINUE;
}

// ----------------------------------------------------------- characters

void dial_digit(char c) {
    std::uint8_t code;
    if (!convert_dtmf_digit(c, &code)) return;
    if (S[198] != 0 && code >= 12) return;
    if (tone_dialling()) {
        if (brevon_data_fax_only) dp_write_dsp_ram(dsp_ram::SPEAKER_VOLUME, 0x90);
        dp_DTMF_dial_cmd(code);
        if (speakerphone()) {
            pause(static_cast<std::uint32_t>(S[11]) * 2u);
        } else {
            // The tone and its pause, and a second more at the latest.
            restamp();
            digit_limit = static_cast<std::uint32_t>(S[11]) * 2u + 1000u;
            dp_dial_state = DS_DIGIT;
        }
        return;
    }
    if (code > 9) return;
    std::uint8_t pulses;
    switch (S[140]) {
        case 2: pulses = static_cast<std::uint8_t>(code + 1); break;
        case 3: pulses = static_cast<std::uint8_t>(10 - code); break;
        default: pulses = code == 0 ? 10 : code; break;
    }
    dp_pulse_dial_cmd(pulses);
    // The pulse command waited out the digit already.
    restamp();
    digit_limit = 1000;
    dp_dial_state = DS_DIGIT;
}

void dial_comma() {
    std::uint32_t length = static_cast<std::uint32_t>(S[8]) * 1000u;
    if (S[199] != 255) {
        if (dp_max_pause < static_cast<std::uint32_t>(S[199]) * 1000u) {
            dp_max_pause += length;
        } else {
            length = 0;
        }
    }
    pause(length);
}

void dial_pulse_switch(bool first) {
    if (S[195] != 0 || !(first || S[206] == 0)) return;
    S[47] = 0;
    if (speakerphone()) {
        dp_save_aec_coef();
        dp_dialing_status = 3;
        x_modem_mode = MODE_DATA;
        x_output(OUT_SPEAKER_ON);
    }
    if (dp_dial_ptr[1] != '\0' && (country() == 7 || country() == 15)) pause(250);
}

std::uint8_t end_of_string() {
    if (dp_dialing_status == 3 && !speakerphone()) {
        x_modem_mode = MODE_SPEAKERPHONE;
        x_send_mail(DP_MSG_VOICE_OFFHOOK, TASK_DP, 0, 1);
        dp_dialing_status = 2;
    }
    if (brevon_data_fax_only && S[55] != 0) volume_by_s54();
    return DIAL_DONE;
}

std::uint8_t next_character_step() {
    if (dp_redial == 1) {
        dp_redial = 0;
        redial_text();
    }
    restamp();
    char c = *dp_dial_ptr;
    if (c == '\0') return end_of_string();
    bool first = dp_dial_ptr == dial_start;
    switch (c) {
        case ',':
            dial_comma();
            break;
        case '!':
            if (S[175] != 0 && (tone_dialling() || country() == 25)) {
                if (speakerphone()) dp_spkpn_onhook();
                else
                    x_output(OUT_ON_HOOK);
                dp_dial_state = DS_FLASH_ON_HOOK;
            }
            break;
        case 'W':
            if (!speakerphone()) dp_detect_tones_cmd();
            dp_dial_state = DS_WAIT_W;
            break;
        case '@':
            dp_detect_tones_cmd();
            x_set_current_time(&dp_long_timer);
            dp_dial_state = DS_QUIET_ANSWER;
            break;
        case '$':
            dp_bong_tone1_on_time = 0;
            dp_detect_tones_cmd();
            dp_dial_state = DS_BONG;
            break;
        case ';':
            // The state machine settles into its command-mode watch first
            // and then hands the rest of the command line back to the at
            // task: what that rest does (a hang-up, a new dial, a reset)
            // must not be overwritten by the watch.
            if (dp_dialing_status != 3 && !speakerphone()) {
                ++dp_dial_ptr;
                x_modem_state = MODEM_OFF_HOOK;
                return DIAL_COMMAND_MODE;
            }
            break;
        case 'T':
            if (first || S[206] == 0) S[47] = 1;
            break;
        case 'P':
            dial_pulse_switch(first);
            break;
        case 'S':
            // The number takes the place of "=n"; dialling goes on with
            // its first character.
            if (dp_dial_ptr[1] == '=' && dp_dial_ptr[2] != '\0') {
                expand_stored_number(dp_dial_ptr + 1, dp_dial_ptr[2], dp_dial_ptr + 3);
                dp_redial = 1;
            }
            break;
        case 'V':
            if (!brevon_data_fax_only) dp_dialing_status = 3;
            break;
        case '^':
            if (S[168] == 1) dp_calling_tone_disable = 1;
            break;
        default:
            dial_digit(c);
            break;
    }
    if (*dp_dial_ptr != '\0') ++dp_dial_ptr;
    return DIAL_CONTINUE;
}

}  // namespace

// ------------------------------------------------------------- interface

void dp_dial_reset() {
    dp_dial_state = DS_START;
    dp_dial_ptr = dp_dial_string;
    dial_start = dp_dial_string;
    prepared = false;
    digit_limit = 0;
}

std::uint8_t dp_dial() {
    switch (dp_dial_state) {
        case DS_START: return dial_start_step();
        case DS_SETTLE: return settle_step();
        case DS_DIAL_TONE: return dial_tone_step();
        case DS_WAIT_W: return wait_w_step();
        case DS_FLASH_ON_HOOK: return flash_on_hook_step();
        case DS_FLASH_OFF_HOOK:
            if (waited(static_cast<std::uint32_t>(S[175]) * 10u)) dp_dial_state = DS_NEXT;
            return DIAL_CONTINUE;
        case DS_QUIET_ANSWER: return quiet_answer_step();
        case DS_BONG: return bong_step();
        case DS_NEXT: return next_character_step();
        case DS_PAUSE: return pause_step();
        case DS_DIGIT: return digit_step();
        default: return DIAL_CONTINUE;
    }
}

bool convert_dtmf_digit(char c, std::uint8_t* code) {
    if (c >= '0' && c <= '9') *code = static_cast<std::uint8_t>(c - '0');
    else if (c == '*') *code = 10;
    else if (c == '#') *code = 11;
    else if (c >= 'A' && c <= 'D') *code = static_cast<std::uint8_t>(c - 'A' + 12);
    else return false;
    return true;
}

bool dp_test_dialstring(const char* text) {
    for (; *text; ++text) {
        char c = *text;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'D')) return true;
        switch (c) {
            case '!': case '#': case '*': case ',': case ';': case '>': case '@':
            case 'P': case 'T': case 'V': case 'W': case '^':
                return true;
            default:
                break;
        }
    }
    return false;
}

bool dp_stored_number(char* text) {
    // The text is the dial string: an expansion stays within its size.
    // Each "S=n" gives way to the number; the scan goes on behind it.
    for (char* p = text; *p;) {
        if (p[0] != 'S' || p[1] != '=') {
            ++p;
            continue;
        }
        p = expand_stored_number(p, p[2], p[2] != '\0' ? p + 3 : p + 2);
        if (p == nullptr) return false;
        dp_redial = 1;
    }
    return true;
}

void dp_DTMF_dial_cmd(std::uint8_t code) { dp_DTMF_tone_cmd(code, S[11]); }

void dp_DTMF_tone_cmd(std::uint8_t code, std::uint16_t tone_ms) {
    if (!speakerphone()) {
        dp_write_dsp_ram(dsp_ram::TONE_ON_MS, tone_ms);
        dp_write_dsp_ram(dsp_ram::TONE_OFF_MS, S[11]);
        dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, static_cast<std::uint16_t>(S[141] + 2));
        dp_write_dsp_ram(dsp_ram::TONE2_LEVEL, static_cast<std::uint16_t>(S[193] + S[141] + 2));
        dp_modem_command(0x0A, code, 0);
        return;
    }
    // The speakerphone's own generator makes the tones.
    static constexpr std::uint16_t kRow[4][2] = {
        {0x214F, 0x36A5}, {0x2463, 0x34A6}, {0x27B3, 0x3232}, {0x2B1C, 0x2F4D}};
    static constexpr std::uint16_t kColumn[4][2] = {
        {0x340A, 0x2540}, {0x377E, 0x1FE2}, {0x3AAD, 0x198E}, {0x3D5C, 0x1231}};
    // Keypad row and column of codes 0-15.
    static constexpr std::uint8_t kRowOf[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
    static constexpr std::uint8_t kColumnOf[16] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2, 3, 3, 3, 3};
    if (code > 15) {
        for (std::uint16_t a = dsp_ram::TONE1_COS; a <= dsp_ram::TONE2_SIN; ++a) dp_write_dsp_ram(a, code);
    } else {
        dp_write_dsp_ram(dsp_ram::TONE1_COS, kRow[kRowOf[code]][0]);
        dp_write_dsp_ram(dsp_ram::TONE1_SIN, kRow[kRowOf[code]][1]);
        dp_write_dsp_ram(dsp_ram::TONE2_COS, kColumn[kColumnOf[code]][0]);
        dp_write_dsp_ram(dsp_ram::TONE2_SIN, kColumn[kColumnOf[code]][1]);
    }
    dp_write_dsp_ram(dsp_ram::DTMF_LEVEL_1, dp_dtmf_low_level);
    dp_write_dsp_ram(dsp_ram::DTMF_LEVEL_2, dp_dtmf_high_level);
    std::uint16_t on = static_cast<std::uint16_t>(4u * tone_ms);
    dp_write_dsp_ram(dsp_ram::TONE_ON_MS, static_cast<std::uint16_t>(on + on / 10));
    dp_write_dsp_ram(dsp_ram::TONE_OFF_MS, 100);
    dp_write_dsp_ram(dsp_ram::DTMF_MASK, 0xFFFF);
    for (std::uint16_t a = dsp_ram::DTMF_GENERATOR_FIRST; a <= dsp_ram::DTMF_GENERATOR_LAST; ++a)
        dp_write_dsp_ram(a, 0x2D41);
    dp_write_dsp_ram(dsp_ram::DTMF_COUNT_LOW, 0);
    dp_write_dsp_ram(dsp_ram::DTMF_COUNT_HIGH, 0);
    dp_write_dsp_ram(dsp_ram::DTMF_ENABLE, 1);
    dp_write_dsp_ram(dsp_ram::DIAL_GAIN, 0x800);
    dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x225);
}

void dp_pulse_dial_cmd(std::uint8_t pulses) {
    std::uint16_t make = S[138];
    std::uint16_t brk = S[139];
    if (S[14] & 0x40) {
        // S138 is then the make share, in per cent, of a 50 ms pulse, and
        // the break fills the rest. A share that leaves no make or no break
        // makes no pulse at all: the standard share of this timing, which
        // &P2 sets, is taken instead.
        std::uint16_t share = S[138] >= 2 && S[138] < 100 ? S[138] : 36;
        make = static_cast<std::uint16_t>(share / 2);
        brk = static_cast<std::uint16_t>(50 - make);
    }
    dp_write_dsp_ram(dsp_ram::PULSE_MAKE_MS, make);
    dp_write_dsp_ram(dsp_ram::PULSE_BREAK_MS, brk);
    std::uint8_t c = country();
    if (c == 16 || c == 21 || c == 27) {
        x_output(OUT_CODEC_BIT1_SET);
    } else {
        x_output(OUT_CODEC_BIT1_CLEAR);
        x_sleep(c == 36 ? 250 : 50);
    }
    dp_write_dsp_ram(dsp_ram::PULSE_CONTROL, 0);
    dp_modem_command(0x0B, pulses, 0);
    // The DSP clears the digit bit when the last pulse is out; the wait ends
    // after the digit's own length and a second more at the latest.
    std::uint32_t limit = static_cast<std::uint32_t>(pulses) * (make + brk) + 1000u;
    std::uint32_t start = x_current_time();
    while (dp_since_long(start) < limit) {
        std::uint16_t status = dp_read_dsp_ram(dsp_ram::STATUS);
        if (dp_readram_failed || (status & 0x10) == 0) break;
    }
    if (c == 14) x_sleep(50);
    x_output(OUT_CODEC_BIT1_SET);
}

void dp_spkpn_onhook() { dp_modem_command_long(0x03, 25, static_cast<std::uint8_t>(~0x10), 0, 0); }

void dp_spkpn_offhook() { dp_modem_command_long(0x03, 25, 0xFF, 0x10, 0); }

// Every global of this file back to its value at program start.
void dialling_reset_globals() {
    reset_value(dp_dial_state);
    dp_dial_ptr = dp_dial_string;
    reset_value(dp_dial_timer);
    reset_value(dp_dial_pause);
    reset_value(dp_max_pause);
    dial_start = dp_dial_string;
    prepared = false;
}

}  // namespace modem
