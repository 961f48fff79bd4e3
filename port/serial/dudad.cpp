// The modem timer, the DSP interrupt, sleep and wake, and the two system
// threads, shared by the three modem drivers.
#include "port/serial/dudad.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "controller/core/eeprom.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/uart16550.h"
#include "controller/datalink/v16550.h"
#include "controller/datapump/dsp.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/ntreg.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/message_log.h"
#include "port/serial/serial_trace.h"

PVOID PtrGlobalExtension = nullptr;
USHORT SMPFlag = 0;
std::atomic<std::uint16_t> InBackground{0};
std::atomic<UCHAR> VMODEM_Timer_Active{1};
std::atomic<UCHAR> WakeupDpcFlag{0};
std::atomic<UCHAR> EEPromUpdateFlag{0};
std::atomic<UCHAR> CIDFlag{0};
std::atomic<UCHAR> WriteToRegFlag{0};

namespace {

nt4::SerialIsr g_serial_isr = nullptr;

DUDAD_EXTENSION* fields(PVOID extension) { return static_cast<DUDAD_EXTENSION*>(extension); }
DUDAD_EXTENSION* global_fields() { return fields(PtrGlobalExtension); }

void set_modem_timer(DUDAD_EXTENSION* x, LONGLONG due_time) {
    LARGE_INTEGER due;
    due.QuadPart = due_time;
    KeSetTimerEx(&x->ModemTimer, due, DudadTimerPeriodMs(), &x->ModemTickDpc);
}

void wait_forever(KSEMAPHORE* semaphore) {
    KeWaitForSingleObject(semaphore, Executive, KernelMode, FALSE, nullptr);
}

// Asks the writer thread for a job: the flag first, then one release per
// pending job. Before the thread exists (the controller starts between
// SetUpEEPROM and SetUpWakeup) the semaphore is not yet set up: the job is
// only flagged, and SetUpWakeup hands it to the new thread.
// A failed image write leaves its flag set: the next request of it is
// still handed to the thread, so the write is tried again.
std::atomic<UCHAR> g_image_write_failed{0};
std::uint32_t g_image_write_failures = 0;

}  // namespace

void DudadRequestJob(std::atomic<UCHAR>& flag) {
    const bool retry = &flag == &EEPromUpdateFlag && g_image_write_failed.load() != 0;
    if (flag.exchange(1) != 0 && !retry) return;
    DUDAD_EXTENSION* x = global_fields();
    // Before SetUpWakeup the semaphore is not set up and no thread waits: the
    // job stays flagged and SetUpWakeup hands it to the new thread.
    if (x != nullptr && x->WriterThread != nullptr) KeReleaseSemaphore(&x->WriterSemaphore, 0, 1, FALSE);
}

namespace {

// Writes the copy of the image when a write is pending: the copy is taken
// and the flag cleared under the lock, so a request made during the write
// is written by the next job; a failed write sets the flag again. false
// when the place of the image cannot be opened at all.
bool write_pending_image() {
    nt4::EepromImage snapshot;
    KIRQL old;
    KeAcquireSpinLock(&nt4::g_registry_job_lock, &old);
    bool pending = EEPromUpdateFlag.load() != 0 && PtrTempRegistryEEProm != nullptr;
    if (pending) {
        std::memcpy(snapshot.data(), PtrTempRegistryEEProm, nt4::kEepromSize);
        EEPromUpdateFlag = 0;
    }
    KeReleaseSpinLock(&nt4::g_registry_job_lock, old);
    if (!pending) return true;
    bool opened = true;
    const NTSTATUS s = DudadWriteImage(snapshot.data(), &opened);
    if (NT_SUCCESS(s)) {
        g_image_write_failed = 0;
        return opened;
    }
    EEPromUpdateFlag = 1;
    // Logged once while the writes keep failing, not at every retry.
    if (g_image_write_failed.exchange(1) == 0) {
        std::fprintf(stderr, "tarnnt: the modem's EEPROM image could not be saved (status 0x%08X); it is kept\n",
                     static_cast<unsigned>(s));
    }
    ++g_image_write_failures;
    return opened;
}

// The factory options and the stored profile again, kept out of the main
// loop's way as a pass is: at dispatch level, holding the pass guard. false
// when a pass runs on another processor: nothing was done.
bool reload_options() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const bool free = InBackground.exchange(1) == 0;
    if (free) {
        modem::x_init_modem_options();
        modem::ll_load_modem_options();
        InBackground = 0;
    }
    KeLowerIrql(old);
    return free;
}

