// Interrupt lines of the simulated machine: level-sensitive lines 0-15 that
// device models assert and the kernel stand-in's interrupt dispatch reads.
// Several devices may drive one line (wired OR): each asserts it as its own
// source, and the line is asserted while any source asserts it.
#pragma once

namespace sim {

inline constexpr unsigned kIrqLines = 16;

// The line as driven by the one device that owns it.
void irq_set(unsigned line, bool asserted);
// The line as driven by one of several devices on it (source: the device).
void irq_source_set(unsigned line, const void* source, bool asserted);
bool irq_asserted(unsigned line);

}  // namespace sim
