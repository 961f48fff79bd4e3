// Voice: the voice tone detectors, the tone-string player and the answering
// machine with its voice streaming.
#pragma once

#include <array>
#include <cstdint>

namespace modem {

// ------------------------------------------------- voice tone detection

// Detector status copied from the DSP at each poll: dp_reg20 the DTMF row
// (high nibble) and column (low nibble) bits; dp_reg16 0x01 1100 Hz, 0x02
// 1300 Hz, 0x04 trouble-tone band, 0x08 call-progress band, 0x10 line
// energy, 0x20 second 1100 Hz detector.
extern std::uint8_t dp_reg20;
extern std::uint8_t dp_reg16;

// DTMF: state 2 idle, 1 candidate, 3 digit on.
extern std::uint32_t dp_dtmf_state;
extern char dp_dtmf_digit;
extern char dp_dtmf_old;
extern std::uint8_t dp_dtmf_end;
extern std::uint16_t dp_voice_timer1;
extern std::uint16_t dp_voice_timer2;
extern std::uint16_t dp_voice_timer3;
// Data calling-tone cadence (state 2 off, 1 on); the fax calling tone uses
// the adaptive answer's cadence words (fax_tones.h).
extern std::uint32_t dp_data_tone_state;
extern std::uint16_t dp_data_tone_on;
extern std::uint16_t dp_data_tone_off;
// Busy cadence of the previous cycle and the run of matching cycles.
extern std::uint16_t dp_busy_on_cadence1;
extern std::uint16_t dp_busy_off_cadence1;
extern std::uint8_t dp_busy_cnt;
// Trouble (fast-cadence) tone.
extern std::uint32_t dp_trouble_state;
extern std::uint16_t dp_trouble_on_cadence;
extern std::uint16_t dp_trouble_off_cadence;
extern std::uint8_t dp_trouble_cnt;
extern std::uint16_t dp_trouble_tone_timer;

// DTMF detector words, 16384 cos(2 pi f / rate) for 1209, 1336, 1477, 1633,
// 697, 770, 852, 941, 1100 and 1300 Hz.
extern const std::array<std::uint16_t, 10> dp_dtmf_f8khz;
extern const std::array<std::uint16_t, 10> dp_dtmf_f11khz;
// Tone generator: sine and cosine of the phase step of 300 + 100 k Hz at
// 7200 Hz, scaled by 16384.
extern const std::array<std::array<std::int16_t, 2>, 28> dp_tone_freqcoef;

void dp_detect_dtmf();
void dp_set_iirs();
std::uint16_t dp_set_threshold();
bool dp_tones_detected();
bool dp_dtmf_detected();
bool dp_validate_dtmf();
char dp_get_dtmf_digit();
bool dp_fax_tone_detected();
bool dp_data_tone_detected();
void dp_silence_detected();
bool dp_voice_dialtone_detected();
bool dp_voice_busytone_detected();
bool dp_voice_troubletone_detected();

// ------------------------------------------------------ tone generation

// f1, f2 in Hz, 0 = absent.
void dp_generate_tones(std::uint16_t f1, std::uint16_t f2);

// Detector status: bit 0x01 the 1100 Hz detector, 0x02 the 1300 Hz detector,
// 0x20 the second 1100 Hz detector (and the tone bands above them).
extern std::uint8_t dp_reg16;
// Timers of the fax calling-tone (1) and data calling-tone (2) detectors and
// of the DTMF detector (3); the ring watch and the ring synthesiser use 2
// and 3 while the line rings, when no detector runs.
extern std::uint16_t dp_voice_timer1;
extern std::uint16_t dp_voice_timer2;
extern std::uint16_t dp_voice_timer3;
// The two calling-tone cadence detectors: state 2 off, 1 on, and the last
// on and off times in ms.
extern std::uint32_t dp_fax_tone_state;
extern std::uint16_t dp_fax_tone_on;
extern std::uint16_t dp_fax_tone_off;
extern std::uint32_t dp_data_tone_state;
extern std::uint16_t dp_data_tone_on;
extern std::uint16_t dp_data_tone_off;
// True when a calling-tone cadence completed (from dp_reg16).
bool dp_fax_tone_detected();
bool dp_data_tone_detected();

// The tone-string player and its position in the string.
extern char* dp_vts_ptr;
extern std::uint16_t vts_parsed_number;
extern std::uint16_t vtsParseMin;
extern std::uint16_t vtsParseMax;
extern std::uint16_t freq[2];
void dp_vts();
void dp_vts_end(std::uint32_t code);

// ------------------------------------------------------ answering machine

extern std::uint8_t tx_flag;

void dp_start_tad(std::uint8_t ctl);
void dp_stop_tad();
void dp_tad_idle();
void dp_set_tad_speaker_gain();
void dp_set_tad_mic_gain();
std::uint8_t dp_dualport_vc_Tx();
std::uint8_t dp_dualport_vc_Rc();
std::uint8_t dp_dualport_vc_dualplex_Tx_Rx();

}  // namespace modem
