// Stand-ins: voice data and caller-ID reception are not built yet; these
// modes do nothing and end at once.
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/protocols.h"

namespace modem {

std::uint16_t io_voice_count;
void io_voice_init(std::uint32_t) {}
std::uint8_t io_voice_background() { return 0; }

void io_cid_init() {}
std::uint8_t io_rx_cid() { return 0; }

}  // namespace modem
