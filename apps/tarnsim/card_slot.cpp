#include "apps/tarnsim/card_slot.h"

namespace tarnsim {

std::unique_ptr<sim::DspCard> install_card() {
    // A ROM that does V.90: the controller tries V.90 where the call asks
    // for it, and a call to an analogue modem trains in V.34.
    return std::make_unique<sim::DspCard>(kDspBase, kDspLine, sim::kRomNewerLater);
}

}  // namespace tarnsim
