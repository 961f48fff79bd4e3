// Stand-in: the PCM intake of the 56K and V.90 receive modes is not built
// yet; the interrupt moves no PCM data.
#include "controller/pcm/pcm_intake.h"

namespace modem {

void io_dual_port_rx() {}

}  // namespace modem
