// The fax side of the data pump: calling and answer tones, the start of a
// fax modulation, the connection and carrier-loss tests of a fax call, the
// silence detector, adaptive answering (fax or data, by the calling tone)
// and the activity lamp.
#include "controller/datapump/fax_tones.h"
#include "controller/core/reset.h"

#include "controller/core/regs.h"
#include "controller/datapump/board_io.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "controller/datapump/dsp_images.h"
#include "controller/datapump/dsp_ram.h"

namespace modem {

std::uint32_t dp_fax_tone_state;
std::uint16_t dp_fax_tone_on;
std::uint16_t dp_fax_tone_off;
std::uint8_t cl1_flag;
std::uint16_t cd_dropout_timer;
std::uint16_t cd_returned_timer;
std::uint16_t v21_valid_timer;
std::uint16_t fax_cd_threshold;
std::uint16_t fax_mse_thresh;
std::uint8_t fax_mse_count;
std::uint32_t dp_led_state;
std::uint16_t dp_led_timer;
std::uint8_t dp_fax_v21_rx;

namespace {

// Adaptive answer listens for at most this long: a fax caller's calling
// tone (0.5 s on, 3 s off) shows its cadence within two cycles, so a tone
// whose cadence is still undecided by then is not one; the call is data.
constexpr std::uint16_t CNG_LISTEN_MS = 10000;
std::uint16_t cng_listen_start;

bool carrier_present() { return (dp_read_dsp_ram(dsp_ram::CARRIER) & 0x02) != 0; }
bool v17() { return x_fax_v17 != 0; }

// A single tone of the given word pair, level and length (command 0x07).
void single_tone(std::uint16_t cos_word, std::uint16_t sin_word, std::uint16_t ms) {
    dp_write_dsp_ram(dsp_ram::TONE1_COS, cos_word);
    dp_write_dsp_ram(dsp_ram::TONE1_SIN, sin_word);
    dp_write_dsp_ram(dsp_ram::TONE_ON_MS, ms);
    dp_write_dsp_ram(dsp_ram::TONE1_LEVEL, S[184]);
    dp_modem_command(0x07, 1, 0);
}

// S3 S4, the text, S3 S4 to the computer.
void send_answer_kind(const char* word) {
    char text[8];
    std::uint16_t n = 0;
    text[n++] = static_cast<char>(S[3]);
    text[n++] = static_cast<char>(S[4]);
    while (*word != '\0') text[n++] = *word++;
    text[n++] = static_cast<char>(S[3]);
    text[n++] = static_cast<char>(S[4]);
    dp_send_text(text, n);
}

// The DSP's modulation rate word of a fax rate code; V.17 is dropped for
// the codes that have none.
std::uint16_t fax_rate_word() {
    switch (x_fax_rate) {
        case 5: x_fax_v17 = 0; return 2048;
        case 6: x_fax_v17 = 0; return 1024;
        case 7: return v17() ? 1 : 512;
        case 8: return v17() ? 2 : 256;
        case 9: fax_mse_thresh = 450; return 4;
        case 10: fax_mse_thresh = 220; return 8;
        default:
            if (x_fax_rate <= 6) x_fax_v17 = 0;
            return 4096;
    }
}

// One test of a dropout the DSP reports: true when the carrier is lost.
bool dropout_lost() {
    if ((cl1_flag & 0x01) == 0) {
        cl1_flag = static_cast<std::uint8_t>((cl1_flag | 0x01) & ~0x0E);
        cd_dropout_timer = dp_now();
        fax_cd_threshold = static_cast<std::uint16_t>(dp_read_dsp_ram(dsp_ram::FAX_ENERGY_REF) / 2);
        if (!v17()) dp_write_dsp_ram(dsp_ram::FAX_DROPOUT_CONTROL, 3);
    }
    if (!v17()) {
        // The sender went back to V.21 flags: the page is over.
        if ((dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) & 0x02) != 0) {
            if ((cl1_flag & 0x04) == 0) {
                cl1_flag |= 0x04;
                v21_valid_timer = dp_now();
            } else if (dp_since(v21_valid_timer) > 60) {
                return true;
            }
        } else {
            cl1_flag &= static_cast<std::uint8_t>(~0x04);
        }
    }
    if (dp_read_dsp_ram(dsp_ram::FAX_ENERGY) > fax_cd_threshold) {
        if ((cl1_flag & 0x08) == 0) {
            cl1_flag |= 0x08;
            cd_returned_timer = dp_now();
        } else if (dp_since(cd_returned_timer) > 120) {
            cl1_flag |= 0x02;
        }
    } else {
        cl1_flag &= static_cast<std::uint8_t>(~0x08);
    }
    return (cl1_flag & 0x02) == 0 && dp_since(cd_dropout_timer) > 920;
}

// Line-quality watch of country index 24: true at the eleventh poor sample
// in a row.
bool line_quality_lost() {
    if (S[137] != 24 || x_fax_rate == 2) return false;
    if (dp_read_dsp_ram(dsp_ram::NOISE) >= fax_mse_thresh) {
        if (fax_mse_count >= 10) return true;
        ++fax_mse_count;
    } else {
        fax_mse_count = 0;
    }
    return false;
}

bool adaptive_answer() { return x_modem_mode <= MODE_FAX && S[128] != 0; }

}  // namespace

