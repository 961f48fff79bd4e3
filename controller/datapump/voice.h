// Voice: the voice tone detectors, the tone-string player and the answering
// machine with its voice streaming.
#pragma once

#include <cstdint>

namespace modem {

// Voice tone detection.
bool dp_tones_detected();
void dp_silence_detected();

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
