// Interim modem side of the serial layer until the driver's timer, threads
// and EEPROM image arrive: the modem tick on a periodic kernel timer, and the
// register routines of the emulated UART.
#include "controller/core/executive.h"
#include "controller/datalink/v16550.h"
#include "controller/datapump/dsp.h"
#include "port/nt4/modem_timer.h"
#include "port/nt4/serial_glue.h"

namespace {

// Nonzero while a tick runs or a caller sits between DudadEnterController and
// DudadLeaveController. The tick tests it before it touches the controller.
USHORT InBackground = 0;
SerialPortExtension* g_port = nullptr;

// Runs in two ways: as the timer's DPC, with the device object as context, or called inline with a
// null context and the port in argument1.
void DudadCustomDpcRoutine(PKDPC, PVOID context, PVOID argument1, PVOID) {
    auto* x = context != nullptr ? serial_extension(static_cast<PDEVICE_OBJECT>(context))
                                 : static_cast<SerialPortExtension*>(argument1);
    // A tick that finds the controller busy is dropped whole, QvSerialISR included, not put off.
    if (InBackground) return;
    InBackground = 1;
    if (VMODEM_Timer_Active) {
        modem::UART_background();
        // Tested again, so that the second pass is skipped if the flag was cleared during the
        // first.
        if (VMODEM_Timer_Active) modem::UART_background();
        modem::vxdUpdateLeads();
    }
    QvSerialISR(x);
    InBackground = 0;
}

}  // namespace

UCHAR READ_UART_REG(ULONG reg) {
    switch (reg) {
        case 0: return modem::V16550_Read_RBR();
        case 1: return modem::V16550_Read_IER();
        case 2: return modem::V16550_Read_IIR();
        case 3: return modem::V16550_Read_LCR();
        case 4: return modem::V16550_Read_MCR();
        case 5: return modem::V16550_Read_LSR();
        case 6: return modem::V16550_Read_MSR();
        default: return 0;
    }
}

void WRITE_UART_REG(ULONG reg, UCHAR value) {
    switch (reg) {
        case 0: modem::V16550_Write_THR(value); break;
        case 1: modem::V16550_Write_IER(value); break;
        // Register 2 is two registers: reads give the IIR, writes go to the FCR.
        case 2: modem::V16550_Write_FCR(value); break;
        case 3: modem::V16550_Write_LCR(value); break;
        case 4: modem::V16550_Write_MCR(value); break;
        default: break;
    }
}

void SerialRunModemTickInline(SerialPortExtension* x) { DudadCustomDpcRoutine(nullptr, nullptr, x, nullptr); }

bool SerialCountryRefreshAvailable() { return false; }
void SerialUpdateCountryParms() {}

BOOLEAN SetUpEEPROM(PDEVICE_OBJECT, PUNICODE_STRING) { return TRUE; }

UCHAR DudadInit() {
    // Set before UART_init, so the start already runs with this variant chosen.
    modem::v16550_variant = modem::uart_variant::nt4;
    return modem::UART_init();
}

BOOLEAN SetUpWakeup(PDEVICE_OBJECT device, PUNICODE_STRING) {
    g_port = serial_extension(device);
    KeInitializeTimer(&g_port->ModemTimer);
    KeInitializeDpc(&g_port->ModemTickDpc, DudadCustomDpcRoutine, device);
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: -100000 is 10 ms from now, the same as
    // the period in milliseconds below.
    due.QuadPart = -100000;
    KeSetTimerEx(&g_port->ModemTimer, due, 10, &g_port->ModemTickDpc);
    VMODEM_Timer_Active = 1;
    return TRUE;
}

void DudadReset() { modem::UART_reset(); }

BOOLEAN ReleaseEEPROMAndThread(SerialPortExtension* x) {
    // The timer goes first, so that it cannot queue the DPC again after it is taken off the queue.
    KeCancelTimer(&x->ModemTimer);
    KeRemoveQueueDpc(&x->ModemTickDpc);
    return TRUE;
}

BOOLEAN DudadInterruptServiceRoutine(PVOID, PVOID) { return modem::dp_dsp_isr(); }

void DudadEnterController(KIRQL* old_irql) {
    // At DISPATCH_LEVEL the tick's DPC cannot interrupt the caller on this processor.
    KeRaiseIrql(DISPATCH_LEVEL, old_irql);
    ++InBackground;
}

void DudadLeaveController(KIRQL old_irql) {
    // Lowered before the IRQL: a tick waiting on this processor may run as soon as the IRQL falls,
    // and would otherwise be dropped.
    --InBackground;
    KeLowerIrql(old_irql);
}
