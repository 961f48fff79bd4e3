// The enabler's driver entry: configuration, resource report, device, card
// bring-up, firmware-tree entry, unload and the event log.
#include <cstring>

#include "enabler/adapter.h"
#include "enabler/bytes.h"
#include "enabler/cardbus.h"
#include "enabler/kelmen.h"
#include "platform/nt/hal.h"
#include "platform/nt/ntmm.h"

namespace kelmen {

// Turns four registry values into a running card and a serial-port entry in the firmware tree.
// DriverEntry reads and checks the values, claims the memory window, creates the device, maps the
// window, brings the card up through NICLoad and NISOpen, surveys the hardware description and
// writes the entry. The device extension holds what unload must give back, while CbmAdapter
// carries the same resources to the hardware calls and brings back the values they settled on. The
// steps depend on each other in that order, and a failure after the claim undoes what came before
// it.
AdapterRecord CbmAdapter;

namespace {

constexpr const WCHAR* kDeviceName = u"\\Device\\Cbm0";
constexpr const WCHAR* kLinkName = u"\\DosDevices\\CbmDev";
constexpr const WCHAR* kCardWizardKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PSerial\\CardWizard for Windows NT";
// The packet structure already has room for one dump ULONG, so adding three more leaves space for
// the three values CbmLogError copies in. The size must fit a UCHAR, the type
// IoAllocateErrorLogEntry takes.
constexpr UCHAR kErrorLogEntrySize = sizeof(IO_ERROR_LOG_PACKET) + 3 * sizeof(ULONG);

// A REG_DWORD value of the configuration; any other type is refused.
NTSTATUS dword_value(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID entry) {
    // A mismatch makes the whole registry query fail, so a value of the wrong type ends in FALSE
    // from ReadRegConfig and is not mistaken for an absent one.
    if (type != REG_DWORD || length != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    std::memcpy(entry, data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// A resource list with one full descriptor (PCI bus 0) holding the memory
// window.
NTSTATUS report_memory(PDRIVER_OBJECT driver, ULONG memory_base, ULONG memory_length, BOOLEAN* conflict) {
    constexpr ULONG size = sizeof(CM_RESOURCE_LIST);
    auto* list = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size, CBM_TAG_RESOURCES));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The start address field is 64 bits wide and only its low half is written below; the zero
    // fill supplies the high half.
    std::memset(list, 0, size);
    put_le32(list, 1);
    UCHAR* full = list + offsetof(CM_RESOURCE_LIST, List);
    put_le32(full, PCIBus);
    put_le32(full + 4, 0);
    put_le32(full + CM_FULL_COUNT_OFFSET, 1);
    UCHAR* memory = full + CM_FULL_PARTIALS_OFFSET;
    memory[0] = CmResourceTypeMemory;
    memory[1] = CmResourceShareDeviceExclusive;
    put_le16(memory + 2, CM_RESOURCE_MEMORY_READ_WRITE);
    put_le32(memory + CM_PARTIAL_START_OFFSET, memory_base);
    put_le32(memory + CM_PARTIAL_LENGTH_OFFSET, memory_length);
    const NTSTATUS s = IoReportResourceUsage(nullptr, driver, reinterpret_cast<PCM_RESOURCE_LIST>(list), size,
                                             nullptr, nullptr, 0, FALSE, conflict);
    ExFreePool(list);
    return s;
}

// Each configured resource lies where the card can decode it: an eight-port
// range aligned to 8 inside I/O space (0xFFFF asks for the first free one),
// a 256-port range aligned to 256, a 4096-byte window aligned to 4096 inside
// the 32-bit address space, and an interrupt the bridge can route (1-15).
bool config_in_range(ULONG io_base, ULONG dudad_base, ULONG memory_base, ULONG interrupt) {
    // With a length of 8, 0x3F8 passes (0x3F8 % 8 = 0) and 0x3FA does not (remainder 2). The
    // highest plain base is 0xFFF8, whose range ends at 0xFFFF. The marker 0xFFFF is itself
    // unaligned, so it cannot be confused with a real base.
    const bool io = io_base == 0xFFFF || (io_base >= 0x100 && io_base % CBM_IO_LENGTH == 0 &&
                                          io_base <= 0x10000 - CBM_IO_LENGTH);
    const bool dudad =
        dudad_base >= 0x100 && dudad_base % CBM_DUDAD_LENGTH == 0 && dudad_base <= 0x10000 - CBM_DUDAD_LENGTH;
    // The limit is computed as 0xFFFFFFFF - 0xFFF = 0xFFFFF000, which avoids adding the length to
    // the base and wrapping past 32 bits. Zero passes here, as does interrupt 0; DriverEntry
    // refuses both beforehand.
    const bool memory = memory_base % CBM_WINDOW_LENGTH == 0 && memory_base <= 0xFFFFFFFF - (CBM_WINDOW_LENGTH - 1);
    return io && dudad && memory && interrupt <= 15;
}

// Gives the claim back with an empty list (count 0). The list lives on the
// stack: a give-back that had to ask the pool for it could fail for want of
// memory and leave the window claimed after the driver has gone.
void unreport(PDRIVER_OBJECT driver) {
    CM_RESOURCE_LIST none{};
    BOOLEAN conflict;
    IoReportResourceUsage(nullptr, driver, &none, sizeof none, nullptr, nullptr, 0, FALSE, &conflict);
}

// Everything is released through the extension before IoDeleteDevice, because the extension goes
// away with the device object. It also serves a partly set up device: window_mapped guards the
// unmapping, and an empty controller list frees nothing.
void delete_device(PDEVICE_OBJECT device) {
    auto* e = static_cast<CbmDeviceExtension*>(device->DeviceExtension);
    if (e->window_mapped) {
        MmUnmapIoSpace(e->mapped_window, e->window_length);
        e->window_mapped = FALSE;
    }
    CbmFreeSerialControllers(e);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
}

}  // namespace

BOOLEAN ReadRegConfig(PUNICODE_STRING RegistryPath, ULONG* IoBase, ULONG* DudadBase, ULONG* MemoryBase,
                      ULONG* Interrupt) {
    PWSTR path = CbmParametersPath(RegistryPath, CBM_TAG_CONFIG);
    if (path == nullptr) return FALSE;
    ULONG zero = 0;
    // The fifth element stays zero and ends the table for RtlQueryRegistryValues.
    RTL_QUERY_REGISTRY_TABLE table[5] = {};
    const WCHAR* names[4] = {u"IoBaseAddress", u"MemoryBaseAddress", u"InterruptNumber", u"DudadBaseAddress"};
    // The order must match names, not the parameter list: memory and interrupt come before the
    // dudad base.
    ULONG* targets[4] = {IoBase, MemoryBase, Interrupt, DudadBase};
    for (int i = 0; i < 4; ++i) {
        *targets[i] = 0;
        table[i].QueryRoutine = dword_value;
        table[i].Name = const_cast<PWSTR>(names[i]);
        table[i].EntryContext = targets[i];
        table[i].DefaultType = REG_DWORD;
        // An absent value is delivered to dword_value as this zero, so the query still succeeds
        // and DriverEntry recognizes the missing setting by its 0.
        table[i].DefaultData = &zero;
        table[i].DefaultLength = sizeof zero;
    }
    const NTSTATUS s = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr);
    ExFreePool(path);
    return NT_SUCCESS(s);
}

NTSTATUS ReportResources(PDRIVER_OBJECT DriverObject, ULONG /*IoBase*/, ULONG /*IoLength*/, ULONG /*DudadBase*/,
                         ULONG /*DudadLength*/, ULONG MemoryBase, ULONG MemoryLength, ULONG /*Interrupt*/) {
    // Only the memory window is reported; the modem driver claims the card's
    // ports and interrupt itself.
    BOOLEAN conflict = FALSE;
    const NTSTATUS s = report_memory(DriverObject, MemoryBase, MemoryLength, &conflict);
    if (!NT_SUCCESS(s)) return s;
    // The report call can succeed and still flag a conflict, so the flag is turned into a failing
    // status that callers can test with NT_SUCCESS.
    return conflict ? STATUS_CONFLICTING_ADDRESSES : STATUS_SUCCESS;
}

// AddressSpace is 0 for memory and 1 for I/O, and the HAL may change it during translation. If the
// result is still in I/O space, the translated port number itself is returned as a pointer,
// without a mapping; otherwise the range is mapped uncached and must be unmapped later. Null means
// failure.
PVOID GetMappedAddress(PHYSICAL_ADDRESS Address, ULONG AddressSpace, ULONG Length) {
    PHYSICAL_ADDRESS translated;
    ULONG space = AddressSpace;
    if (!HalTranslateBusAddress(PCIBus, 0, Address, &space, &translated)) return nullptr;
    if (space == 1) return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(translated.QuadPart));
    return MmMapIoSpace(translated, Length, MmNonCached);
}

