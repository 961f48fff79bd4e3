// Kernel stand-in: the execution model. One processor; interrupt request
// levels; spin locks; interrupt objects; deferred procedure calls; timers;
// dispatcher objects (events, semaphores, timers, threads) and waits; system
// threads; object references and handles; named notification events.
//
// The processor runs one piece of kernel code at a time. The code that calls
// into the drivers from outside (a test, a host program) is the "outside
// context"; each system thread is a host thread that runs only while the
// outside context has handed it the processor, and hands it back when it
// waits or ends. Deferred procedure calls run when the level drops below
// dispatch level; timers expire and ready threads run at the scheduling
// points of the clock (ntsim::clock_advance_*, ntsim::run_due) and while the
// outside context waits. Everything that runs at dispatch level or above
// keeps them out, as a held spin lock keeps the tick out on the real machine.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/nt/ntdef.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntresource.h"
#include "platform/nt/ntstatus.h"

// ------------------------------------------------------------------ IRQL

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KAFFINITY = ULONG_PTR;
using PKAFFINITY = KAFFINITY*;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL PROFILE_LEVEL = 27;
inline constexpr KIRQL HIGH_LEVEL = 31;

KIRQL KeGetCurrentIrql();
// Raising to a lower level, or lowering to a higher one, is a bug check.
// Dropping below dispatch level runs the queued deferred procedure calls.
// KeSetEvent, KeReleaseSemaphore, KeSetTimerEx and KeCancelTimer above
// dispatch level are bug checks.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ------------------------------------------------------------ spin locks

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// At most dispatch level; raises to dispatch level. On one processor a lock
// taken twice never comes free: a bug check.
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// At dispatch level (or above) already.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// The I/O manager's one cancel spin lock.
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);

// ------------------------------------------------------------------ DPCs

struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                    PVOID SystemArgument2);

struct KDPC {
    USHORT Type;
    UCHAR Number;
    UCHAR Importance;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID Lock;  // non-null while queued
};

void KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// FALSE when the DPC is queued already (it stays queued once). Queued at
// passive level it runs at once.
BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE when the DPC was queued and is no longer.
BOOLEAN KeRemoveQueueDpc(PKDPC Dpc);

// ---------------------------------------------------- dispatcher objects

struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
};

enum EVENT_TYPE : LONG { NotificationEvent, SynchronizationEvent };
enum TIMER_TYPE : LONG { NotificationTimer, SynchronizationTimer };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;

struct KTIMER {
    DISPATCHER_HEADER Header;
    ULONGLONG DueTime;  // interrupt time, 100 ns units
    PKDPC Dpc;
    LONG Period;  // ms; 0: one shot
};
using PKTIMER = KTIMER*;

using KPRIORITY = LONG;

void KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// The previous state.
// KeSetEvent and KeResetEvent: at most dispatch level. Any call on an
// event of the kernel's (a named one) after its last reference went is a
// bug check.
LONG KeSetEvent(PKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PKEVENT Event);
void KeClearEvent(PKEVENT Event);
LONG KeReadStateEvent(PKEVENT Event);

void KeInitializeSemaphore(PKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// The previous count. A release past the limit is a bug check.
LONG KeReleaseSemaphore(PKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PKSEMAPHORE Semaphore);

// Interlocked arithmetic on a 32-bit value; answers the new value.
inline LONG InterlockedIncrement(LONG* Addend) { return std::atomic_ref<LONG>(*Addend).fetch_add(1) + 1; }
inline LONG InterlockedDecrement(LONG* Addend) { return std::atomic_ref<LONG>(*Addend).fetch_sub(1) - 1; }
inline LONG InterlockedExchange(LONG* Target, LONG Value) { return std::atomic_ref<LONG>(*Target).exchange(Value); }

// A fast mutex: held at APC level by one owner; on this one-processor
// machine a second acquisition while held is a deadlock (a bug check).
struct FAST_MUTEX {
    LONG Count;  // 1 free, 0 held
    KIRQL OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;
void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
void ExReleaseFastMutex(PFAST_MUTEX FastMutex);

void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime negative: relative, 100 ns units; positive: absolute system time.
// Period in ms (0: once). At expiry the timer is signalled and its DPC
// queued. TRUE when the timer was set already (it is set anew).
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was set.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

enum KWAIT_REASON : LONG { Executive = 0, UserRequest = 6 };
enum KPROCESSOR_MODE : LONG { KernelMode = 0, UserMode = 1 };

inline constexpr NTSTATUS STATUS_TIMEOUT = nt_status(0x00000102);
inline constexpr NTSTATUS STATUS_SEMAPHORE_LIMIT_EXCEEDED = nt_status(0xC0000047);

// Waits until the object is signalled, or the time-out (negative: relative,
// positive: absolute system time; null: none) has passed. A wait that can
// block is legal only below dispatch level; a zero time-out only tests.
// A time-out (and a delay) ends at a clock interrupt, as on the platform:
// the first at or after its due time, and a relative one never before a
// whole clock interval (10 ms, or 15.625 ms as set: ntsim::
// set_clock_interval) has passed. KeStallExecutionProcessor is exact.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// The system time: 100 ns units since 1 January 1601 (UTC).
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// 100 ns units since the machine started.
ULONGLONG KeQueryInterruptTime();

// ------------------------------------------------------------ interrupts

enum KINTERRUPT_MODE : LONG { LevelSensitive, Latched };

struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;
using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT Interrupt, PVOID ServiceContext);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID SynchronizeContext);

