// Stand-ins: voice tone detection, the tone-string player and the answering
// machine are not built yet: nothing is detected and nothing is played.
#include "controller/datapump/voice.h"

namespace modem {

bool dp_tones_detected() { return false; }
void dp_silence_detected() {}

std::uint8_t dp_reg16;
std::uint16_t dp_voice_timer1;
std::uint16_t dp_voice_timer2;
std::uint16_t dp_voice_timer3;
std::uint32_t dp_fax_tone_state;
std::uint16_t dp_fax_tone_on;
std::uint16_t dp_fax_tone_off;
std::uint32_t dp_data_tone_state;
std::uint16_t dp_data_tone_on;
std::uint16_t dp_data_tone_off;
bool dp_fax_tone_detected() { return false; }
bool dp_data_tone_detected() { return false; }

char* dp_vts_ptr;
void dp_vts() {}

void dp_start_tad(std::uint8_t) {}
void dp_stop_tad() {}
void dp_tad_idle() {}
void dp_set_tad_speaker_gain() {}
void dp_set_tad_mic_gain() {}
std::uint8_t dp_dualport_vc_Tx() { return 0; }
std::uint8_t dp_dualport_vc_Rc() { return 0; }
std::uint8_t dp_dualport_vc_dualplex_Tx_Rx() { return 0; }

}  // namespace modem
