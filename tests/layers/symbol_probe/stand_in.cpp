// Checked as a source of the kernel stand-in (platform/nt/probe_stand_in.cpp):
// it reaches the machine through its clock, whose header the stand-ins may
// include, and through a function of the simulator's insides declared here
// by hand, which the include check cannot see.
namespace sim {
int probe_clock_ticks();
int probe_inside_count();
}  // namespace sim

int probe_stand_in() { return sim::probe_clock_ticks() + sim::probe_inside_count(); }
