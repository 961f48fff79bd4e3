// Fax tones, the start of a fax modulation, the fax connection and
// carrier-loss tests, the silence detector, adaptive answering and the
// activity lamp.
#pragma once

#include <cstdint>

namespace modem {

// Fax calling-tone cadence: state 1 tone on, 2 tone off; the last measured
// on and off times in milliseconds.
extern std::uint32_t dp_fax_tone_state;
extern std::uint16_t dp_fax_tone_on;
extern std::uint16_t dp_fax_tone_off;

void dp_fax_cng_tone_cmd();
void dp_fax_ced_tone_cmd();
void dp_fax_startup(std::uint8_t p);
std::uint8_t dp_fax_connect_success();
bool dp_fax_carrier_loss();
void dp_fax_silence_detect();
// Adaptive answer: look_4_cng gives 1 once it has decided between fax and
// data.
void init_cng_detect();
std::uint8_t look_4_cng();
void dp_init_led_task();
void dp_led_task();
// A voice event for the computer: DLE and the character.
void dp_report_voice_event(char c);

}  // namespace modem