// ------------------------------------------------------------ tones

// 1100 Hz for 500 ms.
void dp_fax_cng_tone_cmd() { single_tone(13420, 9397, 500); }

// 2100 Hz for 3925 ms.
void dp_fax_ced_tone_cmd() { single_tone(15825, 61296, 3925); }

// ------------------------------------------------------------ modulation

void dp_fax_startup(std::uint8_t p) {
    V34Mode = 0;
    dp_write_dsp_ram(dsp_ram::V34_RATE_MASK, 0);
    if (dp_fax_downloaded == 0) {
        dp_download_fax();
        dp_fax_downloaded = 1;
        // The overlays share DSP RAM: the answering machine's is gone.
        dp_tad_downloaded = 0;
    }
    dp_download_fax_v17();
    fax_mse_count = 0;
    dp_write_dsp_ram(dsp_ram::RX_FILTER, 290);
    dp_write_dsp_ram(dsp_ram::TX_FILTER, 291);
    cl1_flag = 0;
    dp_write_dsp_ram(dsp_ram::MODE_OPTIONS_1, 0);
    dp_write_dsp_ram(dsp_ram::MODE_OPTIONS_2, 0);
    dp_write_dsp_ram(dsp_ram::RATE_SELECT, 0);
    dp_write_dsp_ram(dsp_ram::MODE_BITS, 2048);
    dp_write_dsp_ram(dsp_ram::TRAIN_TIMEOUT, 2000);
    dp_write_dsp_ram(dsp_ram::RX_THRESHOLD, static_cast<std::uint16_t>(S[205] - 7));
    dp_transmit_level(S[184]);
    fax_mse_thresh = 6500;

    std::uint16_t g = fax_rate_word();
    if (v17()) {
        dp_write_dsp_ram(dsp_ram::RATE_SELECT, g);
        dp_write_dsp_ram(dsp_ram::MODE_BITS, x_fax_v17 == 2 ? 2058 : 2050);
    } else {
        dp_write_dsp_ram(dsp_ram::MODE_OPTIONS_2, g);
        if (x_fax_rate == 5 || x_fax_rate == 6) dp_write_dsp_ram(dsp_ram::MODE_BITS, 2049);
    }

    if (x_fax_state == 1 || x_fax_state == 2) dp_hdlc_mode();
    else dp_sync_mode();
    bool transmit = x_fax_state == 1 || x_fax_state == 3;
    dp_fax_v21_rx = x_fax_state == 2 && x_fax_rate == 2 ? 1 : 0;
    dp_modem_command(0x0E, transmit ? 1 : 0, p);
}

bool dp_fax_v21_receiving() { return dp_fax_v21_rx != 0 && carrier_present(); }

std::uint8_t dp_fax_connect_success() {
    if (carrier_present()) {
        std::uint8_t first = dp_regread(0x32);
        std::uint8_t second = dp_regread(0x32);
        if (first != second || (first & 0x10) != 0) return 0;
        if (S[55] == 1 || S[55] == 3) x_output(OUT_SPEAKER_OFF);
        return 1;
    }
    std::uint8_t c = S[137];
    bool v21_countries = c == 2 || c == 5 || c == 11 || c == 15 || (S[117] >> 4) == 3;
    if (v21_countries && (dp_read_dsp_ram(dsp_ram::MODULATION) & 0x800) != 0) {
        x_line_rate = 2;
        return 1;
    }
    return 0;
}

bool dp_fax_carrier_loss() {
    if (!carrier_present()) return true;
    if (dp_since(dp_timer1.load()) <= 50) return false;
    if (dp_read_dsp_ram(dsp_ram::FAX_DROPOUT) == 1) {
        if (dropout_lost()) return true;
    } else {
        cl1_flag &= static_cast<std::uint8_t>(~0x01);
    }
    if (line_quality_lost()) return true;
    dp_timer1 = dp_now();
    return false;
}

