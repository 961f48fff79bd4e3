// The speakerphone: half and full duplex, gains and the calling-tone watch
// while it runs.
#pragma once

#include <cstdint>

namespace modem {

// DTMF generator levels measured at the speakerphone's start; the dialler
// uses them in speakerphone mode.
extern std::uint16_t dp_dtmf_high_level;
extern std::uint16_t dp_dtmf_low_level;

void dp_start_hdsp_tone_det();
void dp_read_dtmf_level();
void dp_start_hdsp();
void dp_init_hdsp();
void dp_init_fdsp();
void dp_switch_fdsp();
void dp_switch_hdsp();
bool dp_cancellation();
void dp_stop_fdsp();
void dp_mute_fdsp(std::uint8_t flag);
void dp_set_speakerphone_gain();
void dp_set_spk_mic_gain();
void dp_save_aec_coef();
void dp_init_fax_data_detect();
std::uint8_t dp_detect_fax_data();

}  // namespace modem
