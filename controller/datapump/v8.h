// V.8 on the host side: the call indicator sent and received, the two-tone
// CI detector and the +A8 indications.
#pragma once

#include <cstdint>

namespace modem {

// CI receiver and two-tone detector states, the call-function octet being
// received and the stamp of the detector's last transition.
extern std::uint32_t v8_ci_seq_state;
extern std::uint16_t rx_ci_octet;
extern std::uint32_t v8_ci_tone_state;
extern std::uint16_t ci_tone_timer;

// The start of every +A8 indication (S3, S4, "+A8"), and +A8A:ch when the
// originate behaviour asks for indications.
void dp_a8_msg();
void dp_a8a_msg(char ch);
// The low byte of value as two upper-case hexadecimal digits; returns 2.
std::uint8_t dp_hex_to_hexascii(char* buffer, std::uint16_t value);

// Four CIs with call-function octet c as one raw bit stream of 15 DCE
// entries, least significant bit first.
inline constexpr int V8_CI_ENTRIES = 15;
void v8_ci_build(std::uint8_t c, std::uint16_t* entries);

void dp_v8_originate_msg();
void dp_v8_orig_no_ans_msg();
void v8_ci_orig();
void v8_ci_ans_init();
std::uint8_t v8_ci_sequence_detected();
void dp_detect_v8_tones_cmd();
std::uint8_t dp_v8_tone_detected();
void dp_detect_cm();

}  // namespace modem
