// Between the parts of the kernel stand-in (not for drivers).
#pragma once

#include "platform/nt/ntdef.h"
#include "platform/nt/ntstatus.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;

namespace ntsim::detail {

// Closes a thread or event handle; false when the handle is not one (the
// registry's handles are then tried).
bool close_object_handle(HANDLE handle, NTSTATUS* status);
// Makes process the current process context (0: the system's); answers the
// one before.
ULONG enter_process(ULONG process);
// Disconnects every interrupt (kernel reset).
void interrupts_reset();
std::size_t interrupts_connected();
// Runs the DPCs queued while the level was raised, when it no longer is.
void drain_dpcs();
// A call of passive code into the stand-in: in the pre-emption test mode a
// seeded draw may let the time to the next timer pass here and run the due
// timers and DPCs.
void preempt_point();
// The same at dispatch level and above, with more than one processor set:
// a seeded draw lets the due timers expire on the other processor and runs
// the DPCs queued there whose locks the interrupted path does not hold (the
// rest wait there, and start at the first such point after their locks
// came free, or when this processor drops below dispatch level).
void other_processor_point();
// An interrupt's service runs: the locks it takes are not those of the DPC
// it interrupted (begin answers what end restores).
PVOID interrupt_service_begin();
void interrupt_service_end(PVOID running);
// The processors the machine has (1 until a test sets more).
unsigned processor_count();
// A call legal at most at dispatch level: a bug check above it; then a
// pre-emption point.
void require_at_most_dispatch(const char* call);
// Makes an object of another part of the stand-in (a file object of the I/O
// manager) known with one reference; ObDereferenceObject drops it.
void add_object(const void* object);
// Forgets such an object whatever its references (I/O manager reset).
void forget_object(const void* object);
// The last reference of an object went: when it is a file a program opened,
// the I/O manager sends IRP_MJ_CLOSE (at once at passive level, else at its
// next passive call).
void file_object_released(const void* object);
// The references an object holds; 0 when the kernel does not know it.
int object_references(const void* object);
// Files programs hold open on a device (the I/O manager's count).
int device_open_files(const DEVICE_OBJECT* device);
// The power manager's requests, sent by its worker at passive level: the
// kernel runs it outside any system thread after the due timers, DPCs and
// threads, while the machine runs or a wait of the outside context waits;
// it answers whether it sent one.
bool power_worker();
// The I/O manager closed the last file open on a device: the Plug-and-Play
// manager sends a removal it held back for it.
void pnp_last_file_closed(DEVICE_OBJECT* device);
// Devices of the driver that were deleted while programs still held files
// open on them, and are still held (they keep their driver loaded).
int driver_held_devices(const DRIVER_OBJECT* driver);
// The last file of a deleted device of the driver was closed: the
// Plug-and-Play manager unloads the driver when nothing of it is left.
void pnp_deleted_device_released(DRIVER_OBJECT* driver);

// References drivers hold on file objects the I/O manager opened for them
// (IoGetDeviceObjectPointer).
int driver_file_references();

}  // namespace ntsim::detail
