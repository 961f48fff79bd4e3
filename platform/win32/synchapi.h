// Win32 stand-in: the event calls a program makes, with the platform's names
// and documented behaviour (ANSI forms). An event is the kernel stand-in's
// event object and its handle the kernel handle in the program's process
// context, so a program can hand it to a driver (a device control whose
// buffer is the handle), and a named event NAME is the kernel's
// \BaseNamedObjects\NAME, which a driver opens by that name.
#pragma once

#include "platform/win32/handles.h"
#include "platform/win32/windef.h"

struct SECURITY_ATTRIBUTES;

inline constexpr DWORD EVENT_MODIFY_STATE_ACCESS = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS_RIGHTS = 0x001F0003;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// A new event, or the existing one of that name (then GetLastError gives
// ERROR_ALREADY_EXISTS and the other arguments are ignored); lpName null makes
// an unnamed one. bManualReset FALSE makes an event that a satisfied wait
// resets.
HANDLE CreateEventA(SECURITY_ATTRIBUTES* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
// The existing event of that name; null with ERROR_FILE_NOT_FOUND when there
// is none.
HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// WAIT_OBJECT_0 when the event is signalled (an auto-reset event is then
// reset), WAIT_TIMEOUT when it is not within dwMilliseconds (0: at once;
// the simulated machine runs meanwhile), WAIT_FAILED with
// ERROR_INVALID_HANDLE when the handle is not an event's.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
