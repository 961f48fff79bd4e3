// The simulated machine's port-I/O bus: devices claim port ranges; every
// access can be logged, and tests can inject faults.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

// A device on the port-I/O bus. width is 1, 2 or 4 bytes.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual std::uint32_t io_read(std::uint16_t port, int width) = 0;
    virtual void io_write(std::uint16_t port, std::uint32_t value, int width) = 0;
};

// Claims ports [base, base + length) for the device; a later claim over the
// same ports wins. io_unmap removes every range of the device.
void io_map(std::uint16_t base, std::uint16_t length, IoDevice* device);
void io_unmap(IoDevice* device);
void io_unmap_all();

// Accesses as the processor makes them. A read of a port no device claims
// floats high (all ones).
std::uint32_t io_read(std::uint16_t port, int width);
void io_write(std::uint16_t port, std::uint32_t value, int width);

struct IoAccess {
    bool write;
    std::uint16_t port;
    int width;
    std::uint32_t value;
};

// The log of accesses, kept while logging is on.
void io_log_enable(bool on);
std::vector<IoAccess>& io_log();

// Fault injection: a port whose reads answer a fixed value, or whose writes
// are lost, until cleared.
void io_fault_read(std::uint16_t port, std::uint32_t value);
void io_fault_drop_writes(std::uint16_t port);
void io_fault_clear();

}  // namespace sim
