// The I/O manager of the kernel stand-in: device objects and the object name
// space, requests, the error log and resource reports.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <chrono>
#include <thread>

#include "platform/nt/ke_internal.h"
#include "platform/nt/ntio.h"
#include "platform/nt/pm_port.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/ntpnp.h"
#include "platform/nt/registry_store.h"
#include "platform/nt/trace.h"

namespace {

// Keeps devices, links, files, requests, error-log entries and resource claims in static
// containers and carries requests between programs and drivers. A program's call becomes a
// UserRequest with an allocated IRP; IofCallDriver takes it down to a dispatch routine,
// IofCompleteRequest brings it back up through the completion routines, and user_request_end
// collects the result. Files are closed when their last reference goes, or at a later passive call
// if that happens at a raised level. A device deleted while files are open on it moves to a second
// table until they are closed.
struct Device {
    DEVICE_OBJECT object{};
    std::unique_ptr<std::byte[]> extension;
    std::u16string name;  // upper case; empty for an unnamed device
    bool exclusive = false;
    // Counts files that programs opened: raised once a create succeeds, lowered after the close
    // request. Files made by IoGetDeviceObjectPointer don't count.
    int opens = 0;  // file objects open on it
};

// The key is the address of the object inside the Device that the entry owns. Since the Device is
// on the heap, moving the owner to deleted_devices() leaves the pointers held by drivers and files
// valid.
std::map<PDEVICE_OBJECT, std::unique_ptr<Device>>& devices() {
    static std::map<PDEVICE_OBJECT, std::unique_ptr<Device>> d;
    return d;
}

// Devices deleted while programs still held files open on them: the object
// stays until the last of those files is closed, and no request reaches its
// driver any more. The device leaves its driver's list at once (an unload
// that deletes the list's devices one by one ends), but its driver stays
// loaded until the last of those files is closed.
std::map<PDEVICE_OBJECT, std::unique_ptr<Device>>& deleted_devices() {
    static std::map<PDEVICE_OBJECT, std::unique_ptr<Device>> d;
    return d;
}

// Symbolic links by upper-cased name: the target as given.
std::map<std::u16string, std::u16string>& links() {
    static std::map<std::u16string, std::u16string> l;
    return l;
}

// Names are compared without regard to case by folding both sides with the registry's own upcase
// function.
std::u16string upper(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) c = ntsim::reg_upcase(c);
    return out;
}

