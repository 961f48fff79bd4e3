// The private side of the COM port: the message program's flag and last
// message number, the diagnostics program's event, and the version text's
// packing.
#pragma once

#include "platform/nt/ntio.h"
#include "platform/nt/ntke.h"

// The message program's flag and number and the version's packing are the
// modem side's (message_log.h).
#include "port/serial/message_log.h"

// The diagnostics device \Device\QvDebug0 and its DOS name \DosDevices\BvDosDebug
// (its extension zeroed, the names in it); null when it cannot be made.
PDEVICE_OBJECT CreateDebugDevice(PDRIVER_OBJECT driver);
void DeleteDebugDeviceLink();

// The diagnostics program's event as registered (null when none) and the
// handle it was registered with.
extern PKEVENT pDiagEvent;
extern HANDLE hEvent;
// Forgets the registration (a new load of the driver).
void SerialPrivateReset();

// IOCTL_SOFTMODEM_SET_DIAG_EVENT: references the event behind the handle (an
// event registered before is released first).
NTSTATUS SerialRegisterDiagEvent(HANDLE handle, KPROCESSOR_MODE mode);
// IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT: releases the driver's reference; the
// caller's handle stays the caller's.
NTSTATUS SerialClearDiagEvent();
// The driver goes (the diagnostics device with it): a registered event is
// forgotten and the driver's reference on it dropped, whether or not the
// program cleared it.
void SerialReleaseDiagEvent();
