/*
 * Checks PCI configuration reads and the unmuting of a CardBus controller's audio path against a
 * simulated bus. Each test resets the bus, places devices and then inspects the port log or the
 * log of configuration writes. Bus 0 is covered through ll_set_pci_id, another bus through
 * TavrelSound_Enable.
 */
#include "controller/core/board.h"
#include "controller/datapump/pci_config.h"
#include "sim/bus.h"
#include "tests/board/audio_path.h"

using namespace modem;

namespace {

class AudioPath : public ::testing::Test {
protected:
    void SetUp() override { sim::pci_reset(); }
};

TEST_F(AudioPath, ConfigurationWordThroughThePorts) {
    sim::pci_add_function(0, 5, 1, 0x1179, 0x060A);
    sim::io_log().clear();
    sim::io_log_enable(true);
    EXPECT_EQ(PciRead_word1(0, 5, 0x02, 1), 0x060A);
    EXPECT_EQ(PciRead_word1(0, 5, 0x00, 1), 0x1179);
    EXPECT_EQ(PciRead_word1(0, 6, 0x00, 0), 0xFFFF);
    sim::io_log_enable(false);
    const auto& log = sim::io_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].port, 0xCF8);
    // Bit 31 enables the access, device 5 gives 5 << 11 = 0x2800 and function 1 gives 0x100.
    // Offset 2 is dropped here and comes back in the data port, 0xCFC + 2.
    EXPECT_EQ(log[0].value, 0x80002900u) << "the address names the dword";
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[1].port, 0xCFE);
    EXPECT_EQ(log[1].width, 2) << "a word, within the data window";
}

TEST_F(AudioPath, EnabledOnBusZeroThroughTheConfigurationPorts) {
    // The check for exactly two logged writes fails if this device is touched.
    sim::pci_add_function(0, 2, 0, 0x1179, 0x0617);  // another device of the same maker
    auto before = audio_path::place(0, 9, 0x060A);
    ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    audio_path::expect_unmuted(0, 9, before);
}

TEST_F(AudioPath, EnabledOnAnotherBusThroughTheBusData) {
    auto before = audio_path::place(2, 7);
    TavrelSound_Enable();
    audio_path::expect_unmuted(2, 7, before);
}

TEST_F(AudioPath, NothingWrittenWithoutTheController) {
    sim::pci_add_function(0, 1, 0, 0x8086, 0x1234);
    sim::pci_add_function(3, 4, 0, 0x1179, 0x0617);
    TavrelSound_Enable();
    EXPECT_TRUE(sim::pci_write_log().empty());
}

}  // namespace
