/*
 * Formats a status in a stack buffer and returns a copy.
 */
#include "apps/tarnsim/status_text.h"

#include <cstdio>

namespace tarnsim {

std::string hex(NTSTATUS status) {
    char text[16];
    // Zero-padded to eight digits: 0 gives 0x00000000.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace tarnsim
