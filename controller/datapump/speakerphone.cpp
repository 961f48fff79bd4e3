// The speakerphone: the DSP's hands-free telephone through the codec's
// microphone and speaker with its acoustic echo canceller. It starts in half
// duplex and goes to full duplex once the echo canceller has converged; the
// speaker and microphone gains follow the voice gain options, and the fax and
// data calling tones are watched so that the computer can take the call.
#include "controller/datapump/speakerphone.h"
#include "controller/core/reset.h"

#include <array>
#include <iterator>

#include "controller/core/board.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"
#include "controller/datapump/v8bis.h"
#include "controller/datapump/voice.h"

namespace modem {

// Runs the hands-free call by setting words in DSP RAM around the speakerphone overlay. The start
// measures the DTMF levels, idles the modem, loads the overlay with half-duplex settings and arms
// the calling-tone detectors. dp_cancellation then tests the echo canceller, and dp_switch_fdsp
// and dp_switch_hdsp change the duplex mode. Both switches write SPK_STATUS before the gains,
// because dp_set_speakerphone_gain chooses its path by the converged bit in that word. Stopping
// writes the data-mode taps and gains back and powers the codec down.
std::uint16_t dp_dtmf_high_level;
std::uint16_t dp_dtmf_low_level;

namespace {

// The echo canceller has converged (in SPK_STATUS).
constexpr std::uint16_t kConverged = 0x4000;

// The microphone-path word: control bits 13-15, gain bits 0-12.
constexpr std::uint16_t kMicControlBits = 0xE000;
constexpr std::uint16_t kMicGainBits = 0x1FFF;
// The cap lies below 0x2000, so a raised gain cannot spill into control bits 13-15.
constexpr std::uint16_t kMicGainCap = 3906;

std::uint16_t mic_word() { return s_get16(60); }

void write_taps(const std::array<std::uint16_t, 21>& taps) {
    dp_write_dsp_array(dsp_ram::ECHO_TAPS, taps.data(), static_cast<std::uint8_t>(taps.size()));
}

// Overlay, codec and the speakerphone's start command.
void dp_start_spkphone() {
    dp_write_dsp_ram(dsp_ram::VOICE_MODE, 0);
    dp_modem_command(0x13, 0, 0);
    dp_download_fdsp();
    // dp_stop_fdsp writes V34taps back under this same revision test, so the two conditions must
    // stay alike.
    if (x_dsp_vorn3 == 4) write_taps(SPKHtaps);
    x_output(OUT_SPEAKER_OFF);
    x_output(OUT_CODEC_POWER_UP);
    dp_write_dsp_ram(dsp_ram::SPK_FRAME, 28);
    dp_ostrin_command(0x20, 0, 0xE0, 0x10, 0x96, 0xA7, 0x81, 4);
}

// Both words go to one address, so 0x9205 is the one that stays. Full duplex puts 0x9F05 there.
void half_duplex_control() {
    dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x905);
    dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x9205);
}

}  // namespace

// ------------------------------------------------------------------ start

void dp_read_dtmf_level() {
    // The second tone's level is an offset on the first: S[141] = 10 and S[193] = 2 give 10 and
    // 12. The levels must be in place before command 0x0A, whose results are read back after it.
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, S[141]);
    dp_write_dsp_ram(dsp_ram::TONE2_LEVEL, static_cast<std::uint16_t>(S[193] + S[141]));
    dp_modem_command(0x0A, 0, 0);
    dp_dtmf_high_level = dp_read_dsp_ram(dsp_ram::DTMF_LEVEL_1);
    dp_dtmf_low_level = dp_read_dsp_ram(dsp_ram::DTMF_LEVEL_2);
}

void dp_start_hdsp_tone_det() {
    dp_read_dtmf_level();
    dp_modem_idle_cmd();
    x_modem_state = MODEM_OFF_HOOK;
    dp_start_hdsp();
    dp_init_fax_data_detect();
}

void dp_start_hdsp() {
    // The overlay is loaded before its words are set, and the half-duplex table goes in before the
    // single words that complete it.
    dp_change_faldren_gain(S[211], S[212], S[216], S[214]);
    dp_start_spkphone();
    dp_init_hdsp();
    dp_write_dsp_ram(dsp_ram::MIC_PATH, mic_word());
    dp_write_dsp_ram(dsp_ram::ECHO_TAIL, 0x400);
    half_duplex_control();
    dp_set_speakerphone_gain();
    dp_write_dsp_ram(dsp_ram::ECHO_STEP, 0xB6A);
}

void dp_init_hdsp() {
    static constexpr DspRamWord kHalfDuplex[] = {
        {dsp_ram::SPK_NOISE_FLOOR, 33}, {dsp_ram::SPK_SUPPRESSION, 0xFFFD}, {dsp_ram::SPK_SWITCH, 0x8100},
        {dsp_ram::TAD_CONTROL, 0x800},  {dsp_ram::ECHO_TAIL, 0x400},        {dsp_ram::SPK_VOLUME_INDEX, 0x1000},
        {dsp_ram::SPK_ECHO_SHIFT, 8},   {dsp_ram::HANDSET_CONTROL, 0x4000}, {dsp_ram::SPK_ATTACK, 20},
        {dsp_ram::SPK_HANGOVER, 32},    {dsp_ram::SPK_ECHO_LIMIT, 0x4000},
    };
    dp_write_dsp_block(kHalfDuplex, static_cast<std::uint16_t>(std::size(kHalfDuplex)));
}