// Length is in bytes, so 10 gives 5 characters. A null string or buffer gives an empty view, which
// IoCreateDevice takes as an unnamed device. The view borrows the caller's buffer; copy it to keep
// it.
std::u16string_view view(const UNICODE_STRING* s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

// Devices and links share one name space. The argument must already be upper case, and not empty,
// since an unnamed device is stored with an empty name and would match.
bool name_taken(const std::u16string& upper_name) {
    if (links().count(upper_name)) return true;
    for (const auto& [p, d] : devices()) {
        if (d->name == upper_name) return true;
    }
    return false;
}

// Error-log entries handed out and not yet written.
struct PendingEntry {
    // Owns the memory the driver fills in; the map key is its address, which is how
    // IoWriteErrorLogEntry finds the entry again.
    std::unique_ptr<std::byte[]> block;
    PVOID io_object;
    UCHAR size;
};

std::map<PVOID, PendingEntry>& pending_entries() {
    static std::map<PVOID, PendingEntry> e;
    return e;
}

std::vector<ntsim::ResourceClaim>& claims() {
    static std::vector<ntsim::ResourceClaim> c;
    return c;
}

// Copies the bytes because the offsets into resource lists and log entries needn't be aligned for
// a direct read.
std::uint32_t get32(const UCHAR* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t get64(const UCHAR* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The port, memory and interrupt claims of a resource list; false when the
// list runs past its size.
bool parse_claims(PVOID owner, const UCHAR* list, ULONG size, std::vector<ntsim::ResourceClaim>* out) {
    if (list == nullptr || size < 4) return false;
    const std::uint32_t full_count = get32(list);
    // Stays at or below size through the loops: each step forward is checked first. That keeps the
    // unsigned size - at from wrapping round.
    std::size_t at = 4;
    for (std::uint32_t f = 0; f < full_count; ++f) {
        if (size - at < CM_FULL_PARTIALS_OFFSET) return false;
        const std::uint32_t partials = get32(list + at + CM_FULL_COUNT_OFFSET);
        at += CM_FULL_PARTIALS_OFFSET;
        // Dividing the room avoids a product that could overflow: with space for two and a half
        // descriptors the quotient is 2, so a count of 3 is refused.
        if (partials > (size - at) / CM_PARTIAL_SIZE) return false;
        for (std::uint32_t i = 0; i < partials; ++i, at += CM_PARTIAL_SIZE) {
            const UCHAR* d = list + at;
            ntsim::ResourceClaim c{owner, d[0], d[1], 0, 0};
            if (c.type == CmResourceTypePort || c.type == CmResourceTypeMemory) {
                c.start = get64(d + CM_PARTIAL_START_OFFSET);
                c.length = get32(d + CM_PARTIAL_LENGTH_OFFSET);
            } else if (c.type == CmResourceTypeInterrupt) {
                // An interrupt becomes a range of length 1 at its level, so the overlap test in
                // conflicts() serves it as it does ports and memory.
                c.start = get32(d + CM_PARTIAL_LEVEL_OFFSET);
                c.length = 1;
            } else {
                // Other descriptor types make no claim; the loop header still moves past them.
                continue;
            }
            out->push_back(c);
        }
    }
    return true;
}

bool conflicts(const ntsim::ResourceClaim& a, const ntsim::ResourceClaim& b) {
    // An owner doesn't conflict with itself, because a new report replaces its earlier claims.
    if (a.owner == b.owner || a.type != b.type) return false;
    if (a.share == CmResourceShareShared && b.share == CmResourceShareShared) return false;
    // A driver-exclusive resource is the driver's: its devices share it
    // (with a claim to share it among them too).
    const auto driver_wide = [](const ntsim::ResourceClaim& c) {
        return c.share == CmResourceShareDriverExclusive || c.share == CmResourceShareShared;
    };
    if ((a.share == CmResourceShareDriverExclusive || b.share == CmResourceShareDriverExclusive) && driver_wide(a) &&
        driver_wide(b) && a.driver != nullptr && a.driver == b.driver) {
        return false;
    }
    // Overlap of half-open ranges. Ports 0x3F0 and 0x3F8 of length 8 only touch: 0x3F8 < 0x3F0 + 8
    // is false. With the second at 0x3F4 both comparisons hold and they conflict.
    return a.start < b.start + b.length && b.start < a.start + a.length;
}

}  // namespace

namespace {

// A request and its stack locations; for a program's request also what the
// I/O manager keeps for it.
struct IrpBlock {
    IRP irp{};
    // Sized once at allocation. The IRP holds raw pointers into this vector, so it mustn't grow
    // afterwards.
    std::vector<IO_STACK_LOCATION> stack;
    // Size it before its data pointer goes into AssociatedIrp.SystemBuffer; a later resize could
    // leave the driver with a stale pointer.
    std::vector<std::byte> system_buffer;
    // Null for a driver's own request, and also once user_request_end has given up a request that
    // is still pending.
    ntsim::UserRequest* user = nullptr;
    // A device control built by IoBuildDeviceIoControlRequest: where its
    // end goes.
    bool built = false;
    PVOID built_output = nullptr;
    ULONG built_output_length = 0;
    PKEVENT built_event = nullptr;
    PIO_STATUS_BLOCK built_iosb = nullptr;
};

// Being in this map is what marks a request as allocated here. Requests that send_request builds
// on its stack are absent, and block_of() returns null for them.
std::map<PIRP, std::unique_ptr<IrpBlock>>& irps() {
    static std::map<PIRP, std::unique_ptr<IrpBlock>> m;
    return m;
}

std::set<PDEVICE_OBJECT>& shutdown_devices() {
    static std::set<PDEVICE_OBJECT> s;
    return s;
}

// Owns the file objects of programs and drivers alike; a file that is missing from program_files()
// was opened for a driver.
std::map<PFILE_OBJECT, std::unique_ptr<FILE_OBJECT>>& files() {
    static std::map<PFILE_OBJECT, std::unique_ptr<FILE_OBJECT>> f;
    return f;
}

// Files programs opened: whether the program's handle is still open. The
// file object itself lives while references remain (the handle's and one per
// request); IRP_MJ_CLOSE goes to the driver when the last one goes.
std::map<PFILE_OBJECT, bool>& program_files() {
    static std::map<PFILE_OBJECT, bool> f;
    return f;
}

// Files whose last reference went at a raised level: closed at the I/O
// manager's next passive call. Requests a program left behind at its
// CloseHandle: ended once they complete.
std::vector<PFILE_OBJECT> g_closes_due;
std::vector<ntsim::UserRequest*> g_left_behind;

// While set, IoAllocateIrp returns null, so callers can be driven down their allocation-failure
// path.
bool g_fail_irps = false;
long g_pageable_locks = 0;
MM_SYSTEMSIZE g_system_size = MmLargeSystem;
CONFIGURATION_INFORMATION g_configuration{};

IrpBlock* block_of(PIRP irp) {
    auto it = irps().find(irp);
    return it == irps().end() ? nullptr : it->second.get();
}

// Records misuse and lets the caller carry on; the messages pile up in io_faults() until io_reset.
void fault(std::string what) { ntsim::io_faults().push_back(std::move(what)); }

// The end of a program's request: buffered output copied back.
void finish_user(IrpBlock* b) {
    ntsim::UserRequest* r = b->user;
    PIRP irp = &b->irp;
    r->iosb = irp->IoStatus;
    // Locations are used from the end of the array, so the last one holds what the program asked
    // of the topmost driver.
    const IO_STACK_LOCATION& s = b->stack.back();
    // NT_ERROR rather than !NT_SUCCESS: a warning status still delivers its data. The buffer
    // pointer is null for unbuffered reads, where the driver was given the program's memory
    // directly.
    if (!NT_ERROR(irp->IoStatus.Status) && r->output != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr) {
        bool copy = s.MajorFunction == IRP_MJ_READ || s.MajorFunction == IRP_MJ_QUERY_INFORMATION ||
                    (s.MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                     (s.Parameters.DeviceIoControl.IoControlCode & 3) == METHOD_BUFFERED);
        if (copy) {
            // The driver's count is capped by the program's buffer: Information 100 with room for
            // 64 copies 64.
            std::size_t n = std::min<std::size_t>(irp->IoStatus.Information, r->output_length);
            std::memcpy(r->output, irp->AssociatedIrp.SystemBuffer, n);
        }
    }
    r->done = true;
    // Queued rather than ended here, because IofCompleteRequest still uses the block after this
    // returns and the level may be raised. finish_due_closes ends it later.
    if (r->left_behind) g_left_behind.push_back(r);
}

}  // namespace

// The returned routine tells the caller whether there was one to take: IoCancelIrp calls it if it
// isn't null and otherwise leaves the request to its driver.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    PDRIVER_CANCEL old = Irp->CancelRoutine;
    Irp->CancelRoutine = CancelRoutine;
    return old;
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN /*ChargeQuota*/) {
    if (g_fail_irps || StackSize < 1) return nullptr;
    auto b = std::make_unique<IrpBlock>();
    b->stack.resize(static_cast<std::size_t>(StackSize));
    PIRP irp = &b->irp;
    // The block isn't in the map yet, so this call can't find the stack: it sets the counts, and
    // the stack pointers have to be set after it.
    IoInitializeIrp(irp, sizeof(IRP), StackSize);
    irp->Stack = b->stack.data();
    // One past the last location, matching CurrentLocation = StackSize + 1. No driver owns a
    // location until the first IofCallDriver steps down.
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + StackSize;
    irps()[irp] = std::move(b);
    return irp;
}

// Also resets a request for reuse. The stack pointer has to be saved across the wipe, as the array
// belongs to the block. The block's user and built fields are left alone.
void IoInitializeIrp(PIRP Irp, USHORT /*PacketSize*/, CCHAR StackSize) {
    IrpBlock* b = block_of(Irp);
    PIO_STACK_LOCATION stack = Irp->Stack;
    *Irp = IRP{};
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CCHAR>(StackSize + 1);
    Irp->Stack = stack;
    if (b != nullptr) {
        std::fill(b->stack.begin(), b->stack.end(), IO_STACK_LOCATION{});
        Irp->Tail.Overlay.CurrentStackLocation = stack + StackSize;
    }
}

// Frees the stack and system buffer along with the IRP. A second free of the same request isn't
// found in the map and is recorded as a fault instead.
void IoFreeIrp(PIRP Irp) {
    auto it = irps().find(Irp);
    if (it == irps().end()) {
        fault("IoFreeIrp of a request not allocated");
        return;
    }
    irps().erase(it);
}

namespace {

// The device's name for the trace, or its address when it has none.
std::string device_label(PDEVICE_OBJECT device) {
    // Looks the device up by address instead of reading through the pointer, so a device no longer
    // in the table is simply shown by its address.
    auto it = devices().find(device);
    std::string label;
    if (it != devices().end())
        for (char16_t c : it->second->name) label.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    if (label.empty()) {
        char text[32];
        std::snprintf(text, sizeof text, "device %p", static_cast<void*>(device));
        label = text;
    }
    return label;
}

// What the request at this location asks, for the trace.
std::string request_text(const IO_STACK_LOCATION* s, PIRP irp) {
    std::string text = ntsim::major_name(s->MajorFunction);
    char detail[64] = "";
    switch (s->MajorFunction) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            // Writes are shown through the Read parameters too, as both requests share this case.
            std::snprintf(detail, sizeof detail, " %lu bytes", static_cast<unsigned long>(s->Parameters.Read.Length));
            break;
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            std::snprintf(detail, sizeof detail, " 0x%08lX",
                          static_cast<unsigned long>(s->Parameters.DeviceIoControl.IoControlCode));
            break;
        case IRP_MJ_PNP:
        case IRP_MJ_POWER:
            text += " " + ntsim::minor_name(s->MajorFunction, s->MinorFunction);
            break;
        default: break;
    }
    text += detail;
    char id[32];
    std::snprintf(id, sizeof id, " irp %p", static_cast<void*>(irp));
    return text + id;
}

}  // namespace

