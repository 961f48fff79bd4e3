// The bridge layer against the simulated PCI-to-CardBus bridge.
#include <gtest/gtest.h>

#include "enabler/cardbus.h"
#include "enabler/pci_access.h"
#include "platform/nt/ntmm.h"
#include "tests/enabler/machine.h"

namespace {

using enabler_test::kWindow;

// Takes whatever card it is shown, so the outcome of a search does not hang on the callback.
BOOLEAN accept_all(kelmen::CardRecord*, PVOID) { return TRUE; }

std::uint64_t now_ms() {
    LARGE_INTEGER t;
    KeQueryTickCount(&t);
    // The tick count times the tick length in 100 ns units, divided by 10000, gives milliseconds;
    // the result moves in steps of one tick.
    return static_cast<std::uint64_t>(t.QuadPart) * KeQueryTimeIncrement() / 10000;
}

class Bridge : public enabler_test::Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        PHYSICAL_ADDRESS p;
        p.QuadPart = kWindow;
        // The calls below get the same page twice, as the physical address kWindow and as this
        // mapped pointer.
        mapped = static_cast<UCHAR*>(MmMapIoSpace(p, 4096, MmNonCached));
        socket.options = kelmen::SOCKET_OPTIONS_DEFAULT;
    }
    std::uint32_t bridge_reg(int offset) { return sim::pci_read(0, 0x0A, 0, offset, 4); }

    UCHAR* mapped = nullptr;
    kelmen::SocketRecord socket{};
    kelmen::CardRecord card_record{};
    kelmen::CisIdentity identity{};
};

TEST_F(Bridge, NoBridgeEndsTheSearchAtOnce) {
    const std::uint64_t start = now_ms();
    card_record.cis = &identity;
    EXPECT_EQ(kelmen::CBFindCard(&socket, &card_record, kWindow, mapped, accept_all, nullptr),
              kelmen::PCI_CLASS_NOT_FOUND);
    // With no bridge there is no power to wait for, so none of the long polls may run.
    EXPECT_LT(now_ms() - start, 5u);
}

TEST_F(Bridge, PowerThatNeverComesGood) {
    add_bridge().fail_power(true);
    insert_card();
    card_record.cis = &identity;
    const std::uint64_t start = now_ms();
    EXPECT_EQ(kelmen::CBFindCard(&socket, &card_record, kWindow, mapped, accept_all, nullptr), kelmen::CB_NO_POWER);
    // The product is 2048 ms.
    EXPECT_GE(now_ms() - start, 500u * 4096 / 1000) << "500 polls of 4096 us";
    EXPECT_EQ(bridge->socket_control(), 0u) << "the socket is switched off again";
}

// A socket reset whose power does not come back ends, after its bounded
// wait (500 polls of 10 ms), with the power failure instead of going on as
// if the card were there.
TEST_F(Bridge, ResetWhosePowerNeverComesBack) {
    add_bridge();
    insert_card();
    ASSERT_EQ(kelmen::CBFindSocket(&socket, 0), 0);
    kelmen::CBSocketStatus(&socket, kWindow, mapped);
    ASSERT_EQ(kelmen::CBSocketOn(&socket, kWindow, mapped), 0);
    // The first reset succeeds with power present, so the failure after fail_power comes from the
    // missing power and not from the setup.
    EXPECT_EQ(kelmen::CBSocketReset(&socket, kWindow, mapped), 0) << "power back at once";
    bridge->fail_power(true);
    const std::uint64_t start = now_ms();
    EXPECT_EQ(kelmen::CBSocketReset(&socket, kWindow, mapped), kelmen::CB_NO_POWER);
    const std::uint64_t took = now_ms() - start;
    // 10 ms, 500 polls of 10 ms and 150 ms make 5160 ms; the upper bound of 5260 shows that the
    // wait ends after one round.
    EXPECT_GE(took, 10u + 500u * 10 + 150);
    EXPECT_LT(took, 10u + 500u * 10 + 150 + 100);
}

TEST_F(Bridge, SocketOffClosesOnlyTheWindowsOpenedHere) {
    add_bridge();
    insert_card();
    ASSERT_EQ(kelmen::CBFindSocket(&socket, 0), 0);
    kelmen::CBSocketStatus(&socket, kWindow, mapped);
    ASSERT_EQ(kelmen::CBSocketOn(&socket, kWindow, mapped), 0);
    ASSERT_EQ(kelmen::CBOpenMemory(&socket, 0x40000000, 0x40000FFF), 0);
    // Written directly, not through CBOpenMemory, so this window was not opened by the bridge
    // layer and switching off must leave it open.
    sim::pci_write(0, 0x0A, 0, 0x24, 0x50000000, 4);  // window 1: somebody else's
    sim::pci_write(0, 0x0A, 0, 0x28, 0x50000000, 4);
    EXPECT_EQ(kelmen::CBSocketOff(&socket, card_record.location, kWindow, mapped), 0);
    // A base above its limit decodes no address, which is how window 0 is closed.
    EXPECT_EQ(bridge_reg(0x1C), 0xFFFFF000u);
    EXPECT_EQ(bridge_reg(0x20), 0u);
    EXPECT_EQ(bridge_reg(0x24), 0x50000000u);
    EXPECT_EQ(bridge_reg(0x28), 0x50000000u);
    EXPECT_EQ(bridge->socket_control(), 0u);
    EXPECT_FALSE(bridge->card_visible());
    // Bits 8 to 15 of this register hold the bus number; the shift binds tighter than the mask.
    EXPECT_EQ(bridge_reg(0x18) >> 8 & 0xFF, 0u) << "the CardBus bus number given back";
}

