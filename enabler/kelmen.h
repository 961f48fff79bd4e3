// The socket enabler: a driver that runs at boot, powers the CardBus socket,
// programs the card from the configured resources and publishes the card's
// serial port in the firmware tree. It then stays loaded with a device that
// does nothing.
#pragma once

#include "enabler/records.h"
#include "platform/nt/ntio.h"

namespace kelmen {

// Event-log codes of the driver's message table.
inline constexpr NTSTATUS CBM_EVENT_LOADED = nt_status(0x40060001);
inline constexpr NTSTATUS CBM_EVENT_REGISTRY_CONFIG = nt_status(0xC0060002);
inline constexpr NTSTATUS CBM_EVENT_INVALID_PARAMETER = nt_status(0xC0060003);
inline constexpr NTSTATUS CBM_EVENT_RESOURCE_CONFLICT = nt_status(0xC0060004);
inline constexpr NTSTATUS CBM_EVENT_MEMORY_WINDOW = nt_status(0xC0060005);
inline constexpr NTSTATUS CBM_EVENT_IO_WINDOW = nt_status(0xC0060006);
inline constexpr NTSTATUS CBM_EVENT_HARDWARE = nt_status(0xC0060007);
inline constexpr NTSTATUS CBM_EVENT_ADAPTER_ID = nt_status(0xC0060008);

struct CbmMessage {
    NTSTATUS code;
    const char* text;
};

// The message table (English).
inline constexpr CbmMessage CbmMessageTable[] = {
    {CBM_EVENT_LOADED, "Modem enabler loaded successfully."},
    {CBM_EVENT_REGISTRY_CONFIG, "Error retrieving configuration information from registry."},
    {CBM_EVENT_INVALID_PARAMETER, "Invalid resource parameter in registry."},
    {CBM_EVENT_RESOURCE_CONFLICT, "Potential resource conflict with another device."},
    {CBM_EVENT_MEMORY_WINDOW, "Unable to map the memory window."},
    {CBM_EVENT_IO_WINDOW, "Unable to map the I/O window."},
    {CBM_EVENT_HARDWARE, "Unable to initialize the hardware."},
    {CBM_EVENT_ADAPTER_ID, "Unable to make 'AdapterID' registry entry."},
};

// The unique value logged with a failed "AdapterID" entry.
inline constexpr ULONG CBM_ADAPTER_ID_UNIQUE = 136;

inline constexpr DEVICE_TYPE CBM_DEVICE_TYPE = 40000;
inline constexpr USHORT CBM_IO_LENGTH = 8;
inline constexpr ULONG CBM_WINDOW_LENGTH = 4096;
inline constexpr ULONG CBM_DUDAD_LENGTH = 256;

// One serial controller of the hardware description.
struct SerialControllerRecord {
    SerialControllerRecord* next;
    ULONG bus_type;
    ULONG bus_number;
    ULONG controller_type;
    ULONG controller_number;
    ULONG port_count;  // at most 2
    ULONG ports[2];    // low 32 bits of each port range's start
    ULONG interrupt_level;
};

inline constexpr USHORT CBM_ENTRY_PATH_BYTES = 512;

// The extension of \Device\Cbm0.
struct CbmDeviceExtension {
    PDEVICE_OBJECT device_object;
    ULONG device_type;
    ULONG interrupt_mode;  // 1 latched, 0 level-sensitive
    ULONG io_base;
    ULONG io_length;
    ULONG interrupt;
    BOOLEAN window_mapped;
    PVOID mapped_window;
    ULONG window_length;
    // The survey of the hardware description.
    ULONG entry_number;
    ULONG used_interrupts;
    ULONG bus_type;
    ULONG bus_number;
    UNICODE_STRING entry_path;
    WCHAR entry_path_buffer[CBM_ENTRY_PATH_BYTES / sizeof(WCHAR)];
    SerialControllerRecord* serial_controllers;
    BOOLEAN share_interrupt;
};

// The record the hardware layers share.
extern AdapterRecord CbmAdapter;

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
BOOLEAN ReadRegConfig(PUNICODE_STRING RegistryPath, ULONG* IoBase, ULONG* DudadBase, ULONG* MemoryBase,
                      ULONG* Interrupt);
NTSTATUS ReportResources(PDRIVER_OBJECT DriverObject, ULONG IoBase, ULONG IoLength, ULONG DudadBase,
                         ULONG DudadLength, ULONG MemoryBase, ULONG MemoryLength, ULONG Interrupt);
PVOID GetMappedAddress(PHYSICAL_ADDRESS Address, ULONG AddressSpace, ULONG Length);
NTSTATUS CbmCreateDevice(PCWSTR DeviceName, DEVICE_TYPE DeviceType, PDRIVER_OBJECT DriverObject,
                         PDEVICE_OBJECT* DeviceObject);
NTSTATUS CbmDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void CbmUnload(PDRIVER_OBJECT DriverObject);
BOOLEAN PSerialEnabled();
void CbmLogError(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DeviceObject, ULONG UniqueErrorValue,
                 NTSTATUS FinalStatus, NTSTATUS ErrorCode, ULONG Dump0, ULONG Dump1, ULONG Dump2);

// The firmware-tree entry.
void CbmProcessFirmwareTree(CbmDeviceExtension* extension);
NTSTATUS InterfaceTypeCallback(PVOID Context, PUNICODE_STRING PathName, INTERFACE_TYPE BusType, ULONG BusNumber,
                               PKEY_VALUE_FULL_INFORMATION* BusInformation, CONFIGURATION_TYPE ControllerType,
                               ULONG ControllerNumber, PKEY_VALUE_FULL_INFORMATION* ControllerInformation,
                               CONFIGURATION_TYPE PeripheralType, ULONG PeripheralNumber,
                               PKEY_VALUE_FULL_INFORMATION* PeripheralInformation);
NTSTATUS PointerCallback(PVOID Context, PUNICODE_STRING PathName, INTERFACE_TYPE BusType, ULONG BusNumber,
                         PKEY_VALUE_FULL_INFORMATION* BusInformation, CONFIGURATION_TYPE ControllerType,
                         ULONG ControllerNumber, PKEY_VALUE_FULL_INFORMATION* ControllerInformation,
                         CONFIGURATION_TYPE PeripheralType, ULONG PeripheralNumber,
                         PKEY_VALUE_FULL_INFORMATION* PeripheralInformation);
NTSTATUS SerialCallback(PVOID Context, PUNICODE_STRING PathName, INTERFACE_TYPE BusType, ULONG BusNumber,
                        PKEY_VALUE_FULL_INFORMATION* BusInformation, CONFIGURATION_TYPE ControllerType,
                        ULONG ControllerNumber, PKEY_VALUE_FULL_INFORMATION* ControllerInformation,
                        CONFIGURATION_TYPE PeripheralType, ULONG PeripheralNumber,
                        PKEY_VALUE_FULL_INFORMATION* PeripheralInformation);
void CbmConstructSerialTreeEntry(CbmDeviceExtension* extension);
// Takes the entry written by CbmConstructSerialTreeEntry out of the firmware
// tree again (a driver entry that fails after it).
void CbmDeleteSerialTreeEntry(CbmDeviceExtension* extension);
BOOLEAN CbmAdapterIDEntry(PUNICODE_STRING RegistryPath, const AdapterRecord* adapter);
// Gives back the survey's serial controller records.
void CbmFreeSerialControllers(CbmDeviceExtension* extension);
// The service key's "Parameters" subkey as a terminated path in pool
// memory (ExFreePool gives it back); null when pool is short.
PWSTR CbmParametersPath(PUNICODE_STRING RegistryPath, ULONG Tag);

// Pool tags (the bytes "Cbm" and a letter in memory order).
inline constexpr ULONG CBM_TAG_CONFIG = 0x436D6243;      // the configuration query's path
inline constexpr ULONG CBM_TAG_ADAPTER_ID = 0x416D6243;  // the "AdapterID" entry's path
inline constexpr ULONG CBM_TAG_RESOURCES = 0x526D6243;   // resource lists
inline constexpr ULONG CBM_TAG_SERIAL = 0x536D6243;      // serial controller records

}  // namespace kelmen
