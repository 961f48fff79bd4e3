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
struct v8bis_record {
    std::uint8_t msg1_count;  // octets of the first message to send
    std::uint8_t msg2_count;  // octets of the second message to send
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

}  // namespace modem
