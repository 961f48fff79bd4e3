// Stand-ins for the device start and the release of the resources: they do
// what the start does for the request gating (the lower drivers started
// first, resources held, state started, held requests replayed; held
// requests failed when the start fails) and record the calls.
#include "tests/w2k/start_stub.h"

std::vector<std::string> g_calls;
NTSTATUS g_start_status = STATUS_SUCCESS;

// The device start: the lower drivers start first, then the port.
NTSTATUS SerialStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* x = static_cast<SerialPortExtension*>(DeviceObject->DeviceExtension);
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SerialSyncCompletion, &done, TRUE, TRUE, TRUE);
    if (IofCallDriver(x->LowerDeviceObject, Irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    g_calls.push_back("start");
    if (!NT_SUCCESS(g_start_status)) {
        SerialKillStalledIrps(DeviceObject);
        return g_start_status;
    }
    x->Flags = SERIAL_FLAGS_STARTED;
    x->OwnsPowerPolicy = 1;
    x->PNPState = SERIAL_PNP_STARTED;
    x->DevicePNPAccept = 0;
    SerialReleaseStalledIrps(x);
    return STATUS_SUCCESS;
}

void SerialReleaseResources(SerialPortExtension*) { g_calls.push_back("release"); }
void SerialUndoExternalNaming(SerialPortExtension*) { g_calls.push_back("unname"); }

// The modem's sleep and wake (the hardware glue).
UCHAR DeviceKeyHasHardwareId = 0;
BOOLEAN g_modem_idle = TRUE;
void Modem_Suspend() { g_calls.push_back("suspend"); }
void Modem_Resume() { g_calls.push_back("resume"); }
BOOLEAN Modem_APM_Query() { return g_modem_idle; }
