// Driver entry of tarnwdm: the service key's serial values, the dispatch
// table, the machine's identifier and the diagnostics device; its deletion
// and the unload. Devices come and go by Plug-and-Play requests.
#include <cstring>
#include <string>
#include <vector>

#include "controller/core/outside.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_private.h"
#include "port/serial/serial_registry.h"
#include "port/serial/serial_trace.h"
#include "port/w2k/serial_wdm.h"
#include "port/w2k/tarnwdm.h"

UCHAR SerialJensen = 0;
SERIAL_DRIVER_DEFAULTS DriverDefaults{};
LIST_ENTRY SerialDeviceList;
PVOID PAGESER_Handle = nullptr;

namespace {

constexpr const WCHAR* kSystemDescription = u"\\Registry\\Machine\\Hardware\\Description\\System";
constexpr const WCHAR* kIdentifier = u"Identifier";

PDEVICE_OBJECT g_debug_device = nullptr;

std::u16string absolute_path(PUNICODE_STRING path) {
    if (path == nullptr || path->Buffer == nullptr) return {};
    return std::u16string(path->Buffer, path->Length / sizeof(WCHAR));
}

// The machine's identifier names the Jensen platform: its text after the
// first 12 bytes begins with "Jensen".
UCHAR jensen_machine() {
    serialreg::Key key(kSystemDescription, KEY_READ, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE);
    constexpr ULONG kRoom = 512 - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);  // a 512-byte record
    const auto identifier = serialreg::value(key.get(), kIdentifier, kRoom);
    if (!identifier) return 0;
    const std::vector<std::uint8_t>& text = identifier->data;
    static constexpr char16_t kJensen[] = u"Jensen";
    if (text.size() < 13 || text.size() - 12 < sizeof kJensen - sizeof(WCHAR)) return 0;
    return std::memcmp(text.data() + 12, kJensen, sizeof kJensen - sizeof(WCHAR)) == 0 ? 1 : 0;
}

}  // namespace

NTSTATUS SerialGetConfigDefaults(SERIAL_DRIVER_DEFAULTS* DriverDefaultsPtr, PUNICODE_STRING RegistryPath) {
    const std::u16string path = absolute_path(RegistryPath);
    SERIAL_DRIVER_DEFAULTS& d = *DriverDefaultsPtr;
    const serialreg::ServiceValue values[] = {
        {u"BreakOnEntry", &d.ShouldBreakOnEntry, true, 0, 0},
        {u"DebugLevel", &d.DebugLevel, true, 0, 0},
        {u"ForceFifoEnable", &d.ForceFifoEnableDefault, false, 1, 1},
        {u"RxFIFO", &d.RxFIFODefault, false, 8, 8},
        {u"TxFIFO", &d.TxFIFODefault, false, 14, 14},
        {u"PermitShare", &d.PermitShareDefault, false, 0, 0},
        // An absent "LogFifo" is written as 0 but used as 1 for this load;
        // a 0 the user set stays 0.
        {u"LogFifo", &d.LogFifoDefault, false, 0, 1},
    };
    const NTSTATUS status = serialreg::read_service_values(path.c_str(), values);
    serialreg::write_back_absent_values(path.c_str(), values);
    return status;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    PAGESER_Handle = MmLockPagableDataSection(SerialPageableSection());
    InitializeListHead(&SerialDeviceList);
    SerialGetConfigDefaults(&DriverDefaults, RegistryPath);
    if (DriverDefaults.ShouldBreakOnEntry != 0) DbgBreakPoint();
    // The trace flags of the service key join those a debugger set.
    SerialDebugLevel |= DriverDefaults.DebugLevel;

    DriverObject->DriverUnload = SerialUnload;
    DriverObject->DriverExtension->AddDevice = SerialAddDevice;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = SerialCreateOpen;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = SerialClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = SerialCleanup;
    DriverObject->MajorFunction[IRP_MJ_READ] = SerialRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = SerialWrite;
    DriverObject->MajorFunction[IRP_MJ_QUERY_INFORMATION] = SerialQueryInformationFile;
    DriverObject->MajorFunction[IRP_MJ_SET_INFORMATION] = SerialSetInformationFile;
    DriverObject->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = SerialFlush;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = SerialIoControl;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = SerialInternalIoControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = SerialPnpDispatch;
    DriverObject->MajorFunction[IRP_MJ_POWER] = SerialPowerDispatch;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = SerialSystemControlDispatch;

    SerialJensen = jensen_machine();
    g_debug_device = CreateDebugDevice(DriverObject);
    MmUnlockPagableImageSection(PAGESER_Handle);
    return STATUS_SUCCESS;
}

void SerialCreateDebugDeviceIfGone(PDRIVER_OBJECT DriverObject) {
    if (g_debug_device == nullptr) g_debug_device = CreateDebugDevice(DriverObject);
}

void DeleteDebugDevice() {
    if (g_debug_device == nullptr) return;
    IoDeleteDevice(g_debug_device);
    DeleteDebugDeviceLink();
    g_debug_device = nullptr;
    if (QvMsgEvent != nullptr) {
        modem::LaunchTapiMsgApplet(modem::MSG_DRIVER_STOPPING, 0);
        // The handle the event was registered with belongs to the program
        // and stays open; only the driver's own reference goes.
        QvMsgRelease();
    }
    // The diagnostics program's event likewise: the program can no longer
    // clear it through the device.
    SerialReleaseDiagEvent();
}

void SerialUnload(PDRIVER_OBJECT /*DriverObject*/) {
    MmLockPagableSectionByHandle(PAGESER_Handle);
    MmUnlockPagableImageSection(PAGESER_Handle);
    PAGESER_Handle = nullptr;
}

void wdm_driver_entry_reset() {
    SerialJensen = 0;
    DriverDefaults = SERIAL_DRIVER_DEFAULTS{};
    InitializeListHead(&SerialDeviceList);
    PAGESER_Handle = nullptr;
    g_debug_device = nullptr;
}
