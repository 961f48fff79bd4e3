// Checked as a source of the port layer (port/serial/probe_registry.cpp): a
// registry reader of the same name and namespace as the drivers' own.
#include <cstdint>
#include <optional>
#include <string_view>

namespace serialreg {
std::optional<std::uint32_t> dword(std::u16string_view key, std::u16string_view name) {
    return key.size() + name.size();
}
}  // namespace serialreg
