// Stand-in: the data pump's V.8bis code is not built yet. Its power-up
// initialisation already places the control record and the two message
// buffers in the V.42bis storage, so that +A8T has somewhere to put them.
#include <new>

#include "controller/core/regs.h"
#include "controller/datalink/v42bis.h"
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

}  // namespace modem
