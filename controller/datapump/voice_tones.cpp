// Voice tone detection: the DTMF, calling-tone, dial-tone, busy, trouble-tone
// and silence detectors polled while a voice call is on line, reported to the
// computer as DLE events.
#include "controller/core/regs.h"
#include "controller/core/reset.h"
#include "controller/datapump/dialling.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/fax_tones.h"
#include "controller/datapump/voice.h"

namespace modem {

// Finds DTMF digits, calling tones, dial, busy and trouble tones and silence during a voice call
// and reports them to the computer as events. dp_detect_dtmf loads the coefficients and restarts
// the timers. After that dp_tones_detected has to be polled first, because it copies the DSP
// status into dp_reg20 and dp_reg16, from which dp_silence_detected and the call-progress
// detectors work. Most detectors are built on cadence_step, which turns tone present or absent
// into burst and gap times. The timers measure real time between polls, so slow polling makes the
// cadences coarse.
std::uint8_t dp_reg20;
std::uint8_t dp_reg16;
std::uint32_t dp_dtmf_state;
char dp_dtmf_digit;
char dp_dtmf_old;
std::uint8_t dp_dtmf_end;
std::uint16_t dp_voice_timer1;
std::uint16_t dp_voice_timer2;
std::uint16_t dp_voice_timer3;
std::uint32_t dp_data_tone_state;
std::uint16_t dp_data_tone_on;
std::uint16_t dp_data_tone_off;
std::uint16_t dp_busy_on_cadence1;
std::uint16_t dp_busy_off_cadence1;
std::uint8_t dp_busy_cnt;
std::uint32_t dp_trouble_state;
std::uint16_t dp_trouble_on_cadence;
std::uint16_t dp_trouble_off_cadence;
std::uint8_t dp_trouble_cnt;
std::uint16_t dp_trouble_tone_timer;

// The position in the table matters: the ten words go to consecutive detector addresses, and
// dp_detect_dtmf also takes word 8, the 1100 Hz one, for the tone filter.
const std::array<std::uint16_t, 10> dp_dtmf_f8khz = {9536, 8162, 6542, 4657, 13989, 13478, 12850, 12109, 10640, 8560};
const std::array<std::uint16_t, 10> dp_dtmf_f11khz = {12646, 11860, 10914, 9786, 15108,
                                                      14831, 14490, 14083, 13268, 12089};

namespace {

constexpr std::uint8_t kCountryFrance = 5;

enum : std::uint32_t { TONE_ON = 1, TONE_OFF = 2, DTMF_DIGIT_ON = 3 };

bool france() { return S[137] == kCountryFrance; }
bool rate_11k() { return S[74] == 2; }

// ----------------------------------------------------------- DTMF

std::uint16_t column_level(std::uint8_t bits) {
    for (int i = 0; i < 4; ++i) {
        if (bits & (1u << i)) return dp_read_dsp_ram(static_cast<std::uint16_t>(dsp_ram::DTMF_COLUMN_LEVEL + i));
    }
    return 0;
}

std::uint16_t row_level(std::uint8_t bits) {
    for (int i = 0; i < 4; ++i) {
        if (bits & (0x10u << i)) return dp_read_dsp_ram(static_cast<std::uint16_t>(dsp_ram::DTMF_ROW_LEVEL + i));
    }
    return 0;
}

// A two-state cadence step shared by the detectors: the off time is
// measured when the tone starts, the on time when it goes; true when a burst
// has just ended.
bool cadence_step(bool tone, std::uint32_t& state, std::uint16_t& timer, std::uint16_t& on, std::uint16_t& off) {
    // Any value other than TONE_ON counts as off, so the zero at program start works as well. The
    // off time belongs to the gap before the burst. For a gap from 0 to 3000 ms and a burst to
    // 3500 ms, off is 3000 and on is 500, and true comes at 3500.
    if (state != TONE_ON) {
        if (tone) {
            off = dp_since(timer);
            timer = dp_now();
            state = TONE_ON;
        }
        return false;
    }
    if (tone) return false;
    on = dp_since(timer);
    timer = dp_now();
    state = TONE_OFF;
    return true;
}

// All four limits are inclusive. A match zeroes both times, so that the same cadence isn't
// reported again at the next poll.
bool cadence_found(std::uint16_t& on, std::uint16_t& off, std::uint16_t on_min, std::uint16_t on_max,
                   std::uint16_t off_min, std::uint16_t off_max) {
    if (on < on_min || on > on_max || off < off_min || off > off_max) return false;
    on = 0;
    off = 0;
    return true;
}

bool within_quarter(std::uint16_t value, std::uint16_t previous) {
    int v = value;
    int p = previous;
    // Both limits are exclusive: a previous 400 accepts 301 to 499. A previous 0 accepts nothing,
    // so the first cycle after a clear never matches.
    return v > p - p / 4 && v < p + p / 4;
}

bool busy_cadence(std::uint16_t on, std::uint16_t off) {
    // A nonzero S155 replaces the built-in limits with S154 to S155 for the burst and S157 to S158
    // for the gap, in units of 10 ms, so 20 means 200 ms.
    if (S[155] != 0) {
        return on >= 10u * S[154] && on <= 10u * S[155] && off >= 10u * S[157] && off <= 10u * S[158];
    }
    if (on < 130 || on > 800 || off > 800) return false;
    if (on <= 150 && on + off > 250) return true;
    // A burst may last up to one and a half gaps plus 25 ms. With 500 on and 500 off the limit is
    // 775 and it passes; with 300 off the limit is 475 and it fails.
    return on >= 150 && on <= off + off / 2 + 25;
}

void busy_clear() {
    dp_busy_on_cadence1 = 0;
    dp_busy_off_cadence1 = 0;
    dp_busy_cnt = 0;
}

}  // namespace

// ------------------------------------------------------------ set-up

std::uint16_t dp_set_threshold() {
    // S71 from 122 to 138 gives thresholds from 52 down to 36. Values outside that range use 46,
    // the same as S71 at 128.
    if (S[71] >= 122 && S[71] <= 138) return static_cast<std::uint16_t>(174 - S[71]);
    return 46;
}

void dp_set_iirs() {
    dp_write_dsp_ram(dsp_ram::CP_THRESHOLD_ON, 15);
    dp_write_dsp_ram(dsp_ram::CP_THRESHOLD_OFF, (S[117] >> 4) == 5 ? 28 : 22);
    dp_write_dsp_array(dsp_ram::CP_BAND_FILTER, rate_11k() ? dp_voice_f11khz.data() : dp_voice_f8khz.data(), 32);
    // Read back first, so that only bit 0x20 is added and the other mode bits stay.
    dp_write_dsp_ram(dsp_ram::VOICE_MODE, static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::VOICE_MODE) | 0x20));
    // One reading of the clock serves the busy, trouble, dial-tone and silence timers, so that
    // they all start level.
    std::uint16_t now = dp_now();
    dp_busy_cnt = 0;
    dp_busy_on_cadence = dp_busy_off_cadence = 0;
    dp_busy_on_cadence1 = dp_busy_off_cadence1 = 0;
    dp_busy_state = TONE_OFF;
    dp_busy_tone_timer = now;
    dp_trouble_cnt = 0;
    dp_trouble_on_cadence = dp_trouble_off_cadence = 0;
    dp_trouble_state = TONE_OFF;
    dp_trouble_tone_timer = now;
    dp_dial_tone_timer = now;
    dp_timer = now;
}

