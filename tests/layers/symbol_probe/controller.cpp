// Checked as a source of the controller (controller/core/probe_controller.cpp):
// it calls one of its outside routines, which its headers declare and the
// port layer supplies, a routine of the port layer declared here by hand, and
// the drivers' registry reader declared here by hand, whose bare name
// a controller header has too.
#include <cstdint>
#include <optional>
#include <string_view>

namespace modem {
std::uint64_t os_tick_count();
}  // namespace modem
int probe_port_only();
namespace serialreg {
std::optional<std::uint32_t> dword(std::u16string_view key, std::u16string_view name);
}  // namespace serialreg

int probe_controller() {
    return static_cast<int>(modem::os_tick_count()) + probe_port_only() +
           static_cast<int>(serialreg::dword(u"\\Registry\\Machine", u"Probe").value_or(0));
}
