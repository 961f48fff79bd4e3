// A simulated machine for the socket enabler: a CardBus bridge on bus 0,
// the card that can sit in it, the registry loaded from a fixture, the
// kernel stand-in emptied and the clock virtual.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enabler/kelmen.h"
#include "sim/cardbus.h"

namespace enabler_test {

// CIS building.
std::vector<std::uint8_t> tuple(std::uint8_t code, const std::vector<std::uint8_t>& body);
std::vector<std::uint8_t> vers1(const std::vector<std::string>& strings);
std::vector<std::uint8_t> manfid(std::uint16_t manufacturer, std::uint8_t card, std::uint16_t maker_type);
std::vector<std::uint8_t> join(const std::vector<std::vector<std::uint8_t>>& parts);
// The maker's CIS: version strings, manufacturer identification, end.
std::vector<std::uint8_t> maker_cis(std::uint16_t maker_type = 0x1082);

std::string fixture(const std::string& name);

inline constexpr std::uint32_t kWindow = 0x55B84000;
inline constexpr std::uint16_t kIoBase = 0xF500;
inline constexpr std::uint16_t kDudadBase = 0xF600;
inline constexpr unsigned kInterrupt = 10;
inline constexpr std::uint32_t kCisPointer = 0x107;  // offset 0x100 of the expansion ROM

class Machine : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    void import(const std::string& reg_text);
    sim::CardBusBridge& add_bridge(std::uint16_t vendor = 0x104C, std::uint16_t device = 0xAC50);
    // The maker's card (vendor 0x115D) or another with the same CIS.
    sim::CardFunction& insert_card(std::uint16_t vendor = 0x115D, std::uint16_t device = 0x0104,
                                   const std::vector<std::uint8_t>& cis = maker_cis());

    NTSTATUS boot();
    void unload();
    // The registry of a machine that had these fixtures imported, exported.
    static std::string expected_export(const std::vector<std::string>& fixtures);

    DRIVER_OBJECT driver{};
    bool booted = false;
    sim::CardBusCard card;
    std::unique_ptr<sim::CardBusBridge> bridge;
};

}  // namespace enabler_test
