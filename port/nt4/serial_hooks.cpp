// The NT 4.0 driver's side of the shared serial request layer (its
// card-services build's too, except the card guard): no gate and no count
// of the requests, an open that drops a half-typed command line and
// refreshes the country from the dialling location, and the UART sent from
// the write's own buffer.
#include "controller/core/at_task.h"
#include "controller/core/country_select.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "port/serial/serial_driver.h"
#include "port/serial/serial_glue.h"

NTSTATUS SerialIrpPrologue(PIRP, SerialPortExtension*) { return STATUS_SUCCESS; }
void SerialIrpEpilogue(SerialPortExtension*) {}

bool SerialOpenBegins(SerialPortExtension*, PIRP, NTSTATUS*) { return true; }

void SerialOpenEnds(SerialPortExtension* x, bool opened) {
    if (!x->ModemPort) return;
    if (opened) {
        // A command line half typed by the program that had the port before
        // is not the new program's: its first AT starts a line of its own.
        KIRQL old;
        DudadEnterController(&old);
        modem::at_drop_line();
        DudadLeaveController(old);
    }
    // Every open of the modem port that got its buffer refreshes the
    // country, also one the sharing check refused.
    const bool got_buffer = opened || x->InterruptReadBuffer != nullptr;
    if (!got_buffer || !SerialCountryRefreshAvailable()) return;
    modem::GetTAPICountryId();
    modem::write_eeprom(0, modem::S[137]);
    modem::UpdateEEPROM();
    SerialUpdateCountryParms();
}

void SerialPortOpening(SerialPortExtension*) {}
void SerialPortClosing(SerialPortExtension*) {}
void SerialPortClosed(SerialPortExtension*) {}
void SerialCloseEnds(SerialPortExtension*) {}

bool SerialDriverPrivateControl(PIRP, PIO_STACK_LOCATION, NTSTATUS*) { return false; }
NTSTATUS SerialReadyForControl(SerialPortExtension*, ULONG) { return STATUS_SUCCESS; }
PSERIAL_CONTROL_HANDLER SerialDriverControlHandler(ULONG) { return nullptr; }

bool SerialAlternateMode() { return false; }
void SerialLoadTransmit(SerialPortExtension*) {}
ULONG SerialTransmitBytesReady(SerialPortExtension* x) { return x->WriteLength; }

const SerialDriverTraits SerialTraits = {.ImmediateWaitsForWrite = false, .RefusesAllocationSize = false};

BOOLEAN SerialISR(PKINTERRUPT, PVOID Context) {
    auto* x = static_cast<SerialPortExtension*>(Context);
    return SerialServeInterrupt(x, SerialReadReg(x, uart::IIR));
}
