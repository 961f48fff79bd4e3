// The simulated machine's physical memory bus: device models decode the
// addresses they answer to (a PCI device decodes what its registers say, so
// the claim is asked at every access); a read nobody claims floats high.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class MemDevice {
public:
    virtual ~MemDevice() = default;
    virtual bool mem_claims(std::uint64_t address) = 0;
    // width is 1, 2 or 4 bytes; the access lies in one claimed range.
    virtual std::uint32_t mem_read(std::uint64_t address, int width) = 0;
    virtual void mem_write(std::uint64_t address, std::uint32_t value, int width) = 0;
};

// The first attached device that claims an address answers it.
void mem_attach(MemDevice* device);
void mem_detach(MemDevice* device);
void mem_detach_all();

std::uint32_t mem_read(std::uint64_t address, int width);
void mem_write(std::uint64_t address, std::uint32_t value, int width);

struct MemAccess {
    bool write;
    std::uint64_t address;
    int width;
    std::uint32_t value;
};

// The log of accesses, kept while logging is on.
void mem_log_enable(bool on);
std::vector<MemAccess>& mem_log();

}  // namespace sim
