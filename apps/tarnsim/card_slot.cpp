#include "apps/tarnsim/card_slot.h"

#include <cstring>
#include <vector>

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

void build_modem_card(sim::CardBusCard& card) {
    sim::CardFunction& f = card.add_function(0x115D, 0x0104, 0x078000);
    f.set_subsystem(0x115D, 0x0052);  // a board with data, fax and voice
    f.set_revision(0x21);
    f.set_bar(0x10, true, 8);
    f.set_bar(0x14, false, 4096);
    f.set_bar(0x18, true, 256);
    // A card information structure: version strings, the maker, the end.
    std::vector<std::uint8_t> rom(0x100, 0x00);
    auto tuple = [&rom](std::uint8_t code, std::vector<std::uint8_t> body) {
        rom.push_back(code);
        rom.push_back(static_cast<std::uint8_t>(body.size()));
        rom.insert(rom.end(), body.begin(), body.end());
    };
    std::vector<std::uint8_t> vers{5, 0};
    for (const char* s : {"Mirsol", "CardBus Modem", "RV56 CardBus"}) {
        vers.insert(vers.end(), s, s + std::strlen(s));
        vers.push_back(0);
    }
    vers.push_back(0xFF);
    tuple(0x15, vers);
    tuple(0x20, {0x05, 0x01, 0x81, 0x10, 0x82});  // manufacturer 0x0105, card 0x81, type 0x1082
    rom.push_back(0xFF);
    f.set_cis(0x107, rom);
}

std::unique_ptr<sim::DspCard> install_card() {
    // A ROM that does V.90: the controller tries V.90 where the call asks
    // for it, and a call to an analogue modem trains in V.34. The enabler
    // programs the socket's window and interrupt routing from its
    // parameters, so the card answers where they say.
    const auto base = static_cast<std::uint16_t>(enabler_parameter(u"IoBaseAddress", kDspBase));
    return std::make_unique<sim::DspCard>(base, enabler_parameter(u"InterruptNumber", kDspLine), sim::kRomNewerLater);
}

}  // namespace tarnsim
