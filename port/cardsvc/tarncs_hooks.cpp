// What tarncs gives the shared serial request layer (serial_driver.h): the
// NT 4.0 driver's answers (no gate, the NT 4.0 open's end, the UART sent
// from the write's own buffer) and the card guard of the requests that reach
// the card.
#include <algorithm>

#include "port/cardsvc/card_services.h"
#include "port/nt4/nt4_driver.h"
#include "port/serial/serial_driver.h"

// ---------------------------------------------------------- every request

NTSTATUS SerialIrpPrologue(PIRP, SerialPortExtension*) { return STATUS_SUCCESS; }
void SerialIrpEpilogue(SerialPortExtension*) {}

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

// ---------------------------------------------------------- open and close

bool SerialOpenBegins(SerialPortExtension*, PIRP, NTSTATUS*) { return true; }
void SerialOpenEnds(SerialPortExtension* x, bool opened) { SerialNt4OpenEnds(x, opened); }
void SerialPortOpening(SerialPortExtension*) {}
void SerialPortClosing(SerialPortExtension*) {}
void SerialPortClosed(SerialPortExtension*) {}
void SerialCloseEnds(SerialPortExtension*) {}

// ---------------------------------------------------------- I/O controls

bool SerialDriverPrivateControl(PIRP, PIO_STACK_LOCATION, NTSTATUS*) { return false; }
NTSTATUS SerialReadyForControl(SerialPortExtension*, ULONG) { return STATUS_SUCCESS; }
PSERIAL_CONTROL_HANDLER SerialDriverControlHandler(ULONG) { return nullptr; }

// ---------------------------------------------------------- transmit

bool SerialAlternateMode() { return false; }
void SerialLoadTransmit(SerialPortExtension*) {}
ULONG SerialTransmitBytesReady(SerialPortExtension* x) { return x->WriteLength; }

const SerialDriverTraits SerialTraits = {.ImmediateWaitsForWrite = false, .RefusesAllocationSize = false};

BOOLEAN SerialISR(PKINTERRUPT, PVOID Context) { return SerialNt4Interrupt(static_cast<SerialPortExtension*>(Context)); }
