// PCI configuration access, the function search and the system services of
// the enabler's lowest layer.
#include <gtest/gtest.h>

#include "enabler/pci_access.h"
#include "sim/bus.h"
#include "sim/pci.h"

namespace {

using kelmen::PciLocation;

// The access method is a global of the enabler and some tests change it, so it is put back to
// mechanism #1 both before and after each test.
class PciAccess : public ::testing::Test {
protected:
    void SetUp() override {
        sim::pci_reset();
        kelmen::PCIAccessMethod = 1;
    }
    void TearDown() override {
        kelmen::PCIAccessMethod = 1;
        sim::io_fault_clear();
    }
};

// The four bytes start as the dword 0x1234010A. Writing 0x55 at 0x3D may change only the second
// byte, giving 0x1234550A, and the word at 0x3E only the upper half, giving 0xBEEF550A. The
// simulator is read directly, so a mistake shared by the enabler's read and write paths cannot
// hide.
TEST_F(PciAccess, PartialAccessesKeepTheRestOfTheDword) {
    sim::PciConfig& c = sim::pci_add_function(0, 3, 0, 0x104C, 0xAC50);
    c[0x3C] = 0x0A;
    c[0x3D] = 0x01;
    c[0x3E] = 0x34;
    c[0x3F] = 0x12;
    const USHORT at = PciLocation(0, 3, 0);
    EXPECT_EQ(kelmen::PCIWriteCfgByte(at, 0x3D, 0x55), 0);
    EXPECT_EQ(sim::pci_read(0, 3, 0, 0x3C, 4), 0x1234550Au);
    EXPECT_EQ(kelmen::PCIWriteCfgWord(at, 0x3E, 0xBEEF), 0);
    EXPECT_EQ(sim::pci_read(0, 3, 0, 0x3C, 4), 0xBEEF550Au);
    EXPECT_EQ(kelmen::PCIReadCfgByte(at, 0x3D), 0x55);
    EXPECT_EQ(kelmen::PCIReadCfgWord(at, 0x3E), 0xBEEF);
    EXPECT_EQ(kelmen::PCIReadCfgWord(at, 0x02), 0xAC50);
    EXPECT_EQ(kelmen::PCIReadCfgDWord(PciLocation(0, 4, 0), 0), 0xFFFFFFFFu) << "no function there";
}

// In 0x070002 the base class is 07, the subclass 00 and the interface 02. The first function has
// interface 00 and still matches. The index counts matches only: the function at device 6 has base
// class 02, and if it were counted it would take index 1 ahead of the one on bus 1.
TEST_F(PciAccess, FindClassCodeComparesBaseClassAndSubclassOnly) {
    sim::pci_add_function(0, 5, 0, 0x8086, 0x1234)[0x0B] = 0x07;  // serial controller, interface 0x00
    sim::PciConfig& second = sim::pci_add_function(1, 2, 1, 0x11C1, 0x0440);
    second[0x09] = 0x02;
    second[0x0B] = 0x07;
    sim::pci_add_function(0, 6, 0, 0x8086, 0x5678)[0x0B] = 0x02;  // something else
    USHORT at = 0;
    EXPECT_EQ(kelmen::PCIFindClassCode(0x070002, 0, &at), 0);
    EXPECT_EQ(at, PciLocation(0, 5, 0));
    EXPECT_EQ(kelmen::PCIFindClassCode(0x070002, 1, &at), 0);
    EXPECT_EQ(at, PciLocation(1, 2, 1));
    EXPECT_EQ(kelmen::PCIFindClassCode(0x070002, 2, &at), kelmen::PCI_CLASS_NOT_FOUND);
}

// Bus 4 holds nothing but device 31, so the highest bus reported stays 3.
TEST_F(PciAccess, GetInfoFindsTheHighestBusWithADeviceAmongDevices0To30) {
    sim::pci_add_function(0, 0, 0, 0x8086, 0x7190);
    sim::pci_add_function(3, 5, 0, 0x8086, 0x1234);
    sim::pci_add_function(4, 31, 0, 0x8086, 0x1234);  // device 31 is not looked at
    UCHAR mechanism = 0, major = 0, minor = 0, last = 0;
    EXPECT_EQ(kelmen::PCIGetInfo(&mechanism, &major, &minor, &last), 0);
    EXPECT_EQ(mechanism, 1);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0x10);
    EXPECT_EQ(last, 3);
}

