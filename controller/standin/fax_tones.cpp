// Stand-ins: fax tones, fax modulation, adaptive answer, the activity lamp and
// the extension-handset watch are not built yet. Adaptive answering decides
// at once and keeps the mode (as with S128 = 0), a fax connection never comes
// up, and the handset is always found on hook.
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/fax_tones.h"

namespace modem {

void dp_fax_cng_tone_cmd() {}
void dp_fax_ced_tone_cmd() {}
void dp_fax_startup(std::uint8_t) {}
std::uint8_t dp_fax_connect_success() { return 0; }
bool dp_fax_carrier_loss() { return false; }
void dp_fax_silence_detect() {}
void init_cng_detect() {}
std::uint8_t look_4_cng() { return 1; }
void dp_init_led_task() {}
void dp_led_task() {}
void dp_report_voice_event(char) {}

void dp_init_local_phone_timer() {}
void dp_init_local_phone_state() {}
void dp_init_local_phone_onhook() {}
std::uint8_t dp_local_phone_detect() { return 0; }

}  // namespace modem
