/*
 * Serves the index and data ports from construction to destruction; a write to port 0x70 selects
 * the byte that later accesses to 0x71 use.
 */
#include "sim/cmos.h"

namespace sim {

Cmos::Cmos() { io_map(0x70, 2, this); }

Cmos::~Cmos() { io_unmap(this); }

std::uint32_t Cmos::io_read(std::uint16_t port, int) {
    if (port == 0x71) return bytes_[index_];
    return 0xFF;  // the index port cannot be read back
}

void Cmos::io_write(std::uint16_t port, std::uint32_t value, int) {
    if (port == 0x70) {
        index_ = static_cast<std::uint8_t>(value & 0x7F);
    } else {
        bytes_[index_] = static_cast<std::uint8_t>(value);
    }
}

}  // namespace sim
