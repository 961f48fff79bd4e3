// Driver entry of tarnnt: the serial-service values, the one COM port over
// the emulated 16550 with its names and resource report, the start of the
// modem, the dispatch table and the diagnostics device; shutdown and unload.
#include <cstring>
#include <string>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dsp.h"
#include "port/serial/dsp_interrupt.h"
#include "port/serial/eeprom_image.h"
#include "port/nt4/laptop_power.h"
#include "port/nt4/resources.h"
#include "port/nt4/serial_config.h"
#include "port/serial/serial.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_private.h"
#include "port/nt4/tarnnt.h"

namespace {

// Starts and ends the driver: it reads the serial service's settings, finds the modem's resources,
// sets up the ports with their interrupts, and only then fills in the dispatch table and adds the
// diagnostics device. Once a COM device exists the start counts as successful. SerialUnload takes
// the devices down one by one, telling the diagnostics device, plain ports and the modem port
// apart by their extension. Start and unload both hold the pageable serial section locked while
// they work.
constexpr ULONG kAbsent = kSerialValueAbsent;
constexpr const WCHAR* kSerialService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial";

// A REG_DWORD of four bytes into the ULONG of the entry. A value of another
// type or length counts as absent: copied the platform's way (a string as a
// UNICODE_STRING, longer data behind a size) it would land beyond the ULONG.
NTSTATUS dword_value(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID entry) {
    if (type == REG_DWORD && length == sizeof(ULONG)) std::memcpy(entry, data, sizeof(ULONG));
    // Success for a skipped value too: a failure status would end the query and leave the later
    // entries unread.
    return STATUS_SUCCESS;
}

}  // namespace

void SerialReadServiceValues(SerialValues* v) {
    // Six entries and one left zeroed, which marks the end of the table for
    // RtlQueryRegistryValues.
    RTL_QUERY_REGISTRY_TABLE table[7]{};
    struct Entry {
        const WCHAR* name;
        ULONG* value;
    };
    const Entry entries[6] = {{u"BreakOnEntry", &v->break_on_entry}, {u"ForceFifoEnable", &v->force_fifo},
                              {u"RxFIFO", &v->rx_fifo},            {u"TxFIFO", &v->tx_fifo},
                              {u"PermitShare", &v->permit_share},  {u"LogFifo", &v->log_fifo}};
    static ULONG zero = 0;
    static ULONG absent = kAbsent;
    *v = SerialValues{};  // as when absent
    for (int i = 0; i < 6; ++i) {
        table[i].QueryRoutine = dword_value;
        table[i].Name = const_cast<PWSTR>(entries[i].name);
        table[i].EntryContext = entries[i].value;
        table[i].DefaultType = REG_DWORD;
        // The marker lets the loop below tell a missing value from a stored one, even a stored 0.
        // BreakOnEntry gets a plain 0 instead and is never written back.
        table[i].DefaultData = i == 0 ? &zero : &absent;
        table[i].DefaultLength = sizeof(ULONG);
    }
    // With the optional flag a missing service key is no error. After a real failure the structure
    // is reset, so no half-read set of values is used.
    if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kSerialService, table,
                                           nullptr, nullptr))) {
        *v = SerialValues{};
    }
    if (v->break_on_entry != 0) DbgBreakPoint();
    struct Default {
        const WCHAR* name;
        ULONG* value;
        ULONG initial;
    };
    const Default defaults[5] = {{u"ForceFifoEnable", &v->force_fifo, 1},
                                 {u"RxFIFO", &v->rx_fifo, 8},
                                 {u"TxFIFO", &v->tx_fifo, 1},
                                 {u"PermitShare", &v->permit_share, 0},
                                 {u"LogFifo", &v->log_fifo, 0}};
    for (const Default& d : defaults) {
        // A stored value is kept as it is; only a missing or unusable one gets the default. With
        // no "RxFIFO" in the key, 8 is used for this start and also written there.
        if (*d.value != kAbsent) continue;
        *d.value = d.initial;
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSerialService, d.name, REG_DWORD, d.value, sizeof(ULONG));
    }
    if (v->log_fifo == 0) v->log_fifo = 1;  // written as 0, used as 1 for this start
}

NTSTATUS SerialInitializeModemPort(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, const SerialValues& v) {
    LIST_ENTRY configs;
    // The list head lives on this stack frame and is not set up here: SerialGetConfigInfo has to
    // initialise it, and the next call has to empty it before this function returns.
    SerialGetConfigInfo(driver, registry_path,
                        SerialServiceValues{v.force_fifo, v.rx_fifo, v.tx_fifo, v.permit_share, v.log_fifo}, &configs);
    return SerialInitializeConfiguredPorts(driver, registry_path, &configs);
}

