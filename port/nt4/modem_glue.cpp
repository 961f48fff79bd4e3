// The NT 4.0 driver's side of the modem glue (its card-services build's
// too): a 10 ms modem timer, the EEPROM image in the service key, the
// controller started at the driver's start, and the timer simply stopped when
// the controller sleeps.
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "platform/nt/ntreg.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"

LONG DudadTimerPeriodMs() { return kModemTimerPeriodMs; }

bool DudadPassMayRun() { return true; }

NTSTATUS DudadWriteImage(const UCHAR* image, bool* opened) {
    *opened = true;
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, DudadRegistryPath, u"ModemEEPROM", REG_BINARY,
                                 const_cast<UCHAR*>(image), nt4::kEepromSize);
}

LONGLONG DudadTimerWakes() { return kModemTimerDue; }

void DudadWriterJobs() {}

void DudadStarted() {}

void DudadDriverReset() {}

const DudadDriverTraits DudadTraits = {.UpdatesLeads = true, .ServesPortOnlyWhileTimerRuns = false};

BOOLEAN DudadInit() {
    // The card-services build starts the controller when a card is
    // configured (at its insertion).
    if (!DudadCardConfigured()) return TRUE;
    return modem::UART_init() ? TRUE : FALSE;
}

namespace modem {

std::uint8_t x_sleep_mode() {
    auto* x = static_cast<DUDAD_EXTENSION*>(PtrGlobalExtension);
    if (x != nullptr) KeCancelTimer(&x->ModemTimer);
    VMODEM_Timer_Active = 0;
    return 1;
}

}  // namespace modem
