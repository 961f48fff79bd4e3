/*
 * Implements the program's event calls on top of the kernel simulation's events. Create and open
 * get a kernel handle and adopt it into the Win32 handle table, so one handle value leads both to
 * the EventObject and to the PKEVENT. Set, reset and wait first turn the handle back into the
 * PKEVENT and give up with ERROR_INVALID_HANDLE when it is not an event's. A wait polls the
 * event's state against interrupt time and lets the simulated machine run between two looks.
 */
#include "platform/win32/synchapi.h"

#include <memory>
#include <string>

#include "platform/nt/ntkern.h"
#include "platform/nt/ntke.h"
#include "platform/win32/comm.h"

namespace win32sim {

namespace {

// The program's handle to a kernel event; the last close closes it.
class EventObject : public Object {
public:
    explicit EventObject(HANDLE kernel) : kernel_(kernel) {}
    void on_close() override { ntsim::program_close(kernel_); }

private:
    HANDLE kernel_;
};

std::u16string kernel_name(LPCSTR name) {
    std::u16string text = u"\\BaseNamedObjects\\";
    // The cast keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes U+00E9, not U+FFE9.
    for (const char* c = name; *c != '\0'; ++c) text.push_back(static_cast<unsigned char>(*c));
    return text;
}

HANDLE adopt(HANDLE kernel) {
    if (kernel == nullptr) return nullptr;
    return handle_adopt(kernel, std::make_shared<EventObject>(kernel));
}

// The kernel event behind a program's event handle, or null (last error set).
PKEVENT event_of(HANDLE h) {
    // The type test comes first, so a handle of another kind is refused before the kernel side is
    // asked.
    PKEVENT event = handle_get<EventObject>(h) != nullptr ? ntsim::program_event(h) : nullptr;
    if (event == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

}  // namespace

}  // namespace win32sim

HANDLE CreateEventA(SECURITY_ATTRIBUTES*, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    bool existed = false;
    const std::u16string name = lpName == nullptr || lpName[0] == '\0' ? std::u16string() : win32sim::kernel_name(lpName);
    HANDLE h = win32sim::adopt(ntsim::program_open_event(name, bManualReset ? NotificationEvent : SynchronizationEvent,
                                                         bInitialState ? TRUE : FALSE, true, &existed));
    // A new event has to clear the last error, or a stale ERROR_ALREADY_EXISTS would read as a
    // name that was found.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR lpName) {
    if (lpName == nullptr || lpName[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE h = win32sim::adopt(
        ntsim::program_open_event(win32sim::kernel_name(lpName), NotificationEvent, FALSE, false, nullptr));
    if (h == nullptr) SetLastError(ERROR_FILE_NOT_FOUND);
    return h;
}

BOOL SetEvent(HANDLE hEvent) {
    PKEVENT event = win32sim::event_of(hEvent);
    if (event == nullptr) return FALSE;
    KeSetEvent(event, 0, FALSE);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    PKEVENT event = win32sim::event_of(hEvent);
    if (event == nullptr) return FALSE;
    KeResetEvent(event);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    PKEVENT event = win32sim::event_of(hHandle);
    if (event == nullptr) return WAIT_FAILED;
    const ULONGLONG start = KeQueryInterruptTime();
    for (;;) {
        // The state is looked at before the clock, so a timeout of 0 still takes an event that is
        // already signalled. A timeout of 5 ms is over after 50000 units.
        if (KeReadStateEvent(event) != 0) {
            if (event->Header.Type != static_cast<UCHAR>(NotificationEvent)) KeClearEvent(event);
            return WAIT_OBJECT_0;
        }
        // Interrupt time counts 100 ns units.
        if (dwMilliseconds != INFINITE && KeQueryInterruptTime() - start >= ULONGLONG{dwMilliseconds} * 10000)
            return WAIT_TIMEOUT;
        win32sim::comm_wait_a_moment();
    }
}
