// Tone generation and the tone-string player of the voice tone command:
// DTMF digits, hook flashes, single and dual tones with durations, one
// element per step of the call state machine.
#include "controller/core/at_task.h"
#include "controller/core/reset.h"
#include "controller/core/regs.h"
#include "controller/datapump/dialling.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/voice.h"

namespace modem {

char* dp_vts_ptr;
std::uint16_t vts_parsed_number;
std::uint16_t vtsParseMin;
std::uint16_t vtsParseMax;
std::uint16_t freq[2];

// sin and cos of 2 pi f / 7200 for f = 300 + 100 k Hz, scaled by 16384.
const std::array<std::array<std::int16_t, 2>, 28> dp_tone_freqcoef = {{
    {4240, 15825},   {5603, 15395},   {6924, 14848},   {8192, 14188},   {9397, 13420},   {10531, 12550},
    {11585, 11585},  {12550, 10531},  {13420, 9397},   {14188, 8191},   {14848, 6924},   {15395, 5603},
    {15825, 4240},   {16135, 2845},   {16321, 1427},   {16384, 0},      {16321, -1427},  {16135, -2845},
    {15825, -4240},  {15395, -5603},  {14848, -6924},  {14188, -8192},  {13420, -9397},  {12550, -10531},
    {11585, -11585}, {10531, -12550}, {9397, -13420},  {8191, -14188},
}};

namespace {

// Tokens of a tone string besides the punctuation characters themselves.
enum : int {
    VTS_END = 0,
    VTS_BAD = 1,
    VTS_NUMBER = 2,  // vts_parsed_number holds it
    VTS_DIGIT = 3,   // vts_parsed_number holds the DTMF code
};

constexpr std::uint16_t kMaxDuration = 400;  // 10 ms units

std::uint16_t pair_index(std::uint16_t f) {
    int k = (f + 50) / 100 - 3;
    if (k < 0) k = 0;
    if (k > 27) k = 27;
    return static_cast<std::uint16_t>(k);
}

void write_pair(std::uint16_t address, std::uint16_t f) {
    const auto& pair = dp_tone_freqcoef[pair_index(f)];
    dp_write_dsp_ram(address, static_cast<std::uint16_t>(pair[0]));
    dp_write_dsp_ram(static_cast<std::uint16_t>(address + 1), static_cast<std::uint16_t>(pair[1]));
}

int parseVts() {
    char c = *dp_vts_ptr;
    if (c == '\0') return VTS_END;
    ++dp_vts_ptr;
    switch (c) {
        case ',': case '[': case ']': case '{': case '}': return c;
        default: break;
    }
    if (vtsParseMax != 0) {
        if (c < '0' || c > '9') return VTS_BAD;
        std::uint32_t value = static_cast<std::uint32_t>(c - '0');
        while (*dp_vts_ptr >= '0' && *dp_vts_ptr <= '9') {
            value = value * 10u + static_cast<std::uint32_t>(*dp_vts_ptr - '0');
            if (value > 0xFFFF) value = 0x10000;  // out of every range; keeps counting from overflowing
            ++dp_vts_ptr;
        }
        if (value < vtsParseMin || value > vtsParseMax) return VTS_BAD;
        vts_parsed_number = static_cast<std::uint16_t>(value);
        return VTS_NUMBER;
    }
    if (c == '!') return '!';
    std::uint8_t code = 0;
    if (!convert_dtmf_digit(c, &code)) return VTS_BAD;
    vts_parsed_number = code;
    return VTS_DIGIT;
}

// Parses a duration field; on a number, stores it as the new default and
// takes the token behind it.
int vts_b_dur(bool* given, std::uint16_t* duration) {
    vtsParseMin = 0;
    vtsParseMax = kMaxDuration;
    int t = parseVts();
    if (t == VTS_NUMBER) {
        *given = true;
        *duration = vts_parsed_number;
        t = parseVts();
    }
    return t;
}

// Frequency field i: empty, or a number in 300-3000 into freq[i]; gives the
// token behind it.
int vts_expect_freq(int i) {
    int t = parseVts();
    if (t == VTS_NUMBER) {
        freq[i] = vts_parsed_number;
        t = parseVts();
    }
    return t;
}

void store_duration(bool given, std::uint16_t duration) {
    if (given) s_set16(75, duration);
}

// [f1,f2,d] after its '['.
bool vts_brackets() {
    vtsParseMin = 300;
    vtsParseMax = 3000;
    freq[0] = freq[1] = 0;
    int t = vts_expect_freq(0);
    if (t == ']') return true;
    if (t != ',') return false;
    t = vts_expect_freq(1);
    if (t == ']') return true;
    if (t != ',') return false;
    bool given = false;
    std::uint16_t duration = 0;
    t = vts_b_dur(&given, &duration);
    if (t != ']' && t != '}') return false;
    store_duration(given, duration);
    return true;
}

// {digit,d} after its '{'; *code is the digit's code or 0xFF when the digit
// field is empty.
bool vts_braces(std::uint8_t* code) {
    *code = 0xFF;
    vtsParseMax = 0;
    int t = parseVts();
    if (t == VTS_DIGIT) {
        *code = static_cast<std::uint8_t>(vts_parsed_number);
        t = parseVts();
    }
    if (t == '}') return true;
    if (t != ',') return false;
    bool given = false;
    std::uint16_t duration = 0;
    t = vts_b_dur(&given, &duration);
    if (t != '}') return false;
    store_duration(given, duration);
    return true;
}

// One DTMF digit with the current duration.
void play_digit(std::uint8_t code) {
    if (x_modem_mode == MODE_VOICE) dp_stop_tad();
    std::uint32_t ms = 10u * s_get16(75);
    dp_DTMF_tone_cmd(code, static_cast<std::uint16_t>(ms > 0xFFFF ? 0xFFFF : ms));
    dp_state = DP_SPEAKERPHONE_DIALLING;
}

}  // namespace

void dp_generate_tones(std::uint16_t f1, std::uint16_t f2) {
    if (x_modem_mode == MODE_SPEAKERPHONE || (f1 == 0 && f2 == 0)) return;
    dp_stop_tad();
    std::uint32_t ms = 10u * s_get16(75);
    dp_write_dsp_ram(dsp_ram::TONE_ON_MS, static_cast<std::uint16_t>(ms > 0xFFFF ? 0xFFFF : ms));
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, S[184]);
    dp_write_dsp_ram(dsp_ram::TONE2_LEVEL, static_cast<std::uint16_t>(S[184] + 2));
    std::uint8_t tones = 1;
    if (f1 != 0 && f2 != 0) {
        write_pair(dsp_ram::TONE1_COS, f1);
        write_pair(dsp_ram::TONE2_COS, f2);
        tones = 2;
    } else {
        write_pair(dsp_ram::TONE1_COS, f1 != 0 ? f1 : f2);
    }
    dp_modem_command(0x07, tones, 0);
}

