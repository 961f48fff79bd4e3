// What tarnnt gives the shared serial request layer (serial_driver.h): no
// gate and no count of the requests, no card guard (the card is always
// there), the NT 4.0 open's end, and the UART sent from the write's own
// buffer.
#include "port/nt4/nt4_driver.h"
#include "port/serial/serial_driver.h"

// ---------------------------------------------------------- every request

NTSTATUS SerialIrpPrologue(PIRP, SerialPortExtension*) { return STATUS_SUCCESS; }
void SerialIrpEpilogue(SerialPortExtension*) {}
BOOLEAN SerialCardRefuses(SerialPortExtension*, PIRP) { return FALSE; }
BOOLEAN SerialCardRefusesControl(SerialPortExtension*, PIRP, ULONG) { return FALSE; }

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
