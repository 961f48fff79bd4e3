// Checked as a source of the controller (controller/core/probe_controller.cpp):
// it calls one of its outside routines, which its headers declare and the
// port layer supplies, and a routine of the port layer declared here by hand.
#include <cstdint>

namespace modem {
std::uint64_t os_tick_count();
}  // namespace modem
int probe_port_only();

int probe_controller() { return static_cast<int>(modem::os_tick_count()) + probe_port_only(); }
