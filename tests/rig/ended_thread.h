// The handle of a system thread that ends at once: a kernel object that is
// not an event, for tests of what a driver takes from a program's handle.
#pragma once

#include <gtest/gtest.h>

#include "platform/nt/ntke.h"

namespace rig {

class EndedThread {
public:
    EndedThread() {
        EXPECT_EQ(PsCreateSystemThread(&handle_, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       [](PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }, nullptr),
                  STATUS_SUCCESS);
    }
    // The handle closes and the thread is waited for.
    ~EndedThread() {
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle_, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle_), STATUS_SUCCESS);
        if (object == nullptr) return;
        EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ObDereferenceObject(object);
    }
    EndedThread(const EndedThread&) = delete;
    EndedThread& operator=(const EndedThread&) = delete;

    HANDLE handle() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace rig
