// The Windows 2000 driver's event-log entries: the device's name and a
// second text as the entry's strings, each cut to the room left; the
// driver's message texts.
#include <algorithm>
#include <cstring>
#include <string>

#include "port/serial/serial_utils.h"
#include "port/w2k/serial_wdm.h"
#include "port/w2k/tarnwdm.h"

using serialutil::text_of;

// Builds one error-log entry in a single allocation, the fixed packet followed by the
// zero-terminated texts, and hands it to the system. The device form only picks object and name
// from the extension, and a null extension gives an entry without either. If the allocation fails,
// the event is dropped silently.
void SerialLogDeviceEvent(SerialPortExtension* x, NTSTATUS code, NTSTATUS final_status, const char16_t* second) {
    SerialLogEvent(x != nullptr ? static_cast<PVOID>(x->DeviceObject) : nullptr,
                   x != nullptr ? &x->DeviceName : nullptr, code, final_status, second);
}

void SerialLogEvent(PVOID IoObject, const UNICODE_STRING* DeviceName, NTSTATUS Code, NTSTATUS FinalStatus,
                    const char16_t* Second) {
    std::u16string strings[2] = {DeviceName != nullptr ? std::u16string(text_of(*DeviceName)) : std::u16string{},
                                 Second != nullptr ? std::u16string(Second) : std::u16string{}};
    // A missing device name still counts as an empty first string, so the second text keeps its
    // position.
    const USHORT count = Second != nullptr ? 2 : 1;
    std::size_t bytes = sizeof(IO_ERROR_LOG_PACKET);
    for (USHORT i = 0; i < count; ++i) bytes += (strings[i].size() + 1) * sizeof(WCHAR);
    // The system refuses entries above this limit, so the size is capped here and the texts are
    // shortened below.
    bytes = std::min<std::size_t>(bytes, ERROR_LOG_MAXIMUM_SIZE);
    auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(IoObject, static_cast<UCHAR>(bytes)));
    if (entry == nullptr) return;
    entry->ErrorCode = Code;
    entry->FinalStatus = FinalStatus;
    entry->NumberOfStrings = count;
    entry->StringOffset = static_cast<USHORT>(sizeof(IO_ERROR_LOG_PACKET));
    auto* at = reinterpret_cast<UCHAR*>(entry) + sizeof(IO_ERROR_LOG_PACKET);
    const UCHAR* end = reinterpret_cast<UCHAR*>(entry) + bytes;
    for (USHORT i = 0; i < count; ++i) {
        // Each text cut to the room left, always terminated.
        const std::size_t room = static_cast<std::size_t>(end - at) / sizeof(WCHAR);
        if (room == 0) break;
        // One character is kept for the terminator: with room for 10, a text of 15 is cut to 9.
        const std::size_t n = std::min(strings[i].size(), room - 1);
        std::memcpy(at, strings[i].data(), n * sizeof(WCHAR));
        std::memset(at + n * sizeof(WCHAR), 0, sizeof(WCHAR));
        at += (n + 1) * sizeof(WCHAR);
    }
    IoWriteErrorLogEntry(entry);
}


const char* SerialEventText(NTSTATUS code) { return SerialMessageText(code); }