void dp_detect_dtmf() {
    dp_write_dsp_ram(dsp_ram::RX_THRESHOLD, dp_set_threshold());
    dp_set_iirs();
    dp_write_dsp_ram(dsp_ram::LINE_ENERGY, 0);
    dp_write_dsp_ram(dsp_ram::DETECTOR_RESULT, 0);
    dp_write_dsp_ram(dsp_ram::DETECTOR_OUT, france() ? 47 : 30);
    const std::array<std::uint16_t, 10>& words = rate_11k() ? dp_dtmf_f11khz : dp_dtmf_f8khz;
    dp_write_dsp_array(dsp_ram::DETECTOR_COEF, words.data(), 10);
    dp_write_dsp_ram(dsp_ram::TONE_FILTER_COEF, words[8]);
    if (france()) {
        // The two 1100 Hz detectors straddle the tone at about 1081 and 1119 Hz.
        dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_8, rate_11k() ? 13371 : 10825);
        dp_write_dsp_ram(dsp_ram::TONE_FILTER_COEF, rate_11k() ? 13163 : 10453);
    }
    dp_modem_command(0x08, 11, 0);
    std::uint16_t now = dp_now();
    dp_voice_timer1 = dp_voice_timer2 = dp_voice_timer3 = now;
    dp_fax_tone_on = dp_fax_tone_off = 0;
    dp_fax_tone_state = TONE_OFF;
    dp_data_tone_on = dp_data_tone_off = 0;
    dp_data_tone_state = TONE_OFF;
    // With the answering machine loaded, the digit and its end flag are kept. A set-up in the
    // middle of a digit then doesn't forget that its end is still to be reported.
    if (dp_tad_downloaded == 0) {
        dp_dtmf_end = 1;
        dp_dtmf_digit = 0;
        dp_dtmf_old = 0;
    }
    dp_dtmf_state = TONE_OFF;
}

