// Kernel stand-in: the I/O manager calls the drivers make: driver and device
// objects, symbolic links, requests, the error log, resource reports and the
// hardware description. Names, layouts and status codes are the platform's;
// only what the drivers use is here.
#pragma once

#include <string>
#include <vector>

#include "platform/nt/ntdef.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/ntresource.h"
#include "platform/nt/ntstatus.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using DEVICE_TYPE = ULONG;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT DriverObject);

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

inline constexpr CCHAR IO_NO_INCREMENT = 0;

struct DRIVER_OBJECT {
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    DEVICE_TYPE DeviceType;
    ULONG Characteristics;
    ULONG Flags;
    PVOID DeviceExtension;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// A request with the one stack location a driver at the top of its stack
// sees.
struct IRP {
    IO_STATUS_BLOCK IoStatus;
    PVOID SystemBuffer;
    IO_STACK_LOCATION Stack;
    BOOLEAN Completed;  // set by IofCompleteRequest
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return &Irp->Stack; }
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
inline void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) { IofCompleteRequest(Irp, PriorityBoost); }

// Device names live in one name space with the symbolic links: a name taken
// gives STATUS_OBJECT_NAME_COLLISION. The extension is zero-filled.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// ------------------------------------------------------------- error log

struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;  // bytes
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);

inline constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 152;

// An entry of EntrySize bytes (zero-filled) for a driver or device object;
// null when the size is above ERROR_LOG_MAXIMUM_SIZE or pool is short.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Queues the entry for the event log and frees it.
void IoWriteErrorLogEntry(PVOID ElEntry);

// ------------------------------------------------------- resource reports

// Claims the resources in DriverList for the driver (or DeviceList for the
// device); a list with no partial descriptors gives back what was claimed
// before. Port and memory ranges and interrupt levels that another owner
// holds conflict unless both sides share them: then, without
// OverrideConflict, *ConflictDetected is TRUE, nothing is claimed and the
// status is STATUS_SUCCESS. A malformed list gives STATUS_INVALID_PARAMETER.
NTSTATUS IoReportResourceUsage(PUNICODE_STRING DriverClassName, PDRIVER_OBJECT DriverObject,
                               PCM_RESOURCE_LIST DriverList, ULONG DriverListSize, PDEVICE_OBJECT DeviceObject,
                               PCM_RESOURCE_LIST DeviceList, ULONG DeviceListSize, BOOLEAN OverrideConflict,
                               BOOLEAN* ConflictDetected);

// --------------------------------------------------- hardware description

// Indexes into the information arrays handed to the callout: the entry's
// "Identifier", "Configuration Data" and "Component Information" values, as
// full value records, null when absent.
inline constexpr int IoQueryDeviceIdentifier = 0;
inline constexpr int IoQueryDeviceConfigurationData = 1;
inline constexpr int IoQueryDeviceComponentInformation = 2;
inline constexpr int IoQueryDeviceMaxData = 3;

using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;

using PIO_QUERY_DEVICE_ROUTINE = NTSTATUS (*)(PVOID Context, PUNICODE_STRING PathName, INTERFACE_TYPE BusType,
                                              ULONG BusNumber, PKEY_VALUE_FULL_INFORMATION* BusInformation,
                                              CONFIGURATION_TYPE ControllerType, ULONG ControllerNumber,
                                              PKEY_VALUE_FULL_INFORMATION* ControllerInformation,
                                              CONFIGURATION_TYPE PeripheralType, ULONG PeripheralNumber,
                                              PKEY_VALUE_FULL_INFORMATION* PeripheralInformation);

// Walks the hardware description under \Registry\Machine\Hardware\Description
// \System. Buses are the numbered keys under "MultifunctionAdapter",
// "EisaAdapter" and "TcAdapter" whose "Configuration Data" names the bus type;
// buses of one type are numbered in the order met. Below a bus, a controller
// type is the key of that type's name ("SerialController", ...) with numbered
// entries, and a peripheral type the same below a controller entry. The
// callout runs for each match (null counts mean every one); a callout's
// failure ends the walk with its status. STATUS_OBJECT_NAME_NOT_FOUND when
// nothing matched.
NTSTATUS IoQueryDeviceDescription(INTERFACE_TYPE* BusType, PULONG BusNumber, CONFIGURATION_TYPE* ControllerType,
                                  PULONG ControllerNumber, CONFIGURATION_TYPE* PeripheralType,
                                  PULONG PeripheralNumber, PIO_QUERY_DEVICE_ROUTINE CalloutRoutine, PVOID Context);

// Control and inspection of the stand-in (not kernel calls).
namespace ntsim {

PDEVICE_OBJECT find_device(std::u16string_view name);
// The device name a symbolic link points at; empty when there is no link.
std::u16string symbolic_link_target(std::u16string_view link);

// Sends a request of the given major function to the device's driver.
NTSTATUS send_request(PDEVICE_OBJECT device, UCHAR major, ULONG io_control_code, PIRP out);

struct ErrorLogEntry {
    PVOID io_object;
    UCHAR major_function;
    UCHAR retry_count;
    USHORT entry_size;
    NTSTATUS error_code;
    ULONG unique_error_value;
    NTSTATUS final_status;
    ULONG sequence_number;
    std::vector<ULONG> dump_data;
    USHORT number_of_strings;
};
std::vector<ErrorLogEntry>& error_log();

struct ResourceClaim {
    PVOID owner;  // driver or device object
    UCHAR type;
    UCHAR share;
    std::uint64_t start;  // interrupt: the level
    std::uint64_t length;
};
std::vector<ResourceClaim> resource_claims();

// Forgets every device, link, claim and log entry (and frees the device
// objects).
void io_reset();

}  // namespace ntsim
