#include "port/serial/serial_private.h"

PKEVENT pDiagEvent = nullptr;
HANDLE hEvent = nullptr;

namespace {
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
}

void SerialPrivateReset() {
    pDiagEvent = nullptr;
    hEvent = nullptr;
}

NTSTATUS SerialRegisterDiagEvent(HANDLE handle, KPROCESSOR_MODE mode) {
    PVOID object = nullptr;
    // Only an event: any other object would be set as one at off-hook.
    const NTSTATUS status =
        ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // A second registration replaces the first, whose reference goes.
    pDiagEvent = static_cast<PKEVENT>(object);
    SetDiagEvent(pDiagEvent);
    hEvent = handle;
    return status;
}

NTSTATUS SerialClearDiagEvent() {
    if (pDiagEvent == nullptr || hEvent == nullptr) return STATUS_INVALID_PARAMETER;
    // The handle is the program's: only the driver's reference is dropped.
    ClearDiagEvent();
    pDiagEvent = nullptr;
    hEvent = nullptr;
    return STATUS_SUCCESS;
}

void SerialReleaseDiagEvent() {
    ClearDiagEvent();
    pDiagEvent = nullptr;
    hEvent = nullptr;
}