// Stops one of the threads: its stop flag, one release, a wait until it
// ended, the reference dropped.
void stop_thread(PVOID* thread, UCHAR* stop, KSEMAPHORE* semaphore) {
    if (*thread == nullptr) return;
    *stop = 1;
    KeReleaseSemaphore(semaphore, 0, 1, FALSE);
    KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(*thread);
    *thread = nullptr;
}

NTSTATUS create_thread(PVOID extension, PKSTART_ROUTINE routine, PVOID* thread, UCHAR* stop,
                       KSEMAPHORE* semaphore) {
    HANDLE handle = nullptr;
    NTSTATUS s = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, extension);
    if (NT_ERROR(s)) return s;
    s = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, thread, nullptr);
    if (NT_SUCCESS(s)) {
        ZwClose(handle);
    } else {
        // The thread ends itself at its first wake-up.
        *thread = nullptr;
        *stop = 1;
        KeReleaseSemaphore(semaphore, 0, 1, FALSE);
        ZwClose(handle);
    }
    return s;
}

}  // namespace

BOOLEAN DudadInterruptServiceRoutine(PKINTERRUPT, PVOID) {
    if (!DudadCardConfigured()) return FALSE;
    return modem::dp_dsp_isr() ? TRUE : FALSE;
}

void DudadCustomDpcRoutine(PKDPC, PVOID DeferredContext, PVOID SystemArgument1, PVOID) {
    PVOID extension = DeferredContext != nullptr ? static_cast<PDEVICE_OBJECT>(DeferredContext)->DeviceExtension
                                                 : SystemArgument1;
    if (!DudadPassMayRun()) return;
    if (InBackground.exchange(1) != 0) return;
    // Without a configured card the controller's tick does nothing.
    if (DudadCardConfigured()) {
        modem::UART_background();
        if (VMODEM_Timer_Active.load() == 1) modem::UART_background();
    }
    if (DudadTraits.UpdatesLeads) modem::vxdUpdateLeads();
    // A pass that put the modem to sleep serves the port only where the
    // port's service needs the timer running.
    const bool serve = !DudadTraits.ServesPortOnlyWhileTimerRuns || VMODEM_Timer_Active.load() == 1;
    if (serve && g_serial_isr != nullptr) g_serial_isr(extension);
    InBackground = 0;
}

void DudadWakeupDpcRoutine(PKDPC, PVOID Extension, PVOID, PVOID) {
    if (WakeupDpcFlag.exchange(1) == 0) KeReleaseSemaphore(&fields(Extension)->WakeupSemaphore, 0, 1, FALSE);
}

void WakeupTimerThread(PVOID Extension) {
    DUDAD_EXTENSION* x = fields(Extension);
    for (;;) {
        wait_forever(&x->WakeupSemaphore);
        if (x->WakeupStop) PsTerminateSystemThread(STATUS_SUCCESS);
        // The flags go first: a sleep and a wake-up between setting the
        // timer and setting the flags would otherwise find the wake-up flag
        // set and be lost, or leave the timer stopped with the active flag
        // set, so that no wake-up would ever set it again.
        WakeupDpcFlag = 0;
        VMODEM_Timer_Active = 1;
        set_modem_timer(x, DudadTimerWakes());
    }
}

