// The maker's modem as a CardBus card: its DSP answers only where the card's
// base register and the bridge's I/O window place it while the card's I/O
// space is on, interrupts on the line the bridge routes, and is gone when
// the card is pulled.
#include <gtest/gtest.h>

#include "sim/bus.h"
#include "sim/cardbus_modem.h"
#include "sim/clock.h"
#include "sim/pci.h"

namespace {

constexpr std::uint32_t kSocketRegisters = 0xFEB00000;
constexpr std::uint16_t kBase = 0x3000;
constexpr int kCardBus = 1;

class CardBusModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::clock_use_virtual(true);
        sim::clock_set_ticks(0);
        sim::pci_reset();
        bridge = std::make_unique<sim::CardBusBridge>(0, 0x0A, 0, 0x104C, 0xAC50);
        modem = std::make_unique<sim::CardBusModem>(*bridge, sim::kRomNewerLater);
        modem->insert();
        bridge->preset_powered(kCardBus);
        bridge->config_write(0x10, kSocketRegisters, 4);
        bridge->config_write(0x04, 0x07, 2);
    }
    void TearDown() override {
        modem.reset();
        bridge.reset();
        sim::clock_use_virtual(false);
    }
    // The card's register, the bridge's window, the card's I/O space and the
    // interrupt routing, as a PC Card manager sets them.
    void place(bool window, bool io_on, bool routed) {
        sim::pci_write(kCardBus, 0, 0, 0x10, kBase, 4);
        bridge->config_write(0x2C, window ? kBase : 0xFFFFFFFC, 4);
        bridge->config_write(0x30, window ? kBase + 7u : 0, 4);
        sim::pci_write(kCardBus, 0, 0, 0x04, io_on ? 1 : 0, 2);
        bridge->mem_write(kSocketRegisters + 0x800 + 3, 9, 1);
        bridge->config_write(0x3E, routed ? 0x0380 : 0x0300, 2);
    }

    std::unique_ptr<sim::CardBusBridge> bridge;
    std::unique_ptr<sim::CardBusModem> modem;
};

struct PlaceCase {
    const char* name;
    bool window, io_on, routed;
    std::uint16_t base;
    unsigned line;
};

TEST_F(CardBusModemTest, TheDspFollowsTheSocketsWindowsAndRouting) {
    const PlaceCase cases[] = {
        {"placed and routed", true, true, true, kBase, 9},
        {"the bridge's window shut", false, true, true, 0, sim::DspCard::kNoLine},
        {"the card's I/O space off", true, false, true, 0, sim::DspCard::kNoLine},
        {"no ISA routing (no PCI interrupt either)", true, true, false, kBase, sim::DspCard::kNoLine},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        place(c.window, c.io_on, c.routed);
        ASSERT_NE(modem->dsp(), nullptr);
        EXPECT_EQ(modem->dsp()->base(), c.base);
        EXPECT_EQ(modem->interrupt_line(), c.line);
        EXPECT_EQ(sim::io_read(kBase + 1, 1) != 0xFF, c.base != 0) << "the DSP's data port answers on the bus";
    }
}

TEST_F(CardBusModemTest, PulledTheCardLeavesTheBusAndComesBackFresh) {
    place(true, true, true);
    ASSERT_NE(modem->dsp(), nullptr);
    modem->remove();
    EXPECT_EQ(modem->dsp(), nullptr);
    EXPECT_FALSE(bridge->card_inserted());
    EXPECT_EQ(modem->interrupt_line(), sim::DspCard::kNoLine);
    EXPECT_EQ(sim::io_read(kBase + 1, 1), 0xFFu) << "nothing answers at the card's ports";

    modem->insert();
    ASSERT_NE(modem->dsp(), nullptr);
    EXPECT_EQ(modem->dsp()->base(), 0) << "a fresh card decodes nothing until it is configured";
    bridge->preset_powered(kCardBus);
    place(true, true, true);
    EXPECT_EQ(modem->dsp()->base(), kBase);
}

}  // namespace
