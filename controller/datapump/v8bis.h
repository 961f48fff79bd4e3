// V.8bis under the computer's control: the options and messages that +A8T
// gives the data pump.
#pragma once

#include <cstdint>

namespace modem {

// [0] signal to send (0-10), [1] signal enable (0, 1; 99 = not given),
// [2] message enable (0, 1), [3] suppression delay (1 once given).
inline constexpr int V8BIS_OPTIONS_SIZE = 4;
inline constexpr std::uint8_t V8BIS_NOT_GIVEN = 99;
extern std::uint8_t V8bis_Options[V8BIS_OPTIONS_SIZE];

// Each message buffer holds this many octets; the second follows the first.
inline constexpr int V8BIS_MSG_SIZE = 100;

// The V.8bis control record. It lives in the V.42bis `right` storage, which
// is idle while V.8bis runs; the data pump's V.8bis code keeps its state here.
inline constexpr int V8BIS_TEXT_SIZE = 372;  // hexadecimal text of received messages
inline constexpr int V8BIS_RAW_SIZE = V8BIS_TEXT_SIZE / 2;
struct v8bis_record {
    std::uint8_t signal;            // last detected signal code
    std::uint16_t ci_timer;
    std::uint16_t rx_length;        // characters in rx_text
    char rx_text[V8BIS_TEXT_SIZE];
    std::uint8_t rx_raw[V8BIS_RAW_SIZE];
    std::uint8_t saved_mode;        // x_modem_mode while a message is sent
    std::uint8_t voice_call;        // the exchange began with the handset off hook
    std::uint8_t last_reported;
    std::uint16_t tone_timer;
    std::uint16_t phase_timer;
    std::uint16_t detector_timer[3];  // data dual tone, answer tone, single tone
    std::uint8_t armed;             // tone detectors armed
    std::uint8_t data_armed;        // data dual-tone detector armed
    std::uint8_t command_waiting;
    std::uint8_t a8a_reported;
    std::uint8_t msg1_count;        // octets of the first message to send
    std::uint8_t msg2_count;        // octets of the second message to send
    std::uint8_t initiating;        // initiating tone set in use
    std::uint8_t responding;        // responding tone set in use
    std::uint8_t v21_running;
    std::uint8_t nak_received;
    std::uint16_t eng_min, eng_max;   // handset detector's energy history
    std::uint16_t eng_floor, eng_ceiling;
    std::uint16_t eng_readings;
    std::uint16_t eng_total;
    std::uint8_t hits;
};

extern v8bis_record* v8bis_ptr;
// The two messages to send, in the V.42bis `symbol` storage.
extern std::uint8_t* v8bis_msg1;
extern std::uint8_t* v8bis_msg2;

void v8bis_power_up_init();

// V.8bis under the computer's control.
void v8bis_init();
void v8bis_new_cmd();
void v8bis_rx_reset();
void v8bis_dte_cmd_tones_detection_setup();
void v8bis_in_cmd_state();
void v8bis_reset();
void v8bis_app_reset();
void v8bis_dte_control_background();
std::uint8_t v8bis_dualtones_detect();
std::uint8_t v8bis_datacall_dualtones_detect();

// V.8bis run by the modem: the starts answer 1 when the exchange begins, the
// steps 0 when it has ended.
std::uint8_t dp_v8bis_originate();
std::uint8_t dp_v8bis_answer();
std::uint8_t dp_v8bis_voice_originate();
std::uint8_t dp_v8bis_voice_answer();
std::uint8_t dp_v8bis_orig_background();
std::uint8_t dp_v8bis_ans_background();
void dp_v8bis_voice_orig_background();
void dp_v8bis_voice_ans_background();

// Shared by both engines.

// A detector condition that must hold longer than a time (milliseconds on
// the data pump's 16-bit clock).
struct v8bis_hold {
    bool on = false;
    std::uint16_t since = 0;
    bool held(bool cond, std::uint16_t ms);
};
// The received-frame buffer emptied; the V.21 carrier present.
void v8bis_rx_clear();
bool v8bis_carrier();
inline constexpr int V8BIS_SIGNAL_CODES = 10;
extern std::uint32_t v8bis_state;
extern std::uint32_t dp_v8bis_state;
extern std::uint8_t rx_cl;
extern std::uint8_t manuf_id_2nd_byte;
extern std::uint8_t division_code;
extern std::uint8_t k56_version;
// The dual and single tone of a signal code, sent at the given level.
void v8bis_send_dual_tone(std::uint8_t code, std::uint16_t level);
void v8bis_send_single_tone(std::uint8_t code, std::uint16_t level);
void v8bis_single_tone_detect_setup();
// The signal code the single-tone detector presents now (0 none).
std::uint8_t v8bis_single_tone_code(bool answering);
void v8bis_clear_dsp_ram();
void v8bis_app_reset1();
// The V.21 message channel: channel 0 or 1, HDLC or plain 8-bit.
void dp_v8bis_v21_startup(std::uint8_t channel, bool hdlc, std::uint16_t level);
// The same with the DSP's channel value (1, 2 transmit; 0, 3 receive) given.
void v8bis_v21_start_value(std::uint8_t value, bool hdlc, std::uint16_t level);
// Three flags, the frame, then `closing` flags into the DCE transmit ring.
void v8bis_send_frame(const std::uint8_t* octets, std::uint8_t count, int closing);
std::uint8_t v8bis_get_rx_msg();
// Parsers of the received frame (lapm_receive_frame).
std::uint8_t get_56k_v8bis_cl_msg();
std::uint8_t get_v70_v8bis_cl_msg();
std::uint8_t get_56k_v8bis_ms_msg();
std::uint8_t get_v70_v8bis_ms_msg();
std::uint16_t measure_eng(std::uint16_t now, std::uint16_t old);
void v8bis_handset_dualtones_detection_setup();
std::uint8_t v8bis_handset_dualtones_detect();
std::uint8_t v8bis_data_dualtones_detect();
void v8bis_a8r_msg();
std::uint16_t save_rx_data(std::uint16_t position);

}  // namespace modem
