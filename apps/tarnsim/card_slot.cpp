#include "apps/tarnsim/card_slot.h"

#include "platform/nt/registry_store.h"

namespace tarnsim {

namespace {

// A DWORD of the enabler's parameters, or the default when it has none.
unsigned enabler_parameter(std::u16string_view name, unsigned fallback) {
    ntsim::RegKey* key =
        ntsim::registry().find(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelmen\\Parameters");
    const ntsim::RegValue* v = key == nullptr ? nullptr : key->find_value(name);
    if (v == nullptr || v->type != REG_DWORD || v->data.size() != 4) return fallback;
    return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<unsigned>(v->data[3]) << 24;
}

}  // namespace

std::unique_ptr<sim::DspCard> install_card() {
    // A ROM that does V.90: the controller tries V.90 where the call asks
    // for it, and a call to an analogue modem trains in V.34. The enabler
    // programs the socket's window and interrupt routing from its
    // parameters, so the card answers where they say.
    const auto base = static_cast<std::uint16_t>(enabler_parameter(u"IoBaseAddress", kDspBase));
    return std::make_unique<sim::DspCard>(base, enabler_parameter(u"InterruptNumber", kDspLine), sim::kRomNewerLater);
}

}  // namespace tarnsim
