// The NT 4.0 driver's card guard: the card is always there (the
// card-services build guards it in port/cardsvc).
#include "port/serial/serial_driver.h"

BOOLEAN SerialCardRefuses(SerialPortExtension*, PIRP) { return FALSE; }
BOOLEAN SerialCardRefusesControl(SerialPortExtension*, PIRP, ULONG) { return FALSE; }
