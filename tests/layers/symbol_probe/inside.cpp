// Checked as a source of the simulator's insides (sim/probe_inside.cpp).
namespace sim {
int probe_inside_count() { return 3; }
}  // namespace sim
