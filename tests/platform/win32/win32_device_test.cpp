// The Win32 device calls over the kernel stand-in's I/O manager: what a
// program sees of a driver's requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/nt/ntio.h"
#include "platform/nt/ntkern.h"
#include "platform/win32/comm.h"

namespace {

// A device whose device controls end with the status their input holds.
NTSTATUS complete_with_given_status(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL && s->Parameters.DeviceIoControl.InputBufferLength == sizeof status)
        std::memcpy(&status, irp->AssociatedIrp.SystemBuffer, sizeof status);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

TEST(Win32Devices, ADevicesStatusReachesTheProgramAsThePlatformsError) {
    DRIVER_OBJECT driver{};
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver.MajorFunction[major] = complete_with_given_status;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\Probe0");
    RtlInitUnicodeString(&link, u"\\DosDevices\\PROBE");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(&driver, 0, &name, 0x22, 0, FALSE, &device), STATUS_SUCCESS);
    device->Flags |= DO_BUFFERED_IO;
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    HANDLE h = CreateFileA("\\\\.\\PROBE", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const ULONG code = 0x222000;  // device type 0x22, function 0x800, buffered, any access
    struct Case {
        NTSTATUS status;
        DWORD error;
    } cases[] = {
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        NTSTATUS given = c.status;
        DWORD returned = 0;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, code, &given, sizeof given, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << static_cast<std::uint32_t>(c.status);
    }
    // Requests on a handle whose device was deleted fail with the I/O
    // manager's STATUS_DELETE_PENDING.
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
    NTSTATUS success = STATUS_SUCCESS;
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, code, &success, sizeof success, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
}

}  // namespace