// ------------------------------------------------------------- DTMF

char dp_get_dtmf_digit() {
    switch (dp_reg20) {
        case 0x11: return '1';
        case 0x12: return '2';
        case 0x14: return '3';
        case 0x18: return 'A';
        case 0x21: return '4';
        case 0x22: return '5';
        case 0x24: return '6';
        case 0x28: return 'B';
        case 0x41: return '7';
        case 0x42: return '8';
        case 0x44: return '9';
        case 0x48: return 'C';
        case 0x81: return '*';
        case 0x82: return '0';
        case 0x84: return '#';
        case 0x88: return 'D';
        // Only one row bit with one column bit makes a digit; two rows at once, such as 0x31, give
        // 0.
        default: return 0;
    }
}

// Column and row must each be strong enough, and the first band energy must stand well above the
// second. For dp_vt_cntrl 0x30 and 0x40 the limits are lower, as other sound may be present at the
// same time.
bool dp_validate_dtmf() {
    std::uint16_t column = column_level(dp_reg20);
    std::uint16_t row = row_level(dp_reg20);
    std::uint16_t e = dp_read_dsp_ram(dsp_ram::CP_BAND_ENERGY);
    std::uint16_t n = dp_read_dsp_ram(dsp_ram::CP_BAND2_ENERGY);
    std::uint16_t column_min = 350;
    std::uint16_t row_min = 250;
    std::uint32_t ratio_min = (e >= 500 && e <= 4000) ? 10 : 6;
    if (dp_vt_cntrl == 0x30 || dp_vt_cntrl == 0x40) {
        column_min = 100;
        row_min = 150;
        ratio_min = 4;
    } else if (france()) {
        column_min = 100;
        row_min = 150;
    }
    // The added 1 avoids a division by zero, and the quotient is a whole number. An energy of 3000
    // against 299 gives 10 and passes; against 300 it gives 9 and fails.
    return column >= column_min && row >= row_min && e / (n + 1u) >= ratio_min;
}

// A digit must last 5 ms and pass dp_validate_dtmf before it counts. Its start is reported here as
// '/' and the digit, and its end as '~'. The return value is true only for the repeats every 70
// ms, which dp_tones_detected reports.
bool dp_dtmf_detected() {
    if ((S[80] & 0x10) == 0) return false;
    char digit = dp_get_dtmf_digit();
    switch (dp_dtmf_state) {
        case TONE_OFF:
            if (digit != 0) {
                dp_dtmf_digit = digit;
                dp_voice_timer3 = dp_now();
                dp_dtmf_state = TONE_ON;
            }
            return false;
        case TONE_ON:
            if (digit == 0 || digit != dp_dtmf_digit) {
                dp_dtmf_state = TONE_OFF;
                return false;
            }
            if (dp_since(dp_voice_timer3) < 5) return false;
            if (!dp_validate_dtmf()) {
                dp_dtmf_state = TONE_OFF;
                return false;
            }
            if (dp_dtmf_end == 1) {
                dp_report_voice_event('/');
                dp_report_voice_event(digit);
            } else if (digit != dp_dtmf_old) {
                dp_report_voice_event('~');
                dp_report_voice_event('/');
                dp_report_voice_event(digit);
            }
            dp_dtmf_state = DTMF_DIGIT_ON;
            dp_dtmf_old = digit;
            dp_voice_timer3 = dp_now();
            // A digit counts as activity, so the busy and trouble runs and the silence and
            // dial-tone times begin again.
            dp_busy_cnt = 0;
            dp_trouble_cnt = 0;
            dp_timer = dp_now();
            dp_dial_tone_timer = dp_now();
            dp_dtmf_end = 0;
            return false;
        case DTMF_DIGIT_ON:
            if (digit == 0 || digit != dp_dtmf_digit) {
                dp_dtmf_state = TONE_OFF;
                dp_report_voice_event('~');
                dp_dtmf_end = 1;
                return false;
            }
            if (dp_since(dp_voice_timer3) < 70) return false;
            dp_voice_timer3 = dp_now();
            return true;
        default:
            // The zero state at program start comes here and becomes a proper idle state.
            dp_dtmf_state = TONE_OFF;
            return false;
    }
}

