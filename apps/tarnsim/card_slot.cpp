#include "apps/tarnsim/card_slot.h"

#include "controller/core/outside.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dsp.h"
#include "port/nt4/dsp_interrupt.h"

namespace tarnsim {

std::unique_ptr<sim::DspCard> install_card() {
    // A ROM that does V.90: the controller tries V.90 where the call asks
    // for it, and a call to an analogue modem trains in V.34.
    auto card = std::make_unique<sim::DspCard>(kDspBase, kDspLine, sim::kRomNewerLater);
    modem::BaseAddress = kDspBase;
    modem::Irq = kDspLine;
    modem::V16550_IRQ_Number = kDspLine;
    port_nt4::connect_dsp_interrupt(kDspLine);
    return card;
}

}  // namespace tarnsim