namespace {

// A status raised in a dispatch routine and not caught there reaches no
// handler of the driver's: the system stops.
NTSTATUS call_dispatch(PDRIVER_DISPATCH dispatch, PDEVICE_OBJECT device, PIRP irp) {
    try {
        return dispatch(device, irp);
    } catch (const NT_RAISED_STATUS& e) {
        char text[96];
        std::snprintf(text, sizeof text, "KMODE_EXCEPTION_NOT_HANDLED: status 0x%08X raised in a dispatch routine",
                      static_cast<unsigned>(e.Status));
        // If bug_check returns, the status goes back to the caller like a dispatch result; the
        // request isn't completed here.
        ntsim::bug_check(text);
        return e.Status;
    }
}

}  // namespace

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // CurrentLocation counts down from StackCount + 1. With one location it goes from 2 to 1 on
    // the first call, and a second call on the same request is refused here.
    if (Irp->CurrentLocation <= 1) {
        fault("IoCallDriver with no stack location left");
        return STATUS_INVALID_PARAMETER;
    }
    --Irp->CurrentLocation;
    // The number and the pointer must move together; completion steps both back up.
    PIO_STACK_LOCATION s = --Irp->Tail.Overlay.CurrentStackLocation;
    // Stored for later use: completion routines are given the device from here, and IoCancelIrp
    // passes it to the cancel routine.
    s->DeviceObject = DeviceObject;
    if (ntsim::tracing(ntsim::TraceKind::Request))
        ntsim::trace(ntsim::TraceKind::Request, "call %s %s", device_label(DeviceObject).c_str(),
                     request_text(s, Irp).c_str());
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[s->MajorFunction];
    // A driver without a routine for this major function can't complete the request, so it is
    // completed on its behalf. The status must be set first, as completion copies it out, and the
    // IRP may be gone afterwards, hence the constant in the return.
    if (dispatch == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return call_dispatch(dispatch, DeviceObject, Irp);
}