// ---------------------------------------------------- calling tones

bool dp_fax_tone_detected() {
    if ((S[80] & 0x08) == 0) return false;
    bool tone = (dp_reg16 & 0x21) != 0;
    // In France a new tone must also show a level above 500 in at least one of two bands, except
    // in speakerphone mode. The test applies only while the tone is off, so a burst already
    // accepted isn't cut short by a dip.
    if (tone && dp_fax_tone_state != TONE_ON && france() && x_modem_mode != MODE_SPEAKERPHONE &&
        dp_read_dsp_ram(dsp_ram::BAND_LEVEL) <= 500 && dp_read_dsp_ram(dsp_ram::TONE_FILTER_LEVEL) <= 500) {
        tone = false;
    }
    cadence_step(tone, dp_fax_tone_state, dp_voice_timer1, dp_fax_tone_on, dp_fax_tone_off);
    // Checked at every poll, not just when a burst ends, so a pair can also complete at the start
    // of the next burst. If a 500 ms burst follows a gap of only 200 ms nothing is found; when the
    // next burst starts after 3000 ms, the pair 500 and 3000 matches at once.
    return cadence_found(dp_fax_tone_on, dp_fax_tone_off, 350, 700, 1500, 4000);
}

bool dp_data_tone_detected() {
    if ((S[80] & 0x04) == 0) return false;
    bool tone = (dp_reg16 & 0x02) != 0;
    cadence_step(tone, dp_data_tone_state, dp_voice_timer2, dp_data_tone_on, dp_data_tone_off);
    return cadence_found(dp_data_tone_on, dp_data_tone_off, 450, 750, 1450, 2050);
}

bool dp_tones_detected() {
    dp_reg20 = dp_regread(0x30);
    std::uint8_t r31 = dp_regread(0x31);
    std::uint8_t r32 = dp_regread(0x32);
    // Packs two registers into one status byte. For example r31 0x05 and r32 0x09 give 0x01, 0x08,
    // 0x10 and 0x20, together 0x39.
    dp_reg16 = static_cast<std::uint8_t>((r31 & 0x03) | ((r32 & 0x0C)) | ((r32 & 0x01) << 4) | ((r31 & 0x04) << 3));
    if (dp_dtmf_detected()) {
        dp_report_voice_event(dp_dtmf_digit);
        return true;
    }
    if (dp_fax_tone_detected()) {
        dp_report_voice_event('c');
        return true;
    }
    if (dp_data_tone_detected()) {
        dp_report_voice_event('e');
        return true;
    }
    return false;
}

// ---------------------------------------------- silence and call progress

bool dp_voice_dialtone_detected() {
    if ((dp_reg16 & 0x08) == 0 || (dp_reg16 & 0x04) != 0) {
        dp_dial_tone_timer = dp_now();
        return false;
    }
    if (dp_since(dp_dial_tone_timer) < 3000) return false;
    // Restarted before the energies are compared, so a tone that fails the comparison is tried
    // again only after another 3000 ms.
    dp_dial_tone_timer = dp_now();
    std::uint16_t a = dp_read_dsp_ram(dsp_ram::WIDE_ENERGY);
    std::uint16_t b = dp_read_dsp_ram(dsp_ram::CP_BAND2_ENERGY);
    if (a == 0 || b == 0) return false;
    std::uint16_t high = a > b ? a : b;
    std::uint16_t low = a > b ? b : a;
    // The quotient is 1 while the larger energy is less than twice the smaller: 900 and 500 pass,
    // 1000 and 500 do not.
    return high / low == 1;
}

