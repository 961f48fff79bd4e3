// Stand-ins: V.8 on the host side is not built yet; no call indicator is sent
// or detected and no indication is reported.
#include "controller/datapump/v8.h"

namespace modem {

void dp_v8_originate_msg() {}
void dp_v8_orig_no_ans_msg() {}
void v8_ci_orig() {}
void v8_ci_ans_init() {}
std::uint8_t v8_ci_sequence_detected() { return 0; }
void dp_detect_v8_tones_cmd() {}
std::uint8_t dp_v8_tone_detected() { return 0; }
void dp_detect_cm() {}

}  // namespace modem