void WriteRegistryThread(PVOID Extension) {
    DUDAD_EXTENSION* x = fields(Extension);
    for (;;) {
        wait_forever(&x->WriterSemaphore);
        if (x->WriterStop) PsTerminateSystemThread(STATUS_SUCCESS);
        // Each flag is taken before its job, so a request made during the
        // job is kept for the next one.
        if (CIDFlag.exchange(0) != 0) {
            NT_RegCountryKeyExist(modem::S[137]);
            if (!reload_options()) {
                // Asked again, thread woken included, after the pass had
                // time to end.
                DudadRequestJob(CIDFlag);
                LARGE_INTEGER pass;
                pass.QuadPart = -kModemTimerPeriodMs * 10000LL;
                KeDelayExecutionThread(KernelMode, FALSE, &pass);
            }
        }
        if (WriteToRegFlag.exchange(0) != 0) {
            nt4::CountryParm pairs[nt4::kCountryParmQueue];
            KIRQL old;
            KeAcquireSpinLock(&nt4::g_registry_job_lock, &old);
            const ULONG count = wIndex;
            std::memcpy(pairs, WriteParms, sizeof pairs);
            NT_ResetWriteMem();
            KeReleaseSpinLock(&nt4::g_registry_job_lock, old);
            NT_WriteParmToRegistry(modem::S[137], pairs, count);
        }
        DudadWriterJobs();
        // Without a place for the image there is nowhere to write: the
        // thread ends.
        if (!write_pending_image()) PsTerminateSystemThread(STATUS_SUCCESS);
    }
}

NTSTATUS DudadCreateWakeupThread(PVOID Extension) {
    DUDAD_EXTENSION* x = fields(Extension);
    return create_thread(Extension, WakeupTimerThread, &x->WakeupThread, &x->WakeupStop, &x->WakeupSemaphore);
}

NTSTATUS DudadCreateSystemThread(PVOID Extension) {
    DUDAD_EXTENSION* x = fields(Extension);
    return create_thread(Extension, WriteRegistryThread, &x->WriterThread, &x->WriterStop, &x->WriterSemaphore);
}

BOOLEAN SetUpEEPROM(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING RegistryPath) {
    PtrGlobalExtension = DeviceObject->DeviceExtension;
    DUDAD_EXTENSION* x = global_fields();
    eeprom = eeprom_buff.data();
    eeprom_buff.fill(0);
    GetEEPROMFromRegistry(RegistryPath);
    ApplyCountryHandOver();
    x->WriterStop = 0;
    x->WakeupStop = 0;
    x->WriterThread = nullptr;
    x->WakeupThread = nullptr;
    return TRUE;
}

namespace {

// The longest a pass of the main loop can hold the pass guard: its longest
// bounded poll of the DSP (the factory tests').
constexpr LONGLONG kLongestPass = 5 * 10'000'000LL;  // 100 ns units

}  // namespace

void DudadEnterController(KIRQL* old_irql) {
    // At dispatch level the tick cannot start on this processor.
    KIRQL old;
    KeRaiseIrql(std::max(KeGetCurrentIrql(), DISPATCH_LEVEL), &old);
    *old_irql = static_cast<KIRQL>(old | kEnteredGuarded);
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
    *old_irql = old;
}

void DudadLeaveController(KIRQL old_irql) {
    if (old_irql & kEnteredGuarded) InBackground = 0;
    KeLowerIrql(static_cast<KIRQL>(old_irql & ~kEnteredGuarded));
}

void DudadWaitForPass() {
    KIRQL old;
    DudadEnterController(&old);
    DudadLeaveController(old);
}

void DudadReset() {
    // The modem tick stays out while the tasks are reset, as it stays out of
    // a suspend; a pass running on another processor ends first.
    KIRQL old;
    DudadEnterController(&old);
    modem::UART_reset();
    DudadLeaveController(old);
}

BOOLEAN SetUpWakeup(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING) {
    PtrGlobalExtension = DeviceObject->DeviceExtension;
    DUDAD_EXTENSION* x = global_fields();
    KeInitializeDpc(&x->WakeupDpc, DudadWakeupDpcRoutine, x);
    KeInitializeTimer(&x->ModemTimer);
    KeInitializeDpc(&x->ModemTickDpc, DudadCustomDpcRoutine, DeviceObject);
    set_modem_timer(x, -static_cast<LONGLONG>(DudadTimerPeriodMs()) * 10000);
    VMODEM_Timer_Active = 1;

    KeInitializeSemaphore(&x->WakeupSemaphore, 0, 0x7FFFFFFF);
    x->WakeupStop = 0;
    x->WakeupThread = nullptr;
    DudadCreateWakeupThread(x);

    KeInitializeSemaphore(&x->WriterSemaphore, 0, 0x7FFFFFFF);
    x->WriterStop = 0;
    x->WriterThread = nullptr;
    DudadCreateSystemThread(x);
    // Jobs the controller asked for while it started (before the thread).
    if (x->WriterThread != nullptr && (EEPromUpdateFlag != 0 || CIDFlag != 0 || WriteToRegFlag != 0)) {
        KeReleaseSemaphore(&x->WriterSemaphore, 0, 1, FALSE);
    }
    DudadStarted();
    SerialTrace(SERIAL_TRACE_PNP, "modem started: its timer every %ld ms, wake-up thread %s, registry writer %s",
                static_cast<long>(DudadTimerPeriodMs()), x->WakeupThread != nullptr ? "running" : "missing",
                x->WriterThread != nullptr ? "running" : "missing");
    return TRUE;
}

