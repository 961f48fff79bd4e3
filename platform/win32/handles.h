// Win32 stand-in: the process's handle table. Every kind of object a HANDLE
// names (an open device, a file, an event) derives from Object; CloseHandle
// closes any of them.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/win32/windef.h"

namespace win32sim {

class Object {
public:
    virtual ~Object() = default;
    // Runs when the last handle to the object is closed.
    virtual void on_close() {}
};

// A new handle to the object.
HANDLE handle_new(std::shared_ptr<Object> object);
// Names the object by a handle value another part of the platform gave (an
// event's kernel handle); the value must not be one already open.
HANDLE handle_adopt(HANDLE value, std::shared_ptr<Object> object);
// The object a handle names, as the kind asked for; null when the handle is
// not open or names another kind.
template <class T>
T* handle_get(HANDLE handle);
Object* handle_object(HANDLE handle);
// Handles still open (a test checks that a program closed what it opened).
std::size_t handles_open();
// Forgets every handle without closing its object (the test rig, between
// tests).
void handles_reset();

template <class T>
T* handle_get(HANDLE handle) {
    return dynamic_cast<T*>(handle_object(handle));
}

}  // namespace win32sim

// Closes a handle of any kind.
BOOL CloseHandle(HANDLE hObject);