void dp_init_fdsp() {
    static constexpr DspRamWord kFullDuplex[] = {{dsp_ram::VOICE_MODE, 0},
                                                 {dsp_ram::HANDSET_CONTROL, 0x9A54},
                                                 {dsp_ram::SPK_HANGOVER, 32},
                                                 {dsp_ram::SPK_SUPPRESSION, 0xFFF8}};
    dp_write_dsp_block(kFullDuplex, static_cast<std::uint16_t>(std::size(kFullDuplex)));
}

// ------------------------------------------------------------ duplex

bool dp_cancellation() {
    // Each call repeats the full-duplex control word and returns false until the DSP reports
    // convergence. On success it clears only bit 0x20 of VOICE_MODE; the switch itself is
    // dp_switch_fdsp's work.
    dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x9F05);
    if (S[1] != 0 || dp_read_dsp_ram(dsp_ram::SPK_ECHO_LEVEL) > 2) dp_write_dsp_ram(dsp_ram::SPK_HOLD, 0x400);
    if ((dp_read_dsp_ram(dsp_ram::SPK_STATUS) & kConverged) == 0) return false;
    dp_write_dsp_ram(dsp_ram::VOICE_MODE, static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::VOICE_MODE) & ~0x20));
    return true;
}

void dp_switch_fdsp() {
    dp_write_dsp_ram(dsp_ram::SPEAKER_MUTE, 0);
    dp_init_fdsp();
    dp_write_dsp_ram(dsp_ram::VOICE_CONTROL, 0x9F05);
    // 0xC004 includes the converged bit 0x4000, so the gain call below also sets the
    // echo-canceller levels.
    dp_write_dsp_ram(dsp_ram::SPK_STATUS, 0xC004);
    dp_set_speakerphone_gain();
}

void dp_switch_hdsp() {
    dp_write_dsp_ram(dsp_ram::VOICE_MODE, 0);
    dp_init_hdsp();
    half_duplex_control();
    // 0x8104 leaves the converged bit clear, so the gain call below writes just the speaker gain.
    dp_write_dsp_ram(dsp_ram::SPK_STATUS, 0x8104);
    // Replaces the 0x8100 that dp_init_hdsp has just written, so it must come after that call.
    dp_write_dsp_ram(dsp_ram::SPK_SWITCH, 0x8020);
    dp_set_speakerphone_gain();
}

void dp_stop_fdsp() {
    dp_modem_command(0x13, 0, 0);
    if (x_dsp_vorn3 != 0) {
        // DSP peripheral registers 0 and 1 back to their data-mode values.
        dp_modem_command_long(0x03, 0, 0, 0xE1, 0);
        dp_modem_command_long(0x03, 1, 0, 0x1E, 0);
    }
    if (x_dsp_vorn3 == 4) write_taps(V34taps);
    x_output(OUT_CODEC_POWER_DOWN);
    dp_modem_command(0x27, 1, 0);
    dp_set_faldren_gain();
    if (S[106] == 2) v8bis_init();
}

// ------------------------------------------------------------- gains

void dp_set_speakerphone_gain() {
    // S[66] = 64 gives v = 0x800. A zero setting skips the canceller levels and still writes the
    // speaker gain.
    std::uint16_t v = static_cast<std::uint16_t>(32u * S[66]);
    if ((dp_read_dsp_ram(dsp_ram::SPK_STATUS) & kConverged) != 0 && v != 0) {
        // Echo-canceller levels for the speaker gain.
        std::uint16_t m;
        // The level m falls as the speaker gets louder, in three slopes that meet: v = 0x800 gives
        // 0x2000 by either of the first two formulas, and v = 0x1000 gives 0x1000 by either of the
        // last two.
        if (v < 0x800) {
            m = static_cast<std::uint16_t>(0x4000 - 4 * v);
        } else if (v < 0x1000) {
            m = static_cast<std::uint16_t>(0x3000 - 2 * v);
        } else {
            m = static_cast<std::uint16_t>(0x1800 - v / 2);
        }
        // A raised microphone lowers m further, by an eighth per step and at most six steps: S[67]
        // = 131 takes 0x2000 (8192) to 7168, 6272 and 5488.
        if (S[67] > 128) {
            int steps = S[67] - 128 < 6 ? S[67] - 128 : 6;
            for (int k = 0; k < steps; ++k) m = static_cast<std::uint16_t>(m - m / 8);
        }
        std::uint16_t i;
        if (v < 0x1000) {
            i = static_cast<std::uint16_t>(2 * m);
        } else if (v < 0x16A7) {
            i = static_cast<std::uint16_t>(m + m / 2);
        } else {
            i = m;
        }
        // The floor decides whenever m is 0x2000 or less, so from v = 0x800 up the index is
        // 0x4000.
        if (i <= 0x4000) i = 0x4000;
        // Reached at S[66] = 255, since 255 * 32 = 0x1FE0. The index above is taken from m before
        // this halving.
        if (v >= 0x1FE0) m = static_cast<std::uint16_t>(m / 2);
        dp_write_dsp_ram(dsp_ram::SPK_VOLUME, m);
        dp_write_dsp_ram(dsp_ram::SPK_STATUS, 0xC004);
        dp_write_dsp_ram(dsp_ram::SPK_VOLUME_INDEX, i);
    }
    dp_write_dsp_ram(dsp_ram::SPEAKER_GAIN, static_cast<std::uint16_t>(v | 0xE000));
}

