// Dialling and call progress: the dial-string interpreter run one step per
// tick, DTMF and pulse digits, and the tone detectors that read the DSP's
// call-progress measurements.
#pragma once

#include <array>
#include <cstdint>

namespace modem {

// Dialler state.
extern std::uint32_t dp_dial_state;
extern char* dp_dial_ptr;
// Millisecond stamp of the current dialling step and the length of the
// current pause; full 32-bit milliseconds, since S6, S8 and S202 waits reach
// minutes.
extern std::uint32_t dp_dial_timer;
extern std::uint32_t dp_dial_pause;
// Pause time the commas of this dial string used so far, in milliseconds.
extern std::uint32_t dp_max_pause;

// Results of dp_dial.
enum : std::uint8_t {
    DIAL_CONTINUE = 0,
    DIAL_COMMAND_MODE = 1,
    DIAL_DONE = 2,
    DIAL_FAILED = 3,
};

// A new dial string: the dialler starts again in state 0.
void dp_dial_reset();
std::uint8_t dp_dial();
void dp_DTMF_dial_cmd(std::uint8_t code);
// The same with a tone time of its own (milliseconds) in place of S11's.
void dp_DTMF_tone_cmd(std::uint8_t code, std::uint16_t tone_ms);
void dp_pulse_dial_cmd(std::uint8_t pulses);
bool convert_dtmf_digit(char c, std::uint8_t* code);
// Expands every S=n in place; false when a stored number named is empty.
bool dp_stored_number(char* text);
bool dp_test_dialstring(const char* text);
void dp_spkpn_onhook();
void dp_spkpn_offhook();

// Call-progress detectors.
extern std::uint32_t dp_tone_state;
extern std::uint16_t dp_tone_on_time;
extern std::uint16_t dp_tone_off_time;
extern std::uint16_t dp_tone_timer;
extern std::uint16_t dp_dial_tone_timer;
extern std::uint8_t dp_dialtone_cycles;
extern std::uint16_t peak_energy;
extern std::uint32_t dp_busy_state;
extern std::uint16_t dp_busy_on_cadence;
extern std::uint16_t dp_busy_off_cadence;
extern std::uint16_t dp_busy_tone_timer;
extern std::uint8_t dp_busy_cycles;
extern std::uint16_t peak_busy_energy;
extern std::uint32_t dp_answer_state;
extern std::uint16_t dp_answer_on_timer;
extern std::uint16_t dp_answer_off_timer;
extern std::uint32_t dp_ringback_state;
extern std::uint16_t dp_ringback_on_timer;
extern std::uint16_t dp_ringback_off_timer;
extern std::uint16_t dp_ringback_on_cadence;
extern std::uint16_t dp_ringback_off_cadence;
extern std::uint8_t dp_ringback_cycles;
// Start of the wait for a first ringback; 32 bits, since S70 seconds may
// pass 65 535 ms.
extern std::uint32_t dp_no_ringback_timer;
extern std::uint16_t dp_quiet_answer_timer;
extern std::uint16_t dp_bong_tone1_on_time;

void dp_detect_tones_cmd();
void dp_set_lb_filter();
void dp_set_filters();
std::uint8_t dp_dial_tone_detected();
std::uint8_t dp_busy_tone_detected();
std::uint8_t dp_answer_tone_detected();
std::uint8_t dp_quiet_answer_detected();
std::uint8_t dp_bong_tone_detected();
void dp_ringback_init();
std::uint8_t dp_ringback_detected();
void dp_calling_tone_cmd();
void dp_car_ring_init();
std::uint8_t dp_car_ring_detect();

// The call-progress band filters (seven sets of 16 words) and the
// speakerphone filter, copied into DSP RAM unchanged.
extern const std::array<std::array<std::uint16_t, 16>, 7> iircoef;
extern const std::array<std::uint16_t, 32> dp_voice_f8khz;

}  // namespace modem
