#include "sim/irq.h"

#include <array>

namespace sim {

namespace {
std::array<bool, kIrqLines> g_lines{};
}

void irq_set(unsigned line, bool asserted) {
    if (line < kIrqLines) g_lines[line] = asserted;
}

bool irq_asserted(unsigned line) { return line < kIrqLines && g_lines[line]; }

}  // namespace sim