NTSTATUS SerialInitializeConfiguredPorts(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, PLIST_ENTRY configs) {
    // The ports of each interrupt, their interrupts and the modem's start.
    while (!IsListEmpty(configs)) {
        PLIST_ENTRY e = RemoveHeadList(configs);
        // Makes the removed entry point to itself, so its links no longer lead into the list being
        // emptied.
        InitializeListHead(e);
        SerialInitializeRootInterrupt(driver, CONTAINING_RECORD(e, SerialPortConfig, ConfigList));
    }
    // Runs once, after the configurations of all interrupts have been worked through.
    SerialConnectInterrupts(driver, registry_path);
    bool any = false;
    // The outcome is judged by the devices that exist, not by the single steps: one COM device is
    // enough, even if other ports failed.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) {
        any = any || SerialIsComPort(serial_extension(d));
    }
    // Leaves before the unload routine and dispatch entries are set, so a failed start installs
    // none of them.
    if (!any) return STATUS_SERIAL_NO_DEVICE_INITED;

#ifdef MODEM_BUILD_CS
    driver->DriverUnload = CardServicesUnload;
#else
    driver->DriverUnload = SerialUnload;
#endif
    driver->MajorFunction[IRP_MJ_CREATE] = SerialCreateOpen;
    driver->MajorFunction[IRP_MJ_CLOSE] = SerialClose;
    driver->MajorFunction[IRP_MJ_READ] = SerialRead;
    driver->MajorFunction[IRP_MJ_WRITE] = SerialWrite;
    driver->MajorFunction[IRP_MJ_QUERY_INFORMATION] = SerialQueryInformationFile;
    driver->MajorFunction[IRP_MJ_SET_INFORMATION] = SerialSetInformationFile;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = SerialFlush;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = SerialIoControl;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = SerialShutdown;
    driver->MajorFunction[IRP_MJ_CLEANUP] = SerialCleanup;
    driver->MajorFunction[IRP_MJ_PNP_POWER] = SerialAPM;
    // Comes after the search for COM devices; in the unload this device is the one SerialIsComPort
    // turns down.
    CreateDebugDevice(driver);
    return STATUS_SUCCESS;
}

#ifdef MODEM_BUILD_CS
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    return CardServicesDriverEntry(driver, registry_path);
}
#else
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    // Built for NT 4.0 only.
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    if (major != 4) return STATUS_DEVICE_CONFIGURATION_ERROR;
    // Past this point every path has to reach the unlock at the end, so the branches below set a
    // status instead of returning. The version check returns earlier, when nothing is locked yet.
    PVOID lock = MmLockPagableDataSection(SerialPageableSection());
    DudadDriverObject = driver;
    SerialValues values;
    SerialReadServiceValues(&values);  // their defaults are written whether or not a card is found
    modem::x_dsp_vorn = 0;
    modem::ArdeskFlag = 0;
    modem::VlmFlag = 0;
    NTSTATUS status;
    if (!DudadGetResources(registry_path, 1)) {
        // FindQvWinModem sets AttachedToError when the modem's class key names no port. The load
        // then still counts as successful, although no port is set up.
        status = AttachedToError ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
    } else {
        status = SerialInitializeModemPort(driver, registry_path, values);
    }
    MmUnlockPagableImageSection(lock);
    return status;
}
#endif

NTSTATUS SerialShutdown(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    // Only the modem's port has something to stop; on any other device the request is simply
    // completed.
    if (x->ModemPort) {
        DudadReset();
        ReleaseEEPROMAndThread(x);
    }
    return SerialCompleteNow(x, irp, STATUS_SUCCESS);
}

void SerialUnload(PDRIVER_OBJECT driver) {
    PVOID lock = MmLockPagableDataSection(SerialPageableSection());
    // The head of the list is read afresh on each pass because deleting a device unlinks it. Each
    // branch therefore has to delete its device, or the loop would never end.
    while (PDEVICE_OBJECT device = driver->DeviceObject) {
        SerialPortExtension* x = serial_extension(device);
        if (!SerialIsComPort(x)) {
            IoDeleteDevice(device);
            DeleteDebugDeviceLink();
            modem::LaunchTapiMsgApplet(0, 0);
            QvMsgRelease();
            continue;
        }
        if (!x->ModemPort) {
            // The count is unsigned: taking 1 from 0 would wrap to 4294967295 in a figure shared
            // by the whole system.
            if (IoGetConfigurationInformation()->SerialCount > 0) --IoGetConfigurationInformation()->SerialCount;
            SerialDeletePort(x);
            continue;
        }
        // Has to come before the device is deleted, or the I/O manager would keep a registration
        // for a device that is gone.
        if (x->ShutdownRegistered) IoUnregisterShutdownNotification(device);
        APM_Register(driver, 2);
        // The modem is reset before its EEPROM and thread are released, the same order as at
        // shutdown. Both steps precede SerialDeletePort, as the release still needs the extension.
        DudadReset();
        ReleaseEEPROMAndThread(x);
        if (IoGetConfigurationInformation()->SerialCount > 0) --IoGetConfigurationInformation()->SerialCount;
        SerialDeletePort(x);
        nt4::set_serial_isr(nullptr);
    }
    // The diagnostics program's event: the modem is reset and stopped, so
    // nothing signals it any more; the driver's reference goes with it.
    SerialReleaseDiagEvent();
    MmUnlockPagableImageSection(lock);
}
