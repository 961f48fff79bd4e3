#include "port/nt4/serial_private.h"

ULONG gQvmsgFlag = 0;
ULONG QvMsgParam = 0;

void StringToHex(const char* text, ULONG* value) {
    ULONG result = 0;
    for (int i = 0; i < 4 && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') result = result * 16 + static_cast<ULONG>(c - '0');
        else if (c >= 'A' && c <= 'F') result = result * 16 + static_cast<ULONG>(c - 'A' + 10);
    }
    *value = result;
}

NTSTATUS SerialRegisterDiagEvent(HANDLE /*handle*/, KPROCESSOR_MODE /*mode*/) { return STATUS_INVALID_HANDLE; }

NTSTATUS SerialClearDiagEvent() { return STATUS_INVALID_PARAMETER; }
