/*
 * Keeps one diagnostic event for a program, as a referenced object beside the program's own
 * handle, and reads short hexadecimal text.
 */
#include "port/nt4/serial_private.h"

ULONG gQvmsgFlag = 0;
ULONG QvMsgParam = 0;
PKEVENT pDiagEvent = nullptr;
HANDLE hEvent = nullptr;

namespace {
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
}

void SerialPrivateReset() {
    gQvmsgFlag = 0;
    QvMsgParam = 0;
    pDiagEvent = nullptr;
    hEvent = nullptr;
}

// Reads at most four characters. One that is not 0-9 or A-F adds no digit but uses up a place:
// "1F" gives 31, "1-2F" gives 0x12F.
void StringToHex(const char* text, ULONG* value) {
    ULONG result = 0;
    for (int i = 0; i < 4 && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') result = result * 16 + static_cast<ULONG>(c - '0');
        else if (c >= 'A' && c <= 'F') result = result * 16 + static_cast<ULONG>(c - 'A' + 10);
    }
    *value = result;
}

NTSTATUS SerialRegisterDiagEvent(HANDLE handle, KPROCESSOR_MODE mode) {
    PVOID object = nullptr;
    const NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, nullptr, mode, &object, nullptr);
    // On failure the earlier registration stays as it was.
    if (!NT_SUCCESS(status)) return status;
    // A second registration replaces the first: its reference goes.
    if (pDiagEvent != nullptr) ObDereferenceObject(pDiagEvent);
    pDiagEvent = static_cast<PKEVENT>(object);
    hEvent = handle;
    return status;
}

NTSTATUS SerialClearDiagEvent() {
    if (pDiagEvent == nullptr || hEvent == nullptr) return STATUS_INVALID_PARAMETER;
    // The handle is the program's: only the driver's reference is dropped.
    ObDereferenceObject(pDiagEvent);
    // Cleared so that a second call answers STATUS_INVALID_PARAMETER and does not drop the
    // reference twice.
    pDiagEvent = nullptr;
    hEvent = nullptr;
    return STATUS_SUCCESS;
}
