// Kernel stand-in: the I/O manager calls the drivers make: driver and device
// objects, symbolic links, requests, the error log, resource reports and the
// hardware description. Names, layouts and status codes are the platform's;
// only what the drivers use is here.
#pragma once

#include <string>
#include <vector>

#include "platform/nt/ntke.h"
#include "platform/nt/ntdef.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/ntresource.h"
#include "platform/nt/ntstatus.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct FILE_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PFILE_OBJECT = FILE_OBJECT*;
using PIRP = IRP*;
using DEVICE_TYPE = ULONG;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT DriverObject);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
// NT 4.0's power and Plug-and-Play function (laptop power drivers); the same
// code is Windows 2000's Plug-and-Play function.
inline constexpr UCHAR IRP_MJ_PNP_POWER = 0x1B;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

inline constexpr CCHAR IO_NO_INCREMENT = 0;
inline constexpr CCHAR IO_SERIAL_INCREMENT = 2;

inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;

inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = nt_status(0xC0000016);

// Transfer types of an I/O control code (its low two bits).
inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;

// Create options (the low 24 bits of Parameters.Create.Options).
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;

enum FILE_INFORMATION_CLASS : LONG {
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    FileStandardInformation = 5,
    FilePositionInformation = 14,
};

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void RemoveEntryList(PLIST_ENTRY e) {
    e->Blink->Flink = e->Flink;
    e->Flink->Blink = e->Blink;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY e = head->Flink;
    RemoveEntryList(e);
    return e;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY e) {
    e->Flink = head;
    e->Blink = head->Blink;
    head->Blink->Flink = e;
    head->Blink = e;
}
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// A Plug-and-Play driver's add-device routine lives here.
struct DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first
    PDRIVER_EXTENSION DriverExtension;  // null for a driver loaded as a legacy service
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
    CCHAR StackSize;  // stack locations a request for this device needs
    PDEVICE_OBJECT AttachedDevice;  // the device attached on top of this one
};

inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;

struct FILE_OBJECT {
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// Power states and the Plug-and-Play records a stack location can point at
// (ntpnp.h has the records and the Plug-and-Play and power calls).
enum SYSTEM_POWER_STATE : LONG {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
};
enum DEVICE_POWER_STATE : LONG {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
};
enum POWER_STATE_TYPE : LONG { SystemPowerState = 0, DevicePowerState };
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
enum POWER_ACTION : LONG {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
};
enum BUS_QUERY_ID_TYPE : LONG {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4
};
struct DEVICE_CAPABILITIES;
struct IO_RESOURCE_REQUIREMENTS_LIST;

inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
        } QueryFile;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
        } SetFile;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            DEVICE_CAPABILITIES* Capabilities;
        } DeviceCapabilities;
        struct {
            IO_RESOURCE_REQUIREMENTS_LIST* IoResourceRequirementList;
        } FilterResourceRequirements;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// A request. Its stack locations follow it; the current one is the one the
// driver now called owns (CurrentLocation counts down from StackCount + 1 to
// 1 as the request goes down the stack).
struct IRP {
    IO_STATUS_BLOCK IoStatus;
    union {
        PVOID SystemBuffer;  // buffered I/O: the I/O manager's copy
    } AssociatedIrp;
    PVOID UserBuffer;  // METHOD_NEITHER output, the caller's own buffer
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    KPROCESSOR_MODE RequestorMode;
    CCHAR StackCount;
    CCHAR CurrentLocation;
    PDRIVER_CANCEL CancelRoutine;
    struct {
        struct {
            LIST_ENTRY ListEntry;  // free for the driver that owns the request
            PIO_STACK_LOCATION CurrentStackLocation;
        } Overlay;
    } Tail;
    BOOLEAN Completed;  // set by IofCompleteRequest
    PIO_STACK_LOCATION Stack;  // StackCount locations
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }
inline void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE Routine, PVOID Context, BOOLEAN OnSuccess,
                                   BOOLEAN OnError, BOOLEAN OnCancel) {
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(Irp);
    s->CompletionRoutine = Routine;
    s->Context = Context;
    s->Control = 0;
    if (OnSuccess) s->Control |= SL_INVOKE_ON_SUCCESS;
    if (OnError) s->Control |= SL_INVOKE_ON_ERROR;
    if (OnCancel) s->Control |= SL_INVOKE_ON_CANCEL;
}
// Sets the request's cancel routine (null clears it) and answers the one it
// had; called with the cancel spin lock held.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);

// A request with StackSize locations; null when pool is short.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
void IoFreeIrp(PIRP Irp);
// Moves the request to the next stack location and calls the device's
// dispatch routine for its major function.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }
// Ends the request: the completion routines of the stack locations above run
// from the bottom up (one answering STATUS_MORE_PROCESSING_REQUIRED stops the
// walk, the request then belongs to it again). A request may be completed
// once: a second completion is recorded as a fault (ntsim::io_faults).
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
inline void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) { IofCompleteRequest(Irp, PriorityBoost); }
// Sets the cancel flag and calls the cancel routine (with the cancel spin
// lock held, for the routine to release) when there is one. TRUE when a
// cancel routine was called.
BOOLEAN IoCancelIrp(PIRP Irp);

// A device control (internal when InternalDeviceIoControl) built for the
// device's stack, buffered: the input copied in; at completion the output
// copied back (unless the status is an error), *IoStatusBlock filled, Event
// set, and the request freed by the I/O manager. Null when no request can
// be had. Callers at passive level.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);

// The device named and a referenced file object on it.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject);
// A file object's reference is dropped with ObDereferenceObject (ntke.h).

