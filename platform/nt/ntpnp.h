// Kernel stand-in: the Windows 2000 Plug-and-Play and power calls a function
// driver makes (device stacks, Plug-and-Play and power requests, device
// registry keys, properties and interfaces), and the Plug-and-Play manager
// that enumerates a device, loads its driver's add-device routine and sends it
// the requests in the platform's order. Names, codes and layouts are the
// platform's; only what the drivers use is here.
#pragma once

#include <string>
#include <vector>

#include "platform/nt/ntio.h"

// Plug-and-Play minor functions.
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
inline constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
inline constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
inline constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// Power minor functions.
inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;


// The device's power capabilities as its bus reports them.
struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG Flags;  // DeviceD1, DeviceD2, LockSupported, ... (unused here)
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];  // by system state
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

// Resource requirements: alternative lists of descriptors with ranges.
#pragma pack(push, 4)
struct IO_RESOURCE_DESCRIPTOR {
    UCHAR Option;
    UCHAR Type;              // CmResourceType...
    UCHAR ShareDisposition;  // CmResourceShare...
    UCHAR Spare1;
    USHORT Flags;
    USHORT Spare2;
    union {
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Port, Memory;
        struct {
            ULONG MinimumVector;
            ULONG MaximumVector;
        } Interrupt;
    } u;
};
struct IO_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    IO_RESOURCE_DESCRIPTOR Descriptors[1];
};
struct IO_RESOURCE_REQUIREMENTS_LIST {
    ULONG ListSize;  // bytes of the whole record
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    ULONG SlotNumber;
    ULONG Reserved[3];
    ULONG AlternativeLists;
    IO_RESOURCE_LIST List[1];
};
#pragma pack(pop)
using PIO_RESOURCE_DESCRIPTOR = IO_RESOURCE_DESCRIPTOR*;
using PIO_RESOURCE_LIST = IO_RESOURCE_LIST*;
using PIO_RESOURCE_REQUIREMENTS_LIST = IO_RESOURCE_REQUIREMENTS_LIST*;
static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == 32);
static_assert(sizeof(IO_RESOURCE_LIST) == 40);
static_assert(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) == 32);

// The list after this one (its descriptors follow it in place).
inline PIO_RESOURCE_LIST IoNextResourceList(PIO_RESOURCE_LIST list) {
    return reinterpret_cast<PIO_RESOURCE_LIST>(list->Descriptors + list->Count);
}

// ------------------------------------------------------------ device stacks

inline void IoSetNextIrpStackLocation(PIRP Irp) {
    --Irp->CurrentLocation;
    --Irp->Tail.Overlay.CurrentStackLocation;
}

// Attaches SourceDevice on top of TargetDevice's stack and answers the device
// it landed on (the former top), null when the target is being removed.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Takes TargetDevice's attached device off it.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice);

inline void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    ++Irp->CurrentLocation;
    ++Irp->Tail.Overlay.CurrentStackLocation;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION n = IoGetNextIrpStackLocation(Irp);
    *n = *s;
    n->CompletionRoutine = nullptr;
    n->Context = nullptr;
    n->Control = 0;
}

// ------------------------------------------------- registry and properties

inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// The device's hardware key (Enum\<instance>\Device Parameters) or its
// software key (Control\Class\<class>\<number>), created when absent. A
// device object that is not a physical one gives STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey);

enum DEVICE_REGISTRY_PROPERTY : LONG {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyClassName = 4,
    DevicePropertyClassGuid = 5,
    DevicePropertyDriverKeyName = 6,
    DevicePropertyFriendlyName = 8,
    DevicePropertyPhysicalDeviceObjectName = 12,
    DevicePropertyLegacyBusType = 13,  // an INTERFACE_TYPE, 4 bytes
};
// The property as UTF-16 text (the legacy bus type as a ULONG; a list for the id properties, each entry
// terminated and the list ended by an empty one). A buffer too small gives
// STATUS_BUFFER_TOO_SMALL with the size needed in ResultLength.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
using LPCGUID = const GUID*;
inline bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           RtlCompareMemory(a.Data4, b.Data4, 8) == 8;
}

