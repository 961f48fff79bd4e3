// A ROM on the simulated machine's memory bus: `bytes` answer reads in
// [base, base + size) and writes are ignored. Tests and fuzz targets map it as
// a card's memory window (the CIS in the card's expansion ROM).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/memory.h"

namespace testkit {

class RomDevice : public sim::MemDevice {
public:
    RomDevice(std::uint64_t base, std::size_t size) : base_(base), bytes(size, 0xFF) {}
    bool mem_claims(std::uint64_t a) override { return a >= base_ && a - base_ < bytes.size(); }
    std::uint32_t mem_read(std::uint64_t a, int) override { return bytes[a - base_]; }
    void mem_write(std::uint64_t, std::uint32_t, int) override {}

private:
    std::uint64_t base_;

public:
    std::vector<std::uint8_t> bytes;  // erased: all ones
};

}  // namespace testkit
