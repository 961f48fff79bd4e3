// Stand-ins: the speakerphone is not built yet; its echo canceller never
// converges and no calling tone is reported.
#include "controller/datapump/speakerphone.h"

namespace modem {

std::uint16_t dp_dtmf_high_level;
std::uint16_t dp_dtmf_low_level;

void dp_start_hdsp_tone_det() {}
void dp_switch_fdsp() {}
void dp_switch_hdsp() {}
bool dp_cancellation() { return false; }
void dp_stop_fdsp() {}
void dp_mute_fdsp(std::uint8_t) {}
void dp_set_speakerphone_gain() {}
void dp_set_spk_mic_gain() {}
void dp_save_aec_coef() {}
void dp_init_fax_data_detect() {}
std::uint8_t dp_detect_fax_data() { return 0; }

}  // namespace modem