NTSTATUS CbmCreateDevice(PCWSTR DeviceName, DEVICE_TYPE DeviceType, PDRIVER_OBJECT DriverObject,
                         PDEVICE_OBJECT* DeviceObject) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, DeviceName);
    NTSTATUS s =
        IoCreateDevice(DriverObject, sizeof(CbmDeviceExtension), &name, DeviceType, 0, FALSE, DeviceObject);
    if (!NT_SUCCESS(s)) return s;
    // delete_device relies on these zeros when bring-up stops early: no mapped window and no
    // serial controller records.
    std::memset((*DeviceObject)->DeviceExtension, 0, sizeof(CbmDeviceExtension));
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    s = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(s)) {
        // On failure no device is left behind, so the caller has only its resource claim to undo.
        IoDeleteDevice(*DeviceObject);
        *DeviceObject = nullptr;
    }
    return s;
}

NTSTATUS CbmDispatch(PDEVICE_OBJECT /*DeviceObject*/, PIRP Irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    const NTSTATUS s = major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
    Irp->IoStatus.Status = s;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // The local copy is returned because the IRP may no longer exist once it has been completed.
    return s;
}

void CbmUnload(PDRIVER_OBJECT DriverObject) {
    // This must also work after the early success in DriverEntry, where the claim and the device
    // exist but no window was mapped.
    unreport(DriverObject);
    // The card and the socket stay as they are, powered and programmed.
    if (DriverObject->DeviceObject != nullptr) delete_device(DriverObject->DeviceObject);
}

