// Stand-ins: the port layer's EEPROM image is not built yet. The image lives
// in memory, starts empty and is never written back.
#include <array>

#include "controller/core/outside.h"

namespace modem {

namespace {
constexpr std::uint16_t kImageSize = 750;
std::array<std::uint8_t, kImageSize> image;
}  // namespace

std::uint8_t read_eeprom(std::uint16_t address) { return address < kImageSize ? image[address] : 0; }

void write_eeprom(std::uint16_t address, std::uint8_t value) {
    if (address < kImageSize) image[address] = value;
}

void UpdateEEPROM() {}

}  // namespace modem
