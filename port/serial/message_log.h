// The message program's and the diagnostics program's events. The message
// program announces itself (IOCTL_SOFTMODEM_MESSAGE): the driver then opens
// the named event \BaseNamedObjects\MDMMSG_NOTIFICATION_EVENT, again at each
// announcement (a program started anew has made a new event of that name),
// and every message stores its number in QvMsgParam before it sets the
// event; the program reads the number back with the same control. The
// diagnostics program registers an event that is set when the modem goes off
// and on hook.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/nt/ntke.h"

extern UNICODE_STRING QvMsgEventName;
extern UCHAR gQvmsgFlag;
extern PKEVENT QvMsgEvent;
extern HANDLE QvMsgHandle;
extern ULONG QvMsgParam;

// Passive level: the message program announced itself; opens the event by
// its name and holds it with a reference of the driver's, dropping the one
// on the event of an earlier announcement. Answers the last message number
// (0 at load).
ULONG QvMsgAnnounce();
// Passive level: a program registered Event (with its Handle) as the
// message event; Referenced when the driver holds a reference of its own on
// it. The event it replaces is taken from the modem's reach first, then the
// driver's reference on that one goes.
void QvMsgRegister(PKEVENT Event, HANDLE Handle, bool Referenced);
// Passive level, at unload after message 0, or when the program clears its
// registration: the event is taken from the modem's reach first, then the
// driver's reference on it goes.
void QvMsgRelease();
// The diagnostics program's event object (referenced by the caller; the
// driver dereferences it when it is replaced or cleared).
// Referenced false: the driver took the object without a reference of its
// own, and none is dropped when it goes.
void SetDiagEvent(PKEVENT Event, bool Referenced = true);
void ClearDiagEvent();

// The version text as a number: the first four characters, hexadecimal
// digits 0-9 and A-F taken, others skipped ("1.86.2" gives 0x186).
void StringToHex(const char* Text, ULONG* Result);

namespace nt4 {

// The message numbers the controller handed over, in order, whether or not
// a program was there to get them, and the times the diagnostics event was
// asked for; for tests.
std::vector<std::uint32_t>& msg_applet_log();
std::uint32_t& diag_event_signals();
void messages_reset();

}  // namespace nt4
