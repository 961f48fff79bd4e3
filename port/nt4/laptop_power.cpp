// Laptop power management of tarnnt.
#include "port/nt4/laptop_power.h"

#include <cstring>

#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "platform/nt/pm_port.h"
#include "port/serial/dudad.h"
#include "port/serial/serial.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_trace.h"

namespace {

constexpr const WCHAR* kLaptopDevice = u"\\Device\\Laptop";
constexpr const WCHAR* kPowerPort = u"\\Device\\CorviskPMPort";

constexpr std::uint32_t DP_MSG_SLEEP = 102;
constexpr std::uint32_t DP_MSG_WAKE = 103;
constexpr std::uint32_t IO_MSG_SLEEP = 100;

// Filled at registration and kept in static storage, so that unregistering passes the same name
// again.
UNICODE_STRING APMDeviceName{};

// The request came from IoAllocateIrp, so it is freed here. STATUS_MORE_PROCESSING_REQUIRED then
// stops the I/O manager from completing, and so touching, the freed memory.
NTSTATUS CompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID) {
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The maker's power-management port while connected: its device, the file
// object that keeps it referenced, and the connection's handle.
PDEVICE_OBJECT portDeviceObject = nullptr;
PFILE_OBJECT portFileObject = nullptr;
ULONG MyConnectHandle = 0;

// One synchronous internal control to the port; waits when it pends.
NTSTATUS call_port(ULONG code, PVOID in, ULONG in_length, PVOID out, ULONG out_length) {
    // The event and the status block live on this stack frame, so the function must not return
    // while the port can still write to them.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, portDeviceObject, in, in_length, out, out_length, TRUE, &event,
                                             &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(portDeviceObject, irp);
    // iosb is read only after a wait; otherwise the value IoCallDriver returned is already the
    // final status.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// Called by the port. Result stays 0 unless a query meets a modem that Modem_APM_Query reports as
// not ready for it. Events outside the two listed groups leave the modem as it is: 18 resumes it,
// 5 does nothing.
void PmxCallBackEntry(PVOID, PMPORT_REQUEST* request) {
    request->Result = 0;
    if (request->Function == PMPORT_QUERY) {
        if (!Modem_APM_Query()) request->Result = PMPORT_REFUSE;
    } else if (request->Function == PMPORT_NOTIFY) {
        switch (request->Event) {
            case 1: case 2: case 3: case 4: Modem_Suspend(); break;
            case 17: case 18: case 19: case 33: case 34: case 35: Modem_Resume(); break;
            default: break;
        }
    }
}

// On either failure both pointers are null again, because LaptopDriverRegister takes a non-null
// portDeviceObject to mean that a connection exists.
NTSTATUS PmxConnect(PDEVICE_OBJECT device) {
    UNICODE_STRING port;
    RtlInitUnicodeString(&port, kPowerPort);
    NTSTATUS status = IoGetDeviceObjectPointer(&port, 0x80, &portFileObject, &portDeviceObject);
    if (!NT_SUCCESS(status)) {
        portFileObject = nullptr;
        portDeviceObject = nullptr;
        return status;
    }
    // Context, callback, event mask 0x0F, reserved 0.
    UCHAR in[PMPORT_CONNECT_INPUT] = {};
    const PVOID context = device;
    const auto callback = &PmxCallBackEntry;
    const ULONG mask = 0x0F;
    // The input is packed by pointer size: with 4-byte pointers the context is at 0, the callback
    // at 4 and the mask at 8. Bytes after the mask stay zero from the initializer.
    std::memcpy(in, &context, sizeof(PVOID));
    std::memcpy(in + sizeof(PVOID), &callback, sizeof(PVOID));
    std::memcpy(in + 2 * sizeof(PVOID), &mask, sizeof mask);
    ULONG handle = 0;
    status = call_port(IOCTL_PMPORT_CONNECT, in, sizeof in, &handle, sizeof handle);
    if (!NT_SUCCESS(status)) {
        // Not connected: the port is let go.
        ObDereferenceObject(portFileObject);
        portFileObject = nullptr;
        portDeviceObject = nullptr;
        return status;
    }
    MyConnectHandle = handle;
    return status;
}

// Needs a live connection. The file object is released and the state cleared even when the port
// fails the request; the caller still gets that failure as the status.
NTSTATUS PmxDisconnect(PDEVICE_OBJECT) {
    ULONG handle = MyConnectHandle;
    const NTSTATUS status = call_port(IOCTL_PMPORT_DISCONNECT, &handle, sizeof handle, nullptr, 0);
    ObDereferenceObject(portFileObject);
    portFileObject = nullptr;
    portDeviceObject = nullptr;
    MyConnectHandle = 0;
    return status;
}

NTSTATUS LaptopDriverRegister(PUNICODE_STRING name, PDEVICE_OBJECT device, ULONG action) {
    // Connected to the maker's port at registration: that connection is
    // what unregistration undoes, whatever power driver came up since (the
    // port's callback must not outlive the driver).
    if (action != 1 && portDeviceObject != nullptr) return PmxDisconnect(device);
    UNICODE_STRING laptop;
    RtlInitUnicodeString(&laptop, kLaptopDevice);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT target = nullptr;
    // The file object carries the reference that keeps the target in place, so each path after a
    // successful open has to dereference it.
    NTSTATUS status = IoGetDeviceObjectPointer(&laptop, 0x1F01FF, &file, &target);
    if (!NT_SUCCESS(status)) {
        // Without the generic laptop driver: the maker's port.
        if (action == 1) return PmxConnect(device);
        return portDeviceObject != nullptr ? PmxDisconnect(device) : status;
    }
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The three TRUEs run the routine on success, error and cancel alike, so the request is freed
    // however it ends.
    IoSetCompletionRoutine(irp, CompletionRoutine, nullptr, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP_POWER;
    s->MinorFunction = action == 1 ? IRP_MN_LAPTOP_REGISTER : IRP_MN_LAPTOP_UNREGISTER;
    s->Parameters.Others.Argument1 = device;
    s->Parameters.Others.Argument2 = name;
    s->FileObject = file;
    // The completion routine may have freed irp by the time this returns; only the returned status
    // may be used from here on.
    status = IoCallDriver(target, irp);
    ObDereferenceObject(file);
    return status;
}

}  // namespace

// Unregistering has to come before the COM port's device is deleted, since the device is looked up
// in the driver's list again; SerialUnload keeps that order. Without a modem port in the list the
// device passed on is null.
NTSTATUS APM_Register(PDRIVER_OBJECT driver, ULONG action) {
    if (action == 1) RtlInitUnicodeString(&APMDeviceName, u"\\Device\\Dudad");
    // The first device of the driver: the COM port (the diagnostics device is
    // created after registration).
    PDEVICE_OBJECT device = driver->DeviceObject;
    while (device != nullptr && !serial_extension(device)->ModemPort) device = device->NextDevice;
    return LaptopDriverRegister(&APMDeviceName, device, action);
}

// Each request is completed with STATUS_NOT_IMPLEMENTED, also a suspend or resume that was carried
// out, so the status does not tell the sender whether the modem acted. The trace text is taken
// before completion, while irp is still valid.
NTSTATUS SerialAPM(PDEVICE_OBJECT, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_LAPTOP_SUSPEND:
            SerialTrace(SERIAL_TRACE_POWER, "%s: the laptop suspends", SerialDescribeIrp(irp).Text);
            Modem_Suspend();
            break;
        case IRP_MN_LAPTOP_RESUME:
            SerialTrace(SERIAL_TRACE_POWER, "%s: the laptop resumes", SerialDescribeIrp(irp).Text);
            Modem_Resume();
            break;
        default: SerialTrace(SERIAL_TRACE_POWER, "%s ignored", SerialDescribeIrp(irp).Text); break;
    }
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_IMPLEMENTED;
}

// Reached from both the laptop driver's request and the port's callback. The flag and the mails
// are set inside one stay in the controller, so it does not see only part of them.
void Modem_Suspend() {
    KIRQL old;
    DudadEnterController(&old);
    modem::D3Flag = 1;
    // With the tick stopped the controller has already gone to sleep, so a wake is queued ahead of
    // the sleep: the mails are then 103, 102, 100, against 102, 100 while the tick runs.
    if (!VMODEM_Timer_Active) modem::x_send_mail(DP_MSG_WAKE, modem::TASK_DP, 0, 0);
    modem::x_send_mail(DP_MSG_SLEEP, modem::TASK_DP, 0, 0);
    modem::x_send_mail(IO_MSG_SLEEP, modem::TASK_IO, 0, 0);
    DudadLeaveController(old);
}

// The wake mail is queued first, so it is already waiting when x_wakeup, called after the
// controller is left, gets the modem going again.
void Modem_Resume() {
    KIRQL old;
    DudadEnterController(&old);
    modem::x_send_mail(DP_MSG_WAKE, modem::TASK_DP, 0, 0);
    DudadLeaveController(old);
    modem::x_wakeup();
}

// Only forgets: nothing is dereferenced and the port is not told. A live connection is ended by
// PmxDisconnect instead.
void LaptopPowerReset() {
    portDeviceObject = nullptr;
    portFileObject = nullptr;
    MyConnectHandle = 0;
}

BOOLEAN Modem_APM_Query() { return modem::x_modem_state == 1 ? TRUE : FALSE; }
