// Stand-in: the data pump's V.8bis code is not built yet. Its power-up
// initialisation already places the control record and the two message
// buffers in the V.42bis storage, so that +A8T has somewhere to put them.
// V.8bis stays off: no V.8bis signal is detected and every exchange the
// modem could start is declined.
#include <new>

#include "controller/core/regs.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/v8bis.h"

namespace modem {

static_assert(sizeof(v8bis_record) <= sizeof right && alignof(v8bis_record) <= alignof(std::uint16_t));
static_assert(2 * V8BIS_MSG_SIZE <= V42BIS_DICT_ENTRIES);

v8bis_record* v8bis_ptr;
std::uint8_t* v8bis_msg1;
std::uint8_t* v8bis_msg2;

void v8bis_power_up_init() {
    v8bis_ptr = ::new (static_cast<void*>(right)) v8bis_record{};
    v8bis_msg1 = symbol;
    v8bis_msg2 = symbol + V8BIS_MSG_SIZE;
    S[106] = 1;
    for (std::uint8_t& option : V8bis_Options) option = 0;
}

void v8bis_init() {}
void v8bis_new_cmd() {}
void v8bis_rx_reset() {}
void v8bis_dte_cmd_tones_detection_setup() {}
void v8bis_in_cmd_state() {}
void v8bis_reset() {}
void v8bis_app_reset() {}
void v8bis_dte_control_background() {}
std::uint8_t v8bis_dualtones_detect() { return 0; }
std::uint8_t v8bis_datacall_dualtones_detect() { return 0; }

std::uint8_t dp_v8bis_originate() { return 0; }
std::uint8_t dp_v8bis_answer() { return 0; }
std::uint8_t dp_v8bis_voice_originate() { return 0; }
std::uint8_t dp_v8bis_voice_answer() { return 0; }
std::uint8_t dp_v8bis_orig_background() { return 0; }
std::uint8_t dp_v8bis_ans_background() { return 0; }
void dp_v8bis_voice_orig_background() {}
void dp_v8bis_voice_ans_background() {}

std::uint8_t rx_v8bis_cl_msg[RX_V8BIS_CL_MSG_SIZE];
std::uint8_t rx_manuf_id_2nd_byte;
void v8bis_clear_dsp_ram_from_vcid() {}

}  // namespace modem
