/*
 * Puts simulated CardBus cards into simulated bridges and lets the PC Card manager find them. A
 * bridge is handed a bare pointer while cards_ owns the card, so a card leaves its bridge before
 * it is destroyed. The manager learns of a change when it is polled.
 */
#include "tests/cardsvc/card_sockets.h"

#include <string>

#include "platform/pcmcia/pcmcia.h"

namespace cardsvc_test {

CardSpec our_card(std::vector<std::uint8_t> cftable) {
    CardSpec c;
    sim::CardBusModemIdentity maker;
    c.tuples = sim::cardbus_modem_tuples(maker);
    // Tuple 2 is the configuration-table entry; the others stay as the simulator builds them.
    c.tuples[2].second = std::move(cftable);
    return c;
}

Sockets::~Sockets() { clear(); }

void Sockets::clear() {
    bridges_.clear();  // each pulls its card
    cards_.clear();
}

void Sockets::install(int n) {
    clear();
    pcmcia::install(static_cast<USHORT>(n));
    for (int i = 0; i < n; ++i) {
        bridges_.push_back(std::make_unique<sim::CardBusBridge>(0, 0x0A + i, 0, 0x104C, 0xAC50));
        cards_.push_back(nullptr);
        pcmcia::attach_bridge(static_cast<USHORT>(i), 0, 0x0A + i, 0);
    }
}

void Sockets::insert(int socket, const CardSpec& spec, bool announce) {
    if (cards_.at(socket)) remove(socket);
    auto card = std::make_unique<sim::CardBusCard>();
    sim::CardFunction& f = card->add_function(static_cast<std::uint16_t>(spec.id),
                                              static_cast<std::uint16_t>(spec.id >> 16), 0x078000);
    f.set_subsystem(static_cast<std::uint16_t>(spec.subsystem), static_cast<std::uint16_t>(spec.subsystem >> 16));
    f.set_bar(0x10, true, 8);
    f.set_bar(0x14, true, 8);
    f.set_cis(sim::kCisPointerInRom, sim::cis_rom(spec.tuples));
    bridges_.at(socket)->insert(card.get());
    cards_[socket] = std::move(card);
    if (announce) pcmcia::poll();
}

void Sockets::remove(int socket) {
    bridges_.at(socket)->remove();
    // Polled while the card object still exists, so the removal is handled before it is freed.
    pcmcia::poll();
    cards_.at(socket).reset();
}

}  // namespace cardsvc_test
