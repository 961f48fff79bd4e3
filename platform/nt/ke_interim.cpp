/*
 * Simulates kernel IRQL, spin locks, DPCs and timers with plain global state, running callbacks on
 * the calling thread. Setting a timer stores its pointer in g_timers; once the device clock
 * reaches its due time, run_until marks it signalled and queues its DPC, and run_dpcs calls the
 * routine at DISPATCH_LEVEL. Timers progress only when ke_run or a delay calls run_until, while
 * lowering the IRQL below DISPATCH_LEVEL also drains queued DPCs. Both containers hold borrowed
 * pointers, so a queued object must stay alive until it is removed or ke_reset forgets it.
 */
#include "platform/nt/ke_interim.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "platform/nt/ntstatus.h"

namespace {

KIRQL g_irql = PASSIVE_LEVEL;
std::deque<PKDPC> g_dpcs;
std::vector<PKTIMER> g_timers;
bool g_running = false;

LONGLONG now() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return ticks.QuadPart * KeQueryTimeIncrement();
}

LONGLONG device_now() { return static_cast<LONGLONG>(ntsim::device_clock_ticks()) * KeQueryTimeIncrement(); }

void run_dpcs() {
    while (!g_dpcs.empty() && g_irql < DISPATCH_LEVEL) {
        PKDPC d = g_dpcs.front();
        g_dpcs.pop_front();
        // Cleared before the call so that the routine can queue its own DPC again.
        d->Inserted = FALSE;
        // At this level a nested run_dpcs does nothing, so routines run one after another unless
        // one lowers the IRQL itself.
        g_irql = DISPATCH_LEVEL;
        d->DeferredRoutine(d, d->DeferredContext, d->SystemArgument1, d->SystemArgument2);
        g_irql = PASSIVE_LEVEL;
    }
}

// The timers due at or before t, earliest first, fired one at a time.
bool fire_one(LONGLONG t) {
    auto it = std::min_element(g_timers.begin(), g_timers.end(),
                               [](PKTIMER a, PKTIMER b) { return a->DueTime < b->DueTime; });
    if (it == g_timers.end() || (*it)->DueTime > t) return false;
    PKTIMER timer = *it;
    timer->Signalled = TRUE;
    if (timer->Period > 0) {
        // Period is in milliseconds and DueTime in 100 ns units, so 50 adds 500000. Counting from
        // the old due time avoids drift and makes a late run fire once for each period missed.
        timer->DueTime += static_cast<LONGLONG>(timer->Period) * 10000;
    } else {
        timer->Inserted = FALSE;
        g_timers.erase(it);
    }
    if (timer->Dpc != nullptr) KeInsertQueueDpc(timer->Dpc, nullptr, nullptr);
    return true;
}

void run_until(LONGLONG t) {
    // A DPC routine that gets back here returns at once and leaves the work to the outer loop.
    if (g_running) return;
    g_running = true;
    while (fire_one(t)) run_dpcs();
    // Picks up DPCs that were queued directly, when no timer was due.
    run_dpcs();
    g_running = false;
}

}  // namespace

KIRQL KeGetCurrentIrql() { return g_irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    *OldIrql = g_irql;
    g_irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    g_irql = NewIrql;
    if (g_irql < DISPATCH_LEVEL) run_dpcs();
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    // The lock is only a count of holders: acquiring it never waits.
    ++*SpinLock;
    KeRaiseIrql(std::max(g_irql, DISPATCH_LEVEL), OldIrql);
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    --*SpinLock;
    KeLowerIrql(NewIrql);
}

namespace {
KSPIN_LOCK g_cancel_lock = 0;
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancel_lock, Irql); }
void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancel_lock, Irql); }

void KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    *Dpc = KDPC{DeferredRoutine, DeferredContext, nullptr, nullptr, FALSE};
}

BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    // A DPC already queued keeps its first arguments and its place.
    if (Dpc->Inserted) return FALSE;
    Dpc->Inserted = TRUE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    g_dpcs.push_back(Dpc);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC Dpc) {
    if (!Dpc->Inserted) return FALSE;
    std::erase(g_dpcs, Dpc);
    Dpc->Inserted = FALSE;
    return TRUE;
}

void KeInitializeTimer(PKTIMER Timer) { *Timer = KTIMER{0, 0, nullptr, FALSE, FALSE}; }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    // Removing an earlier setting first keeps a timer in the list at most once. A DPC it has
    // already queued stays queued.
    BOOLEAN was = KeCancelTimer(Timer);
    // Negative means relative: -500000 becomes the device clock plus 500000, or 50 ms ahead.
    Timer->DueTime = DueTime.QuadPart < 0 ? device_now() - DueTime.QuadPart : DueTime.QuadPart;
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    Timer->Inserted = TRUE;
    Timer->Signalled = FALSE;
    g_timers.push_back(Timer);
    return was;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    if (!Timer->Inserted) return FALSE;
    std::erase(g_timers, Timer);
    Timer->Inserted = FALSE;
    return TRUE;
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = now(); }

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE /*WaitMode*/, BOOLEAN /*Alertable*/, PLARGE_INTEGER Interval) {
    LONGLONG wait = Interval->QuadPart < 0 ? -Interval->QuadPart : std::max<LONGLONG>(0, Interval->QuadPart - now());
    if (ntsim::clock_is_virtual()) {
        const LONGLONG end = device_now() + wait;
        while (true) {
            // Stops at the earliest due timer rather than jumping to the end, so callbacks see the
            // clock near their own due time.
            LONGLONG next = end;
            for (PKTIMER t : g_timers) next = std::min(next, t->DueTime);
            if (next > device_now()) {
                // Rounds up to whole ticks so the target is reached: with an increment of 156250,
                // a gap of 100000 advances one tick.
                ntsim::clock_advance_ticks(static_cast<std::uint64_t>((next - device_now() + KeQueryTimeIncrement() - 1) /
                                                                      KeQueryTimeIncrement()));
            }
            run_until(device_now());
            if (device_now() >= end) break;
        }
    } else {
        const LONGLONG end = device_now() + wait;
        while (device_now() < end) run_until(device_now());
    }
    return STATUS_SUCCESS;
}

namespace ntsim {

void ke_run() {
    if (g_irql < DISPATCH_LEVEL) run_until(device_now());
}

void ke_advance_ms(std::uint64_t ms) {
    LARGE_INTEGER wait;
    // Negative makes the wait relative: 5 ms becomes -50000.
    wait.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

std::size_t ke_timers_set() { return g_timers.size(); }
std::size_t ke_dpcs_queued() { return g_dpcs.size(); }

void ke_reset() {
    // The objects may be gone with their owners: they are only forgotten.
    g_timers.clear();
    // Inserted stays set in a forgotten DPC, so one that lives on must be initialised again before
    // it can be queued.
    g_dpcs.clear();
    g_irql = PASSIVE_LEVEL;
    g_cancel_lock = 0;
    g_running = false;
}

}  // namespace ntsim
