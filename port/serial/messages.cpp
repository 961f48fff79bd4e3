// The message program's event and the diagnostics program's event.
#include "controller/core/outside.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntreg.h"
#include "port/serial/message_log.h"

namespace {

char16_t g_event_name[] = u"\\BaseNamedObjects\\MDMMSG_NOTIFICATION_EVENT";
// The message event's pointer and the program's flag change together under
// this lock, and the modem's messages read them under it: an event is
// dereferenced only once nothing can set it any more.
KSPIN_LOCK g_msg_lock = 0;
bool g_msg_referenced = false;  // the driver holds a reference on QvMsgEvent
KSPIN_LOCK g_diag_lock = 0;
PKEVENT g_diag_event = nullptr;
bool g_diag_referenced = true;  // the driver holds a reference on g_diag_event

}  // namespace

UNICODE_STRING QvMsgEventName{sizeof g_event_name - 2, sizeof g_event_name, g_event_name};
UCHAR gQvmsgFlag = 0;
PKEVENT QvMsgEvent = nullptr;
HANDLE QvMsgHandle = nullptr;
ULONG QvMsgParam = 0;

namespace {

// Makes event (or null) the message event, with the driver's reference on
// it when referenced, and drops the driver's reference on the one it
// replaces once the modem can no longer reach that one.
void swap_message_event(PKEVENT event, bool referenced) {
    KIRQL old;
    KeAcquireSpinLock(&g_msg_lock, &old);
    PKEVENT previous = QvMsgEvent;
    const bool previous_referenced = g_msg_referenced;
    QvMsgEvent = event;
    g_msg_referenced = event != nullptr && referenced;
    gQvmsgFlag = event != nullptr ? 1 : 0;
    KeReleaseSpinLock(&g_msg_lock, old);
    if (previous != nullptr && previous_referenced) ObDereferenceObject(previous);
}

}  // namespace

ULONG QvMsgAnnounce() {
    // Opened by name at every announcement: a named event loses its name
    // with its last handle, so a program that ended and started again has
    // made a new event, which this finds. Opened in the announcing program's
    // context: the driver keeps a reference of its own and closes the handle
    // at once, so the program's end cannot take the event from under it.
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&QvMsgEventName, &handle);
    if (event != nullptr) {
        ObReferenceObject(event);
        ZwClose(handle);
        swap_message_event(event, true);
    }
    QvMsgHandle = nullptr;
    return QvMsgParam;
}

void QvMsgRegister(PKEVENT Event, HANDLE Handle, bool Referenced) {
    swap_message_event(Event, Referenced);
    QvMsgHandle = Handle;
}

void QvMsgRelease() {
    swap_message_event(nullptr, false);
    QvMsgHandle = nullptr;
}

void SetDiagEvent(PKEVENT Event, bool Referenced) {
    KIRQL old;
    KeAcquireSpinLock(&g_diag_lock, &old);
    PKEVENT previous = g_diag_event;
    const bool previous_referenced = g_diag_referenced;
    g_diag_event = Event;
    g_diag_referenced = Referenced;
    KeReleaseSpinLock(&g_diag_lock, old);
    if (previous != nullptr && previous_referenced) ObDereferenceObject(previous);
}

void ClearDiagEvent() { SetDiagEvent(nullptr); }

void StringToHex(const char* Text, ULONG* Result) {
    ULONG value = 0;
    for (int i = 0; i < 4 && Text[i] != '\0'; ++i) {
        const char c = Text[i];
        if (c >= '0' && c <= '9') value = value * 16 + static_cast<ULONG>(c - '0');
        else if (c >= 'A' && c <= 'F') value = value * 16 + static_cast<ULONG>(c - 'A' + 10);
    }
    *Result = value;
}

namespace modem {

void LaunchTapiMsgApplet(std::uint32_t message, std::uint32_t /*unused*/) {
    nt4::msg_applet_log().push_back(message);
    KIRQL old;
    KeAcquireSpinLock(&g_msg_lock, &old);
    if (gQvmsgFlag == 1 && QvMsgEvent != nullptr) {
        // The number goes first: the program woken reads this number or a
        // later one.
        QvMsgParam = message;
        KeSetEvent(QvMsgEvent, 0, FALSE);
    }
    KeReleaseSpinLock(&g_msg_lock, old);
}

bool GetAndSignalEvent() {
    ++nt4::diag_event_signals();
    KIRQL old;
    KeAcquireSpinLock(&g_diag_lock, &old);
    bool was_signalled = g_diag_event != nullptr && KeSetEvent(g_diag_event, 0, FALSE) != 0;
    KeReleaseSpinLock(&g_diag_lock, old);
    return was_signalled;
}

}  // namespace modem

namespace nt4 {

std::vector<std::uint32_t>& msg_applet_log() {
    static std::vector<std::uint32_t> log;
    return log;
}

std::uint32_t& diag_event_signals() {
    static std::uint32_t count = 0;
    return count;
}

void messages_reset() {
    gQvmsgFlag = 0;
    QvMsgEvent = nullptr;
    QvMsgHandle = nullptr;
    QvMsgParam = 0;
    g_diag_event = nullptr;
    g_diag_referenced = true;
    g_diag_lock = 0;
    g_msg_lock = 0;
    g_msg_referenced = false;
    msg_applet_log().clear();
    diag_event_signals() = 0;
}

}  // namespace nt4