void IofCompleteRequest(PIRP Irp, CCHAR /*PriorityBoost*/) {
    // Traced first, because the request may be freed further down. A request that isn't at a
    // location yet has no device or parameters to show, which the location check rules out.
    if (ntsim::tracing(ntsim::TraceKind::Request) && !Irp->Completed && Irp->CurrentLocation <= Irp->StackCount) {
        const IO_STACK_LOCATION* s = Irp->Tail.Overlay.CurrentStackLocation;
        ntsim::trace(ntsim::TraceKind::Request, "done %s %s status 0x%08lX info %lu",
                     device_label(s->DeviceObject).c_str(), request_text(s, Irp).c_str(),
                     static_cast<unsigned long>(static_cast<ULONG>(Irp->IoStatus.Status)),
                     static_cast<unsigned long>(Irp->IoStatus.Information));
    }
    IrpBlock* b = block_of(Irp);
    if (b == nullptr) {
        // A request built on the caller's stack (ntsim::send_request).
        if (Irp->Completed) fault("a request completed twice");
        Irp->Completed = TRUE;
        return;
    }
    if (Irp->Completed) {
        fault("a request completed twice");
        return;
    }
    if (Irp->CancelRoutine != nullptr) fault("a request completed with its cancel routine still set");
    // One past the highest location; the walk upwards ends there.
    PIO_STACK_LOCATION top = Irp->Stack + Irp->StackCount;
    for (PIO_STACK_LOCATION s = Irp->Tail.Overlay.CurrentStackLocation; s < top;) {
        // The fields are copied out because the routine may reuse or free the request, and with it
        // this location.
        const PIO_COMPLETION_ROUTINE routine = s->CompletionRoutine;
        const PVOID context = s->Context;
        const UCHAR control = s->Control;
        // Passes the lower driver's pending mark up, so that the routine can see it and mark its
        // own location in turn.
        Irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        ++s;
        ++Irp->CurrentLocation;
        Irp->Tail.Overlay.CurrentStackLocation = s;
        const NTSTATUS st = Irp->IoStatus.Status;
        // For a cancelled request that ends with an error, SL_INVOKE_ON_CANCEL alone decides. If
        // it ends with success despite the cancel, SL_INVOKE_ON_SUCCESS is enough too.
        const bool invoke = routine != nullptr &&
                            ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                             (!NT_SUCCESS(st) && !Irp->Cancel && (control & SL_INVOKE_ON_ERROR)) ||
                             (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // A driver sets its routine in the location below its own, so after the step up s is
            // the location of the driver that set it. At the top there is none: the sender had no
            // location, and the device is null.
            PDEVICE_OBJECT device = s < top ? s->DeviceObject : nullptr;
            // The routine owns the request again (it may free it).
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        }
    }
    Irp->Completed = TRUE;
    // Must come after the completion routines, since they may still change the status or the data
    // that is copied out.
    if (b->user != nullptr) finish_user(b);
    if (b->built) {
        // The I/O manager ends the request it built for the driver.
        if (!NT_ERROR(Irp->IoStatus.Status) && b->built_output != nullptr) {
            const std::size_t n = std::min<std::size_t>(Irp->IoStatus.Information, b->built_output_length);
            std::memcpy(b->built_output, b->system_buffer.data(), n);
        }
        if (b->built_iosb != nullptr) *b->built_iosb = Irp->IoStatus;
        // Saved before the erase, which destroys b along with the request. The event is set last,
        // so that a waiter finds the status block and output already filled.
        PKEVENT event = b->built_event;
        irps().erase(Irp);
        if (event != nullptr) KeSetEvent(event, 0, FALSE);
    }
}

// The request frees itself in IofCompleteRequest, so the caller mustn't free it after it has
// completed. The output buffer, event and status block have to stay valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    ntsim::require_passive("IoBuildDeviceIoControlRequest");
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    IrpBlock* b = block_of(irp);
    b->built = true;
    b->built_output = OutputBuffer;
    b->built_output_length = OutputBufferLength;
    b->built_event = Event;
    b->built_iosb = IoStatusBlock;
    // One buffer serves both directions. With 16 bytes in and 64 out it is 64 bytes long, the
    // first 16 holding the input and the rest zero.
    b->system_buffer.assign(std::max(InputBufferLength, OutputBufferLength), std::byte{0});
    if (InputBuffer != nullptr && InputBufferLength != 0) {
        std::memcpy(b->system_buffer.data(), InputBuffer, InputBufferLength);
    }
    irp->AssociatedIrp.SystemBuffer = b->system_buffer.empty() ? nullptr : b->system_buffer.data();
    // Filled in ahead of the call: the first IofCallDriver steps down to this location.
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    s->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    s->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    s->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    return irp;
}

BOOLEAN IoCancelIrp(PIRP Irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Stays set even when there is no cancel routine, so the driver can notice it, and completion
    // takes it into account.
    Irp->Cancel = TRUE;
    // Taken out under the cancel lock, so that the routine isn't left in place for a second cancel
    // to call.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine is entered with the cancel lock held and must release it with this level. It may
    // complete and free the request, so nothing here reads the IRP after the call.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

// Takes device names; links aren't followed. The driver gets no create request, and since the file
// is kept out of program_files(), its release sends no close either.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK /*DesiredAccess*/,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
    ntsim::require_passive("IoGetDeviceObjectPointer");
    PDEVICE_OBJECT device = ntsim::find_device(view(ObjectName));
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto f = std::make_unique<FILE_OBJECT>();
    f->DeviceObject = device;
    *FileObject = f.get();
    *DeviceObject = device;
    ntsim::detail::add_object(f.get());
    files()[f.get()] = std::move(f);
    return STATUS_SUCCESS;
}

// The set holds a device once however often it registers, so a single unregister is enough.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    shutdown_devices().insert(DeviceObject);
    return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) { shutdown_devices().erase(DeviceObject); }

CONFIGURATION_INFORMATION* IoGetConfigurationInformation() { return &g_configuration; }

// No memory is really locked; locks are counted so that unbalanced use shows. The address itself
// serves as the handle.
PVOID MmLockPagableCodeSection(PVOID AddressWithinSection) {
    ntsim::require_passive("MmLockPagableCodeSection");
    ++g_pageable_locks;
    return AddressWithinSection;
}

PVOID MmLockPagableDataSection(PVOID AddressWithinSection) { return MmLockPagableCodeSection(AddressWithinSection); }

void MmLockPagableSectionByHandle(PVOID /*ImageSectionHandle*/) {
    ntsim::require_passive("MmLockPagableSectionByHandle");
    ++g_pageable_locks;
}

void MmUnlockPagableImageSection(PVOID /*ImageSectionHandle*/) {
    ntsim::require_passive("MmUnlockPagableImageSection");
    // One count covers the sections together: an unlock is checked against the total, not against
    // the section it names.
    if (g_pageable_locks == 0) fault("a pageable section unlocked more often than locked");
    else --g_pageable_locks;
}

