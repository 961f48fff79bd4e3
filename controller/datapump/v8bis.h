// V.8bis under the computer's control: the options and messages that +A8T
// gives the data pump.
#pragma once

#include <cstdint>
#include <iosfwd>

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

// States of the V.8bis engine under the computer's control (v8bis_state).
enum class V8bisDteState : std::uint32_t {
    WATCH = 0,                // waiting for the handset, a command or the speakerphone
    HANDSET_TONES = 1,        // handset off hook: its dual tone or a V.8 CI
    ARM_SINGLE_TONE = 2,
    AWAIT_SIGNAL = 3,         // the single tone that names the signal
    RECEIVER_START = 4,
    AWAIT_CARRIER = 5,
    AWAIT_MESSAGE = 6,
    AWAIT_SECOND_MESSAGE = 7,
    SEND_DUAL_TONE = 8,
    SEND_SINGLE_TONE = 9,
    TONE_PAUSE = 10,
    CHOOSE_MESSAGES = 11,
    TRANSMITTER_START = 12,
    TRANSMITTER_PAUSE = 13,
    SEND_FIRST = 14,
    SHORT_GAP = 15,
    LONG_GAP = 16,
    SEND_SECOND = 17,
    SECOND_SENT = 18,
    AWAIT_TX_EMPTY = 19,
    SETTLE = 20,
    LISTEN_SETUP = 21,
    AWAIT_DUAL_TONE = 22,
    AWAIT_MESSAGE_CARRIER = 23,  // a message expected without tones
    AWAIT_UNTONED_MESSAGE = 24,
    CI_WATCH = 25,
    COMMAND_TONES = 26,  // +A8T armed: the data dual tone or the answer tone
};

// States of the V.8bis exchanges the modem runs itself (dp_v8bis_state):
// data originate, data answer, voice originate, voice answer.
enum class V8bisState : std::uint32_t {
    ORIG_START = 0,
    ORIG_ARM_TONES = 1,
    ORIG_AWAIT_TONE = 3,
    ORIG_SEND_DUAL_TONE = 4,
    ORIG_SEND_SINGLE_TONE = 5,
    ORIG_TONE_PAUSE = 6,
    ORIG_RECEIVER_START = 7,
    ORIG_AWAIT_CL = 9,
    ORIG_CHOOSE_MODE = 10,
    ORIG_TRANSMITTER_PAUSE = 11,
    ORIG_SEND_MS = 12,
    ORIG_MS_SENT = 13,
    ORIG_AWAIT_CARRIER = 15,
    ORIG_AWAIT_ACK = 16,
    ORIG_FAILED = 17,
    ORIG_DONE = 18,
    ANS_START = 19,
    ANS_SEND_DUAL_TONE_6 = 20,  // signal 6; nothing enters these three
    ANS_SEND_SINGLE_TONE_6 = 21,
    ANS_TONE_6_PAUSE = 22,
    ANS_SEND_DUAL_TONE = 23,
    ANS_SEND_SINGLE_TONE = 24,
    ANS_TONE_PAUSE = 25,
    ANS_AWAIT_DUAL_TONE = 26,
    ANS_AWAIT_SINGLE_TONE = 27,
    ANS_TRANSMITTER_START = 28,
    ANS_SEND_CL = 29,
    ANS_CL_SENT = 30,
    ANS_AWAIT_CARRIER = 31,
    ANS_AWAIT_MS = 32,
    ANS_ACK_PAUSE = 33,
    ANS_SEND_ACK = 34,
    ANS_NAK_PAUSE = 35,
    ANS_SEND_NAK = 36,
    ANS_ACK_SENT = 37,
    ANS_ACK_SETTLE = 38,
    ANS_NAK_SENT = 39,
    ANS_NAK_SETTLE = 40,
    ANS_FAILED = 41,
    ANS_DONE = 42,
    VOICE_ORIG_START = 45,
    VOICE_ORIG_SEND_DUAL_TONE = 46,
    VOICE_ORIG_SEND_SINGLE_TONE = 47,
    VOICE_ORIG_TONE_PAUSE = 48,
    VOICE_ORIG_AWAIT_CARRIER = 49,
    VOICE_ORIG_AWAIT_CL = 50,
    VOICE_ORIG_TRANSMITTER_START = 51,
    VOICE_ORIG_TRANSMITTER_PAUSE = 52,
    VOICE_ORIG_SEND_MS = 53,
    VOICE_ORIG_MS_SENT = 54,
    VOICE_ORIG_AWAIT_ACK_CARRIER = 55,
    VOICE_ORIG_AWAIT_ACK = 56,
    VOICE_ORIG_ACCEPTED = 57,
    VOICE_ORIG_REFUSED = 58,
    VOICE_ANS_START = 59,
    VOICE_ANS_CI_LISTEN = 60,
    VOICE_ANS_AWAIT_DUAL_TONE = 61,
    VOICE_ANS_AWAIT_SINGLE_TONE = 63,
    VOICE_ANS_TRANSMITTER_START = 64,
    VOICE_ANS_SEND_CL = 65,
    VOICE_ANS_CL_SENT = 66,
    VOICE_ANS_AWAIT_CARRIER = 67,
    VOICE_ANS_AWAIT_MS = 68,
    VOICE_ANS_ACK_PAUSE = 69,
    VOICE_ANS_SEND_ACK = 70,
    VOICE_ANS_NAK_PAUSE = 71,
    VOICE_ANS_SEND_NAK = 72,
    VOICE_ANS_REPLY_SENT = 73,
    VOICE_ANS_SETTLE = 74,
    VOICE_ANS_DONE = 75,
    VOICE_ANS_HOLD = 76,  // nothing more to do
};

// The state's name for traces and test failures ("?" for a number no state has).
const char* v8bis_dte_state_name(V8bisDteState state);
const char* v8bis_state_name(V8bisState state);
std::ostream& operator<<(std::ostream& out, V8bisDteState state);
std::ostream& operator<<(std::ostream& out, V8bisState state);

extern V8bisDteState v8bis_state;
extern V8bisState dp_v8bis_state;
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