void dp_fax_silence_detect() {
    static constexpr std::uint16_t kFilter[10] = {14968, 14044, 15626, 15191, 15515, 8433, 10745, 61296, 59598, 59266};
    dp_write_dsp_ram(dsp_ram::LINE_ENERGY, 0);
    dp_write_dsp_ram(dsp_ram::DETECTOR_RESULT, 0);
    dp_write_dsp_ram(dsp_ram::DETECTOR_OUT, S[203]);
    for (std::uint16_t i = 0; i < 10; ++i)
        dp_write_dsp_ram(static_cast<std::uint16_t>(dsp_ram::DETECTOR_COEF + i), kFilter[i]);
    dp_write_dsp_ram(dsp_ram::TONE_FILTER_COEF, 64812);
    dp_write_dsp_ram(dsp_ram::TONE_FILTER_COEF_1, 2129);
    dp_modem_command(0x08, 12, 0);
}

// ------------------------------------------------------------ adaptive answer

void init_cng_detect() {
    if (!adaptive_answer()) return;
    dp_write_dsp_ram(dsp_ram::DETECTOR_OUT, 40);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF, 9162);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_1, 9297);
    dp_write_dsp_ram(dsp_ram::DETECTOR_COEF_2, 9630);
    dp_modem_command(0x08, 3, 0);
    dp_fax_tone_on = 0;
    dp_fax_tone_off = 0;
    dp_fax_tone_state = 2;
    dp_timer1 = dp_now();
    cng_listen_start = dp_now();
}

std::uint8_t look_4_cng() {
    if (!adaptive_answer()) return 1;
    bool tone = (dp_read_dsp_ram(dsp_ram::DETECTOR_RESULT) & 0x07) != 0;
    if (tone && dp_fax_tone_state == 2) {
        dp_fax_tone_off = dp_since(dp_timer1.load());
        dp_timer1 = dp_now();
        dp_fax_tone_state = 1;
    } else if (!tone && dp_fax_tone_state == 1) {
        dp_fax_tone_on = dp_since(dp_timer1.load());
        dp_timer1 = dp_now();
        dp_fax_tone_state = 2;
    }
    bool fax_cadence = dp_fax_tone_on >= 400 && dp_fax_tone_on <= 700 && dp_fax_tone_off >= 1500 &&
                       dp_fax_tone_off <= 4000;
    if (fax_cadence) {
        x_modem_mode = MODE_FAX;
        x_fax_state = 1;
        x_fax_rate = 2;
        send_answer_kind("FAX");
        dp_modem_idle_cmd();
        return 1;
    }
    if (dp_fax_tone_on < 750 && dp_fax_tone_off < 4050 && dp_since(dp_timer1.load()) < 5000 &&
        dp_since(cng_listen_start) < CNG_LISTEN_MS) {
        return 0;
    }
    send_answer_kind("DATA");
    x_modem_mode = MODE_DATA;
    dp_modem_idle_cmd();
    return 1;
}

// ------------------------------------------------------------ activity lamp

void dp_init_led_task() { dp_led_state = 0; }

// At most 20 ms on and 30 ms off while dual-port data moves.
void dp_led_task() {
    switch (dp_led_state) {
        case 0:
            if (dp_activity_detect.load() == 0) return;
            x_output(OUT_ACTIVITY_LAMP_ON);
            dp_led_timer = dp_now();
            dp_led_state = 1;
            break;
        case 1:
            if (dp_since(dp_led_timer) < 20) return;
            x_output(OUT_ACTIVITY_LAMP_OFF);
            dp_activity_detect = 0;
            dp_led_timer = dp_now();
            dp_led_state = 2;
            break;
        case 2:
            if (dp_since(dp_led_timer) < 30) return;
            if (dp_activity_detect.load() != 0) {
                x_output(OUT_ACTIVITY_LAMP_ON);
                dp_led_timer = dp_now();
                dp_led_state = 1;
            } else {
                dp_led_state = 0;
            }
            break;
        default:
            dp_led_state = 0;
            break;
    }
}

// Every global of this file back to its value at program start.
void fax_tones_reset_globals() {
    reset_value(dp_fax_tone_state);
    reset_value(dp_fax_tone_on);
    reset_value(dp_fax_tone_off);
    reset_value(cl1_flag);
    reset_value(cd_dropout_timer);
    reset_value(cd_returned_timer);
    reset_value(v21_valid_timer);
    reset_value(fax_cd_threshold);
    reset_value(fax_mse_thresh);
    reset_value(fax_mse_count);
    reset_value(dp_led_state);
    reset_value(dp_led_timer);
    reset_value(dp_fax_v21_rx);
    reset_value(cng_listen_start);
}

}  // namespace modem
