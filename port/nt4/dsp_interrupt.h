// The DSP interrupt of the NT 4.0 port layer: connects the controller's
// interrupt body to the card's interrupt line through an interrupt object.
#pragma once

#include <cstdint>

namespace port_nt4 {

// false when the line has no vector or the interrupt cannot be connected.
bool connect_dsp_interrupt(std::uint32_t line);
void disconnect_dsp_interrupt();

}  // namespace port_nt4
