// The DSP interrupt connected on its own: the controller's interrupt body on
// the card's interrupt line through an interrupt object, for a controller
// run without a modem driver (the drivers connect theirs with their COM
// port).
#pragma once

#include <cstdint>

#include "platform/nt/ntke.h"

namespace port_nt4 {

// false when the line has no vector or the interrupt cannot be connected.
// The interrupt as the port's resource record describes it: its bus, level
// and vector through HalGetInterruptVector, its mode and sharing, on the
// processors given (0: those the vector answers).
bool connect_dsp_interrupt(INTERFACE_TYPE bus_type, ULONG bus, ULONG level, ULONG vector, KINTERRUPT_MODE mode,
                           BOOLEAN shared, KAFFINITY affinity);
// An ISA line, latched, not shared, on processor 0 (tests of the controller).
bool connect_dsp_interrupt(std::uint32_t line);
void disconnect_dsp_interrupt();

}  // namespace port_nt4
