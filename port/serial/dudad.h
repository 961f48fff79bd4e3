// The modem's driver glue in the NT 4.0 port driver: the DSP interrupt, the
// 10 ms modem timer whose DPC is the controller's main loop, the wake-up and
// registry-writer system threads, the two emulated-UART register routines of
// the serial layer, and the start, reset and release of all of it.
//
// The COM port's device extension begins with a DUDAD_EXTENSION: the routines
// that take the extension (or find it through the device object) reach their
// fields there.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/nt/ntio.h"
#include "platform/nt/ntke.h"

struct DUDAD_EXTENSION {
    KDPC ModemTickDpc;  // DudadCustomDpcRoutine, context the COM port's device object
    KTIMER ModemTimer;  // periodic, 10 ms
    PVOID WriterThread;  // referenced thread object, or null
    KSEMAPHORE WriterSemaphore;
    UCHAR WriterStop;
    KDPC WakeupDpc;  // DudadWakeupDpcRoutine, context the extension
    PVOID WakeupThread;
    KSEMAPHORE WakeupSemaphore;
    UCHAR WakeupStop;
};

// The COM port's extension once SetUpEEPROM or SetUpWakeup ran; null before.
extern PVOID PtrGlobalExtension;
// 1 while a pass of the main loop runs.
extern std::atomic<std::uint16_t> InBackground;
// 1 while the modem timer is set; 0 after x_sleep_mode.
extern std::atomic<UCHAR> VMODEM_Timer_Active;
// 1 from the queuing of a wake-up until the wake-up thread has set the timer.
extern std::atomic<UCHAR> WakeupDpcFlag;
// Pending jobs of the registry-writer thread.
extern std::atomic<UCHAR> EEPromUpdateFlag;
extern std::atomic<UCHAR> CIDFlag;
extern std::atomic<UCHAR> WriteToRegFlag;

// The modem timer: first due 10 ms from setting, then every 10 ms.
inline constexpr LONGLONG kModemTimerDue = -100000;
inline constexpr LONG kModemTimerPeriodMs = 10;
// The Windows 2000 build on machines whose device key holds "HardwareID":
// first due 5 ms from setting, then every 5 ms.
inline constexpr LONGLONG kModemTimerDueFast = -50000;
inline constexpr LONG kModemTimerPeriodFastMs = 5;

// The card's interrupt: the DSP service. Both arguments are ignored.
BOOLEAN DudadInterruptServiceRoutine(PKINTERRUPT Interrupt, PVOID ServiceContext);
// One pass of the main loop. DeferredContext is the COM port's device object,
// or null with the extension in SystemArgument1 (the serial layer's inline
// call). A pass requested while one runs returns at once.
void DudadCustomDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
void DudadWakeupDpcRoutine(PKDPC Dpc, PVOID Extension, PVOID SystemArgument1, PVOID SystemArgument2);
void WakeupTimerThread(PVOID Extension);
void WriteRegistryThread(PVOID Extension);
NTSTATUS DudadCreateWakeupThread(PVOID Extension);
NTSTATUS DudadCreateSystemThread(PVOID Extension);

// Start, in this order after the interrupt is connected: SetUpEEPROM (the
// image loaded from the registry), DudadInit (the controller started; its
// answer decides the start), SetUpWakeup (the timer set, both threads
// started). SetUpEEPROM and SetUpWakeup answer TRUE in every case.
#if defined(MODEM_BUILD_WDM)
BOOLEAN SetUpEEPROM(PDEVICE_OBJECT DeviceObject);  // the image from the device key
#else
BOOLEAN SetUpEEPROM(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING RegistryPath);
#endif
BOOLEAN DudadInit();
BOOLEAN SetUpWakeup(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING RegistryPath);
// Stop, at passive level: DudadReset (every task gets message 1, at dispatch
// level under the pass guard, so no tick runs inside the reset), then
// ReleaseEEPROMAndThread (both threads stopped and waited for, a pending
// image written, the copy freed). The modem timer is cancelled and the two
// DPCs removed by the device clean-up.
void DudadReset();
BOOLEAN ReleaseEEPROMAndThread(PVOID Extension);

// The emulated 16550 by register index: 0 RBR/THR, 1 IER, 2 IIR/FCR, 3 LCR,
// 4 MCR, 5 LSR, 6 MSR (5 and 6 cannot be written; other indexes read 0).
UCHAR READ_UART_REG(ULONG Register);
void WRITE_UART_REG(ULONG Register, UCHAR Value);

// Requests to the writer thread from dispatch level (UpdateEEPROM is the
// controller's, in outside.h).
void UpdateCountryParms();
void WriteCountryParms();

namespace nt4 {

// The serial layer's interrupt logic over the emulated UART (QvSerialISR),
// run at the end of every pass with the extension; the serial layer sets it
// at its start (nothing runs in its place before).
using SerialIsr = BOOLEAN (*)(PVOID Extension);
void set_serial_isr(SerialIsr isr);

// Image writes of the writer thread that failed (each is logged while a run
// of failures starts, and tried again at the next request), for tests.
std::uint32_t eeprom_write_failures();

// Puts the glue back to a driver that was never loaded (tests).
void dudad_reset_state();
// The whole port layer so: the glue, the image and its registry tables, the
// message events.
void port_reset();

}  // namespace nt4
