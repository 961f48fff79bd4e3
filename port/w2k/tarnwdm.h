// The Windows 2000 modem driver: the Plug-and-Play device of the COM port,
// its request gating (a count of the requests inside the driver and a list of
// those held while the device stops), and the Plug-and-Play handling.
#pragma once

#include "platform/nt/ntpnp.h"
#include "port/serial/serial.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_registry.h"
#include "port/w2k/modem_glue.h"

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
    ULONG DebugLevel;  // trace flags (port/serial/serial_trace.h)
    ULONG ForceFifoEnableDefault;
    ULONG RxFIFODefault;
    ULONG TxFIFODefault;
    ULONG PermitShareDefault;
    ULONG LogFifoDefault;
};

// Globals of the driver.
extern UCHAR ModemPortStarted;
// The device whose start holds the modem (null when none).
extern PDEVICE_OBJECT ModemPortDevice;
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
NTSTATUS SerialFilterIrp(PIRP Irp, SerialPortExtension* Extension);
NTSTATUS SerialCallLowerDriver(SerialPortExtension* Extension, PDEVICE_OBJECT LowerDevice, PIRP Irp);
NTSTATUS SerialPoCallLowerDriver(SerialPortExtension* Extension, PDEVICE_OBJECT LowerDevice, PIRP Irp);
NTSTATUS SerialSyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Event);
// Sends the request down (PoCallDriver for a power request) and waits until
// the lower drivers have finished it; the request is ours again afterwards.
// Answers the lower drivers' status.
NTSTATUS SerialForwardAndWait(SerialPortExtension* Extension, PIRP Irp);

// Requests held while the device stops.
void SerialCancelStalledIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void SerialKillStalledIrps(PDEVICE_OBJECT DeviceObject);
void SerialReleaseStalledIrps(SerialPortExtension* Extension);
void SerialKillPendingIrps(PDEVICE_OBJECT DeviceObject);

NTSTATUS SerialAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS SerialCreateDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* NewDeviceObject);
NTSTATUS SerialPnpDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialSystemControlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The port configuration a start makes from its resources and the device
// key (fields of the NT 4.0 configuration plus the raw interrupt, the
// multiport and sharing settings).
struct SerialPortConfig {
    PHYSICAL_ADDRESS Controller;    // raw
    PHYSICAL_ADDRESS TrController;  // translated
    PHYSICAL_ADDRESS InterruptStatus;    // raw; 0 when none (a multiport card's status port)
    PHYSICAL_ADDRESS TrInterruptStatus;  // translated
    ULONG SpanOfInterruptStatus;
    ULONG SpanOfController;
    ULONG AddressSpace;
    ULONG ClockRate;
    ULONG BusNumber;
    INTERFACE_TYPE InterfaceType;
    ULONG OriginalVector;  // raw
    ULONG OriginalIrql;
    ULONG_PTR OriginalAffinity;
    ULONG TrVector;  // translated
    ULONG TrIrql;
    ULONG_PTR Affinity;
    KINTERRUPT_MODE InterruptMode;
    ULONG DisablePort;
    ULONG ForceFifoEnable;
    ULONG RxFIFO;
    ULONG TxFIFO;
    ULONG PermitShare;
    ULONG PermitSystemWideShare;
    ULONG PortIndex;
    ULONG Indexed;
    ULONG MaskInverted;
    ULONG Multiport;
    UCHAR Jensen;
};

// The settings a restart keeps from before the stop; kSerialNotGiven where
// a setting is not given.
inline constexpr ULONG kSerialNotGiven = 0xFFFFFFFF;
struct SerialRestartRecord {
    ULONG ClockRate;
    ULONG TxFIFO;
    ULONG PermitShare;
    ULONG RxFIFO;
};

// Device start (resources, controller, naming), release of the resources and
// removal of the device; a restart replays the held requests.
NTSTATUS SerialStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialFinishStartDevice(PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST Resources,
                                 PCM_RESOURCE_LIST TranslatedResources);