BOOLEAN ReleaseEEPROMAndThread(PVOID Extension) {
    DUDAD_EXTENSION* x = fields(Extension);
    // The writer stops before the copy goes: it may be writing it.
    stop_thread(&x->WriterThread, &x->WriterStop, &x->WriterSemaphore);
    stop_thread(&x->WakeupThread, &x->WakeupStop, &x->WakeupSemaphore);
    if (PtrTempRegistryEEProm != nullptr) {
        write_pending_image();
        KIRQL old;
        KeAcquireSpinLock(&nt4::g_registry_job_lock, &old);
        UCHAR* copy = PtrTempRegistryEEProm;
        PtrTempRegistryEEProm = nullptr;
        KeReleaseSpinLock(&nt4::g_registry_job_lock, old);
        ExFreePool(copy);
    }
    SerialTrace(SERIAL_TRACE_PNP, "modem stopped: both threads ended");
    return TRUE;
}

// Each access of the emulated UART is a pre-emption point of the kernel
// stand-in's multiprocessor mode, as a port access is.
UCHAR READ_UART_REG(ULONG Register) {
    ntsim::register_access_point();
    return modem::V16550_ReadReg(Register);
}

void WRITE_UART_REG(ULONG Register, UCHAR Value) {
    ntsim::register_access_point();
    modem::V16550_WriteReg(Register, Value);
}

void WRITE_UART_REG(ULONG Register, const UCHAR* Buffer, USHORT Length) {
    ntsim::register_access_point();
    modem::V16550_WriteReg(Register, Buffer, Length);
}

void UpdateCountryParms() { DudadRequestJob(CIDFlag); }
void WriteCountryParms() { DudadRequestJob(WriteToRegFlag); }

namespace modem {

// The interrupt may call this before the driver has set up its extension:
// nothing can be woken then.
void x_wakeup() {
    DUDAD_EXTENSION* x = global_fields();
    if (x == nullptr || x->WakeupThread == nullptr || VMODEM_Timer_Active.load() != 0) return;
    KeInsertQueueDpc(&x->WakeupDpc, nullptr, nullptr);
}

void UpdateEEPROM() {
    nt4::note_eeprom_update();
    KIRQL old;
    KeAcquireSpinLock(&nt4::g_registry_job_lock, &old);
    const bool copied = PtrTempRegistryEEProm != nullptr;
    if (copied) std::memcpy(PtrTempRegistryEEProm, eeprom_buff.data(), nt4::kEepromSize);
    KeReleaseSpinLock(&nt4::g_registry_job_lock, old);
    if (copied) DudadRequestJob(EEPromUpdateFlag);
}

}  // namespace modem

namespace nt4 {

void set_serial_isr(SerialIsr isr) { g_serial_isr = isr; }

void dudad_reset_state() {
    PtrGlobalExtension = nullptr;
    InBackground = 0;
    VMODEM_Timer_Active = 1;
    WakeupDpcFlag = 0;
    EEPromUpdateFlag = 0;
    CIDFlag = 0;
    WriteToRegFlag = 0;
    g_serial_isr = nullptr;
    g_image_write_failed = 0;
    g_image_write_failures = 0;
}

std::uint32_t eeprom_write_failures() { return g_image_write_failures; }

void port_reset() {
    dudad_reset_state();
    eeprom_image_reset();
    messages_reset();
    SerialTraceReset();
    DudadDriverReset();
}

}  // namespace nt4
