// Where tarncs answers otherwise than the standalone driver: the card guard
// of the requests that reach the card, and the unload that gives the card
// back first. The hooks both builds answer alike are in
// port/nt4/nt4_driver.cpp; the port's reset once its card is configured is
// the Card Services client's (card_services.cpp).
#include <algorithm>

#include "port/cardsvc/card_services.h"
#include "port/nt4/nt4_driver.h"
#include "port/serial/serial_driver.h"

BOOLEAN SerialCardRefuses(SerialPortExtension* x, PIRP irp) {
    KIRQL old_irql, raised;
    KeAcquireSpinLock(&x->ControlLock, &old_irql);
    KeRaiseIrql(std::max(x->Irql, KeGetCurrentIrql()), &raised);
    const BOOLEAN usable = CardIsUsable();
    KeLowerIrql(raised);
    KeReleaseSpinLock(&x->ControlLock, old_irql);
    // A handle held open while the card went is refused; an open of the
    // port (exclusive: that handle is closed) serves again.
    if (usable && x->ModemPort && CardHandleOutlivedCard()) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_CREATE) {
            SerialCompleteNow(x, irp, STATUS_DEVICE_NOT_READY);
            return TRUE;
        }
        CardPortOpenedAgain();
    }
    if (usable) return FALSE;
    SerialCompleteNow(x, irp, STATUS_DEVICE_NOT_READY);
    return TRUE;
}

BOOLEAN SerialCardRefusesControl(SerialPortExtension* x, PIRP irp, ULONG code) {
    // Without a card, only the guarded ones are refused; with a new card,
    // every one on a handle that outlived the last.
    if (!SerialCardGuarded(code) && !(x->ModemPort && CardHandleOutlivedCard() && CardIsUsable())) return FALSE;
    return SerialCardRefuses(x, irp);
}

bool SerialCardGuarded(ULONG code) {
    switch (code) {
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_GET_HANDFLOW:
    case IOCTL_SERIAL_GET_MODEMSTATUS:
    case IOCTL_SERIAL_XOFF_COUNTER:
    case IOCTL_SERIAL_GET_DTRRTS:
        return true;
    default:
        return false;
    }
}

const PDRIVER_UNLOAD SerialDriverUnload = CardServicesUnload;