// Needs five cycles in a row that fit busy_cadence and lie within a quarter of the one before. The
// first cycle has nothing to match but can still count as one, so the report comes at the end of
// the fifth burst at the earliest.
bool dp_voice_busytone_detected() {
    if (dp_reg16 & 0x04) {
        dp_busy_cnt = 0;
        return false;
    }
    bool tone = (dp_reg16 & 0x08) != 0;
    // A tone or a gap that lasts 900 ms is no busy cadence.
    if (tone == (dp_busy_state == TONE_ON) && dp_since(dp_busy_tone_timer) >= 900) busy_clear();
    if (!cadence_step(tone, dp_busy_state, dp_busy_tone_timer, dp_busy_on_cadence, dp_busy_off_cadence)) {
        return false;
    }
    if (!within_quarter(dp_busy_on_cadence, dp_busy_on_cadence1) ||
        !within_quarter(dp_busy_off_cadence, dp_busy_off_cadence1)) {
        dp_busy_cnt = 0;
    }
    dp_busy_on_cadence1 = dp_busy_on_cadence;
    dp_busy_off_cadence1 = dp_busy_off_cadence;
    if (busy_cadence(dp_busy_on_cadence, dp_busy_off_cadence)) {
        ++dp_busy_cnt;
        dp_busy_on_cadence = 0;
        dp_busy_off_cadence = 0;
    } else {
        dp_busy_cnt = 0;
    }
    if (dp_busy_cnt < 5) return false;
    dp_busy_cnt = 0;
    return true;
}

bool dp_voice_troubletone_detected() {
    bool tone = (dp_reg16 & 0x04) != 0;
    if (!cadence_step(tone, dp_trouble_state, dp_trouble_tone_timer, dp_trouble_on_cadence,
                      dp_trouble_off_cadence)) {
        return false;
    }
    bool fast = dp_trouble_on_cadence >= 40 && dp_trouble_on_cadence <= 200 && dp_trouble_off_cadence >= 40 &&
                dp_trouble_off_cadence <= 200;
    // Each burst is judged by itself, with no comparison to the last one. Five in a row with burst
    // and gap both from 40 to 200 ms are needed.
    dp_trouble_cnt = fast ? static_cast<std::uint8_t>(dp_trouble_cnt + 1) : 0;
    if (dp_trouble_cnt < 5) return false;
    dp_trouble_cnt = 0;
    return true;
}

void dp_silence_detected() {
    if (dp_voice_dialtone_detected()) {
        dp_timer = dp_now();
        dp_report_voice_event('d');
    } else if (dp_voice_busytone_detected() || dp_voice_troubletone_detected()) {
        dp_timer = dp_now();
        dp_report_voice_event('b');
    } else if ((dp_reg16 & 0x10) != 0 || S[72] == 0) {
        dp_timer = dp_now();
    } else if (dp_since(dp_timer) >= S[72] * 100u) {
        dp_timer = dp_now();
        dp_report_voice_event('s');
    }
}

// Every global of this file back to its value at program start.
void voice_tones_reset_globals() {
    reset_value(dp_reg20);
    reset_value(dp_reg16);
    reset_value(dp_dtmf_state);
    reset_value(dp_dtmf_digit);
    reset_value(dp_dtmf_old);
    reset_value(dp_dtmf_end);
    reset_value(dp_voice_timer1);
    reset_value(dp_voice_timer2);
    reset_value(dp_voice_timer3);
    reset_value(dp_data_tone_state);
    reset_value(dp_data_tone_on);
    reset_value(dp_data_tone_off);
    reset_value(dp_busy_on_cadence1);
    reset_value(dp_busy_off_cadence1);
    reset_value(dp_busy_cnt);
    reset_value(dp_trouble_state);
    reset_value(dp_trouble_on_cadence);
    reset_value(dp_trouble_off_cadence);
    reset_value(dp_trouble_cnt);
    reset_value(dp_trouble_tone_timer);
}

}  // namespace modem
