// Kernel stand-in, interim: the execution primitives the serial driver needs
// (IRQL, spin locks and the cancel spin lock, DPCs, timers, system time,
// thread delays) on one simulated processor. DPCs run when the processor's
// IRQL falls below DISPATCH_LEVEL, as on a one-processor machine; timers
// expire as the virtual clock moves through ntsim::ke_advance_ms or a delay
// of the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt/ntdef.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL POWER_LEVEL = 30;
inline constexpr KIRQL HIGH_LEVEL = 31;

using KPROCESSOR_MODE = CCHAR;
inline constexpr KPROCESSOR_MODE KernelMode = 0;
inline constexpr KPROCESSOR_MODE UserMode = 1;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);

struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    BOOLEAN Inserted;
};
void KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// FALSE when the DPC is already queued.
BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PKDPC Dpc);

struct KTIMER {
    LONGLONG DueTime;  // absolute system time, 100 ns units
    LONG Period;       // ms, 0 for a one-shot timer
    PKDPC Dpc;
    BOOLEAN Inserted;
    BOOLEAN Signalled;
};
using PKTIMER = KTIMER*;
void KeInitializeTimer(PKTIMER Timer);
// A negative due time is relative, a positive one absolute. TRUE when the
// timer was already set (it is set again).
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was set.
BOOLEAN KeCancelTimer(PKTIMER Timer);

// 100 ns units since system start.
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Lets the given relative (negative) time pass: on the virtual clock the
// clock moves and the timers that expire meanwhile run.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

namespace ntsim {

// Runs the expired timers and the queued DPCs (at passive level only).
void ke_run();
// Moves the virtual clock by ms, expiring timers on the way in order.
void ke_advance_ms(std::uint64_t ms);
std::size_t ke_timers_set();
std::size_t ke_dpcs_queued();
// Forgets every timer and DPC and returns to passive level.
void ke_reset();

}  // namespace ntsim
