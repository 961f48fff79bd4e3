// The card-services build's card check of the modem glue: the interrupt,
// the controller's start and its tick need a configured card.
#include "port/cardsvc/card_services.h"
#include "port/serial/dudad.h"

bool DudadCardConfigured() { return CardIsConfigured() != FALSE; }
