// The private side of the COM port: the message program's flag and last
// message number, the diagnostics program's event, and the version text's
// packing.
#pragma once

#include "platform/nt/ntio.h"
#include "platform/nt/ntke.h"

// 1 once the message program announced itself.
extern ULONG gQvmsgFlag;
// The last message number signalled to the message program.
extern ULONG QvMsgParam;
// The diagnostics program's event (null when none is registered) and the
// handle it was registered with; signalled at off hook and on hook.
extern PKEVENT pDiagEvent;
extern HANDLE hEvent;
// Forgets the flags and the event (a new load of the driver).
void SerialPrivateReset();

// The hexadecimal digits (0-9, A-F) among the first four characters of the
// text, high digit first.
void StringToHex(const char* text, ULONG* value);

// IOCTL_SOFTMODEM_SET_DIAG_EVENT: references the event behind the handle (an
// event registered before is released first).
NTSTATUS SerialRegisterDiagEvent(HANDLE handle, KPROCESSOR_MODE mode);
// IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT: releases the driver's reference; the
// caller's handle stays the caller's.
NTSTATUS SerialClearDiagEvent();
