// V.8 on the host side: the call indicator sent and received, the two-tone
// CI detector and the +A8 indications.
#pragma once

#include <cstdint>

namespace modem {

void dp_v8_originate_msg();
void dp_v8_orig_no_ans_msg();
void v8_ci_orig();
void v8_ci_ans_init();
std::uint8_t v8_ci_sequence_detected();
void dp_detect_v8_tones_cmd();
std::uint8_t dp_v8_tone_detected();
void dp_detect_cm();

}  // namespace modem
