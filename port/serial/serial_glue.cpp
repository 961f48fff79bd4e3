// The serial layer's links to the modem side of the driver.
#include "port/serial/serial_glue.h"

#include "port/serial/eeprom_image.h"

bool SerialCountryRefreshAvailable() {
    if (PtrGlobalExtension == nullptr || PtrTempRegistryEEProm == nullptr) return false;
    return static_cast<DUDAD_EXTENSION*>(PtrGlobalExtension)->WriterThread != nullptr;
}

void SerialUpdateCountryParms() { UpdateCountryParms(); }

void SerialRunModemTickInline(SerialPortExtension* x) { DudadCustomDpcRoutine(nullptr, nullptr, x, nullptr); }

namespace {

// The longest a pass of the main loop can hold the pass guard: its longest
// bounded poll of the DSP (the factory tests').
constexpr LONGLONG kLongestPass = 5 * 10'000'000LL;  // 100 ns units

// The controller was entered holding the pass guard (released at the leave).
bool g_entered_guarded = false;

}  // namespace

void DudadEnterController(KIRQL* old_irql) {
    // At dispatch level the tick cannot start on this processor.
    KeRaiseIrql(DISPATCH_LEVEL, old_irql);
    g_entered_guarded = true;
    if (InBackground.exchange(1) == 0) return;
    // The guard is held. On one processor nothing else runs at dispatch
    // level: its holder is the code this call came from, and no wait could
    // end. On a multiprocessor a pass on another processor holds it, and a
    // pass ends within its bounded polls: it is waited for that long at
    // most, on the tick count.
    if (SMPFlag != 0) {
        LARGE_INTEGER start, now;
        KeQueryTickCount(&start);
        const LONGLONG limit = kLongestPass / KeQueryTimeIncrement();
        do {
            if (InBackground.exchange(1) == 0) return;
            KeQueryTickCount(&now);
        } while (now.QuadPart - start.QuadPart < limit);
    }
    // Entered without the guard, which stays its holder's to release.
    g_entered_guarded = false;
}

void DudadLeaveController(KIRQL old_irql) {
    if (g_entered_guarded) InBackground = 0;
    g_entered_guarded = false;
    KeLowerIrql(old_irql);
}
