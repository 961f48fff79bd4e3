// The PC's CMOS bytes behind ports 0x70 (index; bit 7 is the NMI mask) and
// 0x71 (data).
#pragma once

#include <array>
#include <cstdint>

#include "sim/bus.h"

namespace sim {

class Cmos : public IoDevice {
public:
    Cmos();
    ~Cmos() override;
    Cmos(const Cmos&) = delete;
    Cmos& operator=(const Cmos&) = delete;

    std::uint8_t byte(std::uint8_t index) const { return bytes_[index & 0x7F]; }
    void set_byte(std::uint8_t index, std::uint8_t value) { bytes_[index & 0x7F] = value; }

    std::uint32_t io_read(std::uint16_t port, int width) override;
    void io_write(std::uint16_t port, std::uint32_t value, int width) override;

private:
    std::array<std::uint8_t, 128> bytes_{};
    std::uint8_t index_ = 0;
};

}  // namespace sim
