// What the serial request layer takes from the modem side of the driver: the
// emulated UART's register routines, the modem tick run inline, the country
// refresh of an open, and the modem's start and stop.
#pragma once

#include "port/nt4/serial.h"

// True when the registry writer and the EEPROM image copy exist (an open
// then refreshes the country from the dialling location).
bool SerialCountryRefreshAvailable();
// Asks the registry writer to reload the country's parameters.
void SerialUpdateCountryParms();

// The address inside the driver's pageable serial code.
PVOID SerialPageableSection();

// The modem side's start and stop, in driver-entry order: the EEPROM image,
// the controller, the modem timer and threads; at stop the reset of the
// controller and the release of the image and threads.
BOOLEAN SetUpEEPROM(PDEVICE_OBJECT device, PUNICODE_STRING registry_path);
UCHAR DudadInit();
BOOLEAN SetUpWakeup(PDEVICE_OBJECT device, PUNICODE_STRING registry_path);
void DudadReset();
BOOLEAN ReleaseEEPROMAndThread(SerialPortExtension* extension);
// The card's interrupt.
BOOLEAN DudadInterruptServiceRoutine(PVOID interrupt, PVOID context);

// Entry into the controller from outside the modem tick (the laptop power
// notifications): keeps the tick out until the matching leave.
void DudadEnterController(KIRQL* old_irql);
void DudadLeaveController(KIRQL old_irql);
