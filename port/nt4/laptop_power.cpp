// Laptop power management of tarnnt.
#include "port/nt4/laptop_power.h"

#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "port/serial/dudad.h"
#include "port/serial/serial.h"
#include "port/serial/serial_glue.h"

namespace {

constexpr const WCHAR* kLaptopDevice = u"\\Device\\Laptop";
constexpr const WCHAR* kPowerPort = u"\\Device\\CorviskPMPort";

constexpr std::uint32_t DP_MSG_SLEEP = 102;
constexpr std::uint32_t DP_MSG_WAKE = 103;
constexpr std::uint32_t IO_MSG_SLEEP = 100;

UNICODE_STRING APMDeviceName{};

NTSTATUS CompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID) {
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS LaptopDriverRegister(PUNICODE_STRING name, PDEVICE_OBJECT device, ULONG action) {
    UNICODE_STRING laptop;
    RtlInitUnicodeString(&laptop, kLaptopDevice);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT target = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&laptop, 0x1F01FF, &file, &target);
    if (!NT_SUCCESS(status)) {
        // The maker's power-management port is not served in this build:
        // its lookup's answer is returned.
        UNICODE_STRING port;
        RtlInitUnicodeString(&port, kPowerPort);
        PFILE_OBJECT port_file = nullptr;
        PDEVICE_OBJECT port_device = nullptr;
        NTSTATUS port_status = IoGetDeviceObjectPointer(&port, 0x80, &port_file, &port_device);
        if (!NT_SUCCESS(port_status)) return action == 1 ? port_status : status;
        ObDereferenceObject(port_file);
        return STATUS_NOT_IMPLEMENTED;
    }
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoSetCompletionRoutine(irp, CompletionRoutine, nullptr, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP_POWER;
    s->MinorFunction = action == 1 ? IRP_MN_LAPTOP_REGISTER : IRP_MN_LAPTOP_UNREGISTER;
    s->Parameters.Others.Argument1 = device;
    s->Parameters.Others.Argument2 = name;
    s->FileObject = file;
    status = IoCallDriver(target, irp);
    ObDereferenceObject(file);
    return status;
}

}  // namespace

NTSTATUS APM_Register(PDRIVER_OBJECT driver, ULONG action) {
    if (action == 1) RtlInitUnicodeString(&APMDeviceName, u"\\Device\\Dudad");
    // The first device of the driver: the COM port (the diagnostics device is
    // created after registration).
    PDEVICE_OBJECT device = driver->DeviceObject;
    while (device != nullptr && !serial_extension(device)->ModemPort) device = device->NextDevice;
    return LaptopDriverRegister(&APMDeviceName, device, action);
}

NTSTATUS SerialAPM(PDEVICE_OBJECT, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_LAPTOP_SUSPEND: Modem_Suspend(); break;
        case IRP_MN_LAPTOP_RESUME: Modem_Resume(); break;
        default: break;
    }
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_IMPLEMENTED;
}

void Modem_Suspend() {
    KIRQL old;
    DudadEnterController(&old);
    modem::D3Flag = 1;
    if (!VMODEM_Timer_Active) modem::x_send_mail(DP_MSG_WAKE, modem::TASK_DP, 0, 0);
    modem::x_send_mail(DP_MSG_SLEEP, modem::TASK_DP, 0, 0);
    modem::x_send_mail(IO_MSG_SLEEP, modem::TASK_IO, 0, 0);
    DudadLeaveController(old);
}

void Modem_Resume() {
    KIRQL old;
    DudadEnterController(&old);
    modem::x_send_mail(DP_MSG_WAKE, modem::TASK_DP, 0, 0);
    DudadLeaveController(old);
    modem::x_wakeup();
}

BOOLEAN Modem_APM_Query() { return modem::x_modem_state == 1 ? TRUE : FALSE; }