void dp_vts_end(std::uint32_t code) {
    if (x_modem_state == MODEM_VOICE_ON_LINE) {
        dp_start_tad(0);
        dp_state = DP_VOICE_ON_LINE;
    } else if (x_modem_mode == MODE_SPEAKERPHONE) {
        dp_write_dsp_ram(dsp_ram::VOICE_CONTROL,
                         (dp_read_dsp_ram(dsp_ram::SPK_STATUS) & 0x4000) == 0 ? 0x9205 : 0x1205);
        dp_state = dp_local_phone_detect() == 0 ? DP_SPEAKERPHONE_HANDSET_ON_HOOK : DP_SPEAKERPHONE_START;
    } else {
        dp_state = DP_IDLE_ENTRY;
    }
    dp_to_at(code);
}

void dp_vts() {
    vtsParseMax = 0;
    dp_count = 0;
    for (;;) {
        int t = parseVts();
        switch (t) {
            case ',': continue;
            case '!':
                if (x_modem_mode == MODE_VOICE) dp_stop_tad();
                dp_count = 1;
                dp_spkpn_onhook();
                dp_state = DP_SPEAKERPHONE_DIALLING;
                return;
            case VTS_DIGIT: play_digit(static_cast<std::uint8_t>(vts_parsed_number)); return;
            case '[':
                if (!vts_brackets()) break;
                dp_generate_tones(freq[0], freq[1]);
                dp_state = DP_SPEAKERPHONE_DIALLING;
                return;
            case '{': {
                std::uint8_t code = 0xFF;
                if (!vts_braces(&code)) break;
                if (code != 0xFF) play_digit(code);
                dp_state = DP_SPEAKERPHONE_DIALLING;
                return;
            }
            case VTS_END: dp_vts_end(AT_MSG_OK); return;
            default: break;
        }
        dp_vts_end(AT_MSG_ERROR);
        return;
    }
}

// Every global of this file back to its value at program start.
void tone_player_reset_globals() {
    reset_value(dp_vts_ptr);
    reset_value(vts_parsed_number);
    reset_value(vtsParseMin);
    reset_value(vtsParseMax);
    reset_value(freq);
}

}  // namespace modem