// The vector, level and processors of a bus interrupt level: lines 0-15 of
// the ISA, EISA, internal and PCI buses; vector 0x30 + line at level 27 -
// line on the machine's processors (processor 0 alone until a test sets
// more: ntsim::set_processors). 0 for a level the machine does not have.
ULONG HalGetInterruptVector(INTERFACE_TYPE InterfaceType, ULONG BusNumber, ULONG BusInterruptLevel,
                            ULONG BusInterruptVector, PKIRQL Irql, PKAFFINITY Affinity);
// The service routine runs at SynchronizeIrql, holding the interrupt's spin
// lock, at the next hardware access or clock read made below that level:
// for a level-sensitive connection whenever its line is asserted, for a
// latched one once for each rising edge of the line (a device that asserts
// the line while it is already high makes no edge: that interrupt is lost,
// as on an ISA line two devices share); never nested. The processors must
// be among the machine's.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                            PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                            KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                            BOOLEAN FloatingSave);
void IoDisconnectInterrupt(PKINTERRUPT InterruptObject);
BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext);

// -------------------------------------------------------- system threads

using PKSTART_ROUTINE = void (*)(PVOID StartContext);
struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001F03FF;
inline constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;

// Passive level. The thread object is signalled when the thread ends. The
// handle holds a reference until ZwClose. Fails as a test sets
// (ntsim::thread_creation_results).
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
// The object type of events, for ObReferenceObjectByHandle (*ExEventObjectType).
extern POBJECT_TYPE* ExEventObjectType;
// Passive level. The object behind a kernel handle (a thread or an event),
// with one more reference; STATUS_OBJECT_TYPE_MISMATCH when an object type is
// given and the object is not of it.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
// At most dispatch level; the call is a pre-emption point as it returns.
void ObDereferenceObject(PVOID Object);
void ObReferenceObject(PVOID Object);

// Passive level. Opens the notification event of that name (for example
// \BaseNamedObjects\NAME, the name a program's event has), creating it
// (not signalled) when it does not exist; the handle holds a reference until
// ZwClose. Null when the name is empty. A named object keeps its name only
// while a handle to it is open: once the last one closes, a pointer
// reference keeps the object but the name is free, and the next open of it
// makes a new event.
PKEVENT IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle);

// ZwClose (ntreg.h) closes kernel object handles as well as key handles.

// Any level. Prints to the kernel debugger: here a line of the trace
// (trace.h), when one is kept; the line end is the trace's own.
ULONG DbgPrint(const char* Format, ...) __attribute__((format(printf, 1, 2)));

// --------------------------------------------- control of the stand-in

// The system's version; TRUE on a checked build. Any pointer may be null.
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion);
// A breakpoint for the kernel debugger: the stand-in counts it
// (ntsim::debug_breaks) and lets a debugger a test attached look at the
// machine (ntsim::attach_debugger) instead of stopping.
void DbgBreakPoint();

