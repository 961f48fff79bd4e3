#include "apps/tarnsim/card_slot.h"

namespace tarnsim {

std::unique_ptr<sim::DspCard> install_card() {
    // The simulated DSP has a data-call personality only (no K56flex or V.90
    // receiver), so it presents the older ROM, whose version the controller
    // knows does neither: calls train in V.34.
    return std::make_unique<sim::DspCard>(kDspBase, kDspLine, sim::kRomOlder57);
}

}  // namespace tarnsim
