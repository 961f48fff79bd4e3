/*
 * Keeps one directly driven level per line apart from a list of line and source pairs, and
 * combines the two only when a line is read.
 */
#include "sim/irq.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace sim {

namespace {
std::array<bool, kIrqLines> g_lines{};
// The sources asserting a shared line.
std::vector<std::pair<unsigned, const void*>> g_sources;
}  // namespace

void irq_set(unsigned line, bool asserted) {
    if (line < kIrqLines) g_lines[line] = asserted;
}

void irq_source_set(unsigned line, const void* source, bool asserted) {
    if (line >= kIrqLines) return;
    const std::pair<unsigned, const void*> key{line, source};
    const auto it = std::find(g_sources.begin(), g_sources.end(), key);
    if (asserted && it == g_sources.end()) g_sources.push_back(key);
    if (!asserted && it != g_sources.end()) g_sources.erase(it);
}

bool irq_asserted(unsigned line) {
    if (line >= kIrqLines) return false;
    // Clearing the level with irq_set leaves the line asserted while a source still holds it.
    return g_lines[line] ||
           std::any_of(g_sources.begin(), g_sources.end(), [line](const auto& s) { return s.first == line; });
}

}  // namespace sim
