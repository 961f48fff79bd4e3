// Checked as a source of the serial layer (port/serial/probe_services.cpp).
#include <cstdint>

namespace modem {
std::uint64_t os_tick_count() { return 1; }
}  // namespace modem
int probe_port_only() { return 2; }
