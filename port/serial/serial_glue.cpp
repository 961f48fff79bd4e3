// The serial layer's links to the modem side of the driver.
#include "port/serial/serial_glue.h"

#include "port/serial/eeprom_image.h"

bool SerialCountryRefreshAvailable() {
    if (PtrGlobalExtension == nullptr || PtrTempRegistryEEProm == nullptr) return false;
    return static_cast<DUDAD_EXTENSION*>(PtrGlobalExtension)->WriterThread != nullptr;
}

void SerialUpdateCountryParms() { UpdateCountryParms(); }

void SerialRunModemTickInline(SerialPortExtension* x) { DudadCustomDpcRoutine(nullptr, nullptr, x, nullptr); }

void DudadEnterController(KIRQL* old_irql) {
    // At dispatch level the tick cannot start on this processor; a pass
    // running on another is waited for.
    KeRaiseIrql(DISPATCH_LEVEL, old_irql);
    while (InBackground.exchange(1) != 0) {
    }
}

void DudadLeaveController(KIRQL old_irql) {
    InBackground = 0;
    KeLowerIrql(old_irql);
}
