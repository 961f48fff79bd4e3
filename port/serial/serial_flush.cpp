// The COM port's flush: queued with the writes, it ends once every write
// before it has.
#include "port/serial/serial.h"

NTSTATUS SerialFlush(PDEVICE_OBJECT device, PIRP irp) {
    SerialPortExtension* x = serial_extension(device);
    if (!x->ModemPort) {
        return SerialCompleteNow(x, irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    NTSTATUS gate;
    if (!SerialEnterRequest(x, irp, &gate)) return gate;
    if (SerialCompleteIfError(device, irp)) return STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    return SerialStartOrQueue(x, irp, &x->WriteQueue, &x->CurrentWriteIrp, [](SerialPortExtension* e) {
        PIRP next = nullptr;
        e->CurrentWriteIrp->IoStatus.Status = STATUS_SUCCESS;
        SerialGetNextWrite(&e->CurrentWriteIrp, &e->WriteQueue, &next, TRUE, e);
        if (next != nullptr) SerialStartWrite(e);
        return STATUS_SUCCESS;
    });
}
