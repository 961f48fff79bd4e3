// Fax tones, the start of a fax modulation, the fax connection and
// carrier-loss tests, the silence detector, adaptive answering and the
// activity lamp.
#pragma once

#include <cstdint>

namespace modem {

// Adaptive answer: 1 calling tone on, 2 tone off; the last measured on and
// off times of the calling tone (ms).
extern std::uint32_t dp_fax_tone_state;
extern std::uint16_t dp_fax_tone_on;
extern std::uint16_t dp_fax_tone_off;

// Carrier-loss watch of a fax receive: bits 0x01 dropout seen, 0x02 carrier
// back, 0x04 V.21 flags seen, 0x08 energy above the threshold; the stamps of
// each and the energy threshold taken at the start of a dropout.
extern std::uint8_t cl1_flag;
extern std::uint16_t cd_dropout_timer;
extern std::uint16_t cd_returned_timer;
extern std::uint16_t v21_valid_timer;
extern std::uint16_t fax_cd_threshold;
// Line-quality watch of the fax receive in country index 24.
extern std::uint16_t fax_mse_thresh;
extern std::uint8_t fax_mse_count;

// Activity lamp: 0 off and idle, 1 on, 2 off pause.
extern std::uint32_t dp_led_state;
extern std::uint16_t dp_led_timer;

// 1 while the modulation last started is the V.21 HDLC receiver and no
// command has stopped it.
extern std::uint8_t dp_fax_v21_rx;

void dp_fax_cng_tone_cmd();
void dp_fax_ced_tone_cmd();
void dp_fax_startup(std::uint8_t p);
std::uint8_t dp_fax_connect_success();
// The V.21 receiver runs and hears its carrier: the frames of the far end's
// burst still come.
bool dp_fax_v21_receiving();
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
