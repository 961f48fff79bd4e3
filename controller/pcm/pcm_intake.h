// PCM intake: symbol bytes from the DSP interrupt into the PDM ring.
#pragma once

namespace modem {

// Interrupt side: takes one dual-port receive transfer in the 56K and V.90
// receive modes.
void io_dual_port_rx();

}  // namespace modem
