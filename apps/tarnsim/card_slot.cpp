#include "apps/tarnsim/card_slot.h"

#include "controller/core/outside.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dsp.h"
#include "port/nt4/dsp_interrupt.h"

namespace tarnsim {

std::unique_ptr<sim::DspCard> install_card() {
    // The simulated DSP has a data-call personality only (no K56flex or V.90
    // receiver), so it presents the older ROM, whose version the controller
    // knows does neither: calls train in V.34.
    auto card = std::make_unique<sim::DspCard>(kDspBase, kDspLine, sim::kRomOlder57);
    modem::BaseAddress = kDspBase;
    modem::Irq = kDspLine;
    modem::V16550_IRQ_Number = kDspLine;
    port_nt4::connect_dsp_interrupt(kDspLine);
    return card;
}

}  // namespace tarnsim
