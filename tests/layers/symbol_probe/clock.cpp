// Checked as a source of the machine's clock (sim/clock.cpp).
namespace sim {
int probe_clock_ticks() { return 7; }
}  // namespace sim