MM_SYSTEMSIZE MmQuerySystemSize() { return g_system_size; }

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    ntsim::require_passive("IoCreateDevice");
    if (DriverObject == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string name = upper(view(DeviceName));
    if (!name.empty() && (name[0] != u'\\')) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    // An empty name must skip this check, as it would match other unnamed devices.
    if (!name.empty() && name_taken(name)) return STATUS_OBJECT_NAME_COLLISION;
    auto d = std::make_unique<Device>();
    if (DeviceExtensionSize > 0) {
        // make_unique zeroes the array, so a driver finds its extension cleared.
        d->extension = std::make_unique<std::byte[]>(DeviceExtensionSize);
        d->object.DeviceExtension = d->extension.get();
    }
    d->name = std::move(name);
    d->exclusive = Exclusive != FALSE;
    // Requests sent to the device get this many stack locations, so one suits a device with
    // nothing beneath it.
    d->object.StackSize = 1;
    d->object.DriverObject = DriverObject;
    d->object.DeviceType = DeviceType;
    d->object.Characteristics = DeviceCharacteristics;
    // New devices go to the head, so the driver's list runs from newest to oldest.
    d->object.NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = &d->object;
    *DeviceObject = &d->object;
    devices()[&d->object] = std::move(d);
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    ntsim::require_passive("IoDeleteDevice");
    auto it = devices().find(DeviceObject);
    // A device that isn't in the table, such as one already deleted, is ignored.
    if (it == devices().end()) return;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    // Walking the links rather than the devices lets the head of the list be unhooked like the
    // others. It has to happen before the device can be freed below.
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p != nullptr; p = &(*p)->NextDevice) {
        if (*p == DeviceObject) {
            *p = DeviceObject->NextDevice;
            break;
        }
    }
    // Claims reported for the device end with it; those the driver reported in its own name stay.
    std::erase_if(claims(), [DeviceObject](const ntsim::ResourceClaim& c) { return c.owner == DeviceObject; });
    shutdown_devices().erase(DeviceObject);
    // The owner moves and the object stays at its address, so open files still point to a live
    // device. With no files open, the erase below frees the device and its extension.
    if (it->second->opens > 0) deleted_devices()[DeviceObject] = std::move(it->second);
    devices().erase(it);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    ntsim::require_passive("IoCreateSymbolicLink");
    std::u16string name = upper(view(SymbolicLinkName));
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (name_taken(name)) return STATUS_OBJECT_NAME_COLLISION;
    // The target isn't checked, so a link may be made before its device exists.
    links()[name] = std::u16string(view(DeviceName));
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    ntsim::require_passive("IoDeleteSymbolicLink");
    return links().erase(upper(view(SymbolicLinkName))) == 1 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    // The size covers the packet plus its dump data and strings. The lower bound also keeps the
    // room computed in IoWriteErrorLogEntry from going below zero.
    if (IoObject == nullptr || EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    auto block = std::make_unique<std::byte[]>(EntrySize);
    PVOID p = block.get();
    pending_entries()[p] = PendingEntry{std::move(block), IoObject, EntrySize};
    return p;
}

// Takes the entry over: its contents are copied to the log and the block is freed, so the driver
// mustn't use the pointer again. An address not handed out, or already written, is ignored.
void IoWriteErrorLogEntry(PVOID ElEntry) {
    auto it = pending_entries().find(ElEntry);
    if (it == pending_entries().end()) return;
    const auto* packet = static_cast<const IO_ERROR_LOG_PACKET*>(ElEntry);
    ntsim::ErrorLogEntry e{};
    e.io_object = it->second.io_object;
    e.entry_size = it->second.size;
    e.major_function = packet->MajorFunctionCode;
    e.retry_count = packet->RetryCount;
    e.error_code = packet->ErrorCode;
    e.unique_error_value = packet->UniqueErrorValue;
    e.final_status = packet->FinalStatus;
    e.sequence_number = packet->SequenceNumber;
    e.number_of_strings = packet->NumberOfStrings;
    // Dump data that would run past the entry is cut at its end.
    const std::size_t room = it->second.size - offsetof(IO_ERROR_LOG_PACKET, DumpData);
    const std::size_t dump_bytes = packet->DumpDataSize < room ? packet->DumpDataSize : room;
    const auto* dump = static_cast<const UCHAR*>(ElEntry) + offsetof(IO_ERROR_LOG_PACKET, DumpData);
    // Takes whole 4-byte words: a dump size of 10 gives two, and the last 2 bytes are dropped.
    for (std::size_t i = 0; i + 4 <= dump_bytes; i += 4) e.dump_data.push_back(get32(dump + i));
    // Strings are zero-terminated UTF-16; one that runs past the entry ends there.
    const auto* base = static_cast<const UCHAR*>(ElEntry);
    std::size_t at = packet->StringOffset;
    for (USHORT n = 0; n < packet->NumberOfStrings && at + 2 <= it->second.size; ++n) {
        std::u16string text;
        for (; at + 2 <= it->second.size; at += 2) {
            // Put together from two bytes, low byte first, since a driver may give an odd offset.
            // The bytes 41 00 (hex) give U+0041.
            const auto c = static_cast<char16_t>(base[at] | base[at + 1] << 8);
            if (c == 0) break;
            text += c;
        }
        // Steps over the terminator to the next string.
        at += 2;
        e.strings.push_back(std::move(text));
    }
    ntsim::error_log().push_back(std::move(e));
    pending_entries().erase(it);
}

