// The driver (service) names the INI files of both programs give: a service
// key name, a SERIALCOMM value name, a serial-port entry and a file name at
// once, so one rule and one limit for every reader. A name that breaks it
// is refused whole, never cut: a cut name would name another service.
#pragma once

#include <cstring>

namespace programs {

// Service names are at most 31 characters.
inline constexpr std::size_t kMaxDriverName = 31;
// Room for reading a value: a longer one shows as longer than the limit.
inline constexpr unsigned kDriverNameBuffer = 256;

// 1 to 31 letters, digits, '_', '-' or '.': no path separator, no blank and
// no "; comment" trailing the name.
inline bool IsDriverName(const char* text) {
    const std::size_t n = std::strlen(text);
    if (n == 0 || n > kMaxDriverName) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace programs
