// Stand-ins: voice tone detection, the tone-string player and the answering
// machine are not built yet: nothing is detected and nothing is played.
#include "controller/datapump/voice.h"

namespace modem {

bool dp_tones_detected() { return false; }
void dp_silence_detected() {}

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