// The device's IRP_MJ_SHUTDOWN dispatch routine runs at system shutdown.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject);

// The system's count of devices by class.
struct CONFIGURATION_INFORMATION {
    ULONG DiskCount;
    ULONG FloppyCount;
    ULONG CdRomCount;
    ULONG TapeCount;
    ULONG ScsiPortCount;
    ULONG SerialCount;
    ULONG ParallelCount;
};
CONFIGURATION_INFORMATION* IoGetConfigurationInformation();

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

// ------------------------------------------------ pageable sections, memory

// Locks a driver's pageable code or data section in memory (the address is
// any address inside it) and answers a handle for the unlock.
PVOID MmLockPagableCodeSection(PVOID AddressWithinSection);
PVOID MmLockPagableDataSection(PVOID AddressWithinSection);
void MmLockPagableSectionByHandle(PVOID ImageSectionHandle);
void MmUnlockPagableImageSection(PVOID ImageSectionHandle);

enum MM_SYSTEMSIZE : LONG { MmSmallSystem, MmMediumSystem, MmLargeSystem };
MM_SYSTEMSIZE MmQuerySystemSize();

// Control and inspection of the stand-in (not kernel calls).
namespace ntsim {

// The system size MmQuerySystemSize answers (default large).
void set_system_size(MM_SYSTEMSIZE size);
// Every following IoAllocateIrp fails while on.
void io_fail_irp_allocations(bool on);

PDEVICE_OBJECT find_device(std::u16string_view name);
// The device name a symbolic link points at; empty when there is no link.
std::u16string symbolic_link_target(std::u16string_view link);

// Sends a request of the given major function to the device's driver.
NTSTATUS send_request(PDEVICE_OBJECT device, UCHAR major, ULONG io_control_code, PIRP out);

// Requests from a program: a file object opened on a device by its name or
// DOS name (\\.\COM3 or \DosDevices\COM3 reach the same device), and
// requests on it with buffered I/O (input copied in, output copied back at
// completion). A request the driver leaves pending completes later; the
// caller looks at it with user_request_done and takes it back with
// user_request_end.
struct UserRequest {
    PIRP irp;
    PVOID output;          // the program's output buffer
    ULONG output_length;
    bool done;
    IO_STATUS_BLOCK iosb;        // valid once done
    PFILE_OBJECT file = nullptr;  // the file this request holds a reference on
    bool left_behind = false;     // the program closed its handle meanwhile
};
// STATUS_OBJECT_NAME_NOT_FOUND when no such device; else the create
// request's status (the file object is freed when it fails).
NTSTATUS user_open(std::u16string_view name, PFILE_OBJECT* file);
// Closes the program's handle: sends cleanup, then drops the handle's
// reference. IRP_MJ_CLOSE goes to the driver, and the file object is freed,
// when the file's last reference goes: at once when nothing else holds it,
// else when the last request on it is taken back with user_request_end (or
// a driver's ObDereferenceObject). Nothing is cancelled here: the driver's
// cleanup ends what it must. Answers the close's status when it was sent,
// else success; STATUS_INVALID_HANDLE when the handle is not open. Requests
// on a file whose device was deleted fail at once with STATUS_DELETE_PENDING
// (the device object stays until its last file is closed).
NTSTATUS user_close(PFILE_OBJECT file);
// The program lets go of a request after closing its handle, as a program
// does at CloseHandle: ended now when complete, else when it completes.
void user_request_leave(UserRequest* r);
// True once the driver received IRP_MJ_CLOSE for the file.
bool user_file_closed(PFILE_OBJECT file);
// Read, write, device control, flush, query or set information. For reads
// and writes the buffer is buffer/length; device controls use both.
UserRequest* user_request(PFILE_OBJECT file, UCHAR major, ULONG code, const void* input, ULONG input_length,
                          void* output, ULONG output_length);
bool user_request_done(const UserRequest* r);
// Frees a completed request and answers its status block.
IO_STATUS_BLOCK user_request_end(UserRequest* r);
// Cancels a pending request as the program's CancelIo would.
void user_request_cancel(UserRequest* r);

// Sends IRP_MJ_SHUTDOWN to every device registered for it.
void system_shutdown();
// Devices registered for shutdown.
std::size_t shutdown_registrations();

// File objects the I/O manager holds: programs' and those it opened for a
// driver (IoGetDeviceObjectPointer), each until its last reference goes.
std::size_t file_objects();

// Requests allocated and not yet freed, and faults seen: completions of a
// request already completed, frees of a request still pending. Tests fail on
// either.
std::size_t irps_outstanding();
std::vector<std::string>& io_faults();

// Adds a device object at a name for the drivers to find (a stand-in for a
// driver outside this system, such as a laptop power driver).
PDEVICE_OBJECT add_foreign_device(std::u16string_view name, PDRIVER_OBJECT driver);
// Locks of pageable sections held.
long pageable_locks();
// References held on a file object IoGetDeviceObjectPointer handed out (0
// once released).
int file_object_references(PFILE_OBJECT file);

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
    std::vector<std::u16string> strings;  // read from the string offset, within the entry
};
std::vector<ErrorLogEntry>& error_log();

struct ResourceClaim {
    PVOID owner;  // driver or device object
    UCHAR type;
    UCHAR share;
    std::uint64_t start;  // interrupt: the level
    std::uint64_t length;
    PVOID driver = nullptr;  // the driver the claim was made for
};
std::vector<ResourceClaim> resource_claims();

// Forgets every device, link, claim and log entry (and frees the device
// objects).
void io_reset();

}  // namespace ntsim