// Switched off, a socket whose card interrupt was routed as an ISA interrupt
// gives the interrupt line back (0xFF); one routed through the bridge's PCI
// interrupt keeps its line.
TEST_F(Bridge, SocketOffGivesBackAnIsaInterruptLine) {
    add_bridge();
    insert_card();
    ASSERT_EQ(kelmen::CBFindSocket(&socket, 0), 0);
    kelmen::CBSocketStatus(&socket, kWindow, mapped);
    ASSERT_EQ(kelmen::CBSocketOn(&socket, kWindow, mapped), 0);
    ASSERT_EQ(kelmen::CBSetISAInterrupt(&socket, 10, kWindow, mapped), 0);
    EXPECT_EQ(kelmen::CBSocketOff(&socket, card_record.location, kWindow, mapped), 0);
    EXPECT_EQ(bridge_reg(0x3C) & 0xFF, 0xFFu) << "ISA routing";

    // Switched on again for the second half, this time with bit 0x80 of the bridge control word
    // clear, which routes the interrupt through PCI.
    ASSERT_EQ(kelmen::CBSocketOn(&socket, kWindow, mapped), 0);
    sim::pci_write(0, 0x0A, 0, 0x3E, bridge_reg(0x3E) & ~0x80u, 2);
    sim::pci_write(0, 0x0A, 0, 0x3C, 11, 1);
    ASSERT_EQ(kelmen::CBGetInterrupt(&socket, kWindow, mapped), 11);
    EXPECT_EQ(kelmen::CBSocketOff(&socket, card_record.location, kWindow, mapped), 0);
    EXPECT_EQ(bridge_reg(0x3C) & 0xFF, 11u) << "PCI routing";
}

// A socket found powered whose card already decodes a bridge window belongs
// to somebody else: the search refuses it and leaves it as it is.
TEST_F(Bridge, CardDecodingABridgeWindowIsNotTaken) {
    add_bridge();
    insert_card();
    bridge->preset_powered(1);
    sim::pci_write(0, 0x0A, 0, 0x04, 0x0007, 2);
    sim::pci_write(0, 0x0A, 0, 0x2C, 0x1000, 4);  // I/O window 0
    sim::pci_write(0, 0x0A, 0, 0x30, 0x10FF, 4);
    // 0x1040 lies in the window 0x1000 to 0x10FF opened above, which makes the card count as
    // taken.
    sim::pci_write(1, 0, 0, 0x10, 0x1040, 4);  // the card's ports inside it
    card_record.cis = &identity;
    EXPECT_EQ(kelmen::CBFindCard(&socket, &card_record, kWindow, mapped, accept_all, nullptr),
              kelmen::CB_WINDOW_IN_USE);
    EXPECT_EQ(bridge->socket_control(), 0x30u);
    EXPECT_EQ(bridge_reg(0x2C), 0x1000u);
    // Bit 0 reads as 1 in an I/O base register, so the unchanged 0x1040 comes back as 0x1041.
    EXPECT_EQ(sim::pci_read(1, 0, 0, 0x10, 4), 0x1041u);
}

TEST_F(Bridge, InterruptRouting) {
    add_bridge();
    ASSERT_EQ(kelmen::CBFindSocket(&socket, 0), 0);
    // Two different numbers, 10 here and 11 in the PCI interrupt line, show which route
    // CBGetInterrupt follows.
    kelmen::CBSReg(&socket, kelmen::CB_EXCA_INTERRUPT, 10, kWindow, mapped);
    sim::pci_write(0, 0x0A, 0, 0x3C, 11, 1);
    EXPECT_EQ(kelmen::CBGetInterrupt(&socket, kWindow, mapped), 11) << "through the bridge's PCI interrupt";
    EXPECT_TRUE(socket.flags & kelmen::SOCKET_FLAG_PCI_INTERRUPT);
    // With bit 0x80 set the same call reports the ExCA value and clears the flag it set before, so
    // the flag follows the last query.
    sim::pci_write(0, 0x0A, 0, 0x3E, 0x0080, 2);
    EXPECT_EQ(kelmen::CBGetInterrupt(&socket, kWindow, mapped), 10) << "as an ISA interrupt";
    EXPECT_FALSE(socket.flags & kelmen::SOCKET_FLAG_PCI_INTERRUPT);
    EXPECT_EQ(bridge_reg(0x10), 0u) << "the socket base is given back after each register access";
}

}  // namespace