namespace ntsim {

// A call made where the machine would stop (a blocking call above passive
// level, a spin lock taken twice, a wait nothing can satisfy, ...). The
// handler gets the text; by default it is printed and the process aborts.
using BugCheckHandler = void (*)(const std::string& text);
void set_bug_check_handler(BugCheckHandler handler);
void bug_check(const std::string& text);
// Checks that the caller runs below dispatch level; a bug check when not.
void require_passive(const char* call);
// The pre-emption test mode (off until set; kernel_reset turns it off): at
// calls of passive code into the stand-in (passive-only calls, event,
// semaphore and timer calls, spin-lock acquisition, port I/O, pool) and at
// every lowering of the level below dispatch level, a draw from a generator
// seeded with seed lets the time to the next timer pass there and runs the
// due timers and DPCs (the modem tick), as a pre-empting tick would.
// With more than one processor set (set_processors), the points also fire
// at dispatch level and above (spin-lock acquisition and release, queueing
// and removing a DPC, pool calls, event, semaphore and timer calls, the
// emulated UART's register access): there the draw lets the due timers
// expire on the other processor and runs their DPCs, and the DPCs they
// queue, as that processor would at that instant, without waiting for a
// spin lock: a DPC whose routine takes a lock the interrupted code holds
// (learned from its earlier runs) is deferred until that lock comes free.
void set_preemption(bool on, std::uint32_t seed);
// A register access of a device the drivers emulate in software (the
// emulated UART): with more than one processor set, a pre-emption point.
void register_access_point();

// Runs what is due at the current time: expired timers, queued DPCs, ready
// threads. The driver of the real clock calls it as time passes.
void run_due();
// Ticks until the next timer or time-out, or UINT64_MAX when none is set.
std::uint64_t ticks_to_next_event();

// What a driver left behind: timers set, DPCs queued, system threads not
// ended, interrupts connected, spin locks held, a raised level, handles open
// and references on threads and events taken and never dropped. One line
// each; empty when the kernel is idle.
std::vector<std::string> kernel_leftovers();
// Bug checks seen since the last reset (with a handler that returns).
const std::vector<std::string>& bug_checks();
// Ends every system thread, forgets every timer, DPC, interrupt, object and
// handle, drops to passive level and clears the bug checks; the clock
// interval is 10 ms again, one processor, and thread creations succeed.
void kernel_reset();
// The clock interrupt's interval in 100 ns units: 100000 (10 ms, until set)
// or 156250 (15.625 ms), as the platform's HALs have it.
void set_clock_interval(ULONG hundred_ns);
ULONG clock_interval();
// The answers of the next PsCreateSystemThread calls, in order
// (STATUS_SUCCESS: the thread is made); then every call succeeds.
void thread_creation_results(std::vector<NTSTATUS> results);
// The machine's processors (1: processor 0 alone, as until set): what
// HalGetInterruptVector answers as a line's affinity, and what
// IoConnectInterrupt accepts.
void set_processors(KAFFINITY processors);
// The version PsGetVersion answers (4.0 build 1381 until set; kept until
// kernel_reset).
void set_os_version(ULONG major, ULONG minor);
void os_version(ULONG* major, ULONG* minor);
// DbgBreakPoint calls since kernel_reset.
unsigned debug_breaks();
// A debugger attached: called at each DbgBreakPoint, with the machine as it
// stands at the break (empty: none attached, as after kernel_reset).
void attach_debugger(std::function<void()> at_break);

// The process context of the programs' requests (the I/O manager's user_*
// calls dispatch in it; everything else runs in the system's, 0). A handle
// opened in one context is invalid in another.
inline constexpr ULONG kProgramProcess = 1;
// The process ends: every handle opened in its context is closed.
void process_end(ULONG process);

// The interrupts connected, in connection order: line, mode, sharing and
// processors, as IoConnectInterrupt was given them.
struct InterruptConnection {
    unsigned line;
    KINTERRUPT_MODE mode;
    BOOLEAN shared;
    KAFFINITY affinity;
};
std::vector<InterruptConnection> interrupt_connections();

// The named event behind a name (as IoCreateNotificationEvent knows it), or
// null. For the programs' side of a named event.
PKEVENT named_event(const std::u16string& name);

// The programs' side of events, for the Win32 stand-in's event calls: a
// handle in the program's process context (kProgramProcess), as the handle
// a program hands a driver is. program_open_event opens the event of that
// name (\BaseNamedObjects\NAME), creating it as type with the initial state
// when it does not exist and create is set (*existed then tells); an empty
// name makes a new unnamed event. Null when the name is not there and create
// is not set. program_event is the event behind a program's handle (null when
// the handle is not a program's event handle); program_close closes it.
HANDLE program_open_event(const std::u16string& name, EVENT_TYPE type, BOOLEAN initial, bool create, bool* existed);
PKEVENT program_event(HANDLE handle);
bool program_close(HANDLE handle);

}  // namespace ntsim
