// Stand-ins: fax tones, fax modulation, adaptive answer, the activity lamp and
// the extension-handset watch are not built yet. Adaptive answering decides
// at once and keeps the mode (as with S128 = 0), a fax connection never comes
// up, and the handset is always found on hook. A voice event goes to the
// computer as DLE and its character, unfiltered.
#include "controller/datapump/dp_internal.h"
#include "controller/datapump/extension_handset.h"
#include "controller/datapump/fax_tones.h"

namespace modem {

std::uint32_t dp_fax_tone_state;
std::uint16_t dp_fax_tone_on;
std::uint16_t dp_fax_tone_off;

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
void dp_report_voice_event(char c) {
    static char event[2];
    event[0] = 0x10;
    event[1] = c;
    dp_send_text(event, 2);
}

void dp_init_local_phone_timer() {}
void dp_init_local_phone_state() {}
void dp_init_local_phone_onhook() {}
std::uint8_t dp_local_phone_detect() { return 0; }

}  // namespace modem
