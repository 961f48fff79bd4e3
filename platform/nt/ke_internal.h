// Between the parts of the kernel stand-in (not for drivers).
#pragma once

#include "platform/nt/ntdef.h"
#include "platform/nt/ntstatus.h"

namespace ntsim::detail {

// Closes a thread or event handle; false when the handle is not one (the
// registry's handles are then tried).
bool close_object_handle(HANDLE handle, NTSTATUS* status);
// Disconnects every interrupt (kernel reset).
void interrupts_reset();
std::size_t interrupts_connected();
// Runs the DPCs queued while the level was raised, when it no longer is.
void drain_dpcs();

}  // namespace ntsim::detail
