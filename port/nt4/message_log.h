// The message numbers the controller hands to the user-mode message program,
// in order. Signalling the program through its named event is not built yet:
// the numbers are only kept here, for tests to look at.
#pragma once

#include <cstdint>
#include <vector>

namespace nt4 {

std::vector<std::uint32_t>& msg_applet_log();
// Times the diagnostics event was signalled (off hook and on hook).
std::uint32_t& diag_event_signals();

}  // namespace nt4
