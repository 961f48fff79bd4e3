// The Plug-and-Play and power manager of the kernel stand-in: device stacks,
// the bus driver that owns the physical device objects, the requests the
// manager sends, device registry keys, properties, interfaces and the power
// calls.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/nt/ke_internal.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/ntpnp.h"
#include "platform/nt/ntreg.h"
#include "platform/nt/trace.h"

namespace {

// What the bus keeps for each physical device object it made, keyed by that object in pdos(). The
// record lives from pnp_create_pdo until finish_removal or pnp_reset. Most calls start by looking
// it up with pdo_of, and a null answer there is how they tell a device the bus does not own.
// Requests go in through send at the top of the stack, pass down through the drivers and end in
// bus_pnp, bus_power or bus_other, which answer from this record.
struct Pdo {
    ntsim::PnpDeviceSpec spec;
    unsigned number = 0;  // of its object name
    // Set and cleared under the cancel spin lock by bus_power, complete_wait_wake and
    // bus_cancel_wait_wake, so that the request is completed by one of them and not by two.
    PIRP wait_wake = nullptr;  // armed wait-wake request, held by the bus
    bool surprise_removed = false;  // its remove waits for the last close
};

// A driver the manager loads for its devices and unloads after the last.
struct Loadable {
    ntsim::PnpDriverEntry entry = nullptr;
    std::u16string registry_path;
    // True between a successful entry and the unload. load does nothing while it is set, and
    // unload_if_idle does nothing while it is clear.
    bool loaded = false;
    unsigned loads = 0;
};

// For trace lines, where a lossy text is enough: each UTF-16 unit from 0x80 up becomes one
// question mark, so a surrogate pair gives two.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// A registered interface, keyed in interfaces() by its symbolic link. It starts disabled and goes
// with its pdo in finish_removal.
struct Interface {
    PDEVICE_OBJECT pdo;
    GUID guid;
    bool enabled;
};

DRIVER_OBJECT g_bus_driver{};
unsigned g_pdo_counter = 0;
SYSTEM_POWER_STATE g_system_state = PowerSystemWorking;
// Handles count up from 1, so a handle is never null, which PoRegisterSystemState takes to mean
// that the caller has none yet.
std::uintptr_t g_next_state_handle = 1;

std::map<PDEVICE_OBJECT, Pdo>& pdos() {
    static std::map<PDEVICE_OBJECT, Pdo> m;
    return m;
}
std::map<std::u16string, Interface>& interfaces() {
    static std::map<std::u16string, Interface> m;
    return m;
}
// Holds only devices for which PoSetPowerState was called. Readers take a missing entry for D0, so
// erasing one puts the device back to full power.
std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE>& power_states() {
    static std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> m;
    return m;
}
// The extensions are held by pointer because each DRIVER_OBJECT carries the raw address of its
// own, which has to stay the same while the map grows.
std::map<PDRIVER_OBJECT, std::unique_ptr<DRIVER_EXTENSION>>& extensions() {
    static std::map<PDRIVER_OBJECT, std::unique_ptr<DRIVER_EXTENSION>> m;
    return m;
}
std::map<PDRIVER_OBJECT, Loadable>& loadables() {
    static std::map<PDRIVER_OBJECT, Loadable> m;
    return m;
}
std::set<std::uintptr_t>& state_registrations() {
    static std::set<std::uintptr_t> s;
    return s;
}

// The pointer stays good while other devices come and go, since map nodes do not move, but it dies
// with the record in finish_removal or pnp_reset.
Pdo* pdo_of(PDEVICE_OBJECT device) {
    auto it = pdos().find(device);
    return it == pdos().end() ? nullptr : &it->second;
}

// Follows AttachedDevice upwards, so any device of the stack may be given; a device with nothing
// above it is its own top.
PDEVICE_OBJECT top_of(PDEVICE_OBJECT device) {
    while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

std::u16string u16(const char* s) { return std::u16string(s, s + std::strlen(s)); }

std::string hex2(ULONG v) {
    // Seven characters and the terminator: enough for 0x and the two digits of a minor function
    // code, which is a single byte.
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", static_cast<unsigned>(v));
    return b;
}

std::u16string guid_text(const GUID& g) {
    // The text is 38 characters long, braces and hyphens included, so with its terminator it needs
    // 39 of the 40 bytes.
    char b[40];
    std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return u16(b);
}

// A list of texts as a terminated list of terminated UTF-16 entries in pool.
PWSTR multi_sz(const std::vector<std::u16string>& ids, ULONG* bytes) {
    // The ids A and BC give A, 0, B, C, 0, 0: six units, 12 bytes. An empty list is the last
    // terminator alone, 2 bytes, so a reader that stops at an empty entry works for it too.
    std::u16string all;
    for (const std::u16string& id : ids) {
        all += id;
        all += u'\0';
    }
    all += u'\0';
    *bytes = static_cast<ULONG>(all.size() * sizeof(WCHAR));
    // The block passes to the caller, who frees it with ExFreePool. On a failed allocation the
    // answer is null although the byte count has been set.
    auto* p = static_cast<PWSTR>(ExAllocatePool(PagedPool, *bytes));
    if (p != nullptr) std::memcpy(p, all.data(), *bytes);
    return p;
}

// Null means either that there was nothing to copy or that the pool gave nothing; callers free the
// copy only when it is not null.
PVOID pool_copy(const std::vector<std::byte>& bytes) {
    if (bytes.empty()) return nullptr;
    PVOID p = ExAllocatePool(PagedPool, bytes.size());
    if (p != nullptr) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

// ------------------------------------------------------------- bus driver

void bus_cancel_wait_wake(PDEVICE_OBJECT device, PIRP irp) {
    // Runs with the cancel spin lock held, as the I/O manager calls cancel routines. The request
    // is taken out of the record before the lock is dropped, so complete_wait_wake cannot find it
    // afterwards; it is completed only after the release, because completion routines must not run
    // under that lock.
    Pdo* p = pdo_of(device);
    if (p != nullptr && p->wait_wake == irp) p->wait_wake = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Completes a held wait-wake request with the status (cancel routine first
// cleared); false when none is held.
bool complete_wait_wake(Pdo* p, NTSTATUS status) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = p->wait_wake;
    // A null answer from IoSetCancelRoutine means that cancellation has already claimed the
    // request and bus_cancel_wait_wake will complete it. Completing it here as well would end the
    // same request twice.
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return false;
    }
    p->wait_wake = nullptr;
    IoReleaseCancelSpinLock(irql);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

NTSTATUS bus_pnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Pdo* p = pdo_of(device);
    // Each request that gets as far as the bus is logged before it is handled, so a test can tell
    // a request the drivers passed down from one they ended themselves.
    ntsim::bus_requests().push_back("PNP " + hex2(s->MinorFunction));
    // The status starts as whatever the request carries. Minor functions the bus does not handle
    // leave it so, and the sender sees its own STATUS_NOT_SUPPORTED unless a driver above changed
    // it.
    NTSTATUS status = irp->IoStatus.Status;
    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            // The bus may not keep a wait-wake request for a device that is being removed, so it
            // ends here, before the remove itself completes.
            if (p != nullptr) complete_wait_wake(p, STATUS_NO_SUCH_DEVICE);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES:
            if (p != nullptr) {
                DEVICE_CAPABILITIES* c = s->Parameters.DeviceCapabilities.Capabilities;
                // Size and Version belong to the sender of the query. They are saved over the
                // whole-structure copy, which would otherwise replace them with the values in the
                // spec.
                const USHORT size = c->Size;
                const USHORT version = c->Version;
                *c = p->spec.capabilities;
                c->Size = size;
                c->Version = version;
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_QUERY_ID:
            // A list a driver above already put in the request is kept.
            if (irp->IoStatus.Information != 0) {
                status = STATUS_SUCCESS;
            } else if (p != nullptr && (s->Parameters.QueryId.IdType == BusQueryHardwareIDs ||
                                 s->Parameters.QueryId.IdType == BusQueryCompatibleIDs)) {
                ULONG bytes = 0;
                PWSTR list = multi_sz(s->Parameters.QueryId.IdType == BusQueryHardwareIDs ? p->spec.hardware_ids
                                                                                          : p->spec.compatible_ids,
                                      &bytes);
                if (list == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    // Ownership of the pool list goes up with the request; whoever sent the query
                    // frees it, as pnp_send_id_query does.
                    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
                    status = STATUS_SUCCESS;
                }
            }
            break;
        default:
            break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS bus_power(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Pdo* p = pdo_of(device);
    std::string line = "POWER " + hex2(s->MinorFunction);
    if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER) {
        // The enumerations count from an unspecified 0, so one is taken off for the usual names:
        // PowerSystemWorking is 1 and is logged as S0, PowerDeviceD0 is 1 and is logged as D0.
        line += s->Parameters.Power.Type == SystemPowerState
                    ? " S" + std::to_string(s->Parameters.Power.State.SystemState - 1)
                    : " D" + std::to_string(s->Parameters.Power.State.DeviceState - 1);
    }
    ntsim::bus_requests().push_back(line);
    if (s->MinorFunction == IRP_MN_WAIT_WAKE && p != nullptr) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        // One wait-wake request is held per device. A second is refused with STATUS_DEVICE_BUSY
        // and the first stays armed.
        if (p->wait_wake != nullptr) {
            IoReleaseCancelSpinLock(irql);
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = STATUS_DEVICE_BUSY;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_DEVICE_BUSY;
        }
        // The request is marked pending, recorded and given its cancel routine in one stretch
        // under the cancel lock, so a cancel sees it either not yet held or fully held.
        // STATUS_PENDING must be returned once it is marked.
        IoMarkIrpPending(irp);
        p->wait_wake = irp;
        IoSetCancelRoutine(irp, bus_cancel_wait_wake);
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    }
    NTSTATUS status = irp->IoStatus.Status;
    if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
        // Only a set request for a device state changes the recorded state. System states and
        // queries are merely accepted.
        if (s->MinorFunction == IRP_MN_SET_POWER && s->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(device, DevicePowerState, s->Parameters.Power.State);
        }
    }
    // This comes before the completion because PoStartNextPowerIrp reads the device and the kind
    // of request from the current stack location, which is no longer the bus's own once the
    // request has completed.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS bus_other(PDEVICE_OBJECT /*device*/, PIRP irp) {
    // The status is read first, since the request may be freed by its sender's completion routine
    // during IoCompleteRequest.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void init_bus_driver() {
    // The PNP entry doubles as the mark that the table is filled. pnp_reset leaves the table
    // alone, so it is set up once.
    if (g_bus_driver.MajorFunction[IRP_MJ_PNP] != nullptr) return;
    // Every slot gets the pass-through routine first and the two special ones are set over it, so
    // no major function is left without a handler.
    for (auto& f : g_bus_driver.MajorFunction) f = bus_other;
    g_bus_driver.MajorFunction[IRP_MJ_PNP] = bus_pnp;
    g_bus_driver.MajorFunction[IRP_MJ_POWER] = bus_power;
}

// ------------------------------------------------------ requests we send

struct Sent {
    bool done = false;
    bool abandoned = false;  // left pending: its completion frees it
    IO_STATUS_BLOCK iosb{};
};

NTSTATUS sent_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* sent = static_cast<Sent*>(context);
    // The sender returned long ago and nobody else owns the request, so both it and the record are
    // freed here.
    if (sent->abandoned) {
        IoFreeIrp(irp);
        delete sent;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    sent->done = true;
    sent->iosb = irp->IoStatus;
    // STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from going on with the request, which
    // send still has to read and free.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request for the top of the pdo's stack with one location of our own
// above the driver's; `fill` sets the driver's location. The request is
// driven to completion and freed; its status block is answered (STATUS_PENDING
// in Status when a driver kept it). Power requests go as the power manager
// sends them (PoCallDriver).
IO_STATUS_BLOCK send(PDEVICE_OBJECT pdo, UCHAR major, NTSTATUS initial,
                     const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR information = 0) {
    PDEVICE_OBJECT top = top_of(pdo);
    // With a top device of stack size 3 the request gets 4 locations: three for the drivers and
    // one for the sender. Stepping into that one first leaves the next location for the top
    // driver.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    if (irp == nullptr) return IO_STATUS_BLOCK{STATUS_INSUFFICIENT_RESOURCES, 0};
    IoSetNextIrpStackLocation(irp);
    auto* sent = new Sent;
    IoSetCompletionRoutine(irp, sent_done, sent, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    fill(next);
    irp->IoStatus.Status = initial;
    irp->IoStatus.Information = information;
    if (major == IRP_MJ_POWER) {
        PoCallDriver(top, irp);
        // A driver may hold a system request until its own device request,
        // which the manager's worker sends, has completed.
        for (int i = 0; i < 16 && !sent->done; ++i) ntsim::run_due();
    } else {
        IoCallDriver(top, irp);
    }
    // A request still held by a driver cannot be freed here. It is recorded as a fault and handed
    // over, with its record, to sent_done. The caller gets STATUS_PENDING, which NT_SUCCESS counts
    // as success.
    if (!sent->done) {
        ntsim::io_faults().push_back("a Plug-and-Play or power request of the manager was left pending");
        sent->abandoned = true;
        return IO_STATUS_BLOCK{STATUS_PENDING, 0};
    }
    // Copied out before the record that holds it is deleted.
    const IO_STATUS_BLOCK iosb = sent->iosb;
    delete sent;
    IoFreeIrp(irp);
    return iosb;
}

// Power requests one at a time per device, set and query for a system state
// apart from those for a device state: the next waits until the driver that
// has the current one calls PoStartNextPowerIrp.
struct PowerQueue {
    // True from the moment PoCallDriver hands a request to the device until PoStartNextPowerIrp
    // finds none waiting. Requests are put in the deque only while it is set.
    bool busy = false;
    std::deque<PIRP> waiting;
};

// Keyed by device and power_kind, so a system request held by a driver does not block the device
// request that the driver sends because of it.
std::map<std::pair<PDEVICE_OBJECT, int>, PowerQueue>& power_queues() {
    static std::map<std::pair<PDEVICE_OBJECT, int>, PowerQueue> m;
    return m;
}

// 1 for a system set or query, 2 for a device one, 0 for a request that is
// not held (wait-wake, power sequence).
int power_kind(const IO_STACK_LOCATION* s) {
    if (s->MajorFunction != IRP_MJ_POWER ||
        (s->MinorFunction != IRP_MN_SET_POWER && s->MinorFunction != IRP_MN_QUERY_POWER)) {
        return 0;
    }
    return s->Parameters.Power.Type == SystemPowerState ? 1 : 2;
}

// A device that goes lets the power requests waiting for it through first.
void release_power_queues(PDEVICE_OBJECT device) {
    for (int kind : {1, 2}) {
        auto it = power_queues().find({device, kind});
        if (it == power_queues().end()) continue;
        // The queue is emptied and erased before any request goes out, because a driver called
        // below may call PoStartNextPowerIrp; that then finds no queue and returns instead of
        // sending a request a second time. IofCallDriver is used since PoCallDriver could make
        // them wait again.
        std::deque<PIRP> waiting = std::move(it->second.waiting);
        power_queues().erase(it);
        for (PIRP irp : waiting) IofCallDriver(device, irp);
    }
}

NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor) {
    Pdo* p = pdo_of(pdo);
    PVOID raw = nullptr;
    PVOID translated = nullptr;
    // Both resource lists are fresh pool copies made for this one start and freed when the request
    // returns, so a driver has to copy what it wants to keep. An empty list in the spec is passed
    // as null.
    if (minor == IRP_MN_START_DEVICE && p != nullptr) {
        raw = pool_copy(p->spec.raw_resources);
        translated = pool_copy(p->spec.translated_resources);
    }
    const IO_STATUS_BLOCK iosb = send(pdo, IRP_MJ_PNP, STATUS_NOT_SUPPORTED, [&](PIO_STACK_LOCATION s) {
        s->MinorFunction = minor;
        if (minor == IRP_MN_START_DEVICE) {
            s->Parameters.StartDevice.AllocatedResources = static_cast<PCM_RESOURCE_LIST>(raw);
            s->Parameters.StartDevice.AllocatedResourcesTranslated = static_cast<PCM_RESOURCE_LIST>(translated);
        }
    });
    if (raw != nullptr) ExFreePool(raw);
    if (translated != nullptr) ExFreePool(translated);
    if (ntsim::tracing(ntsim::TraceKind::Pnp))
        ntsim::trace(ntsim::TraceKind::Pnp, "%s %s: 0x%08lX", ntsim::minor_name(IRP_MJ_PNP, minor).c_str(),
                     p != nullptr ? narrow(p->spec.instance_path).c_str() : "?",
                     static_cast<unsigned long>(static_cast<ULONG>(iosb.Status)));
    return iosb.Status;
}

NTSTATUS create_key_path(const std::u16string& path, PHANDLE handle) {
    // Each key on the way is created when absent.
    HANDLE parent = nullptr;
    std::size_t at = 0;
    std::u16string prefix;
    NTSTATUS status = STATUS_SUCCESS;
    while (at < path.size()) {
        // The search starts one past the current backslash, so the prefix grows by one name a
        // round: \Registry, then \Registry\Machine, and so on up to the whole path.
        std::size_t next = path.find(u'\\', at + 1);
        if (next == std::u16string::npos) next = path.size();
        prefix = path.substr(0, next);
        // Only the handle of the deepest key is kept. Names are opened by full path, so the handle
        // of the key above is not needed for the next one.
        if (parent != nullptr) ZwClose(parent);
        parent = nullptr;
        UNICODE_STRING name{static_cast<USHORT>(prefix.size() * 2), static_cast<USHORT>(prefix.size() * 2),
                            prefix.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // The first three names (\Registry\Machine\...) exist already.
        status = ZwCreateKey(&parent, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr);
        if (!NT_SUCCESS(status)) {
            // Opening is the second try for a key that cannot be created. The status still holds
            // the error of the create, and that is what the caller gets if the last key could not
            // be opened either.
            ZwOpenKey(&parent, KEY_ALL_ACCESS, &oa);
        }
        at = next;
    }
    // Only the last name decides the result: a failure on the way does not matter once the final
    // key is open. The caller closes the handle.
    if (parent == nullptr) return status;
    *handle = parent;
    return STATUS_SUCCESS;
}

// Files programs hold open on the devices of the pdo's stack.
int stack_open_files(PDEVICE_OBJECT pdo) {
    int n = 0;
    for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) n += ntsim::detail::device_open_files(d);
    return n;
}

NTSTATUS load(PDRIVER_OBJECT driver) {
    Loadable& l = loadables()[driver];
    // A driver that is already loaded, or one without a recorded entry, counts as success and its
    // entry is not called.
    if (l.loaded || l.entry == nullptr) return STATUS_SUCCESS;
    // A fresh driver object, as the I/O manager makes one for each load.
    *driver = DRIVER_OBJECT{};
    // Has to follow the reset above, which clears the DriverExtension pointer that the entry needs
    // for setting AddDevice.
    ntsim::pnp_prepare_driver(driver);
    UNICODE_STRING path{static_cast<USHORT>(l.registry_path.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(l.registry_path.size() * sizeof(WCHAR)), l.registry_path.data()};
    const NTSTATUS status = l.entry(driver, &path);
    // A failed entry leaves the driver unloaded, so the next pnp_add_and_start tries to load it
    // again.
    l.loaded = NT_SUCCESS(status);
    if (l.loaded) ++l.loads;
    if (ntsim::tracing(ntsim::TraceKind::Pnp))
        ntsim::trace(ntsim::TraceKind::Pnp, "driver %s loaded: 0x%08lX", narrow(l.registry_path).c_str(),
                     static_cast<unsigned long>(static_cast<ULONG>(status)));
    return status;
}

// A driver the manager loaded goes once its last device has, and no
// program holds a device of it that was deleted: as long as one does, the
// driver stays loaded and its next device is added without its entry.
void unload_if_idle(PDRIVER_OBJECT driver) {
    auto it = loadables().find(driver);
    // A null driver comes from remove_stack when nothing was attached to the pdo. Drivers that
    // were never given to pnp_load_driver are not in the map and are left alone.
    if (driver == nullptr || it == loadables().end() || !it->second.loaded || driver->DeviceObject != nullptr ||
        ntsim::detail::driver_held_devices(driver) > 0)
        return;
    if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
    it->second.loaded = false;
    if (ntsim::tracing(ntsim::TraceKind::Pnp))
        ntsim::trace(ntsim::TraceKind::Pnp, "driver %s unloaded after its last device",
                     narrow(it->second.registry_path).c_str());
}

void fail_power_requests(const std::vector<PDEVICE_OBJECT>& stack);

// The remove request for the devices above the pdo; their driver unloads
// when it has no device left.
NTSTATUS remove_stack(PDEVICE_OBJECT pdo) {
    // The driver and the list of devices are taken down before the remove is sent, because
    // afterwards the links between the devices can no longer be followed.
    PDRIVER_OBJECT driver = pdo->AttachedDevice != nullptr ? top_of(pdo)->DriverObject : nullptr;
    std::vector<PDEVICE_OBJECT> stack;
    for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) stack.push_back(d);
    // Unsent requests are ended first, then those waiting in the queues are let through, and only
    // then does the remove go out, so the drivers can still answer for them.
    fail_power_requests(stack);
    for (PDEVICE_OBJECT d : stack) release_power_queues(d);
    const NTSTATUS status = send_pnp(pdo, IRP_MN_REMOVE_DEVICE);
    // The devices are gone: a power request they still held frees nothing,
    // and a device made later at one of their addresses starts afresh.
    for (PDEVICE_OBJECT d : stack) {
        std::erase_if(power_queues(), [d](const auto& q) { return q.first.first == d; });
        // The state of the pdo is kept, since after a failed start the bus still owns it;
        // finish_removal erases it when the pdo goes too.
        if (d != pdo) power_states().erase(d);
    }
    unload_if_idle(driver);
    return status;
}

// The remove after a surprise removal: the stack goes, then the pdo.
NTSTATUS finish_removal(PDEVICE_OBJECT pdo) {
    const NTSTATUS status = remove_stack(pdo);
    std::erase_if(interfaces(), [pdo](const auto& i) { return i.second.pdo == pdo; });
    power_states().erase(pdo);
    // The record goes before the device object, so no lookup can find a deleted pdo. Any Pdo
    // pointer held by a caller is invalid from here on.
    pdos().erase(pdo);
    IoDeleteDevice(pdo);
    return status;
}

NTSTATUS send_system_set_power(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state) {
    return send(pdo, IRP_MJ_POWER, STATUS_NOT_SUPPORTED, [state](PIO_STACK_LOCATION s) {
               s->MinorFunction = IRP_MN_SET_POWER;
               s->Parameters.Power.Type = SystemPowerState;
               s->Parameters.Power.State.SystemState = state;
               s->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
           }).Status;
}

}  // namespace

// When a deleted device that had kept its driver loaded is finally released, the idle test is made
// again, as remove_stack could not unload the driver at that time.
void ntsim::detail::pnp_deleted_device_released(DRIVER_OBJECT* driver) { unload_if_idle(driver); }

void ntsim::detail::pnp_last_file_closed(DEVICE_OBJECT* device) {
    for (auto& [pdo, record] : pdos()) {
        // Only a stack whose surprise removal has been sent is waiting for its files; closing a
        // file on any other device changes nothing here.
        if (!record.surprise_removed) continue;
        for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) {
            if (d != device) continue;
            if (stack_open_files(pdo) == 0) finish_removal(pdo);
            // The loop must end at once: finish_removal erases the very record that the iteration
            // stands on.
            return;
        }
    }
}

// ------------------------------------------------------------ device stacks

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    // The new device goes above the current top, not directly above the target, and that old top
    // is answered: the caller passes requests down to it and later gives it to IoDetachDevice.
    // With a top of stack size 1 the new device gets 2, so a request made for it has a location
    // for each driver.
    if (SourceDevice == nullptr || TargetDevice == nullptr) return nullptr;
    PDEVICE_OBJECT top = top_of(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    // The argument is the lower device, the one IoAttachDeviceToDeviceStack returned; what is cut
    // is its link to the device above.
    if (TargetDevice != nullptr) TargetDevice->AttachedDevice = nullptr;
}

// ------------------------------------------------- registry and properties

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK /*DesiredAccess*/,
                                 PHANDLE DevInstRegKey) {
    ntsim::require_passive("IoOpenDeviceRegistryKey");
    Pdo* p = pdo_of(DeviceObject);
    if (p == nullptr || DevInstRegKey == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\";
    if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
        path += u"Enum\\" + p->spec.instance_path + u"\\Device Parameters";
    } else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
        // A device without a driver key has no class key to open. Going on would create and return
        // the parent Class key instead.
        if (p->spec.driver_key.empty()) return STATUS_INVALID_PARAMETER;
        path += u"Control\\Class\\" + p->spec.driver_key;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return create_key_path(path, DevInstRegKey);
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    Pdo* p = pdo_of(DeviceObject);
    if (p == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (DeviceProperty == DevicePropertyLegacyBusType) {
        const ULONG bus = static_cast<ULONG>(p->spec.legacy_bus_type);
        // The needed size is reported before the buffer is checked, so a caller can ask with
        // length 0, allocate and call again.
        if (ResultLength != nullptr) *ResultLength = sizeof bus;
        if (BufferLength < sizeof bus || PropertyBuffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(PropertyBuffer, &bus, sizeof bus);
        return STATUS_SUCCESS;
    }
    std::u16string value;
    switch (DeviceProperty) {
        case DevicePropertyHardwareID:
        case DevicePropertyCompatibleIDs:
            // Each id gets its own terminator here and the common one after the switch ends the
            // list, the same layout as multi_sz makes. The ids A and BC take 12 bytes.
            for (const std::u16string& id :
                 DeviceProperty == DevicePropertyHardwareID ? p->spec.hardware_ids : p->spec.compatible_ids) {
                value += id;
                value += u'\0';
            }
            break;
        case DevicePropertyFriendlyName:
        case DevicePropertyDeviceDescription: value = p->spec.friendly_name; break;
        case DevicePropertyDriverKeyName: value = p->spec.driver_key; break;
        case DevicePropertyPhysicalDeviceObjectName: {
            char b[32];
            // The same format as in pnp_create_pdo, so the text matches the name under which the
            // object was created; number 7 gives \Device\NTPNP_PCI0007.
            std::snprintf(b, sizeof b, "\\Device\\NTPNP_PCI%04u", p->number);
            value = u16(b);
            break;
        }
        default: return STATUS_INVALID_PARAMETER;
    }
    value += u'\0';
    const ULONG bytes = static_cast<ULONG>(value.size() * sizeof(WCHAR));
    if (ResultLength != nullptr) *ResultLength = bytes;
    if (BufferLength < bytes || PropertyBuffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, value.data(), bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, LPCGUID InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    ntsim::require_passive("IoRegisterDeviceInterface");
    Pdo* p = pdo_of(PhysicalDeviceObject);
    if (p == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string link = u"\\??\\" + p->spec.instance_path;
    for (std::size_t i = 4; i < link.size(); ++i) {
        if (link[i] == u'\\') link[i] = u'#';
    }
    link += u"#" + guid_text(*InterfaceClassGuid);
    if (ReferenceString != nullptr && ReferenceString->Length > 0) {
        link += u"\\";
        link.append(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    }
    const ULONG bytes = static_cast<ULONG>((link.size() + 1) * sizeof(WCHAR));
    auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, bytes));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    // Length leaves out the terminator while MaximumLength counts it. The caller owns the buffer
    // and gives it back with RtlFreeUnicodeString.
    SymbolicLinkName->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    // Registering the same interface again keeps the existing entry, and with it its enabled
    // state; the caller still gets a link of its own.
    interfaces().try_emplace(link, Interface{PhysicalDeviceObject, *InterfaceClassGuid, false});
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    if (SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
    // The match is exact, case included, so the link has to be the text that
    // IoRegisterDeviceInterface returned.
    auto it = interfaces().find(link);
    if (it == interfaces().end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    const bool enable = Enable != FALSE;
    // Asking for the state it already has changes nothing, but the two answers differ: enabling
    // twice gives STATUS_OBJECT_NAME_EXISTS, which NT_SUCCESS accepts, and disabling twice gives
    // an error.
    if (it->second.enabled == enable) return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
    it->second.enabled = enable;
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString == nullptr || UnicodeString->Buffer == nullptr) return;
    ExFreePool(UnicodeString->Buffer);
    // Clearing the fields makes a second call on the same string harmless, since a null buffer
    // returns early.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// ------------------------------------------------------------------- power

namespace {

// What PoRequestPowerIrp has to remember for the caller's completion function. It travels as the
// context of the completion routine, which deletes it.
struct PowerRequest {
    PDEVICE_OBJECT device;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

NTSTATUS power_request_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    std::unique_ptr<PowerRequest> r(static_cast<PowerRequest*>(context));
    // The status block is copied before the request is freed. The callback gets the address of
    // this copy, which is valid only until it returns.
    IO_STATUS_BLOCK iosb = irp->IoStatus;
    IoFreeIrp(irp);
    if (r->completion != nullptr) r->completion(r->device, r->minor, r->state, r->context, &iosb);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Requests of PoRequestPowerIrp not yet sent: the manager's worker sends
// them later, never inside the call.
struct QueuedPowerRequest {
    // The top is fixed when the request is made, and the request's stack locations were counted
    // for it. It is also what fail_power_requests compares with the devices of a stack that goes.
    PDEVICE_OBJECT top;
    PIRP irp;
    PowerRequest* request;
};
std::deque<QueuedPowerRequest>& power_requests() {
    static std::deque<QueuedPowerRequest> q;
    return q;
}

// The requests still waiting for devices of a stack that goes end without
// being sent.
void fail_power_requests(const std::vector<PDEVICE_OBJECT>& stack) {
    std::vector<QueuedPowerRequest> ended;
    // The matching requests are first moved out and only then ended, because a completion function
    // may call PoRequestPowerIrp and add to the queue while it is being walked.
    std::erase_if(power_requests(), [&](const QueuedPowerRequest& q) {
        if (std::find(stack.begin(), stack.end(), q.top) == stack.end()) return false;
        ended.push_back(q);
        return true;
    });
    for (const QueuedPowerRequest& q : ended) {
        q.irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        // Called directly rather than through IoCompleteRequest, as no driver has seen the
        // request; it still frees the request and tells the caller.
        power_request_done(q.top, q.irp, q.request);
    }
}

}  // namespace

bool ntsim::detail::power_worker() {
    if (power_requests().empty()) return false;
    const QueuedPowerRequest q = power_requests().front();
    // Taken off the queue before it is sent, since the drivers may make new requests, or run the
    // worker again, from inside the call. One request is sent per call; the answer says whether
    // there was one.
    power_requests().pop_front();
    PoCallDriver(q.top, q.irp);
    return true;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (DeviceObject == nullptr ||
        (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
         MinorFunction != IRP_MN_WAIT_WAKE)) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // The request goes to the top of the stack the device belongs to.
    PDEVICE_OBJECT bottom = DeviceObject;
    for (auto& [pdo, record] : pdos()) {
        for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) {
            if (d == DeviceObject) bottom = pdo;
        }
    }
    PDEVICE_OBJECT top = top_of(bottom);
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoSetNextIrpStackLocation(irp);
    // Keeps the device the caller named, not the top the request is sent to, because the
    // completion function is given that one.
    auto* r = new PowerRequest{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    IoSetCompletionRoutine(irp, power_request_done, r, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        // A wait-wake carries the lowest system state to wake from, so the caller's union is read
        // as a system state. Set and query requests made here are always for device states.
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The caller may use this pointer, for instance to cancel a wait-wake, but does not own the
    // request: power_request_done frees it just before the completion function runs.
    if (Irp != nullptr) *Irp = irp;
    power_requests().push_back(QueuedPowerRequest{top, irp, r});
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The next location is read, not the current one: IofCallDriver has not yet moved the request
    // on to the driver it is meant for.
    const int kind = power_kind(IoGetNextIrpStackLocation(Irp));
    if (kind != 0) {
        PowerQueue& q = power_queues()[{DeviceObject, kind}];
        if (q.busy) {
            q.waiting.push_back(Irp);
            return STATUS_PENDING;
        }
        // Set before the call, because the driver may call PoStartNextPowerIrp before
        // IofCallDriver returns, and that has to find the queue busy.
        q.busy = true;
    }
    return IofCallDriver(DeviceObject, Irp);
}

void PoStartNextPowerIrp(PIRP Irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(Irp);
    const int kind = power_kind(s);
    if (kind == 0) return;
    auto it = power_queues().find({s->DeviceObject, kind});
    if (it == power_queues().end() || !it->second.busy) return;
    if (it->second.waiting.empty()) {
        it->second.busy = false;
        return;
    }
    // The queue stays busy, as the request taken here becomes the current one. IofCallDriver is
    // used because PoCallDriver would see the busy mark and put the request back in line.
    PIRP next = it->second.waiting.front();
    it->second.waiting.pop_front();
    IofCallDriver(s->DeviceObject, next);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE old{};
    if (Type == SystemPowerState) {
        // A driver cannot change the system state through this call; it only learns the present
        // one, which power_set_system_state alone moves.
        old.SystemState = g_system_state;
        return old;
    }
    auto it = power_states().find(DeviceObject);
    // A device that never reported a state is taken to have been in D0.
    old.DeviceState = it == power_states().end() ? PowerDeviceD0 : it->second;
    power_states()[DeviceObject] = State.DeviceState;
    if (ntsim::tracing(ntsim::TraceKind::Power) && old.DeviceState != State.DeviceState)
        ntsim::trace(ntsim::TraceKind::Power, "device %p D%d -> D%d", static_cast<void*>(DeviceObject),
                     static_cast<int>(old.DeviceState) - 1, static_cast<int>(State.DeviceState) - 1);
    return old;
}

PVOID PoRegisterSystemState(PVOID StateHandle, EXECUTION_STATE /*Flags*/) {
    // A caller that passes its handle again keeps it, and no second registration is counted.
    if (StateHandle != nullptr) return StateHandle;
    const std::uintptr_t h = g_next_state_handle++;
    state_registrations().insert(h);
    return reinterpret_cast<PVOID>(h);
}

void PoUnregisterSystemState(PVOID StateHandle) {
    ntsim::require_passive("PoUnregisterSystemState");
    state_registrations().erase(reinterpret_cast<std::uintptr_t>(StateHandle));
}

// -------------------------------------------------------- the manager

namespace ntsim {

void pnp_prepare_driver(PDRIVER_OBJECT driver) {
    auto& e = extensions()[driver];
    // An extension made earlier for the same driver object is used again with its contents, so
    // AddDevice stays as it was until the entry sets it anew.
    if (!e) e = std::make_unique<DRIVER_EXTENSION>();
    e->DriverObject = driver;
    driver->DriverExtension = e.get();
}

// Builds the list byte by byte in its 32-bit layout: a 20-byte header, then 16 bytes per resource,
// 4 common ones and 12 that depend on the type. One resource gives 36 bytes, two give 52.
std::vector<std::byte> cm_resource_list(INTERFACE_TYPE interface_type, ULONG bus,
                                        const std::vector<PnpResource>& resources) {
    std::vector<std::byte> out;
    auto put = [&out](ULONGLONG v, int bytes) {
        // Lowest byte first: 0x1234 in two bytes is written as 34 12. Higher bytes that do not fit
        // the field are dropped.
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
    };
    put(1, 4);  // one full descriptor
    put(static_cast<ULONG>(interface_type), 4);
    put(bus, 4);
    put(1, 2);  // version
    put(1, 2);  // revision
    put(resources.size(), 4);
    for (const PnpResource& r : resources) {
        put(r.type, 1);
        put(r.type == CmResourceTypeInterrupt ? CmResourceShareShared : CmResourceShareDeviceExclusive, 1);
        put(r.flags, 2);
        if (r.type == CmResourceTypeInterrupt) {
            put(r.level, 4);
            put(r.vector, 4);
            put(r.affinity, 4);
        } else {
            // The start and length take 8 and 4 bytes, the same 12 as the three interrupt fields,
            // so the descriptors stay equally long.
            put(r.start, 8);
            put(r.length, 4);
        }
    }
    return out;
}

PDEVICE_OBJECT pnp_create_pdo(const PnpDeviceSpec& spec) {
    init_bus_driver();
    PDEVICE_OBJECT pdo = nullptr;
    char name[40];
    // The counter moves on even when the creation fails, so a number is not given out twice before
    // pnp_reset.
    std::snprintf(name, sizeof name, "\\Device\\NTPNP_PCI%04u", ++g_pdo_counter);
    std::u16string n = u16(name);
    UNICODE_STRING us{static_cast<USHORT>(n.size() * 2), static_cast<USHORT>(n.size() * 2), n.data()};
    if (!NT_SUCCESS(IoCreateDevice(&g_bus_driver, 0, &us, 0x22, 0, FALSE, &pdo))) return nullptr;
    pdos()[pdo] = Pdo{spec, g_pdo_counter, nullptr};
    return pdo;
}

NTSTATUS pnp_load_driver(PDRIVER_OBJECT driver, PnpDriverEntry entry, std::u16string registry_path) {
    Loadable& l = loadables()[driver];
    l.entry = entry;
    l.registry_path = std::move(registry_path);
    // For a driver that is still loaded this only replaces the recorded entry and path; they are
    // used at the next load.
    return load(driver);
}

void pnp_unload_driver(PDRIVER_OBJECT driver) {
    auto it = loadables().find(driver);
    if (it == loadables().end() || !it->second.loaded) return;
    // Unlike unload_if_idle, this does not look at the devices the driver still has; the caller
    // decides that it may go.
    if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
    it->second.loaded = false;
}

bool pnp_driver_loaded(PDRIVER_OBJECT driver) {
    auto it = loadables().find(driver);
    return it != loadables().end() && it->second.loaded;
}

unsigned pnp_driver_loads(PDRIVER_OBJECT driver) {
    auto it = loadables().find(driver);
    return it == loadables().end() ? 0 : it->second.loads;
}

NTSTATUS pnp_add_and_start(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver) {
    if (pdo_of(pdo) == nullptr) return STATUS_INVALID_PARAMETER;
    // A driver unloaded after its last device is loaded again.
    auto loadable = loadables().find(driver);
    // A driver without a Loadable record is taken as it stands; the caller must then have set its
    // extension and AddDevice.
    if (loadable != loadables().end() && !loadable->second.loaded) {
        const NTSTATUS loaded = load(driver);
        if (!NT_SUCCESS(loaded)) return loaded;
    }
    if (driver->DriverExtension == nullptr || driver->DriverExtension->AddDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = driver->DriverExtension->AddDevice(driver, pdo);
    if (ntsim::tracing(ntsim::TraceKind::Pnp))
        ntsim::trace(ntsim::TraceKind::Pnp, "AddDevice %s: 0x%08lX", narrow(pdo_of(pdo)->spec.instance_path).c_str(),
                     static_cast<unsigned long>(static_cast<ULONG>(status)));
    if (!NT_SUCCESS(status)) return status;
    // The order is that of a real start: AddDevice builds the stack, the resource requirements are
    // offered to it, the start follows, and capabilities are asked only of a started device. The
    // answers to the two queries are not kept.
    pnp_send_filter_requirements(pdo, nullptr);
    status = send_pnp(pdo, IRP_MN_START_DEVICE);
    if (NT_SUCCESS(status)) {
        pnp_send_query_capabilities(pdo, nullptr);
    } else {
        // A device that failed its start is removed (the bus keeps it).
        remove_stack(pdo);
    }
    return status;
}

NTSTATUS pnp_send(PDEVICE_OBJECT pdo, UCHAR minor) { return send_pnp(pdo, minor); }

NTSTATUS stack_internal_control(PDEVICE_OBJECT pdo, ULONG code) {
    if (pdo_of(pdo) == nullptr) return STATUS_NO_SUCH_DEVICE;
    return send(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, STATUS_NOT_SUPPORTED, [code](PIO_STACK_LOCATION s) {
               s->Parameters.DeviceIoControl.IoControlCode = code;
           }).Status;
}

NTSTATUS pnp_send_id_query(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::u16string>* ids,
                           const std::vector<std::u16string>* carried) {
    ULONG bytes = 0;
    // The carried ids stand for a list that a driver has already put in the request; the bus keeps
    // such a list and does not add its own.
    PWSTR initial = carried != nullptr ? multi_sz(*carried, &bytes) : nullptr;
    const IO_STATUS_BLOCK iosb = send(
        pdo, IRP_MJ_PNP, STATUS_NOT_SUPPORTED,
        [type](PIO_STACK_LOCATION s) {
            s->MinorFunction = IRP_MN_QUERY_ID;
            s->Parameters.QueryId.IdType = type;
        },
        reinterpret_cast<ULONG_PTR>(initial));
    if (NT_SUCCESS(iosb.Status) && iosb.Information != 0) {
        auto* list = reinterpret_cast<PWSTR>(iosb.Information);
        // Steps from entry to entry by length plus terminator and stops at the empty entry that
        // ends the list.
        for (PWSTR p = list; *p != 0;) {
            std::u16string id(p);
            p += id.size() + 1;
            if (ids != nullptr) ids->push_back(std::move(id));
        }
        ExFreePool(list);
    }
    return iosb.Status;
}

NTSTATUS pnp_send_filter_requirements(PDEVICE_OBJECT pdo, std::vector<std::byte>* out) {
    Pdo* p = pdo_of(pdo);
    if (p == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID input = pool_copy(p->spec.requirements);
    const IO_STATUS_BLOCK iosb = send(pdo, IRP_MJ_PNP, STATUS_NOT_SUPPORTED, [input](PIO_STACK_LOCATION s) {
        s->MinorFunction = IRP_MN_FILTER_RESOURCE_REQUIREMENTS;
        s->Parameters.FilterResourceRequirements.IoResourceRequirementList =
            static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(input);
    });
    // A driver answering a list of its own hands back the input list's
    // ownership to us with its answer; the answer is freed here.
    auto* answer = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(iosb.Information);
    if (NT_SUCCESS(iosb.Status) && answer != nullptr) {
        if (out != nullptr) {
            const auto* b = reinterpret_cast<const std::byte*>(answer);
            out->assign(b, b + answer->ListSize);
        }
        // A driver may answer with the input list itself, perhaps changed in place. That one block
        // is freed below, so freeing it here too would free it twice.
        if (static_cast<PVOID>(answer) != input) ExFreePool(answer);
    } else if (out != nullptr) {
        // With no answer from the drivers the bus's own requirements stand, and the caller gets
        // them unchanged.
        out->assign(p->spec.requirements.begin(), p->spec.requirements.end());
    }
    if (input != nullptr) ExFreePool(input);
    return iosb.Status;
}

NTSTATUS pnp_send_query_capabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* out) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    const IO_STATUS_BLOCK iosb = send(pdo, IRP_MJ_PNP, STATUS_NOT_SUPPORTED, [&caps](PIO_STACK_LOCATION s) {
        s->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        s->Parameters.DeviceCapabilities.Capabilities = &caps;
    });
    // Copied whatever the status, so after a failed query the caller sees the zeroed structure
    // with Size, Version and whatever the drivers wrote.
    if (out != nullptr) *out = caps;
    return iosb.Status;
}

NTSTATUS pnp_rebalance(PDEVICE_OBJECT pdo) {
    NTSTATUS status = send_pnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
        // The cancel goes out even though the query failed, because drivers above the one that
        // refused may already have prepared to stop.
        send_pnp(pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    send_pnp(pdo, IRP_MN_STOP_DEVICE);
    // The start sends new copies of the same resource lists, so the device comes back with the
    // resources it had.
    return send_pnp(pdo, IRP_MN_START_DEVICE);
}

NTSTATUS pnp_query_and_remove(PDEVICE_OBJECT pdo) {
    NTSTATUS status = send_pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
        send_pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        return status;
    }
    return send_pnp(pdo, IRP_MN_REMOVE_DEVICE);
}

NTSTATUS pnp_surprise_remove(PDEVICE_OBJECT pdo) {
    Pdo* p = pdo_of(pdo);
    if (p == nullptr || p->surprise_removed) return STATUS_NO_SUCH_DEVICE;
    const NTSTATUS status = send_pnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    // Set after the request, so a file closed while the drivers handle it cannot start the removal
    // from pnp_last_file_closed in the middle. The count that follows catches such a close.
    p->surprise_removed = true;
    // The remove comes once no program holds a file open on the stack.
    if (stack_open_files(pdo) > 0) return status;
    return finish_removal(pdo);
}

bool pnp_removal_pending(PDEVICE_OBJECT pdo) {
    Pdo* p = pdo_of(pdo);
    return p != nullptr && p->surprise_removed;
}

NTSTATUS power_set_system_state(SYSTEM_POWER_STATE state) {
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<PDEVICE_OBJECT> list;
    // A copy of the keys, because the drivers called below may cause devices to be removed, which
    // would break an iteration over the map itself.
    for (auto& [pdo, record] : pdos()) list.push_back(pdo);
    if (state != PowerSystemWorking && g_system_state == PowerSystemWorking) {
        // Every stack is asked first; one refusal keeps the system working,
        // and those already asked are told so.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const NTSTATUS answer = power_query_system_state(list[i], state);
            if (NT_SUCCESS(answer)) continue;
            // If the third of three stacks refuses, the first two are sent a set to the working
            // state. g_system_state has not been changed yet, so nothing else has to be undone.
            for (std::size_t j = 0; j < i; ++j) send_system_set_power(list[j], PowerSystemWorking);
            return answer;
        }
    }
    if (ntsim::tracing(ntsim::TraceKind::Power))
        ntsim::trace(ntsim::TraceKind::Power, "system S%d -> S%d", static_cast<int>(g_system_state) - 1,
                     static_cast<int>(state) - 1);
    // Changed before the stacks are told, so a driver that asks during its set request already
    // sees the new state.
    g_system_state = state;
    for (PDEVICE_OBJECT pdo : list) {
        if (pdo_of(pdo) == nullptr) continue;
        // All stacks are told even if one fails; the caller gets the status of the last one, or
        // STATUS_SUCCESS when there are no devices.
        status = send_system_set_power(pdo, state);
    }
    return status;
}

NTSTATUS power_query_system_state(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state) {
    return send(pdo, IRP_MJ_POWER, STATUS_NOT_SUPPORTED, [state](PIO_STACK_LOCATION s) {
               s->MinorFunction = IRP_MN_QUERY_POWER;
               s->Parameters.Power.Type = SystemPowerState;
               s->Parameters.Power.State.SystemState = state;
               s->Parameters.Power.ShutdownType = PowerActionSleep;
           }).Status;
}

SYSTEM_POWER_STATE system_power_state() { return g_system_state; }

bool power_signal_wake(PDEVICE_OBJECT pdo) {
    Pdo* p = pdo_of(pdo);
    // Without an armed request the device cannot wake the machine, and the system state stays as
    // it is.
    if (p == nullptr || !complete_wait_wake(p, STATUS_SUCCESS)) return false;
    if (g_system_state != PowerSystemWorking) power_set_system_state(PowerSystemWorking);
    return true;
}

bool wait_wake_armed(PDEVICE_OBJECT pdo) {
    Pdo* p = pdo_of(pdo);
    return p != nullptr && p->wait_wake != nullptr;
}

DEVICE_POWER_STATE device_power_state(PDEVICE_OBJECT device) {
    auto it = power_states().find(device);
    return it == power_states().end() ? PowerDeviceD0 : it->second;
}

std::size_t system_state_registrations() { return state_registrations().size(); }

std::vector<DeviceInterface> device_interfaces(PDEVICE_OBJECT pdo) {
    std::vector<DeviceInterface> out;
    for (const auto& [link, i] : interfaces()) {
        if (i.pdo == pdo) out.push_back(DeviceInterface{i.guid, link, i.enabled});
    }
    return out;
}

std::vector<std::string>& bus_requests() {
    static std::vector<std::string> r;
    return r;
}

void pnp_reset() {
    for (const QueuedPowerRequest& q : power_requests()) {
        // Requests not yet sent are freed without calling their completion functions, unlike in
        // fail_power_requests.
        IoFreeIrp(q.irp);
        delete q.request;
    }
    power_requests().clear();
    pdos().clear();
    power_queues().clear();
    loadables().clear();
    interfaces().clear();
    power_states().clear();
    state_registrations().clear();
    bus_requests().clear();
    // Frees the extensions that driver objects point to, so a driver used after a reset has to go
    // through pnp_prepare_driver again.
    extensions().clear();
    g_bus_driver.DeviceObject = nullptr;
    g_pdo_counter = 0;
    g_system_state = PowerSystemWorking;
    g_next_state_handle = 1;
}

}  // namespace ntsim
