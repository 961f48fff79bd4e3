// Checked as a source of the NT 4.0 driver (port/nt4/probe_registry.cpp): a
// registry reader of the same name and namespace as the driver's own.
#include <cstdint>
#include <optional>
#include <string_view>

namespace nt4reg {
std::optional<std::uint32_t> dword(std::u16string_view key, std::u16string_view name) {
    return key.size() + name.size();
}
}  // namespace nt4reg
