// The serial layer's links to the modem side of the driver.
#include "port/serial/serial_glue.h"

#include "port/serial/eeprom_image.h"

bool SerialCountryRefreshAvailable() {
    if (PtrGlobalExtension == nullptr || PtrTempRegistryEEProm == nullptr) return false;
    return static_cast<DUDAD_EXTENSION*>(PtrGlobalExtension)->WriterThread != nullptr;
}

void SerialUpdateCountryParms() { UpdateCountryParms(); }

void SerialRunModemTickInline(SerialPortExtension* x) { DudadCustomDpcRoutine(nullptr, nullptr, x, nullptr); }