NTSTATUS SerialGetPortInfo(PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST Resources,
                           PCM_RESOURCE_LIST TranslatedResources, SerialPortConfig* Config,
                           const SerialRestartRecord* Restart);
NTSTATUS SerialFindInitController(PDEVICE_OBJECT DeviceObject, const SerialPortConfig* Config);
NTSTATUS SerialInitOneController(PDEVICE_OBJECT DeviceObject, const SerialPortConfig* Config);
NTSTATUS SerialInitController(PDEVICE_OBJECT DeviceObject, const SerialPortConfig* Config);
// Puts a new port on the multiport card whose port First is already started:
// the port initialised, its slot in the card's table, the card's interrupt.
NTSTATUS SerialJoinMultiportCard(SerialPortExtension* First, const SerialPortConfig* Config,
                                 PDEVICE_OBJECT DeviceObject);
PVOID SerialGetMappedAddress(INTERFACE_TYPE BusType, ULONG BusNumber, PHYSICAL_ADDRESS IoAddress,
                             ULONG NumberOfBytes, ULONG AddressSpace, BOOLEAN* MappedAddress);
void SerialReleaseResources(SerialPortExtension* Extension);
NTSTATUS SerialRemoveDevice(PDEVICE_OBJECT DeviceObject);
// The COM name from the device key: the symbolic link, the device map entry
// and the COM-port interface; taken back by the clean-up.
NTSTATUS SerialSetupExternalNaming(SerialPortExtension* Extension, PDRIVER_OBJECT DriverObject);
void SerialCleanupExternalNaming(SerialPortExtension* Extension);
// An event-log entry for the driver or device object: the device's name as
// %2 and, when given, a second text as %3.
void SerialLogEvent(PVOID IoObject, const UNICODE_STRING* DeviceName, NTSTATUS Code, NTSTATUS FinalStatus,
                    const char16_t* Second = nullptr);
// The event-log message text of a code of the driver's message table (%2
// the device's name, %3 a second name); null for another code.
const char* SerialEventText(NTSTATUS Code);
// Start of the second translated I/O range (the DSP host port), 0 when none;
// start of the first raw I/O range.
extern USHORT DspBase;
extern USHORT FirstRawPort;
// Deletes the diagnostics device (and tells the message program).
void DeleteDebugDevice();
// Creates the diagnostics device again when the removal of the last modem
// deleted it (the driver stayed loaded, so its entry does not run again).
void SerialCreateDebugDeviceIfGone(PDRIVER_OBJECT DriverObject);

// Power.
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = nt_status(0xC0000184);
NTSTATUS SerialPowerDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialSetPowerD0(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SerialSetPowerD3(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void SerialSaveDeviceState(SerialPortExtension* Extension);
void SerialRestoreDeviceState(SerialPortExtension* Extension);
NTSTATUS SerialGotoPowerState(PDEVICE_OBJECT PDevObj, SerialPortExtension* Extension, DEVICE_POWER_STATE DevPowerState);
// The device request made for a system set-power has completed: the system
// request, held until then, goes down.
void SerialSystemPowerDeviceDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PVOID Context, PIO_STATUS_BLOCK IoStatus);
void SerialPowerRequestCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                  PVOID Context, PIO_STATUS_BLOCK IoStatus);
NTSTATUS SerialSendWaitWake(SerialPortExtension* Extension);
void SerialWaitWakeCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                              PVOID Context, PIO_STATUS_BLOCK IoStatus);
// The port was open when the modem was suspended.
extern UCHAR OpenAtSuspend;

// The modem's sleep and wake and its idle test (the hardware glue).
void Modem_Suspend();
void Modem_Resume();
BOOLEAN Modem_APM_Query();

// Start the driver's globals as at load.
void wdm_pnp_reset();
void wdm_driver_entry_reset();
void wdm_start_reset();