// Registers an interface of the class on the physical device and answers its
// symbolic-link name (a pool buffer the caller frees with
// RtlFreeUnicodeString). The interface is disabled until enabled.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, LPCGUID InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enables or disables it; enabling an enabled one (or disabling a disabled
// one) gives STATUS_OBJECT_NAME_EXISTS / STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);


// ------------------------------------------------------------------- power

using PREQUEST_POWER_COMPLETE = void (*)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                         PVOID Context, PIO_STATUS_BLOCK IoStatus);

// Allocates a power request of the minor function (set, query or wait-wake)
// and sends it to the top of DeviceObject's stack; CompletionFunction runs
// when it completes, after which the request is freed. *Irp (optional)
// receives the request. STATUS_PENDING when sent.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
// Passes a power request down; one set or query request for a system state,
// and one for a device state, is inside a device at a time: the next waits
// (STATUS_PENDING) until the driver holding the current one calls
// PoStartNextPowerIrp for it.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void PoStartNextPowerIrp(PIRP Irp);
// Records the device's (or, for the system type, the system's) power state
// and answers the previous one.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);

using EXECUTION_STATE = ULONG;
inline constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr EXECUTION_STATE ES_USER_PRESENT = 0x00000004;
inline constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000;
// Keeps the system out of sleep while registered (passive level only for the
// unregistration).
PVOID PoRegisterSystemState(PVOID StateHandle, EXECUTION_STATE Flags);
void PoUnregisterSystemState(PVOID StateHandle);

// Control and inspection of the stand-in (not kernel calls).
namespace ntsim {

// Gives a driver object its driver extension, as the I/O manager does before
// a Plug-and-Play driver's entry runs.
void pnp_prepare_driver(PDRIVER_OBJECT driver);

// A device found on a bus: its physical device object is owned by the bus
// stand-in, which answers the requests that reach the bottom of the stack.
struct PnpDeviceSpec {
    std::u16string instance_path;  // e.g. PCI\VEN_..&DEV_...\3&61AAA01&0&48
    std::vector<std::u16string> hardware_ids;
    std::vector<std::u16string> compatible_ids;
    std::u16string driver_key;  // e.g. {4D36E96D-E325-11CE-BFC1-08002BE10318}\0000
    std::u16string friendly_name;
    std::vector<std::byte> raw_resources;         // CM_RESOURCE_LIST bytes
    std::vector<std::byte> translated_resources;  // CM_RESOURCE_LIST bytes
    std::vector<std::byte> requirements;          // IO_RESOURCE_REQUIREMENTS_LIST bytes
    DEVICE_CAPABILITIES capabilities{};  // what the test does not set is zero
    INTERFACE_TYPE legacy_bus_type = PCIBus;
};

// One assigned resource of a device, as the bus reports it.
struct PnpResource {
    UCHAR type;  // CmResourceTypePort, ...Memory, ...Interrupt
    USHORT flags;
    ULONGLONG start = 0;  // port and memory
    ULONG length = 0;
    ULONG level = 0;  // interrupt
    ULONG vector = 0;
    ULONG affinity = 0;
};
// A CM_RESOURCE_LIST of one full descriptor with the resources, built byte
// by byte as the bus hands it over in a start request.
std::vector<std::byte> cm_resource_list(INTERFACE_TYPE interface_type, ULONG bus,
                                        const std::vector<PnpResource>& resources);

// The bus reports a new device: its physical device object is created.
PDEVICE_OBJECT pnp_create_pdo(const PnpDeviceSpec& spec);
// A Plug-and-Play driver the manager loads and unloads: loaded now (its
// entry runs on a fresh driver object with the registry path), unloaded
// (DriverUnload) once the last of its devices is removed and no program
// holds a deleted device of it any more (at the last close of such a
// device, then), and loaded again for the next device it is to add. While it
// stays loaded, its next device is added without its entry running again.
using PnpDriverEntry = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS pnp_load_driver(PDRIVER_OBJECT driver, PnpDriverEntry entry, std::u16string registry_path);
bool pnp_driver_loaded(PDRIVER_OBJECT driver);
// The system shuts down: a driver the manager still holds loaded is
// unloaded (DriverUnload) whatever it still has.
void pnp_unload_driver(PDRIVER_OBJECT driver);
// How often the manager loaded it.
unsigned pnp_driver_loads(PDRIVER_OBJECT driver);
// Add-device of the driver on the device (the driver loaded again first when
// the manager had unloaded it), then filter resource requirements, start
// (with the resource lists) and query capabilities. A start that fails is
// followed by a remove of the driver's device (the bus keeps its own).
// Answers the start's status (or add-device's when it failed).
NTSTATUS pnp_add_and_start(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver);
// One Plug-and-Play request sent to the top of the device's stack and driven
// to completion; answers its final status. The start request carries the
// device's resource lists.
NTSTATUS pnp_send(PDEVICE_OBJECT pdo, UCHAR minor);
// An internal device control without buffers sent to the top of the device's
// stack, as a driver above it sends one; answers its final status.
NTSTATUS stack_internal_control(PDEVICE_OBJECT pdo, ULONG code);
// The query-id request; the list that came back is stored in *ids. With
// `carried`, the request starts with that list in it (as a filter driver
// above would have put it); the bus keeps a list it finds in the request.
NTSTATUS pnp_send_id_query(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::u16string>* ids,
                           const std::vector<std::u16string>* carried = nullptr);
// The filter-requirements request with the device's requirement list; the
// list that came back is stored in *out.
NTSTATUS pnp_send_filter_requirements(PDEVICE_OBJECT pdo, std::vector<std::byte>* out);
// Capabilities as the stack returns them.
NTSTATUS pnp_send_query_capabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* out);
// Rebalance: query-stop, then stop and start again (or cancel-stop when the
// query is refused). Answers the last status.
NTSTATUS pnp_rebalance(PDEVICE_OBJECT pdo);
// Removal asked for by the user: query-remove, then remove (or cancel-remove
// when refused). The physical device object stays when refused.
NTSTATUS pnp_query_and_remove(PDEVICE_OBJECT pdo);
// The device left without warning: surprise removal, then, once no program
// holds a file open on its stack (at once, or at the last close), remove;
// the physical device object is deleted with the remove. Answers the
// remove's status, or the surprise removal's while the remove waits.
NTSTATUS pnp_surprise_remove(PDEVICE_OBJECT pdo);
// The device was surprise-removed and its remove waits for the last close.
bool pnp_removal_pending(PDEVICE_OBJECT pdo);

