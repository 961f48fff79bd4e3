// The modem's driver glue of the three modem drivers: the DSP interrupt, the
// modem timer whose DPC is the controller's main loop, the wake-up and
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
BOOLEAN SetUpEEPROM(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING RegistryPath);  // NT 4.0
BOOLEAN SetUpEEPROM(PDEVICE_OBJECT DeviceObject);  // Windows 2000: the image from the device key
BOOLEAN DudadInit();
BOOLEAN SetUpWakeup(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING RegistryPath);
// Stop, at passive level: DudadReset (every task gets message 1, at dispatch
// level under the pass guard, so no tick runs inside the reset), then
// ReleaseEEPROMAndThread (both threads stopped and waited for, a pending
// image written, the copy freed). The modem timer is cancelled and the two
// DPCs removed by the device clean-up.
void DudadReset();
BOOLEAN ReleaseEEPROMAndThread(PVOID Extension);

// Entry into the controller from outside the modem tick (the laptop power
// notifications, the open's line drop, the reset): at dispatch level and
// holding the pass guard, so no tick runs inside until the matching leave.
// On a multiprocessor a pass running on another processor is waited for
// (bounded by the longest pass). *old_irql is what the leave takes back: the
// level to return to, with kEnteredGuarded set when this entry holds the
// guard, so each leave releases only what its own entry took.
inline constexpr KIRQL kEnteredGuarded = 0x80;
void DudadEnterController(KIRQL* old_irql);
void DudadLeaveController(KIRQL old_irql);
// Returns once no pass of the main loop runs (a pass on another processor
// ends first). The device clean-up calls it after cancelling the modem timer
// and removing its DPC, which do not wait for a pass already running,
// before it takes away what the pass uses.
void DudadWaitForPass();

// 1 when the card's interrupt may run on another processor than 0 (a
// multiprocessor): the write paths then do not run the modem tick inline,
// and an entry into the controller waits for a pass on another processor.
extern USHORT SMPFlag;

// The emulated 16550 by register index: 0 RBR/THR, 1 IER, 2 IIR/FCR, 3 LCR,
// 4 MCR, 5 LSR, 6 MSR (5 and 6 cannot be written; other indexes read 0).
// These are the UART's own register entry (modem::V16550_ReadReg and
// V16550_WriteReg), which every access of the drivers goes through.
UCHAR READ_UART_REG(ULONG Register);
void WRITE_UART_REG(ULONG Register, UCHAR Value);
// A block written to one register: to THR the bytes enter the transmit
// queue in one piece (a FIFO's worth handed over at once).
void WRITE_UART_REG(ULONG Register, const UCHAR* Buffer, USHORT Length);

// Requests to the writer thread from dispatch level (UpdateEEPROM is the
// controller's, in outside.h).
void UpdateCountryParms();
void WriteCountryParms();
// Asks the writer thread for the job whose flag this is.
void DudadRequestJob(std::atomic<UCHAR>& Flag);

// ------------------------------------------ what each driver's glue supplies
//
// The modem glue above is the same in every driver; these are where the NT
// 4.0 builds (port/nt4/modem_glue.cpp, with the card check in
// port/nt4/card_always.cpp and port/cardsvc/card_check.cpp) and the Windows
// 2000 driver (port/w2k/modem_glue.cpp) differ. DudadInit and the
// controller's x_sleep_mode are the driver's own too.

// The modem timer's period in milliseconds.
LONG DudadTimerPeriodMs();
// A configured card is present (only the card-services build can lack one):
// the interrupt, the controller's start and its tick need one.
bool DudadCardConfigured();
// A pass of the main loop may start (Windows 2000: only while the timer runs
// and the DSP RAM reads have not failed repeatedly).
bool DudadPassMayRun();
// Writes the EEPROM image to the driver's place for it; *Opened false when
// that place cannot be opened at all (the writer thread then ends).
NTSTATUS DudadWriteImage(const UCHAR* Image, bool* Opened);
// The wake-up thread sets the modem timer again: answers its first due time
// (relative, 100 ns units).
LONGLONG DudadTimerWakes();
// The writer thread's jobs of the driver's own, before the image is written.
void DudadWriterJobs();
// SetUpWakeup has set the timer and started the threads.
void DudadStarted();
// The driver's own glue as never loaded (nt4::port_reset).
void DudadDriverReset();

struct DudadDriverTraits {
    // The pass updates the emulated UART's modem-status leads (the Windows
    // 2000 UART keeps its status itself).
    bool UpdatesLeads;
    // The serial layer's interrupt logic runs at the end of a pass only while
    // the timer still runs.
    bool ServesPortOnlyWhileTimerRuns;
};
extern const DudadDriverTraits DudadTraits;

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
