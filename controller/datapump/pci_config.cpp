#include "controller/datapump/pci_config.h"

#include "controller/core/outside.h"

namespace modem {

std::uint32_t pci_config_address(std::uint16_t bus, std::uint16_t device, std::uint16_t function,
                                 std::uint16_t offset) {
    return 0x80000000u | static_cast<std::uint32_t>(bus & 0xFF) << 16 | static_cast<std::uint32_t>(device & 0x1F) << 11 |
           static_cast<std::uint32_t>(function & 7) << 8 | (offset & 0xFCu);
}

std::uint16_t PciRead_word1(std::uint16_t bus, std::uint16_t device, std::uint16_t offset, std::uint16_t function) {
    // The address names the dword; the word is read at its place in the
    // data window, so no access runs past port 0xCFF.
    outp_d(PCI_CONFIG_ADDRESS, pci_config_address(bus, device, function, offset));
    return dp_inpw(static_cast<std::uint16_t>(PCI_CONFIG_DATA + (offset & 2)));
}

}  // namespace modem
