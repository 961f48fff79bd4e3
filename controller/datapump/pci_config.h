// PCI configuration access through the configuration ports (mechanism #1).
#pragma once

#include <cstdint>

namespace modem {

inline constexpr std::uint16_t PCI_CONFIG_ADDRESS = 0xCF8;
inline constexpr std::uint16_t PCI_CONFIG_DATA = 0xCFC;

// The configuration address of the dword that holds the given offset.
std::uint32_t pci_config_address(std::uint16_t bus, std::uint16_t device, std::uint16_t function,
                                 std::uint16_t offset);
// The configuration word at the offset.
std::uint16_t PciRead_word1(std::uint16_t bus, std::uint16_t device, std::uint16_t offset, std::uint16_t function);

}  // namespace modem
