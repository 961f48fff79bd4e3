// A laptop CardBus controller that carries the modem's audio path, placed on
// the simulated PCI bus, for the tests of its enabling.
#pragma once

#include <gtest/gtest.h>

#include "sim/pci.h"

namespace audio_path {

struct Snapshot {
    sim::PciConfig function[2];
};

// Both functions of the controller at bus/device, every configuration byte
// set (the upper half of register 0xA4's dword too) and the mute bit (bit 1
// of register 0xA4) set. Returns their configuration bytes.
inline Snapshot place(int bus, int device, std::uint16_t device_id = 0x060F) {
    Snapshot s;
    for (int f = 0; f < 2; ++f) {
        sim::PciConfig& c = sim::pci_add_function(bus, device, f, 0x1179, device_id);
        for (int i = 4; i < sim::kPciConfigSize; ++i) c[i] = static_cast<std::uint8_t>(i * 7 + f);
        c[0xA4] = 0x07;
        s.function[f] = c;
    }
    return s;
}

// Only bit 1 of register 0xA4 changed in both functions, each through one
// dword written at 0xA4.
inline void expect_unmuted(int bus, int device, const Snapshot& before) {
    for (int f = 0; f < 2; ++f) {
        sim::PciConfig expected = before.function[f];
        expected[0xA4] = 0x05;
        EXPECT_EQ(*sim::pci_config(bus, device, f), expected) << "function " << f;
    }
    const auto& log = sim::pci_write_log();
    ASSERT_EQ(log.size(), 2u);
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(log[f].bus, bus);
        EXPECT_EQ(log[f].device, device);
        EXPECT_EQ(log[f].function, f);
        EXPECT_EQ(log[f].offset, 0xA4);
        EXPECT_EQ(log[f].width, 4);
    }
}

}  // namespace audio_path
