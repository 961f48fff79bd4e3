/*
 * Checks a simulated PCI configuration space through two routes: the address and data ports 0xCF8
 * and 0xCFC, and the HAL bus-data calls. The fixture resets the simulator and adds one function at
 * bus 0, device 3, function 1 before each test. Writes made by either route are read back straight
 * from the simulator.
 */
#include <gtest/gtest.h>

#include "platform/nt/hal.h"
#include "sim/pci.h"

namespace {

ULONG slot(ULONG device, ULONG function) {
    PCI_SLOT_NUMBER s{};
    s.u.bits.DeviceNumber = device;
    s.u.bits.FunctionNumber = function;
    return s.u.AsULONG;
}

void select(ULONG bus, ULONG device, ULONG function, ULONG offset) {
    WRITE_PORT_ULONG(port_address<ULONG>(0xCF8), 0x80000000u | bus << 16 | device << 11 | function << 8 | offset);
}

class Pci : public ::testing::Test {
protected:
    void SetUp() override {
        sim::pci_reset();
        sim::PciConfig& c = sim::pci_add_function(0, 3, 1, 0x1179, 0x060A);
        // Each byte from 4 up holds its own offset, so a value read shows where it came from;
        // bytes 0 to 3 keep the vendor and device ids.
        for (int i = 4; i < sim::kPciConfigSize; ++i) c[i] = static_cast<std::uint8_t>(i);
    }
};

TEST_F(Pci, Mechanism1ReadsAndWritesThroughTheDataWindow) {
    select(0, 3, 1, 0xA4);
    // 3 << 11 is 0x1800 and 1 << 8 is 0x100; with the enable bit and offset 0xA4 that gives
    // 0x800019A4.
    EXPECT_EQ(READ_PORT_ULONG(port_address<ULONG>(0xCF8)), 0x800019A4u);
    EXPECT_EQ(READ_PORT_ULONG(port_address<ULONG>(0xCFC)), 0xA7A6A5A4u);
    EXPECT_EQ(READ_PORT_USHORT(port_address<USHORT>(0xCFE)), 0xA7A6);
    EXPECT_EQ(READ_PORT_UCHAR(port_address<UCHAR>(0xCFD)), 0xA5);
    select(0, 3, 1, 0x02);
    EXPECT_EQ(READ_PORT_USHORT(port_address<USHORT>(0xCFE)), 0x060A) << "device id";

    select(0, 3, 1, 0xA6);  // the low address bits do not move the window
    WRITE_PORT_USHORT(port_address<USHORT>(0xCFE), 0x1234);
    // Port 0xCFE is two bytes into the window at 0xA4, so only 0xA6 and 0xA7 change.
    EXPECT_EQ(sim::pci_read(0, 3, 1, 0xA4, 4), 0x1234A5A4u);
    ASSERT_EQ(sim::pci_write_log().size(), 1u);
    EXPECT_EQ(sim::pci_write_log()[0].offset, 0xA6);
    EXPECT_EQ(sim::pci_write_log()[0].width, 2);

    select(0, 4, 0, 0x00);
    EXPECT_EQ(READ_PORT_ULONG(port_address<ULONG>(0xCFC)), 0xFFFFFFFFu) << "nothing there";
    WRITE_PORT_ULONG(port_address<ULONG>(0xCF8), 0x00001800u);
    EXPECT_EQ(READ_PORT_ULONG(port_address<ULONG>(0xCFC)), 0xFFFFFFFFu) << "enable bit clear";
    WRITE_PORT_ULONG(port_address<ULONG>(0xCFC), 0);
    // The log still holds just the earlier write: one made with the enable bit clear is not
    // recorded.
    EXPECT_EQ(sim::pci_write_log().size(), 1u);
}

TEST_F(Pci, HalBusData) {
    UCHAR buf[64];
    EXPECT_EQ(HalGetBusData(PCIConfiguration, 0, slot(3, 1), buf, 64), 64u);
    EXPECT_EQ(buf[0] | buf[1] << 8, 0x1179);
    EXPECT_EQ(buf[63], 63);

    EXPECT_EQ(HalGetBusData(PCIConfiguration, 0, slot(3, 0), buf, 64), 2u) << "empty slot";
    EXPECT_EQ(buf[0] | buf[1] << 8, PCI_INVALID_VENDORID);
    EXPECT_EQ(HalGetBusData(PCIConfiguration, 1, slot(0, 0), buf, 64), 0u) << "no bus 1";
    EXPECT_EQ(HalGetBusData(Cmos, 0, slot(3, 1), buf, 64), 0u);

    // 256 - 0xF0 leaves 16 bytes.
    EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, slot(3, 1), buf, 0xF0, 64), 16u) << "cut at 256";
    EXPECT_EQ(buf[0], 0xF0);

    UCHAR word[2] = {0x55, 0xAA};
    EXPECT_EQ(HalSetBusDataByOffset(PCIConfiguration, 0, slot(3, 1), word, 0xA4, 2), 2u);
    EXPECT_EQ(sim::pci_read(0, 3, 1, 0xA4, 4), 0xA7A6AA55u);
    EXPECT_EQ(HalSetBusDataByOffset(PCIConfiguration, 0, slot(3, 0), word, 0xA4, 2), 0u);
    EXPECT_EQ((*sim::pci_config(0, 3, 1))[0xA5], 0xAA);

    sim::pci_add_function(2, 0, 0, 0x8086, 0x1234);
    EXPECT_EQ(sim::pci_bus_count(), 3) << "buses up to the highest used exist";
    // Bus 1 gave 0 before; now it exists but is empty, so the call returns the 2 bytes of an
    // invalid vendor id.
    EXPECT_EQ(HalGetBusData(PCIConfiguration, 1, slot(0, 0), buf, 64), 2u);
}

}  // namespace
