// Voice: the voice tone detectors, the tone-string player and the answering
// machine with its voice streaming.
#pragma once

#include <cstdint>

namespace modem {

// Voice tone detection.
bool dp_tones_detected();
void dp_silence_detected();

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
void dp_vts();

// Answering machine.
void dp_start_tad(std::uint8_t ctl);
void dp_stop_tad();
void dp_tad_idle();
void dp_set_tad_speaker_gain();
void dp_set_tad_mic_gain();
std::uint8_t dp_dualport_vc_Tx();
std::uint8_t dp_dualport_vc_Rc();
std::uint8_t dp_dualport_vc_dualplex_Tx_Rx();

}  // namespace modem
