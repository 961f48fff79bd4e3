// The stand-in of the laptop maker's power-management port: its device, the
// connect and disconnect controls with their checks, and the callbacks of
// the connections when a test suspends or resumes the machine.
#include "platform/nt/pm_port.h"

#include <cstring>
#include <vector>

#include "platform/nt/ke_internal.h"
#include "platform/nt/ntke.h"

namespace {

// Keeps a list of connections for a simulated device and calls their callbacks on power events.
// Requests enter through dispatch: a connect is checked and added by connect, either at once or
// later from a timer through finish_pending, and a disconnect removes the entry by its handle.
// power_port_query and power_port_notify then walk the list. power_port_create must come first,
// since it sets up the device, timer and DPC; the fail and pend settings change how a following
// connect ends.
struct Connection {
    ULONG handle;
    PVOID context;
    PMPORT_CALLBACK callback;
    ULONG mask;
};

DRIVER_OBJECT g_driver{};
PDEVICE_OBJECT g_device = nullptr;
std::vector<Connection> g_connections;
// Neither power_port_remove nor power_port_forget resets this, so a handle from an earlier device
// does not match a connection of the next one.
ULONG g_next_handle = 0x100;
// One-shot: the next connect fails with this status and sets it back; STATUS_SUCCESS means no
// failure is armed.
NTSTATUS g_fail = STATUS_SUCCESS;
bool g_pend = false;
// A pended connect, completed by a timer a millisecond later.
PIRP g_pending = nullptr;
KTIMER g_timer;
KDPC g_dpc;

// The events a connection's mask admits: bit 0 the suspend events 1-4,
// bit 1 the resume events 17-19, bit 2 the resume events 33-35, bit 3 any
// other.
bool admits(ULONG mask, ULONG event) {
    // Event 18 needs bit 1, so mask 0x2 admits it and mask 0x5 does not; event 5 lies in no range
    // and needs bit 3.
    if (event >= 1 && event <= 4) return (mask & 0x1) != 0;
    if (event >= 17 && event <= 19) return (mask & 0x2) != 0;
    if (event >= 33 && event <= 35) return (mask & 0x4) != 0;
    return (mask & 0x8) != 0;
}

// Returns the status it was given, so dispatch can return the same value without reading the IRP
// after its completion.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Takes the connection in a connect control's buffer; its status.
NTSTATUS connect(PIRP irp, ULONG* handle) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // The input size must match exactly; the output needs room for the handle, which is written
    // back into the same system buffer.
    if (s->Parameters.DeviceIoControl.InputBufferLength != PMPORT_CONNECT_INPUT ||
        s->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* in = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    Connection c{};
    // The fields are packed one after another: with 4-byte pointers, context is at 0, callback at
    // 4, mask at 8 and the reserved word at 12.
    std::memcpy(&c.context, in, sizeof(PVOID));
    std::memcpy(&c.callback, in + sizeof(PVOID), sizeof(PVOID));
    std::memcpy(&c.mask, in + 2 * sizeof(PVOID), sizeof(ULONG));
    ULONG reserved = 0;
    std::memcpy(&reserved, in + 2 * sizeof(PVOID) + sizeof(ULONG), sizeof(ULONG));
    if (c.callback == nullptr || c.mask == 0 || reserved != 0) return STATUS_INVALID_PARAMETER;
    // Taken only after the checks pass, so a rejected connect uses up no handle.
    c.handle = g_next_handle++;
    g_connections.push_back(c);
    *handle = c.handle;
    return STATUS_SUCCESS;
}

void finish_pending(PKDPC, PVOID, PVOID, PVOID) {
    // The checks of a pended connect run only here, so a malformed one first returns
    // STATUS_PENDING and then completes with STATUS_INVALID_PARAMETER. A null IRP means that
    // power_port_remove or power_port_forget has already dropped it.
    PIRP irp = g_pending;
    g_pending = nullptr;
    if (irp == nullptr) return;
    ULONG handle = 0;
    const NTSTATUS status = connect(irp, &handle);
    if (NT_SUCCESS(status)) std::memcpy(irp->AssociatedIrp.SystemBuffer, &handle, sizeof handle);
    complete(irp, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
}

NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_PMPORT_CONNECT: {
            // Tested before the pend setting: with both armed, the first connect fails and the
            // second one pends.
            if (g_fail != STATUS_SUCCESS) {
                const NTSTATUS status = g_fail;
                g_fail = STATUS_SUCCESS;
                return complete(irp, status, 0);
            }
            // Only one connect can be pended at a time; another that arrives meanwhile is handled
            // at once and leaves the setting armed.
            if (g_pend && g_pending == nullptr) {
                g_pend = false;
                g_pending = irp;
                IoMarkIrpPending(irp);
                LARGE_INTEGER due;
                // Negative means relative to now, in units of 100 ns: 10000 * 100 ns is 1 ms.
                due.QuadPart = -10000;  // 1 ms
                KeSetTimer(&g_timer, due, &g_dpc);
                return STATUS_PENDING;
            }
            ULONG handle = 0;
            const NTSTATUS status = connect(irp, &handle);
            // The handle overwrites the start of the input, which connect has already read;
            // Information then reports four bytes of output, or none on failure.
            if (NT_SUCCESS(status)) std::memcpy(irp->AssociatedIrp.SystemBuffer, &handle, sizeof handle);
            return complete(irp, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
        }
        case IOCTL_PMPORT_DISCONNECT: {
            if (s->Parameters.DeviceIoControl.InputBufferLength != sizeof(ULONG)) {
                return complete(irp, STATUS_INVALID_PARAMETER, 0);
            }
            ULONG handle = 0;
            std::memcpy(&handle, irp->AssociatedIrp.SystemBuffer, sizeof handle);
            for (auto it = g_connections.begin(); it != g_connections.end(); ++it) {
                if (it->handle == handle) {
                    // Erasing invalidates the iterator, so the loop is left at once. A second
                    // disconnect with the same handle finds nothing and gets
                    // STATUS_INVALID_HANDLE.
                    g_connections.erase(it);
                    return complete(irp, STATUS_SUCCESS, 0);
                }
            }
            return complete(irp, STATUS_INVALID_HANDLE, 0);
        }
        default: return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS wrong_major(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }

}  // namespace

namespace ntsim {

PDEVICE_OBJECT power_port_create() {
    // Tears down an earlier device first, so calling this twice starts again with no connections
    // and nothing armed.
    power_port_remove();
    g_driver = DRIVER_OBJECT{};
    // Fills the whole table before the one real entry is set, so other request kinds are completed
    // with an error.
    for (auto& f : g_driver.MajorFunction) f = wrong_major;
    g_driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch;
    g_device = add_foreign_device(u"\\Device\\CorviskPMPort", &g_driver);
    KeInitializeTimer(&g_timer);
    KeInitializeDpc(&g_dpc, finish_pending, nullptr);
    return g_device;
}

void power_port_remove() {
    // Without a device the timer may never have been initialized, so it is left alone.
    if (g_device != nullptr) {
        KeCancelTimer(&g_timer);
        if (g_pending != nullptr) {
            // A pended connect still has to be completed, here as cancelled, before its device
            // goes away.
            PIRP irp = g_pending;
            g_pending = nullptr;
            complete(irp, STATUS_CANCELLED, 0);
        }
        IoDeleteDevice(g_device);
    }
    g_device = nullptr;
    g_connections.clear();
    g_fail = STATUS_SUCCESS;
    g_pend = false;
}

bool power_port_query() {
    ntsim::require_passive("the power-management port's query");
    bool all = true;
    // Walks a copy, because a callback may connect or disconnect and so change g_connections
    // during the loop.
    for (const Connection c : std::vector<Connection>(g_connections)) {
        PMPORT_REQUEST r{PMPORT_QUERY, 0, 0};
        c.callback(c.context, &r);
        // The callback runs before the result is combined, so a refusal does not keep later
        // connections from being asked. Masks are not consulted, and an empty list gives true.
        all = all && r.Result != PMPORT_REFUSE;
    }
    return all;
}

void power_port_notify(ULONG event) {
    ntsim::require_passive("the power-management port's notification");
    for (const Connection c : std::vector<Connection>(g_connections)) {
        if (!admits(c.mask, event)) continue;
        PMPORT_REQUEST r{PMPORT_NOTIFY, 0, event};
        c.callback(c.context, &r);
    }
}

std::size_t power_port_connections() { return g_connections.size(); }

// Passing STATUS_SUCCESS disarms a failure that is still waiting.
void power_port_fail_connect(NTSTATUS status) { g_fail = status; }

void power_port_pend_connect(bool pend) { g_pend = pend; }

void power_port_forget() {
    // Drops the references only: unlike power_port_remove, it cancels no timer, completes no IRP
    // and deletes no device. With g_device null, the next power_port_create skips that teardown as
    // well.
    g_device = nullptr;
    g_pending = nullptr;
    g_connections.clear();
    g_fail = STATUS_SUCCESS;
    g_pend = false;
}

}  // namespace ntsim
