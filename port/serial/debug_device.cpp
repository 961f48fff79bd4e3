// The diagnostics device of the modem drivers: \\Device\\QvDebug0 with its DOS
// name, opened by the diagnostics and message programs.
#include <cstring>

#include "port/serial/serial.h"
#include "port/serial/serial_private.h"

namespace {

constexpr const WCHAR* kDebugDevice = u"\\Device\\QvDebug0";
constexpr const WCHAR* kDebugLink = u"\\DosDevices\\BvDosDebug";

}  // namespace

// Answers null on failure with nothing left behind: a device whose link cannot be made is deleted
// again.
PDEVICE_OBJECT CreateDebugDevice(PDRIVER_OBJECT driver) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kDebugDevice);
    PDEVICE_OBJECT device = nullptr;
    // TRUE makes the device exclusive: one open handle at a time.
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(SerialPortExtension), &name, FILE_DEVICE_UNKNOWN, 0, TRUE,
                                   &device))) {
        return nullptr;
    }
    auto* x = serial_extension(device);
    std::memset(static_cast<void*>(x), 0, sizeof *x);
    x->DeviceObject = device;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kDebugLink);
    if (!NT_SUCCESS(IoCreateSymbolicLink(&link, &name))) {
        IoDeleteDevice(device);
        return nullptr;
    }
    // Copies only the pointer and lengths; the text is a literal, so it outlives the local
    // variables.
    x->DeviceName = name;
    x->SymbolicLinkName = link;
    return device;
}

// Removes the DOS name alone; the device object stays for its owner to delete.
void DeleteDebugDeviceLink() {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kDebugLink);
    IoDeleteSymbolicLink(&link);
}