// Only the key's existence counts, not its contents; a check that fails for another reason also
// reads as not enabled.
BOOLEAN PSerialEnabled() { return RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, kCardWizardKey) == STATUS_SUCCESS; }

void CbmLogError(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT DeviceObject, ULONG UniqueErrorValue,
                 NTSTATUS FinalStatus, NTSTATUS ErrorCode, ULONG Dump0, ULONG Dump1, ULONG Dump2) {
    PVOID owner = DeviceObject != nullptr ? static_cast<PVOID>(DeviceObject) : static_cast<PVOID>(DriverObject);
    auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(owner, kErrorLogEntrySize));
    // Logging is best effort: without an entry the event is dropped and the caller carries on with
    // its own status.
    if (entry == nullptr) return;
    entry->MajorFunctionCode = 0;
    entry->RetryCount = 0;
    entry->DumpDataSize = 3 * sizeof(ULONG);
    entry->NumberOfStrings = 0;
    entry->ErrorCode = ErrorCode;
    entry->UniqueErrorValue = UniqueErrorValue;
    entry->FinalStatus = FinalStatus;
    entry->SequenceNumber = 0;
    const ULONG dump[3] = {Dump0, Dump1, Dump2};
    std::memcpy(reinterpret_cast<UCHAR*>(entry) + offsetof(IO_ERROR_LOG_PACKET, DumpData), dump, sizeof dump);
    // This call takes the entry over, so it is not freed or touched afterwards.
    IoWriteErrorLogEntry(entry);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    ULONG io_base = 0;
    ULONG dudad_base = 0;
    ULONG memory_base = 0;
    ULONG interrupt = 0;
    // The variables are captured by reference, so the dump shows their values at the moment of
    // logging, in the order interrupt, I/O base, memory base.
    auto log = [&](NTSTATUS code, ULONG unique, NTSTATUS status) {
        CbmLogError(DriverObject, nullptr, unique, status, code, interrupt, io_base, memory_base);
    };

    if (!ReadRegConfig(RegistryPath, &io_base, &dudad_base, &memory_base, &interrupt)) {
        log(CBM_EVENT_REGISTRY_CONFIG, 0, STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // Zero stands for a value missing from the registry, which is why this test comes before the
    // range check and logs a configuration error instead of an invalid parameter.
    if (io_base == 0 || dudad_base == 0 || memory_base == 0 || interrupt == 0) {
        log(CBM_EVENT_REGISTRY_CONFIG, 0, STATUS_DEVICE_NOT_CONNECTED);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (!config_in_range(io_base, dudad_base, memory_base, interrupt)) {
        log(CBM_EVENT_INVALID_PARAMETER, 0, STATUS_DEVICE_NOT_CONNECTED);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    NTSTATUS s = ReportResources(DriverObject, io_base, CBM_IO_LENGTH, dudad_base, CBM_DUDAD_LENGTH, memory_base,
                                 CBM_WINDOW_LENGTH, interrupt);
    if (!NT_SUCCESS(s)) {
        log(CBM_EVENT_RESOURCE_CONFLICT, 0, s);
        return s;
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = CbmDispatch;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CbmDispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CbmDispatch;
    DriverObject->DriverUnload = CbmUnload;

    PDEVICE_OBJECT device = nullptr;
    s = CbmCreateDevice(kDeviceName, CBM_DEVICE_TYPE, DriverObject, &device);
    if (!NT_SUCCESS(s)) {
        // The claim is already held at this point but fail does not exist yet, so it is given back
        // by hand.
        unreport(DriverObject);
        return s;
    }
    auto* e = static_cast<CbmDeviceExtension*>(device->DeviceExtension);
    e->device_object = device;
    e->device_type = CBM_DEVICE_TYPE;
    e->io_base = io_base;
    e->io_length = CBM_IO_LENGTH;
    e->interrupt = interrupt;
    // Latched is the starting assumption; it is settled after NISOpen from the socket flags.
    e->interrupt_mode = 1;
    e->share_interrupt = TRUE;

    AdapterRecord* a = &CbmAdapter;
    *a = AdapterRecord{};
    // The defaults go in after the record has been cleared, or the clearing would wipe them.
    InitMdmDefaults(a);

    // Another PC Card manager owns the socket: nothing is touched.
    if (PSerialEnabled()) return STATUS_SUCCESS;

    // For failures once the device exists. After it returns, device and e are dangling, so its
    // result must be returned at once.
    auto fail = [&](NTSTATUS code, ULONG unique, NTSTATUS status) {
        log(code, unique, status);
        unreport(DriverObject);
        delete_device(device);
        return status;
    };

    PHYSICAL_ADDRESS physical;
    physical.QuadPart = memory_base;
    e->mapped_window = GetMappedAddress(physical, 0, CBM_WINDOW_LENGTH);
    if (e->mapped_window == nullptr) return fail(CBM_EVENT_MEMORY_WINDOW, 0, STATUS_UNSUCCESSFUL);
    // Set before the I/O check below, so that a failure there still unmaps the window.
    e->window_mapped = TRUE;
    e->window_length = CBM_WINDOW_LENGTH;
    physical.QuadPart = io_base;
    // The translated port is only tested for null; the record below gets the configured port
    // number.
    if (GetMappedAddress(physical, 1, CBM_IO_LENGTH) == nullptr) {
        return fail(CBM_EVENT_IO_WINDOW, 0, STATUS_UNSUCCESSFUL);
    }

    // config_in_range has limited the interrupt to 15 and the I/O base to 0xFFFF, so the casts to
    // USHORT lose nothing.
    a->interrupt = static_cast<USHORT>(interrupt);
    a->memory_window = memory_base;
    a->mapped_window = static_cast<UCHAR*>(e->mapped_window);
    a->window_length = CBM_WINDOW_LENGTH;
    a->io_base = static_cast<USHORT>(io_base);
    a->io_length = CBM_IO_LENGTH;
    a->dudad_base = dudad_base;

    CbmStatus st = NICLoad(a, a);
    if (st != CBM_SUCCESS) {
        // The adapter is shut down before fail runs, while the window that a->mapped_window points
        // to is still mapped.
        CbmUnitialize(a);
        return fail(CBM_EVENT_HARDWARE, st, STATUS_DEVICE_NOT_CONNECTED);
    }
    // The firmware tree tells what was programmed: the I/O base chosen for
    // 0xFFFF, the interrupt the bring-up took.
    e->io_base = a->io_base;
    if (a->interrupt != interrupt) e->interrupt = a->interrupt;
    st = NISOpen(a);
    if (st != CBM_SUCCESS) {
        CbmUnitialize(a);
        return fail(CBM_EVENT_HARDWARE, st, STATUS_DEVICE_NOT_CONNECTED);
    }
    // This has to be settled before the tree entry is built, since the mode decides whether its
    // interrupt is described as latched or level-sensitive.
    e->interrupt_mode = (a->socket.flags & SOCKET_FLAG_PCI_INTERRUPT) ? 0 : 1;

    e->entry_number = 0;
    // The survey must come first: it supplies the bus type that selects the path and the
    // controller list that gives the first number to try. Neither call returns a status, so a
    // missing tree entry does not stop the driver from loading.
    CbmProcessFirmwareTree(e);
    CbmConstructSerialTreeEntry(e);

    if (!CbmAdapterIDEntry(RegistryPath, a)) {
        CbmUnitialize(a);
        // The entry with the card's port and interrupt goes too: the modem
        // driver would take them from it.
        CbmDeleteSerialTreeEntry(e);
        return fail(CBM_EVENT_ADAPTER_ID, CBM_ADAPTER_ID_UNIQUE, STATUS_DEVICE_NOT_CONNECTED);
    }
    return STATUS_SUCCESS;
}

}  // namespace kelmen
