// The COM port's flush: queued with the writes, it ends once every write
// before it has.
#include "port/serial/serial.h"

NTSTATUS SerialFlush(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (!SerialAdmitPortRequest(device, irp, false, &status)) return status;
    SerialPortExtension* x = serial_extension(device);
    return SerialStartOrQueue(x, irp, &x->WriteQueue, &x->CurrentWriteIrp, [](SerialPortExtension* e) {
        PIRP next = nullptr;
        e->CurrentWriteIrp->IoStatus.Status = STATUS_SUCCESS;
        SerialGetNextWrite(&e->CurrentWriteIrp, &e->WriteQueue, &next, TRUE, e);
        if (next != nullptr) SerialStartWrite(e);
        return STATUS_SUCCESS;
    });
}
