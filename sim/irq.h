// Interrupt lines of the simulated machine: level-sensitive lines 0-15 that
// device models assert and the kernel stand-in's interrupt dispatch reads.
#pragma once

namespace sim {

inline constexpr unsigned kIrqLines = 16;

void irq_set(unsigned line, bool asserted);
bool irq_asserted(unsigned line);

}  // namespace sim
