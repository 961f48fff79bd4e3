// The NT 4.0 driver's card is always there: the modem glue's card check
// answers yes (the card-services build's is in port/cardsvc).
#include "port/serial/dudad.h"

bool DudadCardConfigured() { return true; }
