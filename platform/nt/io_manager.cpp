// The I/O manager of the kernel stand-in: device objects and the object name
// space, requests, the error log and resource reports.
#include <cstring>
#include <map>
#include <memory>

#include "platform/nt/ntio.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/registry_store.h"

namespace {

struct Device {
    DEVICE_OBJECT object{};
    std::unique_ptr<std::byte[]> extension;
    std::u16string name;  // upper case; empty for an unnamed device
};

std::map<PDEVICE_OBJECT, std::unique_ptr<Device>>& devices() {
    static std::map<PDEVICE_OBJECT, std::unique_ptr<Device>> d;
    return d;
}

// Symbolic links by upper-cased name: the target as given.
std::map<std::u16string, std::u16string>& links() {
    static std::map<std::u16string, std::u16string> l;
    return l;
}

std::u16string upper(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) c = ntsim::reg_upcase(c);
    return out;
}

std::u16string_view view(const UNICODE_STRING* s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

bool name_taken(const std::u16string& upper_name) {
    if (links().count(upper_name)) return true;
    for (const auto& [p, d] : devices()) {
        if (d->name == upper_name) return true;
    }
    return false;
}

// Error-log entries handed out and not yet written.
struct PendingEntry {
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
    std::size_t at = 4;
    for (std::uint32_t f = 0; f < full_count; ++f) {
        if (size - at < CM_FULL_PARTIALS_OFFSET) return false;
        const std::uint32_t partials = get32(list + at + CM_FULL_COUNT_OFFSET);
        at += CM_FULL_PARTIALS_OFFSET;
        if (partials > (size - at) / CM_PARTIAL_SIZE) return false;
        for (std::uint32_t i = 0; i < partials; ++i, at += CM_PARTIAL_SIZE) {
            const UCHAR* d = list + at;
            ntsim::ResourceClaim c{owner, d[0], d[1], 0, 0};
            if (c.type == CmResourceTypePort || c.type == CmResourceTypeMemory) {
                c.start = get64(d + CM_PARTIAL_START_OFFSET);
                c.length = get32(d + CM_PARTIAL_LENGTH_OFFSET);
            } else if (c.type == CmResourceTypeInterrupt) {
                c.start = get32(d + CM_PARTIAL_LEVEL_OFFSET);
                c.length = 1;
            } else {
                continue;
            }
            out->push_back(c);
        }
    }
    return true;
}

bool conflicts(const ntsim::ResourceClaim& a, const ntsim::ResourceClaim& b) {
    if (a.owner == b.owner || a.type != b.type) return false;
    if (a.share == CmResourceShareShared && b.share == CmResourceShareShared) return false;
    return a.start < b.start + b.length && b.start < a.start + a.length;
}

}  // namespace

void IofCompleteRequest(PIRP Irp, CCHAR /*PriorityBoost*/) { Irp->Completed = TRUE; }

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN /*Exclusive*/,
                        PDEVICE_OBJECT* DeviceObject) {
    if (DriverObject == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string name = upper(view(DeviceName));
    if (!name.empty() && (name[0] != u'\\')) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (!name.empty() && name_taken(name)) return STATUS_OBJECT_NAME_COLLISION;
    auto d = std::make_unique<Device>();
    if (DeviceExtensionSize > 0) {
        d->extension = std::make_unique<std::byte[]>(DeviceExtensionSize);
        d->object.DeviceExtension = d->extension.get();
    }
    d->name = std::move(name);
    d->object.DriverObject = DriverObject;
    d->object.DeviceType = DeviceType;
    d->object.Characteristics = DeviceCharacteristics;
    d->object.NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = &d->object;
    *DeviceObject = &d->object;
    devices()[&d->object] = std::move(d);
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    auto it = devices().find(DeviceObject);
    if (it == devices().end()) return;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p != nullptr; p = &(*p)->NextDevice) {
        if (*p == DeviceObject) {
            *p = DeviceObject->NextDevice;
            break;
        }
    }
    std::erase_if(claims(), [DeviceObject](const ntsim::ResourceClaim& c) { return c.owner == DeviceObject; });
    devices().erase(it);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    std::u16string name = upper(view(SymbolicLinkName));
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (name_taken(name)) return STATUS_OBJECT_NAME_COLLISION;
    links()[name] = std::u16string(view(DeviceName));
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    return links().erase(upper(view(SymbolicLinkName))) == 1 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    if (IoObject == nullptr || EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    auto block = std::make_unique<std::byte[]>(EntrySize);
    PVOID p = block.get();
    pending_entries()[p] = PendingEntry{std::move(block), IoObject, EntrySize};
    return p;
}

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
    for (std::size_t i = 0; i + 4 <= dump_bytes; i += 4) e.dump_data.push_back(get32(dump + i));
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
    if (!parse_claims(owner, list, size, &wanted)) return STATUS_INVALID_PARAMETER;
    for (const auto& w : wanted) {
        for (const auto& held : claims()) {
            if (conflicts(w, held)) *ConflictDetected = TRUE;
        }
    }
    if (*ConflictDetected && !OverrideConflict) return STATUS_SUCCESS;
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

std::u16string symbolic_link_target(std::u16string_view link) {
    auto it = links().find(upper(link));
    return it == links().end() ? std::u16string{} : it->second;
}

NTSTATUS send_request(PDEVICE_OBJECT device, UCHAR major, ULONG io_control_code, PIRP out) {
    IRP irp{};
    irp.Stack.MajorFunction = major;
    irp.Stack.DeviceObject = device;
    irp.Stack.Parameters.DeviceIoControl.IoControlCode = io_control_code;
    irp.IoStatus.Status = STATUS_SUCCESS;
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[major];
    NTSTATUS s = dispatch != nullptr ? dispatch(device, &irp) : STATUS_INVALID_DEVICE_REQUEST;
    if (out != nullptr) *out = irp;
    return s;
}

std::vector<ErrorLogEntry>& error_log() {
    static std::vector<ErrorLogEntry> log;
    return log;
}

std::vector<ResourceClaim> resource_claims() { return claims(); }

void io_reset() {
    devices().clear();
    links().clear();
    pending_entries().clear();
    claims().clear();
    error_log().clear();
}

}  // namespace ntsim
