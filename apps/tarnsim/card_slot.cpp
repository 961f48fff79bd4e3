/*
 * Builds the simulated PCI bus with a bridge and the modem card in its socket, then, through
 * configure, does the register writes that make the card answer at a given port base and interrupt
 * line.
 */
#include "apps/tarnsim/card_slot.h"

#include "sim/pci.h"

namespace tarnsim {

namespace {

constexpr int kCardBus = 1;  // the bridge's secondary bus, where the card answers

}  // namespace

CardSlot::CardSlot() {
    sim::pci_add_function(0, 0, 0, 0x8086, 0x7190);  // host bridge
    bridge_ = std::make_unique<sim::CardBusBridge>(0, kBridgeDevice, 0, 0x104C, 0xAC50);
    card_ = std::make_unique<sim::CardBusModem>(*bridge_, sim::kRomNewerLater);
    card_->insert();
}

// The card was built on a reference to the bridge, so it goes first.
CardSlot::~CardSlot() {
    card_.reset();
    bridge_.reset();
}

void CardSlot::configure(std::uint16_t base, unsigned line) {
    bridge_->set_pci_interrupt(static_cast<int>(line));
    bridge_->preset_powered(kCardBus);
    // The limit is the last port, not a length: base 0xF500 gives 0xF500 to 0xF507.
    sim::pci_write(0, kBridgeDevice, 0, 0x2C, base, 4);  // I/O window 0: base and limit
    sim::pci_write(0, kBridgeDevice, 0, 0x30, base + 7u, 4);
    sim::pci_write(0, kBridgeDevice, 0, 0x3E, sim::pci_read(0, kBridgeDevice, 0, 0x3E, 2) & 0xFF7Fu, 2);
    sim::pci_write(0, kBridgeDevice, 0, 0x04, sim::pci_read(0, kBridgeDevice, 0, 0x04, 2) | 0x07u, 2);
    sim::pci_write(kCardBus, 0, 0, 0x10, base, 4);
    sim::pci_write(kCardBus, 0, 0, 0x3C, line, 1);
    sim::pci_write(kCardBus, 0, 0, 0x04, sim::pci_read(kCardBus, 0, 0, 0x04, 2) | 0x01u, 2);
}

}  // namespace tarnsim
