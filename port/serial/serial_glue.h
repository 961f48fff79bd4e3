// What the serial request layer takes from the modem side of the driver: the
// emulated UART's register routines, the modem tick run inline, the country
// refresh of an open, and the modem's start and stop.
#pragma once

#include "port/serial/serial.h"

// True when the registry writer and the EEPROM image copy exist (an open
// then refreshes the country from the dialling location).
bool SerialCountryRefreshAvailable();
// Asks the registry writer to reload the country's parameters.
void SerialUpdateCountryParms();

// The address inside the driver's pageable serial code.
PVOID SerialPageableSection();

// DudadEnterController and DudadLeaveController are the modem glue's
// (dudad.h).
