// Where tarnnt answers otherwise than the card-services build: no card guard
// (the card is always there), nothing to do to the port before it is put at
// rest, and the standalone unload. The hooks both builds answer alike are in
// nt4_driver.cpp.
#include "port/nt4/nt4_driver.h"
#include "port/serial/serial_driver.h"

BOOLEAN SerialCardRefuses(SerialPortExtension*, PIRP) { return FALSE; }
BOOLEAN SerialCardRefusesControl(SerialPortExtension*, PIRP, ULONG) { return FALSE; }

void SerialResetCardPort(SerialPortExtension*) {}

const PDRIVER_UNLOAD SerialDriverUnload = SerialUnload;
