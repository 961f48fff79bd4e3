// Stand-ins: the dual-port transfers between the DSP and the DCE rings, and
// the PCM intake, wait for the rings; until then the interrupt moves no data.
#include "controller/datapump/dsp.h"
#include "controller/pcm/pcm_intake.h"

namespace modem {

void dual_port_tx() {}
void dual_port_rx() {}
void io_dual_port_rx() {}

}  // namespace modem