void dp_set_spk_mic_gain() {
    std::uint8_t c = S[67];
    // 255 leaves everything as it is, the speaker gain included.
    if (c == 255) return;
    s_set16(62, 0x7FFF);
    // The gain starts from the register word and not from what the DSP holds, so repeated calls do
    // not add up.
    std::uint16_t g = mic_word() & kMicGainBits;
    if (c == 0) {
        // unchanged
    } else if (c < 123) {
        g = static_cast<std::uint16_t>(g / 2);
    } else if (c < 128) {
        // One eighth off per step below 128: for c = 126 a gain of 1000 becomes 875, then 766.
        for (int k = 0; k < 128 - c; ++k) g = static_cast<std::uint16_t>(g - g / 8);
    } else if (c < 134) {
        // One eighth more per step above 128, and no step at 128 itself: for c = 130 a gain of
        // 1000 becomes 1125, then 1265.
        for (int k = 0; k < c - 128; ++k) g = static_cast<std::uint16_t>(g + g / 8);
    } else {
        g = static_cast<std::uint16_t>(g * 2);
    }
    if (g > kMicGainCap) g = kMicGainCap;
    dp_write_dsp_ram(dsp_ram::MIC_PATH, static_cast<std::uint16_t>((mic_word() & kMicControlBits) | g));
    // S[67] also enters the echo-canceller levels, so they are worked out again.
    dp_set_speakerphone_gain();
}

// A nonzero flag opens the microphone and zero cuts it. The word comes straight from the
// registers, without the S[67] scaling of dp_set_spk_mic_gain.
void dp_mute_fdsp(std::uint8_t flag) { dp_write_dsp_ram(dsp_ram::MIC_PATH, flag != 0 ? mic_word() : 0); }

void dp_save_aec_coef() { dp_modem_command(0x1D, 0, 0); }

// --------------------------------------------------- calling-tone watch

void dp_init_fax_data_detect() {
    static constexpr DspRamWord kDetectors[] = {
        {dsp_ram::DETECTOR_MIN_ON, 50},
        {dsp_ram::DETECTOR_MIN_OFF, 50},
        {dsp_ram::DETECTOR_GAIN, 0xFFF9},
        // The 1100 Hz and 1300 Hz words at 8000 Hz.
        {dsp_ram::DETECTOR_COEF, 10640},
        {dsp_ram::DETECTOR_COEF_1, 8560},
        {dsp_ram::DETECTOR_COEF_2, 0xF074},
        {dsp_ram::DETECTOR_COEF_3, 0xD5F6},
        {dsp_ram::DETECTOR_COEF_4, 0x2668},
        {dsp_ram::DETECTOR_COEF_5, 0x2DF2},
    };
    dp_write_dsp_block(kDetectors, static_cast<std::uint16_t>(std::size(kDetectors)));
    bool responding = V8bis_Options[1] != 0;
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_6, responding ? 0x171C : 0x1E25);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_7, responding ? 0xF4B5 : 0xFFDD);
    if (S[106] == 2) v8bis_init();
    // One time stamp serves both timers. Both tones start as off with no measured times, so
    // nothing from an earlier watch counts.
    std::uint16_t now = dp_now();
    dp_voice_timer1 = now;
    dp_voice_timer2 = now;
    dp_fax_tone_state = 2;
    dp_data_tone_state = 2;
    dp_fax_tone_on = dp_fax_tone_off = 0;
    dp_data_tone_on = dp_data_tone_off = 0;
}

std::uint8_t dp_detect_fax_data() {
    // The speakerphone overlay leaves the detector bits in DSP RAM 40.
    dp_reg16 = static_cast<std::uint8_t>(dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT));
    char event = 0;
    // The fax tone has precedence: when it is found, the data tone is not tested in this call.
    if (dp_fax_tone_detected()) {
        event = 'c';
    } else if (dp_data_tone_detected()) {
        event = 'e';
    }
    if (event == 0) return 0;
    const std::uint8_t text[2] = {0x10, static_cast<std::uint8_t>(event)};
    x_send_mail(IO_MSG_TEXT, TASK_IO, reinterpret_cast<std::uintptr_t>(text), sizeof text);
    return 1;
}

// Every global of this file back to its value at program start.
void speakerphone_reset_globals() {
    reset_value(dp_dtmf_high_level);
    reset_value(dp_dtmf_low_level);
}

}  // namespace modem
