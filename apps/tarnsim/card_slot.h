// The CardBus socket of the simulated machine with the maker's modem card in
// it: the host bridge, a PCI-to-CardBus bridge on bus 0, and the card, whose
// DSP answers where the card's base-address register and the bridge's I/O
// window place it, on the line the bridge routes the card's interrupt to.
// Every runner's machine has this one card: on NT 4.0 the socket enabler
// powers and programs it, with card services the PC Card manager does, and on
// Windows 2000 the system's own CardBus driver (configure, below).
#pragma once

#include <cstdint>
#include <memory>

#include "sim/cardbus.h"
#include "sim/cardbus_modem.h"

namespace tarnsim {

// The card's ports and interrupt as the machines are configured: the
// enabler's parameters of a fresh NT 4.0 machine, the resources the Windows
// 2000 machine assigns.
inline constexpr std::uint16_t kDspBase = 0xF500;
inline constexpr unsigned kDspLine = 10;
// The bridge's place on the PCI bus; the PC Card manager's socket 0.
inline constexpr int kBridgeDevice = 0x0A;

class CardSlot {
public:
    // The bridges on the PCI bus and the card in the socket (a ROM that does
    // V.90: the controller tries V.90 where the call asks for it, and a call
    // to an analogue modem trains in V.34), not yet powered or programmed.
    CardSlot();
    ~CardSlot();
    CardSlot(const CardSlot&) = delete;
    CardSlot& operator=(const CardSlot&) = delete;

    sim::CardBusBridge& bridge() { return *bridge_; }
    sim::CardBusModem& card() { return *card_; }
    const sim::CardBusModem& card() const { return *card_; }

    // What the system's CardBus driver does where no enabler runs: powers
    // the socket, opens the bridge's I/O window over the card's 8 ports at
    // base, routes the card's interrupt to line and writes base into the
    // card's register with its I/O decoding on.
    void configure(std::uint16_t base, unsigned line);

private:
    std::unique_ptr<sim::CardBusBridge> bridge_;
    std::unique_ptr<sim::CardBusModem> card_;
};

}  // namespace tarnsim
