// The Windows 2000 modem driver: the Plug-and-Play device of the COM port,
// its request gating (a count of the requests inside the driver and a list of
// those held while the device stops), and the Plug-and-Play handling.
#pragma once

#include "platform/nt/ntpnp.h"
#include "port/nt4/serial.h"

#if !defined(MODEM_BUILD_WDM)
#error "the Windows 2000 driver is built with MODEM_BUILD_WDM"
#endif

// Accept flags.
inline constexpr ULONG SERIAL_PNPACCEPT_REMOVING = 0x1;  // reject requests
inline constexpr ULONG SERIAL_PNPACCEPT_STOPPING = 0x2;  // hold requests
inline constexpr ULONG SERIAL_PNPACCEPT_STOPPED = 0x4;

// Plug-and-Play states.
inline constexpr ULONG SERIAL_PNP_ADDED = 0;
inline constexpr ULONG SERIAL_PNP_STARTED = 1;
inline constexpr ULONG SERIAL_PNP_QSTOP = 2;
inline constexpr ULONG SERIAL_PNP_STOPPING = 3;
inline constexpr ULONG SERIAL_PNP_QREMOVE = 4;
inline constexpr ULONG SERIAL_PNP_RESTARTING = 6;

// Device flags.
inline constexpr ULONG SERIAL_FLAGS_STARTED = 0x1;  // resources held
inline constexpr ULONG SERIAL_FLAGS_STOPPED = 0x2;

// The serial values of the driver's service key.
struct SERIAL_DRIVER_DEFAULTS {
    ULONG ShouldBreakOnEntry;
    ULONG DebugLevel;
    ULONG ForceFifoEnableDefault;
    ULONG RxFIFODefault;
    ULONG TxFIFODefault;
    ULONG PermitShareDefault;
    ULONG LogFifoDefault;
};

// Globals of the driver.
extern UCHAR ModemPortStarted;
extern ULONG SerialDeviceCounter;
extern UCHAR SerialJensen;  // the machine's identifier names the Jensen platform
extern SERIAL_DRIVER_DEFAULTS DriverDefaults;
extern LIST_ENTRY SerialDeviceList;  // the started ports
extern PVOID PAGESER_Handle;         // the locked pageable data section

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Reads the service key's values (absent ones written back with their
// defaults); the query's status.
NTSTATUS SerialGetConfigDefaults(SERIAL_DRIVER_DEFAULTS* DriverDefaultsPtr, PUNICODE_STRING RegistryPath);

// Request gating, used by every dispatch routine of the device.
NTSTATUS SerialIrpPrologue(PIRP Irp, SerialPortExtension* Extension);
NTSTATUS SerialFilterIrp(PIRP Irp, SerialPortExtension* Extension);
void SerialIrpEpilogue(SerialPortExtension* Extension);
NTSTATUS SerialCallLowerDriver(SerialPortExtension* Extension, PDEVICE_OBJECT LowerDevice, PIRP Irp);
NTSTATUS SerialPoCallLowerDriver(SerialPortExtension* Extension, PDEVICE_OBJECT LowerDevice, PIRP Irp);
NTSTATUS SerialSyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Event);

// Requests held while the device stops.
void SerialCancelStalledIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void SerialKillStalledIrps(PDEVICE_OBJECT DeviceObject);
void SerialReleaseStalledIrps(SerialPortExtension* Extension);
void SerialKillPendingIrps(PDEVICE_OBJECT DeviceObject);

NTSTATUS SerialAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS SerialCreateDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* NewDeviceObject);
NTSTATUS SerialPnpDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialSystemControlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS SerialGetRegistryKeyValue(HANDLE Handle, PCWSTR KeyNameString, ULONG KeyNameStringLength, PVOID Data,
                                   ULONG DataLength);
NTSTATUS SerialPutRegistryKeyValue(HANDLE Handle, PCWSTR PKeyNameString, ULONG KeyNameStringLength, ULONG Dtype,
                                   PVOID PData, ULONG DataLength);

// Device start (resources, controller, naming), release of the resources and
// removal of the device; the start replays the held requests.
NTSTATUS SerialStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void SerialReleaseResources(SerialPortExtension* Extension);
NTSTATUS SerialRemoveDevice(PDEVICE_OBJECT DeviceObject);
// Takes back the port's symbolic link, DOS name and device map entry.
void SerialUndoExternalNaming(SerialPortExtension* Extension);
// Deletes the diagnostics device (and tells the message program).
void DeleteDebugDevice();

// Power.
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = nt_status(0xC0000184);
NTSTATUS SerialPowerDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialSetPowerD0(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialSetPowerD3(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void SerialSaveDeviceState(SerialPortExtension* Extension);
void SerialRestoreDeviceState(SerialPortExtension* Extension);
NTSTATUS SerialGotoPowerState(PDEVICE_OBJECT PDevObj, SerialPortExtension* Extension, DEVICE_POWER_STATE DevPowerState);
void SerialPowerRequestCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                  PVOID Context, PIO_STATUS_BLOCK IoStatus);
NTSTATUS SerialSendWaitWake(SerialPortExtension* Extension);
void SerialWaitWakeCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                              PVOID Context, PIO_STATUS_BLOCK IoStatus);
// The port was open when the modem was suspended.
extern UCHAR OpenAtSuspend;

// The modem's sleep and wake and its idle test (the hardware glue), and
// whether the device key holds a "HardwareID" value.
void Modem_Suspend();
void Modem_Resume();
BOOLEAN Modem_APM_Query();
extern UCHAR DeviceKeyHasHardwareId;

// Start the driver's globals as at load.
void wdm_pnp_reset();
void wdm_driver_entry_reset();
