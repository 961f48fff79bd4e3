// The card in the simulated machine: its DSP host port on the port-I/O bus,
// its interrupt line connected to the controller's interrupt body, and the
// resource values that discovery hands the controller.
#pragma once

#include <memory>

#include "sim/dsp_card.h"

namespace tarnsim {

inline constexpr std::uint16_t kDspBase = 0x300;
inline constexpr unsigned kDspLine = 10;

// Puts the card in place; it stays while the returned object lives.
std::unique_ptr<sim::DspCard> install_card();

}  // namespace tarnsim
