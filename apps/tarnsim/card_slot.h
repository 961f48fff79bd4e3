// The card in the simulated machine: its DSP host port on the port-I/O bus at
// the I/O base the socket enabler programs, on the interrupt line it routes.
#pragma once

#include <memory>

#include "apps/tarnsim/nt_boot.h"
#include "sim/cardbus.h"
#include "sim/dsp_card.h"

namespace tarnsim {

inline constexpr std::uint16_t kDspBase = kCardIoBase;
inline constexpr unsigned kDspLine = kCardLine;

// Puts the card's DSP in place, at the I/O base and on the interrupt line of
// the enabler's parameters in the registry (kDspBase and kDspLine when it
// has none); it stays while the returned object lives.
std::unique_ptr<sim::DspCard> install_card();
// The modem card's one function as it comes out of the factory: its PCI
// identifiers, base-address registers and card information structure.
void build_modem_card(sim::CardBusCard& card);

}  // namespace tarnsim
