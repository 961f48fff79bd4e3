// The laptop maker's power-management port \Device\CorviskPMPort: a driver
// outside this system that tells its clients of suspends and resumes
// through a callback they register with internal device controls. The
// stand-in answers the two controls and calls the callbacks when a test
// asks the machine to suspend or resume.
#pragma once

#include <cstddef>

#include "platform/nt/ntio.h"

// Internal device controls of the port (buffered).
inline constexpr ULONG IOCTL_PMPORT_CONNECT = 0xF0F02000;
inline constexpr ULONG IOCTL_PMPORT_DISCONNECT = 0xF0F02004;

// The record the port passes to a client's callback.
struct PMPORT_REQUEST {
    ULONG Function;  // 1 may the machine suspend?, 2 notify
    ULONG Result;    // by the callback: 0 accepted, 2 refused
    ULONG Event;     // function 2: the event
};
inline constexpr ULONG PMPORT_QUERY = 1;
inline constexpr ULONG PMPORT_NOTIFY = 2;
inline constexpr ULONG PMPORT_REFUSE = 2;
using PMPORT_CALLBACK = void (*)(PVOID Context, PMPORT_REQUEST* Request);

// The connect control's input, in this order: the client's context and
// callback (machine words), the event mask (u32, not 0), a reserved u32 (0).
// Output: the connection handle (u32). The disconnect control's input is the
// handle (u32).
inline constexpr std::size_t PMPORT_CONNECT_INPUT = 2 * sizeof(PVOID) + 2 * sizeof(ULONG);

namespace ntsim {

// Creates the port's device (removed by io_reset or power_port_remove).
PDEVICE_OBJECT power_port_create();
void power_port_remove();
// Asks every connection whether the machine may suspend; false when one
// refused.
bool power_port_query();
// Tells every connection whose mask admits it of an event.
void power_port_notify(ULONG Event);
// Connections held now.
std::size_t power_port_connections();
// Makes the next connect control fail with the status (STATUS_SUCCESS:
// none), or answer STATUS_PENDING and complete when the machine's clock is
// next advanced (tests).
void power_port_fail_connect(NTSTATUS Status);
void power_port_pend_connect(bool Pend);
// Forgets the port without deleting its device (io_reset, which deletes
// every device).
void power_port_forget();

}  // namespace ntsim