TEST_F(PciAccess, BiosInterface) {
    sim::pci_add_function(0, 3, 0, 0x104C, 0xAC50);
    const USHORT at = PciLocation(0, 3, 0);
    EXPECT_EQ(kelmen::PCIBIOSPresent(), 0);
    EXPECT_EQ(kelmen::PCISetHardwareInterrupt(at, 0x0A, 11), kelmen::PCI_NO_INTERRUPT_ROUTING)
        << "mechanism #1 cannot route interrupts";

    // A request for method 5 ends with method 0 in force, the BIOS path that the rest of this test
    // exercises.
    EXPECT_EQ(kelmen::PCISetAccessMethod(5), 0);
    EXPECT_EQ(kelmen::PCIAccessMethod, 0);
    // The BIOS interface refuses configuration cycles: reads come back as
    // all ones (as from an empty slot), writes report the failure.
    EXPECT_EQ(kelmen::PCIReadCfgByte(at, 0), 0xFF);
    EXPECT_EQ(kelmen::PCIReadCfgWord(at, 0), 0xFFFF);
    EXPECT_EQ(kelmen::PCIReadCfgDWord(at, 0), 0xFFFFFFFFu);
    EXPECT_EQ(kelmen::PCIWriteCfgByte(at, 0x3C, 1), kelmen::PCI_BIOS_ACCESS_FAILED);
    // The refused write must not have reached configuration space at all, which the return code
    // alone would not show.
    EXPECT_TRUE(sim::pci_write_log().empty());
    USHORT found;
    EXPECT_EQ(kelmen::PCIFindClassCode(0x060700, 0, &found), kelmen::PCI_CLASS_NOT_FOUND);
    // The same call fails differently here than under mechanism #1: the general BIOS failure code
    // comes back with 0x81 combined into it.
    EXPECT_EQ(kelmen::PCISetHardwareInterrupt(at, 0x0A, 11), kelmen::PCI_BIOS_CALL_FAILED | 0x81);
    UCHAR mechanism, major, minor, last;
    EXPECT_EQ(kelmen::PCIGetInfo(&mechanism, &major, &minor, &last), 0);
}

// A device on the ports that mechanism #2's window covers.
class Ports : public sim::IoDevice {
public:
    // The fixed pattern differs from the configuration data used in the test, so a read shows
    // whether the port reached this device or the configuration window.
    std::uint32_t io_read(std::uint16_t, int) override { return 0x12345678; }
    void io_write(std::uint16_t, std::uint32_t, int) override {}
};

TEST_F(PciAccess, Mechanism2) {
    Ports ports;
    // Mechanism #2 puts the device number in bits 8 to 11 of a port starting at 0xC000, so device
    // 4 appears at 0xC400, exactly where this device sits.
    sim::io_map(0xC400, 0x10, &ports);
    sim::pci_add_function(2, 4, 3, 0x1180, 0x0476)[0x40] = 0x11;
    const USHORT at = PciLocation(2, 4, 3);
    EXPECT_EQ(kelmen::PCISetAccessMethod(2), 2);
    EXPECT_EQ(kelmen::PCIReadCfgWord(at, 0), 0x1180);
    EXPECT_EQ(kelmen::PCIWriteCfgByte(at, 0x41, 0x22), 0);
    // The neighbouring byte 0x11 at 0x40 survives the write of 0x22 at 0x41.
    EXPECT_EQ(sim::pci_read(2, 4, 3, 0x40, 4) & 0xFFFF, 0x2211u);
    // Cut to four bits, 20 becomes 4, which exists at this bus and function; all ones proves that
    // the number was refused and not shortened.
    EXPECT_EQ(kelmen::PCIReadCfgDWord(PciLocation(2, 20, 3), 0), 0xFFFFFFFFu)
        << "devices above 15 are out of the mechanism's reach, not aliases of 4";
    EXPECT_EQ(sim::io_read(0xC400, 4), 0x12345678u) << "the window is closed again after each access";
    // The bus was given a pointer to a local object, so the mapping has to go before the object
    // does.
    sim::io_unmap(&ports);
}

TEST_F(PciAccess, NextIORange) {
    struct Case {
        USHORT base;
        USHORT length;
        kelmen::CbmStatus status;
        USHORT next;
    };
    // The next base is the old one plus the length, provided that the whole next range fits. From
    // 0xFFF0 it is 0xFFF8, whose eight ports end exactly at 0xFFFF. From 0xFFF4 it would be
    // 0xFFFC, ending at 0x10003, so the call fails and leaves the base as it was.
    const Case cases[] = {
        {248, 8, 0, 256},
        {0, 0, 0, 256},  // an unset base starts at the first range offered
        {0x300, 8, 0, 0x308},
        {0xFFF0, 8, 0, 0xFFF8},
        {0xFFFF, 8, kelmen::SYS_NO_IO_RANGE, 0xFFFF},
        {0xFFF4, 8, kelmen::SYS_NO_IO_RANGE, 0xFFF4},  // the next range would pass 0xFFFF
    };
    for (const Case& c : cases) {
        USHORT base = c.base;
        EXPECT_EQ(kelmen::SysGetNextIO(&base, c.length), c.status) << c.base;
        EXPECT_EQ(base, c.next) << c.base;
    }
}

}  // namespace