// The power manager: the system goes to the state (each device stack gets a
// system set-power request; S0 brings it back). Leaving S0, every stack is
// asked first (a system query-power request): when one refuses, the system
// stays working, the stacks already asked get a set-power for S0, and the
// refusal is answered. Otherwise answers the status of the last request.
NTSTATUS power_set_system_state(SYSTEM_POWER_STATE state);
SYSTEM_POWER_STATE system_power_state();
// Asks the device's stack whether the system may go to the state.
NTSTATUS power_query_system_state(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state);
// The wake signal of the device's bus: a pending wait-wake request on the
// physical device completes with success (and the system, when asleep,
// returns to S0). False when none was armed.
bool power_signal_wake(PDEVICE_OBJECT pdo);
bool wait_wake_armed(PDEVICE_OBJECT pdo);
// The power state PoSetPowerState recorded for a device.
DEVICE_POWER_STATE device_power_state(PDEVICE_OBJECT device);
// Registrations of PoRegisterSystemState still held.
std::size_t system_state_registrations();

// Interfaces registered on a physical device: symbolic-link name and state.
struct DeviceInterface {
    GUID guid;
    std::u16string link;
    bool enabled;
};
std::vector<DeviceInterface> device_interfaces(PDEVICE_OBJECT pdo);

// The requests the bus stand-in saw reach the bottom of the stack, as
// "PNP 0x00", "POWER 0x02 S4", "POWER 0x02 D3" ... in order.
std::vector<std::string>& bus_requests();

// Forgets every physical device and registration (called by io_reset).
void pnp_reset();

}  // namespace ntsim
