/*
 * Keeps one process-wide map from handle values to shared objects, and one last-error code for
 * each thread. New handles take the next counter value, adopted ones keep the value they arrive
 * with, and both are looked up the same way. Closing takes the entry out of the map before the
 * object is told.
 */
#include "platform/win32/handles.h"

#include <cstdint>
#include <map>

namespace win32sim {

namespace {

std::map<std::uintptr_t, std::shared_ptr<Object>> g_handles;
std::uintptr_t g_next = 0x100;
thread_local DWORD g_last_error = ERROR_SUCCESS;

}  // namespace

HANDLE handle_new(std::shared_ptr<Object> object) {
    const std::uintptr_t h = g_next;
    g_next += 4;  // handle values are multiples of four
    g_handles.emplace(h, std::move(object));
    return reinterpret_cast<HANDLE>(h);
}

HANDLE handle_adopt(HANDLE value, std::shared_ptr<Object> object) {
    // emplace never replaces an entry, so a value already open would keep naming its old object.
    g_handles.emplace(reinterpret_cast<std::uintptr_t>(value), std::move(object));
    return value;
}

Object* handle_object(HANDLE handle) {
    auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == g_handles.end() ? nullptr : it->second.get();
}

std::size_t handles_open() { return g_handles.size(); }

void handles_reset() {
    g_handles.clear();
    g_next = 0x100;
    g_last_error = ERROR_SUCCESS;
}

DWORD last_error() { return g_last_error; }
void set_last_error(DWORD error) { g_last_error = error; }

}  // namespace win32sim

DWORD GetLastError() { return win32sim::last_error(); }
void SetLastError(DWORD error) { win32sim::set_last_error(error); }

BOOL CloseHandle(HANDLE hObject) {
    auto it = win32sim::g_handles.find(reinterpret_cast<std::uintptr_t>(hObject));
    if (it == win32sim::g_handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::shared_ptr<win32sim::Object> object = std::move(it->second);
    win32sim::g_handles.erase(it);
    // A count of 1 means the local pointer is the last owner.
    if (object.use_count() == 1) object->on_close();
    return TRUE;
}