NTSTATUS IoReportResourceUsage(PUNICODE_STRING /*DriverClassName*/, PDRIVER_OBJECT DriverObject,
                               PCM_RESOURCE_LIST DriverList, ULONG DriverListSize, PDEVICE_OBJECT DeviceObject,
                               PCM_RESOURCE_LIST DeviceList, ULONG DeviceListSize, BOOLEAN OverrideConflict,
                               BOOLEAN* ConflictDetected) {
    if (ConflictDetected == nullptr) return STATUS_INVALID_PARAMETER;
    *ConflictDetected = FALSE;
    PVOID owner;
    const UCHAR* list;
    ULONG size;
    // A device list takes precedence when both lists are given; the driver list is then not read.
    if (DeviceObject != nullptr && DeviceList != nullptr) {
        owner = DeviceObject;
        list = reinterpret_cast<const UCHAR*>(DeviceList);
        size = DeviceListSize;
    } else if (DriverObject != nullptr && DriverList != nullptr) {
        owner = DriverObject;
        list = reinterpret_cast<const UCHAR*>(DriverList);
        size = DriverListSize;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<ntsim::ResourceClaim> wanted;
    // Parsed into a separate list first, so a malformed report leaves the owner's present claims
    // as they were.
    if (!parse_claims(owner, list, size, &wanted)) return STATUS_INVALID_PARAMETER;
    PDRIVER_OBJECT driver = DriverObject != nullptr ? DriverObject
                            : DeviceObject != nullptr ? DeviceObject->DriverObject : nullptr;
    // Each claim carries its driver so that conflicts() can let devices of one driver share a
    // driver-exclusive resource.
    for (auto& w : wanted) w.driver = driver;
    for (const auto& w : wanted) {
        for (const auto& held : claims()) {
            if (conflicts(w, held)) *ConflictDetected = TRUE;
        }
    }
    // A conflict is reported through the flag, not the status. Without the override nothing
    // changes: the new claims are dropped and the old ones stay.
    if (*ConflictDetected && !OverrideConflict) return STATUS_SUCCESS;
    // A report replaces what the owner held before. A list with a count of 0 therefore releases
    // its claims.
    std::erase_if(claims(), [owner](const ntsim::ResourceClaim& c) { return c.owner == owner; });
    claims().insert(claims().end(), wanted.begin(), wanted.end());
    return STATUS_SUCCESS;
}

namespace ntsim {

PDEVICE_OBJECT find_device(std::u16string_view name) {
    const std::u16string wanted = upper(name);
    for (const auto& [p, d] : devices()) {
        if (d->name == wanted) return p;
    }
    return nullptr;
}

// Follows one link and returns the target as it was given; an empty result means there is no such
// link.
std::u16string symbolic_link_target(std::u16string_view link) {
    auto it = links().find(upper(link));
    return it == links().end() ? std::u16string{} : it->second;
}

// Calls the dispatch routine directly with a request on this stack frame. It doesn't wait, so the
// driver must be finished with the request when its routine returns. Completion of such a request
// only marks it; completion routines don't run.
NTSTATUS send_request(PDEVICE_OBJECT device, UCHAR major, ULONG io_control_code, PIRP out) {
    IRP irp{};
    IO_STACK_LOCATION stack{};
    irp.Stack = &stack;
    irp.StackCount = 1;
    // Looks as though IofCallDriver had already stepped down to the single location.
    irp.CurrentLocation = 1;
    irp.Tail.Overlay.CurrentStackLocation = &stack;
    stack.MajorFunction = major;
    stack.DeviceObject = device;
    stack.Parameters.DeviceIoControl.IoControlCode = io_control_code;
    irp.IoStatus.Status = STATUS_SUCCESS;
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[major];
    NTSTATUS s = dispatch != nullptr ? call_dispatch(dispatch, device, &irp) : STATUS_INVALID_DEVICE_REQUEST;
    if (out != nullptr) {
        *out = irp;
        // The copy outlives this frame, so its pointers into the local stack are cleared.
        out->Stack = nullptr;
        out->Tail.Overlay.CurrentStackLocation = nullptr;
    }
    return s;
}

namespace {

// Carries the status of the last close request out of file_object_released, which returns nothing,
// to user_close.
NTSTATUS g_last_close_status = STATUS_SUCCESS;

// Work left for a passive call: closes of files released at a raised level,
// and requests a program left behind that have completed since.
void finish_due_closes() {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return;
    // Requests come first, because ending one can drop the last reference to its file. Entries are
    // taken off before they are worked on, since that work may add to these lists.
    while (!g_left_behind.empty()) {
        UserRequest* r = g_left_behind.back();
        g_left_behind.pop_back();
        user_request_end(r);
    }
    while (!g_closes_due.empty()) {
        PFILE_OBJECT f = g_closes_due.back();
        g_closes_due.pop_back();
        detail::file_object_released(f);
    }
}

// Lets time pass while a program waits for its request.
void wait_a_moment() {
    if (ntsim::clock_is_virtual()) {
        // A virtual clock stands still unless moved, so waiting for a timer needs this step. On a
        // real clock, due work is run by hand before the sleep.
        ntsim::clock_advance_ms(1);
    } else {
        ntsim::run_due();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::u16string device_name_for(std::u16string_view name) {
    std::u16string n(name);
    // \\.\Dev1 becomes \DosDevices\Dev1, which is then looked up as a link. A name that is no link
    // is returned unchanged, so a device can also be opened by its own name.
    if (n.rfind(u"\\\\.\\", 0) == 0) n = u"\\DosDevices\\" + n.substr(4);
    std::u16string target = symbolic_link_target(n);
    return target.empty() ? n : target;
}

}  // namespace

NTSTATUS user_open(std::u16string_view name, PFILE_OBJECT* file) {
    finish_due_closes();
    PDEVICE_OBJECT device = find_device(device_name_for(name));
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    Device& d = *devices()[device];
    // Checked before a file or request is made, so the driver doesn't see the refused open.
    if (d.exclusive && d.opens > 0) return STATUS_ACCESS_DENIED;
    auto f = std::make_unique<FILE_OBJECT>();
    f->DeviceObject = device;
    PFILE_OBJECT fo = f.get();
    // In place before the create request goes out, because the driver is handed this file object
    // in its stack location.
    files()[fo] = std::move(f);
    detail::add_object(fo);  // the program's handle; the driver may reference it at create
    UserRequest* r = user_request(fo, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0);
    while (!user_request_done(r)) wait_a_moment();
    NTSTATUS status = user_request_end(r).Status;
    if (!NT_SUCCESS(status)) {
        // A failed create is undone by dropping the file outright. Going through a dereference
        // would treat it as a release, and it has not yet been entered as a program's file.
        detail::forget_object(fo);
        files().erase(fo);
        return status;
    }
    // Counted after success only, to match the decrement that follows the close request.
    ++d.opens;
    program_files()[fo] = true;
    *file = fo;
    return status;
}

NTSTATUS user_close(PFILE_OBJECT file) {
    finish_due_closes();
    auto pit = program_files().find(file);
    // An unknown file, or a second close while requests still hold the first, is refused.
    if (pit == program_files().end() || !pit->second) return STATUS_INVALID_HANDLE;
    // The last handle: cleanup. The driver ends the file's pending requests
    // there; each holds the file until the program takes it back.
    UserRequest* r = user_request(file, IRP_MJ_CLEANUP, 0, nullptr, 0, nullptr, 0);
    while (!user_request_done(r)) wait_a_moment();
    user_request_end(r);
    // Must come before the dereference: that may close the file and erase the entry pit points to.
    pit->second = false;
    // If requests still hold the file, no close is sent now and the program gets this success.
    // Otherwise file_object_released overwrites it with the driver's status.
    g_last_close_status = STATUS_SUCCESS;
    ObDereferenceObject(file);
    return g_last_close_status;
}

void detail::file_object_released(const void* object) {
    auto* file = static_cast<PFILE_OBJECT>(const_cast<void*>(object));
    if (program_files().count(file) == 0) {
        files().erase(file);  // one opened for a driver: nothing more holds it
        return;
    }
    // The close waits for the driver's routine, which can't be done at a raised level.
    // finish_due_closes calls this function again later.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        g_closes_due.push_back(file);
        return;
    }
    UserRequest* r = user_request(file, IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0);
    while (!user_request_done(r)) wait_a_moment();
    g_last_close_status = user_request_end(r).Status;
    auto dit = devices().find(file->DeviceObject);
    // Worked out before the count falls; the test is for 1 because this file is still included.
    const bool last = dit != devices().end() && dit->second->opens == 1;
    if (dit != devices().end() && dit->second->opens > 0) --dit->second->opens;
    auto gone = deleted_devices().find(file->DeviceObject);
    PDRIVER_OBJECT released = nullptr;  // the driver of a deleted device no longer held
    if (gone != deleted_devices().end() && --gone->second->opens == 0) {
        released = gone->second->object.DriverObject;
        deleted_devices().erase(gone);
    }
    // Kept because the file object is freed two lines further on, and the calls after that need
    // the device.
    PDEVICE_OBJECT device = file->DeviceObject;
    program_files().erase(file);
    files().erase(file);
    // The device and driver are told last, when the tables and counts no longer include the file.
    if (last) detail::pnp_last_file_closed(device);
    if (released != nullptr) detail::pnp_deleted_device_released(released);
}

// Program files are left out, so the sum is of references to files made by
// IoGetDeviceObjectPointer.
int detail::driver_file_references() {
    int held = 0;
    for (const auto& [f, file] : files()) {
        if (program_files().count(f) == 0) held += detail::object_references(f);
    }
    return held;
}

void user_request_leave(UserRequest* r) {
    if (r->done) {
        user_request_end(r);
    } else {
        // From here on completion queues the request and a later passive call frees it. Either way
        // the caller mustn't use the pointer again.
        r->left_behind = true;
    }
}

bool user_file_closed(PFILE_OBJECT file) {
    // Does overdue closes first, so a file released at a raised level isn't reported as open when
    // it can be closed now.
    finish_due_closes();
    return program_files().count(file) == 0;
}

UserRequest* user_request(PFILE_OBJECT file, UCHAR major, ULONG code, const void* input, ULONG input_length,
                          void* output, ULONG output_length) {
    PDEVICE_OBJECT device = file->DeviceObject;
    // The result is made already done and without an IRP or file, so user_request_end has just the
    // record to delete.
    if (deleted_devices().count(device) != 0) {
        // The device is gone: the request fails at once.
        auto* gone = new UserRequest{nullptr, output, output_length, true, {}};
        gone->iosb.Status = STATUS_DELETE_PENDING;
        return gone;
    }
    // The close request is itself sent from finish_due_closes by way of file_object_released; the
    // test keeps that from nesting.
    if (major != IRP_MJ_CLOSE) finish_due_closes();
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    IrpBlock* b = block_of(irp);
    auto* r = new UserRequest{irp, output, output_length, false, {}};
    b->user = r;
    // Create, cleanup and close are waited for by code that manages the file itself. A reference
    // taken for the close would bring back a file whose last one has just gone.
    if (major != IRP_MJ_CREATE && major != IRP_MJ_CLEANUP && major != IRP_MJ_CLOSE) {
        // The request holds the file until the program takes it back.
        ObReferenceObject(file);
        r->file = file;
    }
    irp->RequestorMode = UserMode;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    s->FileObject = file;
    const bool buffered = (device->Flags & DO_BUFFERED_IO) != 0;
    switch (major) {
        case IRP_MJ_READ:
            s->Parameters.Read.Length = output_length;
            if (buffered) {
                // Zeroed, so if the driver reports more bytes than it wrote, the program gets
                // zeros for the rest.
                b->system_buffer.assign(output_length, std::byte{0});
                irp->AssociatedIrp.SystemBuffer = b->system_buffer.data();
            } else {
                // Without buffering the driver works on the program's memory directly, so that
                // memory must last until the request is done.
                irp->UserBuffer = output;
            }
            break;
        case IRP_MJ_WRITE:
            s->Parameters.Write.Length = input_length;
            if (buffered) {
                b->system_buffer.resize(input_length);
                if (input_length > 0) std::memcpy(b->system_buffer.data(), input, input_length);
                irp->AssociatedIrp.SystemBuffer = b->system_buffer.data();
            } else {
                irp->UserBuffer = const_cast<void*>(input);
            }
            break;
        case IRP_MJ_QUERY_INFORMATION:
        case IRP_MJ_SET_INFORMATION:
            // The length is that of the side carrying the data: the output for a query, the input
            // for a set.
            s->Parameters.QueryFile.Length = major == IRP_MJ_QUERY_INFORMATION ? output_length : input_length;
            s->Parameters.QueryFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(code);
            b->system_buffer.assign(std::max(input_length, output_length), std::byte{0});
            if (input_length > 0) std::memcpy(b->system_buffer.data(), input, input_length);
            irp->AssociatedIrp.SystemBuffer = b->system_buffer.data();
            break;
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            s->Parameters.DeviceIoControl.IoControlCode = code;
            s->Parameters.DeviceIoControl.InputBufferLength = input_length;
            s->Parameters.DeviceIoControl.OutputBufferLength = output_length;
            // The method is in the low two bits of the code: 0x222003 & 3 is 3, METHOD_NEITHER,
            // which passes both program pointers through; 0x222000 gives 0, METHOD_BUFFERED.
            if ((code & 3) == METHOD_NEITHER) {
                s->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
                irp->UserBuffer = output;
            } else {
                b->system_buffer.assign(std::max(input_length, output_length), std::byte{0});
                if (input_length > 0) std::memcpy(b->system_buffer.data(), input, input_length);
                irp->AssociatedIrp.SystemBuffer = b->system_buffer.empty() ? nullptr : b->system_buffer.data();
            }
            break;
        default: break;
    }
    // The driver's dispatch routine runs in the program's process context.
    const ULONG previous = ntsim::detail::enter_process(ntsim::kProgramProcess);
    // The returned status is not used: the result arrives through finish_user, possibly before
    // this call returns. r stays valid, as it is freed when the program collects it.
    IofCallDriver(device, irp);
    ntsim::detail::enter_process(previous);
    return r;
}

bool user_request_done(const UserRequest* r) { return r->done; }

// Collects the result and frees the record, so it must be called once for a request, normally
// after user_request_done says true.
IO_STATUS_BLOCK user_request_end(UserRequest* r) {
    IO_STATUS_BLOCK iosb = r->iosb;
    PFILE_OBJECT file = r->file;
    if (!r->done) {
        fault("a program's request freed while still pending");
        // The driver still has the IRP, so it stays allocated. Cutting the tie keeps its later
        // completion from writing to the record deleted below.
        block_of(r->irp)->user = nullptr;
        file = nullptr;  // the request keeps the file
    } else if (r->irp != nullptr) {
        IoFreeIrp(r->irp);
    }
    delete r;
    // Done last: if this was the final reference it may send the close request, and by then this
    // request is gone from the tables.
    if (file != nullptr) ObDereferenceObject(file);
    return iosb;
}

void user_request_cancel(UserRequest* r) {
    // Only asks for the end: the request may still be pending afterwards and must be collected as
    // usual.
    if (!r->done) IoCancelIrp(r->irp);
}

void system_shutdown() {
    // Works on a copy, since a driver may unregister its device while handling the shutdown and so
    // change the set.
    std::vector<PDEVICE_OBJECT> list(shutdown_devices().begin(), shutdown_devices().end());
    for (PDEVICE_OBJECT device : list) send_request(device, IRP_MJ_SHUTDOWN, 0, nullptr);
}

std::size_t shutdown_registrations() { return shutdown_devices().size(); }

// Includes completed requests the program hasn't collected yet, as the IRP is freed by
// user_request_end.
std::size_t irps_outstanding() { return irps().size(); }

std::size_t file_objects() { return files().size(); }

std::vector<std::string>& io_faults() {
    static std::vector<std::string> f;
    return f;
}

PDEVICE_OBJECT add_foreign_device(std::u16string_view name, PDRIVER_OBJECT driver) {
    // UNICODE_STRING lengths are in bytes, hence the doubling. The string can borrow the name
    // because IoCreateDevice makes its own copy; if the name is taken the result is null.
    UNICODE_STRING n{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                     const_cast<PWSTR>(name.data())};
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, 0, &n, 0x22, 0, FALSE, &device);
    return device;
}

long pageable_locks() { return g_pageable_locks; }

int file_object_references(PFILE_OBJECT file) { return ntsim::detail::object_references(file); }

// Counts devices already off the driver's list but kept for open files, which is what keeps the
// driver loaded.
int detail::driver_held_devices(const DRIVER_OBJECT* driver) {
    int n = 0;
    for (const auto& [p, d] : deleted_devices())
        if (d->object.DriverObject == driver) ++n;
    return n;
}

int detail::device_open_files(const DEVICE_OBJECT* device) {
    auto it = devices().find(const_cast<PDEVICE_OBJECT>(device));
    // A deleted device gives 0 even if files are still open on it; those are found through
    // driver_held_devices.
    return it == devices().end() ? 0 : it->second->opens;
}

void set_system_size(MM_SYSTEMSIZE size) { g_system_size = size; }

void io_fail_irp_allocations(bool on) { g_fail_irps = on; }

std::vector<ErrorLogEntry>& error_log() {
    static std::vector<ErrorLogEntry> log;
    return log;
}

// Returns a copy, so the result doesn't follow later reports.
std::vector<ResourceClaim> resource_claims() { return claims(); }

void io_reset() {
    pnp_reset();
    power_port_forget();
    // The blocks hold plain pointers to the program records, so those are deleted before the map
    // goes. Requests queued in g_left_behind are still in this map and are covered too.
    for (auto& [p, b] : irps()) delete b->user;
    irps().clear();
    // Forgotten rather than dereferenced, so that no close requests go to drivers during the
    // reset.
    for (auto& [f, open] : program_files()) detail::forget_object(f);
    program_files().clear();
    g_closes_due.clear();
    g_left_behind.clear();
    files().clear();
    shutdown_devices().clear();
    io_faults().clear();
    g_fail_irps = false;
    g_pageable_locks = 0;
    g_system_size = MmLargeSystem;
    g_configuration = CONFIGURATION_INFORMATION{};
    devices().clear();
    deleted_devices().clear();
    links().clear();
    pending_entries().clear();
    claims().clear();
    error_log().clear();
}

}  // namespace ntsim
