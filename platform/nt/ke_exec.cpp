// The execution model of the kernel stand-in: one processor, its level,
// spin locks, DPCs, timers, dispatcher objects and waits, system threads,
// object references and kernel handles.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/nt/hal.h"
#include "platform/nt/ke_internal.h"
#include "platform/nt/ntke.h"
#include "sim/clock.h"

namespace {

// Dispatcher object types, as the header's Type byte holds them.
constexpr UCHAR kEventNotification = 0;
constexpr UCHAR kEventSynchronization = 1;
constexpr UCHAR kSemaphore = 5;
constexpr UCHAR kThread = 6;
constexpr UCHAR kTimerNotification = 8;
constexpr UCHAR kTimerSynchronization = 9;

// System time at the start of the virtual clock: 1 January 2000, 00:00 UTC.
constexpr ULONGLONG kVirtualBootTime = 125911584000000000ULL;
// From 1601 to 1970 in 100 ns units.
constexpr ULONGLONG kUnixEpoch = 116444736000000000ULL;
constexpr ULONGLONG kUnitsPerMs = 10000;
constexpr std::uint64_t kNever = UINT64_MAX;

// ----------------------------------------------------------- bug checks

std::vector<std::string> g_bug_checks;

void abort_handler(const std::string& text) {
    std::fprintf(stderr, "*** STOP: %s\n", text.c_str());
    std::abort();
}

ntsim::BugCheckHandler g_bug_check_handler = &abort_handler;

// --------------------------------------------------------- the processor

KIRQL g_irql = PASSIVE_LEVEL;
int g_locks_held = 0;
KSPIN_LOCK g_cancel_lock = 0;

std::deque<PKDPC> g_dpcs;
bool g_draining = false;

struct TimerEntry {
    PKTIMER timer;
    std::uint64_t sequence;
};
std::vector<TimerEntry> g_timers;
std::uint64_t g_sequence = 0;

// Pre-emption test mode: at a call of passive code into the stand-in, a
// seeded draw decides whether the time to the next timer passes there and
// the due timers and DPCs run, as if the code had been pre-empted.
bool g_preempt = false;
bool g_preempting = false;

// The clock interrupt's interval (100 ns units): a wait's time-out and a
// delay expire only at a clock interrupt, and a relative one lasts at least
// one interval, however short it asked for.
constexpr ULONG kDefaultClockInterval = 100000;  // 10 ms
ULONG g_clock_interval = kDefaultClockInterval;

// PsCreateSystemThread's answers for the next calls (STATUS_SUCCESS: the
// thread is made), set by a test.
std::deque<NTSTATUS> g_thread_creations;
std::mt19937 g_preempt_rng;
constexpr unsigned kPreemptOneIn = 3;

// The second processor of the pre-emption test mode (more than one processor
// set): at a pre-emption point reached at dispatch level or above, a seeded
// draw lets the due timers expire on the other processor and runs their DPCs
// there, nested in the interrupted code as if at that instant. Spin locks
// are never waited for: a DPC whose locks the interrupted path holds stays on
// the other processor's queue until they come free. What locks a routine
// takes is learned from its runs; one that has never run goes to the other
// processor only while the interrupted path holds no lock at all.
bool g_on_other = false;
std::deque<PKDPC> g_other_dpcs;
struct RoutineLocks {
    bool ran = false;
    std::vector<PKSPIN_LOCK> locks;
};
std::map<PKDEFERRED_ROUTINE, RoutineLocks> g_routine_locks;
// The DPC routine running on each processor (0: the interrupted one), or null.
PKDEFERRED_ROUTINE g_running_dpc[2] = {nullptr, nullptr};
// The clock moves at most this far at a pre-emption point at dispatch level.
constexpr std::uint64_t kOtherProcessorStallTicks = 20 * sim::kTicksPerMs;

ULONGLONG interrupt_time() { return sim::clock_ticks() * sim::kTickLength; }

ULONGLONG system_time() {
    if (sim::clock_is_virtual()) return kVirtualBootTime + interrupt_time();
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return kUnixEpoch + static_cast<ULONGLONG>(since_epoch) / 100;
}

// Interrupt time of a due time or time-out as the platform gives it:
// negative relative, positive absolute system time.
ULONGLONG due_interrupt_time(LONGLONG due) {
    const ULONGLONG now = interrupt_time();
    if (due <= 0) return now + static_cast<ULONGLONG>(-due);
    const ULONGLONG sys = system_time();
    const auto absolute = static_cast<ULONGLONG>(due);
    return absolute <= sys ? now : now + (absolute - sys);
}

std::uint64_t ticks_of(ULONGLONG units) { return (units + sim::kTickLength - 1) / sim::kTickLength; }

// When a wait's time-out (or a delay) ends: at the first clock interrupt
// at or after its due time, and, for a relative one, not before a whole
// clock interval has passed.
ULONGLONG clock_interrupt_after(LONGLONG due) {
    const ULONGLONG now = interrupt_time();
    ULONGLONG end = due_interrupt_time(due);
    if (due < 0) end = std::max<ULONGLONG>(end, now + g_clock_interval);
    return (end + g_clock_interval - 1) / g_clock_interval * g_clock_interval;
}

// -------------------------------------------------------- system threads

struct ThreadExit {};

enum class ThreadState { Ready, Running, Waiting, Ended };

struct ThreadRecord {
    DISPATCHER_HEADER header{};  // the thread object
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
    ThreadState state = ThreadState::Ready;
    DISPATCHER_HEADER* wait_object = nullptr;  // null: a delay
    bool has_deadline = false;
    ULONGLONG deadline = 0;  // interrupt time
    NTSTATUS wait_status = STATUS_SUCCESS;
    bool kill = false;
    std::thread host;
};

std::vector<std::unique_ptr<ThreadRecord>> g_threads;  // in creation order
thread_local ThreadRecord* t_self = nullptr;
std::mutex g_baton_mutex;
std::condition_variable g_baton;
ThreadRecord* g_running = nullptr;  // null: the outside context runs
bool g_settling = false;

// ---------------------------------------------------- objects and handles

struct ObjectRecord {
    int references = 0;  // handles included
    int handles = 0;
    ThreadRecord* thread = nullptr;       // a thread object
    std::unique_ptr<KEVENT> event;        // a named event
    std::u16string name;  // empty once the last handle closed
};

std::map<const void*, ObjectRecord> g_objects;  // by object address
// Events of the kernel's whose last reference went: their memory is kept
// (until the kernel is reset) with a type no live object has, so that a
// driver that sets one afterwards is caught instead of writing into freed
// memory.
std::vector<std::unique_ptr<KEVENT>> g_dead_events;
constexpr UCHAR kDeadObject = 0xEE;

// A call on an event object whose last reference went is a bug check.
bool dead(const DISPATCHER_HEADER* h, const char* call) {
    if (h == nullptr || h->Type != kDeadObject) return false;
    ntsim::bug_check(std::string(call) + " of an event object whose last reference went (freed memory)");
    return true;
}
// A handle belongs to the process context it was opened in: it means
// nothing in another one, and it closes when its process ends.
struct HandleRecord {
    const void* object;
    ULONG process;
};
std::map<std::uintptr_t, HandleRecord> g_handles;
ULONG g_process = 0;  // the current process context; 0 is the system's
// Kernel handles have the top bit set; the registry's do not.
constexpr std::uintptr_t kFirstHandle = 0x80000004;
std::uintptr_t g_next_handle = kFirstHandle;

HANDLE new_handle(const void* object) {
    std::uintptr_t h = g_next_handle;
    g_next_handle += 4;
    g_handles[h] = HandleRecord{object, t_self != nullptr ? 0 : g_process};
    ++g_objects[object].handles;
    return reinterpret_cast<HANDLE>(h);
}

// A handle of the object closed: the object's name goes with its last
// handle, whatever pointer references still keep the object.
void drop_handle(const void* object) {
    auto it = g_objects.find(object);
    if (it == g_objects.end()) return;
    if (--it->second.handles <= 0) {
        it->second.handles = 0;
        it->second.name.clear();
    }
}

bool same_name(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

void reap_threads();

void release_reference(const void* object) {
    auto it = g_objects.find(object);
    if (it == g_objects.end()) {
        ntsim::bug_check("ObDereferenceObject of an object the kernel does not know");
        return;
    }
    if (--it->second.references > 0) return;
    if (it->second.thread == nullptr) {
        if (it->second.event) {
            it->second.event->Header.Type = kDeadObject;
            g_dead_events.push_back(std::move(it->second.event));
        }
        g_objects.erase(it);
        ntsim::detail::file_object_released(object);
        return;
    }
    reap_threads();
}

// ------------------------------------------------------------- waiting

// Takes the signal of a satisfied wait; false when the object is not
// signalled.
bool consume(DISPATCHER_HEADER* h) {
    if (h == nullptr || dead(h, "a wait") || h->SignalState <= 0) return false;
    switch (h->Type) {
        case kEventSynchronization:
        case kTimerSynchronization: h->SignalState = 0; break;
        case kSemaphore: --h->SignalState; break;
        default: break;
    }
    return true;
}

// Hands the processor to a system thread until it waits or ends.
void run_thread(ThreadRecord* t) {
    std::unique_lock<std::mutex> lock(g_baton_mutex);
    t->state = ThreadState::Running;
    g_running = t;
    g_baton.notify_all();
    g_baton.wait(lock, [] { return g_running == nullptr; });
}

// The calling system thread waits: gives the processor back until the
// outside context hands it over again.
NTSTATUS thread_block(ThreadRecord* self) {
    {
        std::unique_lock<std::mutex> lock(g_baton_mutex);
        self->state = ThreadState::Waiting;
        g_running = nullptr;
        g_baton.notify_all();
        g_baton.wait(lock, [self] { return g_running == self; });
    }
    if (self->kill) throw ThreadExit{};
    return self->wait_status;
}

void thread_main(ThreadRecord* self) {
    t_self = self;
    {
        std::unique_lock<std::mutex> lock(g_baton_mutex);
        g_baton.wait(lock, [self] { return g_running == self; });
    }
    try {
        if (!self->kill) self->start(self->context);
    } catch (const ThreadExit&) {
    }
    std::lock_guard<std::mutex> lock(g_baton_mutex);
    g_irql = PASSIVE_LEVEL;
    self->state = ThreadState::Ended;
    self->header.SignalState = 1;
    g_running = nullptr;
    g_baton.notify_all();
}

// Whether a waiting thread can go on, and with what status.
bool ready(ThreadRecord* t) {
    if (t->state == ThreadState::Ready) return true;
    if (t->state != ThreadState::Waiting) return false;
    if (t->kill) return true;
    if (consume(t->wait_object)) {
        t->wait_status = STATUS_SUCCESS;
        return true;
    }
    if (t->has_deadline && interrupt_time() >= t->deadline) {
        t->wait_status = STATUS_TIMEOUT;
        return true;
    }
    return false;
}

// Threads that ended and that no reference holds any more.
void reap_threads() {
    if (t_self != nullptr) return;  // the outside context joins them
    for (auto it = g_threads.begin(); it != g_threads.end();) {
        ThreadRecord* t = it->get();
        auto obj = g_objects.find(&t->header);
        bool referenced = obj != g_objects.end() && obj->second.references > 0;
        if (t->state == ThreadState::Ended && !referenced) {
            if (t->host.joinable()) t->host.join();
            if (obj != g_objects.end()) g_objects.erase(obj);
            it = g_threads.erase(it);
        } else {
            ++it;
        }
    }
}

// DPCs, then every ready thread to its next wait, until nothing is left to
// run at this time.
void settle() {
    if (g_irql >= DISPATCH_LEVEL) return;
    ntsim::detail::drain_dpcs();
    if (t_self != nullptr || g_settling) return;
    g_settling = true;
    bool ran = true;
    while (ran) {
        ran = false;
        for (std::size_t i = 0; i < g_threads.size(); ++i) {
            ThreadRecord* t = g_threads[i].get();
            if (!ready(t)) continue;
            run_thread(t);
            ran = true;
            ntsim::detail::drain_dpcs();
        }
    }
    g_settling = false;
    reap_threads();
}

void remove_timer(PKTIMER timer) {
    auto it = std::find_if(g_timers.begin(), g_timers.end(), [timer](const TimerEntry& e) { return e.timer == timer; });
    if (it != g_timers.end()) g_timers.erase(it);
    timer->Header.Inserted = 0;
}

// Expires every timer due at the current time, earliest first: signals it,
// queues its DPC and sets a periodic timer for its next period (periods that
// already passed are lost, as when a DPC overran them). One cancelled or set
// anew by a DPC of this pass is left alone.
void expire_timers() {
    const ULONGLONG now = interrupt_time();
    std::vector<TimerEntry> due;
    for (const TimerEntry& e : g_timers) {
        if (e.timer->DueTime <= now) due.push_back(e);
    }
    std::sort(due.begin(), due.end(), [](const TimerEntry& a, const TimerEntry& b) {
        return a.timer->DueTime != b.timer->DueTime ? a.timer->DueTime < b.timer->DueTime : a.sequence < b.sequence;
    });
    for (const TimerEntry& e : due) {
        PKTIMER t = e.timer;
        // A DPC run earlier in this pass may have cancelled this timer or set
        // it anew: then it does not fire now.
        const bool still_set = std::any_of(g_timers.begin(), g_timers.end(), [&e](const TimerEntry& x) {
            return x.timer == e.timer && x.sequence == e.sequence;
        });
        if (!still_set) continue;
        remove_timer(t);
        t->Header.SignalState = 1;
        if (t->Period > 0) {
            const ULONGLONG period = static_cast<ULONGLONG>(t->Period) * kUnitsPerMs;
            while (t->DueTime <= now) t->DueTime += period;
            t->Header.Inserted = 1;
            g_timers.push_back(TimerEntry{t, ++g_sequence});
        }
        if (t->Dpc == nullptr) continue;
        PVOID low = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(now & 0xFFFFFFFF));
        PVOID high = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(now >> 32));
        if (g_on_other && t->Period == 0) {
            // The other processor runs the periodic tick; a one-shot timer's
            // DPC goes to the interrupted processor, to run there against it.
            if (t->Dpc->Lock == nullptr) {
                t->Dpc->Lock = &g_dpcs;
                t->Dpc->SystemArgument1 = low;
                t->Dpc->SystemArgument2 = high;
                g_dpcs.push_back(t->Dpc);
            }
        } else {
            KeInsertQueueDpc(t->Dpc, low, high);
        }
    }
}

// Interrupts the machine raised are taken first, as an idle processor takes
// them while time passes.
void process_now() {
    if (g_irql >= DISPATCH_LEVEL) return;
    sim::hardware_poll();
    expire_timers();
    settle();
    // The worker is a thread of its own: it runs at passive level whatever
    // level the waiting outside context holds.
    while (t_self == nullptr && g_irql < DISPATCH_LEVEL) {
        const KIRQL waiter = g_irql;
        g_irql = PASSIVE_LEVEL;
        const bool sent = ntsim::detail::power_worker();
        g_irql = waiter;
        if (!sent) break;
        settle();
    }
}

std::uint64_t next_event_ticks() {
    std::uint64_t next = kNever;
    for (const TimerEntry& e : g_timers) next = std::min(next, ticks_of(e.timer->DueTime));
    for (const auto& t : g_threads) {
        if (t->state == ThreadState::Waiting && t->has_deadline) next = std::min(next, ticks_of(t->deadline));
    }
    return next;
}

// A wait of the outside context: runs the machine (moving the virtual clock
// from event to event) until the object is signalled or the time-out passes.
NTSTATUS outside_wait(DISPATCHER_HEADER* object, bool has_deadline, ULONGLONG deadline) {
    for (;;) {
        if (consume(object)) return STATUS_SUCCESS;
        if (has_deadline && interrupt_time() >= deadline) return STATUS_TIMEOUT;
        process_now();
        if (consume(object)) return STATUS_SUCCESS;
        if (sim::clock_is_virtual()) {
            std::uint64_t next = next_event_ticks();
            if (has_deadline) next = std::min(next, ticks_of(deadline));
            if (next == kNever) {
                ntsim::bug_check("a wait that nothing can end");
                return STATUS_TIMEOUT;
            }
            if (next > sim::clock_ticks()) sim::clock_set_ticks(next);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

NTSTATUS wait(DISPATCHER_HEADER* object, PLARGE_INTEGER timeout, const char* call) {
    if (timeout != nullptr && timeout->QuadPart == 0) {
        if (g_irql > DISPATCH_LEVEL) ntsim::bug_check(std::string(call) + " above dispatch level");
        return consume(object) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    if (g_irql >= DISPATCH_LEVEL) {
        ntsim::bug_check(std::string(call) + " that may block, at IRQL " + std::to_string(g_irql));
        return STATUS_TIMEOUT;
    }
    const bool has_deadline = timeout != nullptr;
    const ULONGLONG deadline = has_deadline ? clock_interrupt_after(timeout->QuadPart) : 0;
    if (t_self == nullptr) return outside_wait(object, has_deadline, deadline);
    if (consume(object)) return STATUS_SUCCESS;
    t_self->wait_object = object;
    t_self->has_deadline = has_deadline;
    t_self->deadline = deadline;
    return thread_block(t_self);
}

}  // namespace

// ------------------------------------------------------------------ IRQL

KIRQL KeGetCurrentIrql() { return g_irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    if (NewIrql < g_irql) ntsim::bug_check("IRQL_NOT_GREATER_OR_EQUAL: KeRaiseIrql to a lower level");
    *OldIrql = g_irql;
    g_irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > g_irql) ntsim::bug_check("IRQL_NOT_LESS_OR_EQUAL: KeLowerIrql to a higher level");
    g_irql = NewIrql;
    if (g_irql < DISPATCH_LEVEL) ntsim::detail::drain_dpcs();
    ntsim::detail::preempt_point();
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ------------------------------------------------------------ spin locks

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (g_irql < DISPATCH_LEVEL) ntsim::bug_check("KeAcquireSpinLockAtDpcLevel below dispatch level");
    ntsim::detail::other_processor_point();
    if (*SpinLock != 0) {
        ntsim::bug_check(g_on_other ? "a spin lock the interrupted processor holds, taken on the other one (a lock "
                                      "its DPC routine was never seen to take)"
                                    : "a spin lock taken twice on one processor never comes free");
    }
    *SpinLock = 1;
    ++g_locks_held;
    if (PKDEFERRED_ROUTINE running = g_running_dpc[g_on_other ? 1 : 0]; running != nullptr) {
        auto& known = g_routine_locks[running].locks;
        if (std::find(known.begin(), known.end(), SpinLock) == known.end()) known.push_back(SpinLock);
    }
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (*SpinLock == 0) ntsim::bug_check("SPIN_LOCK_NOT_OWNED: a spin lock released that is not held");
    else --g_locks_held;
    *SpinLock = 0;
    ntsim::detail::other_processor_point();
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    if (g_irql > DISPATCH_LEVEL) ntsim::bug_check("KeAcquireSpinLock above dispatch level");
    ntsim::detail::preempt_point();
    KeRaiseIrql(std::max(g_irql, DISPATCH_LEVEL), OldIrql);
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    KeLowerIrql(NewIrql);
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancel_lock, Irql); }
void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancel_lock, Irql); }

// ------------------------------------------------------------------ DPCs

void KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    *Dpc = KDPC{};
    Dpc->Type = 19;
    Dpc->Importance = 1;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    ntsim::detail::other_processor_point();
    if (Dpc->Lock != nullptr) return FALSE;
    // A DPC queued on the other processor runs there.
    std::deque<PKDPC>& queue = g_on_other ? g_other_dpcs : g_dpcs;
    Dpc->Lock = &queue;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    queue.push_back(Dpc);
    if (g_irql < DISPATCH_LEVEL) ntsim::detail::drain_dpcs();
    ntsim::detail::other_processor_point();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC Dpc) {
    ntsim::detail::other_processor_point();
    const BOOLEAN removed = Dpc->Lock != nullptr ? TRUE : FALSE;
    if (removed) {
        g_dpcs.erase(std::remove(g_dpcs.begin(), g_dpcs.end(), Dpc), g_dpcs.end());
        g_other_dpcs.erase(std::remove(g_other_dpcs.begin(), g_other_dpcs.end(), Dpc), g_other_dpcs.end());
        Dpc->Lock = nullptr;
    }
    // The other processor may queue it again the instant after.
    ntsim::detail::other_processor_point();
    return removed;
}

namespace ntsim::detail {

// Runs a DPC on the processor given (0 this one, 1 the other) at dispatch
// level, learning the locks its routine takes.
void run_dpc(PKDPC dpc, int processor) {
    dpc->Lock = nullptr;
    const KIRQL before = g_irql;
    g_irql = DISPATCH_LEVEL;
    PKDEFERRED_ROUTINE outer = g_running_dpc[processor];
    g_running_dpc[processor] = dpc->DeferredRoutine;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    routine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
    g_routine_locks[routine].ran = true;
    g_running_dpc[processor] = outer;
    if (g_irql != DISPATCH_LEVEL) ntsim::bug_check("a DPC returned at another level than dispatch level");
    g_irql = before;
}

// A DPC may start on the other processor now: none of the locks its routine
// takes is held by the interrupted path (a routine never seen to run: no
// lock held at all).
bool may_run_on_other(PKDPC dpc) {
    auto it = g_routine_locks.find(dpc->DeferredRoutine);
    if (it == g_routine_locks.end() || !it->second.ran) return g_locks_held == 0;
    return std::none_of(it->second.locks.begin(), it->second.locks.end(), [](PKSPIN_LOCK l) { return *l != 0; });
}

PVOID interrupt_service_begin() {
    const int processor = g_on_other ? 1 : 0;
    PVOID running = reinterpret_cast<PVOID>(g_running_dpc[processor]);
    g_running_dpc[processor] = nullptr;
    return running;
}

void interrupt_service_end(PVOID running) {
    g_running_dpc[g_on_other ? 1 : 0] = reinterpret_cast<PKDEFERRED_ROUTINE>(running);
}

void other_processor_point() {
    if (!g_preempt || g_on_other || g_irql < DISPATCH_LEVEL || ntsim::detail::processor_count() < 2) return;
    const bool drawn = g_preempt_rng() % kPreemptOneIn == 0;
    const bool waiting = std::any_of(g_other_dpcs.begin(), g_other_dpcs.end(), may_run_on_other);
    if (!drawn && !waiting) return;
    g_on_other = true;
    const KIRQL interrupted = g_irql;
    g_irql = DISPATCH_LEVEL;
    if (drawn) {
        if (sim::clock_is_virtual()) {
            std::uint64_t next = kNever;
            for (const TimerEntry& e : g_timers) next = std::min(next, ticks_of(e.timer->DueTime));
            const std::uint64_t now = sim::clock_ticks();
            if (next != kNever && next > now && next - now <= kOtherProcessorStallTicks) sim::clock_set_ticks(next);
        }
        expire_timers();
    }
    for (bool ran = true; ran;) {
        ran = false;
        for (auto it = g_other_dpcs.begin(); it != g_other_dpcs.end(); ++it) {
            if (!may_run_on_other(*it)) continue;
            PKDPC dpc = *it;
            g_other_dpcs.erase(it);
            run_dpc(dpc, 1);
            ran = true;
            break;
        }
    }
    g_irql = interrupted;
    g_on_other = false;
}

void preempt_point() {
    if (g_irql >= DISPATCH_LEVEL) other_processor_point();
    if (!g_preempt || g_preempting || g_irql != PASSIVE_LEVEL || g_draining) return;
    if (g_preempt_rng() % kPreemptOneIn != 0) return;
    g_preempting = true;
    if (sim::clock_is_virtual()) {
        std::uint64_t next = kNever;
        for (const TimerEntry& e : g_timers) next = std::min(next, ticks_of(e.timer->DueTime));
        if (next != kNever && next > sim::clock_ticks()) sim::clock_set_ticks(next);
    }
    sim::hardware_poll();
    expire_timers();
    drain_dpcs();
    g_preempting = false;
}

void require_at_most_dispatch(const char* call) {
    if (g_irql > DISPATCH_LEVEL) {
        ntsim::bug_check(std::string("IRQL_NOT_LESS_OR_EQUAL: ") + call + " at IRQL " + std::to_string(g_irql));
    }
    preempt_point();
}

void drain_dpcs() {
    if (g_draining || g_on_other || g_irql >= DISPATCH_LEVEL) return;
    g_draining = true;
    // Below dispatch level this processor holds no lock: what waits on the
    // other processor's queue can run too.
    while (!g_dpcs.empty() || !g_other_dpcs.empty()) {
        std::deque<PKDPC>& queue = g_dpcs.empty() ? g_other_dpcs : g_dpcs;
        PKDPC dpc = queue.front();
        queue.pop_front();
        run_dpc(dpc, &queue == &g_other_dpcs ? 1 : 0);
    }
    g_draining = false;
}

// The handle in the current process context (system threads run in the
// system's), or the end of the table.
std::map<std::uintptr_t, HandleRecord>::iterator find_handle(HANDLE handle) {
    auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(handle));
    const ULONG process = t_self != nullptr ? 0 : g_process;
    return it != g_handles.end() && it->second.process == process ? it : g_handles.end();
}

ULONG enter_process(ULONG process) {
    const ULONG previous = g_process;
    g_process = process;
    return previous;
}

bool close_object_handle(HANDLE handle, NTSTATUS* status) {
    auto it = find_handle(handle);
    if (it == g_handles.end()) {
        if (g_handles.count(reinterpret_cast<std::uintptr_t>(handle)) == 0) return false;
        *status = STATUS_INVALID_HANDLE;  // another process's handle
        return true;
    }
    const void* object = it->second.object;
    g_handles.erase(it);
    drop_handle(object);
    release_reference(object);
    *status = STATUS_SUCCESS;
    return true;
}

}  // namespace ntsim::detail

// ---------------------------------------------------- dispatcher objects

void KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header = DISPATCHER_HEADER{};
    Event->Header.Type = Type == NotificationEvent ? kEventNotification : kEventSynchronization;
    Event->Header.SignalState = State ? 1 : 0;
}

LONG KeSetEvent(PKEVENT Event, KPRIORITY /*Increment*/, BOOLEAN /*Wait*/) {
    ntsim::detail::require_at_most_dispatch("KeSetEvent");
    if (dead(&Event->Header, "KeSetEvent")) return 0;
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    return previous;
}

LONG KeResetEvent(PKEVENT Event) {
    ntsim::detail::require_at_most_dispatch("KeResetEvent");
    if (dead(&Event->Header, "KeResetEvent")) return 0;
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PKEVENT Event) {
    if (!dead(&Event->Header, "KeClearEvent")) Event->Header.SignalState = 0;
}
LONG KeReadStateEvent(PKEVENT Event) { return dead(&Event->Header, "KeReadStateEvent") ? 0 : Event->Header.SignalState; }

void KeInitializeSemaphore(PKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    Semaphore->Header = DISPATCHER_HEADER{};
    Semaphore->Header.Type = kSemaphore;
    Semaphore->Header.SignalState = Count;
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE Semaphore, KPRIORITY /*Increment*/, LONG Adjustment, BOOLEAN /*Wait*/) {
    ntsim::detail::require_at_most_dispatch("KeReleaseSemaphore");
    LONG previous = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        ntsim::bug_check("STATUS_SEMAPHORE_LIMIT_EXCEEDED: a semaphore released past its limit");
        return previous;
    }
    Semaphore->Header.SignalState = previous + Adjustment;
    return previous;
}

LONG KeReadStateSemaphore(PKSEMAPHORE Semaphore) { return Semaphore->Header.SignalState; }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    *Timer = KTIMER{};
    Timer->Header.Type = Type == NotificationTimer ? kTimerNotification : kTimerSynchronization;
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    ntsim::detail::require_at_most_dispatch("KeSetTimerEx");
    const BOOLEAN was_set = Timer->Header.Inserted;
    if (was_set) remove_timer(Timer);
    Timer->DueTime = due_interrupt_time(DueTime.QuadPart);
    Timer->Period = Period < 0 ? 0 : Period;
    Timer->Dpc = Dpc;
    Timer->Header.SignalState = 0;
    Timer->Header.Inserted = 1;
    g_timers.push_back(TimerEntry{Timer, ++g_sequence});
    ntsim::detail::preempt_point();  // the tick may come as the call returns
    return was_set;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    ntsim::detail::require_at_most_dispatch("KeCancelTimer");
    const BOOLEAN was_set = Timer->Header.Inserted;
    if (was_set) remove_timer(Timer);
    return was_set;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState != 0 ? TRUE : FALSE; }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON /*WaitReason*/, KPROCESSOR_MODE /*WaitMode*/,
                               BOOLEAN /*Alertable*/, PLARGE_INTEGER Timeout) {
    return wait(static_cast<DISPATCHER_HEADER*>(Object), Timeout, "KeWaitForSingleObject");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE /*WaitMode*/, BOOLEAN /*Alertable*/, PLARGE_INTEGER Interval) {
    wait(nullptr, Interval, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = static_cast<LONGLONG>(system_time()); }

ULONGLONG KeQueryInterruptTime() { return interrupt_time(); }

// -------------------------------------------------------- system threads

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ACCESS_MASK /*DesiredAccess*/,
                              POBJECT_ATTRIBUTES /*ObjectAttributes*/, HANDLE /*ProcessHandle*/,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    ntsim::require_passive("PsCreateSystemThread");
    if (!g_thread_creations.empty()) {
        const NTSTATUS answer = g_thread_creations.front();
        g_thread_creations.pop_front();
        if (!NT_SUCCESS(answer)) return answer;
    }
    auto record = std::make_unique<ThreadRecord>();
    ThreadRecord* t = record.get();
    t->header.Type = kThread;
    t->start = StartRoutine;
    t->context = StartContext;
    g_objects[&t->header].thread = t;
    g_objects[&t->header].references = 1;  // the handle's
    *ThreadHandle = new_handle(&t->header);
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        ClientId->UniqueThread = *ThreadHandle;
    }
    g_threads.push_back(std::move(record));
    t->host = std::thread(thread_main, t);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS /*ExitStatus*/) {
    if (t_self == nullptr) {
        ntsim::bug_check("PsTerminateSystemThread outside a system thread");
        std::abort();
    }
    if (g_irql != PASSIVE_LEVEL) ntsim::bug_check("PsTerminateSystemThread above passive level");
    throw ThreadExit{};
}

struct OBJECT_TYPE {
    const char* name;
};

namespace {
OBJECT_TYPE g_event_type{"Event"};
POBJECT_TYPE g_event_type_pointer = &g_event_type;
}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_event_type_pointer;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK /*DesiredAccess*/, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE /*AccessMode*/, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION /*HandleInformation*/) {
    ntsim::require_passive("ObReferenceObjectByHandle");
    auto it = ntsim::detail::find_handle(Handle);
    if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
    const void* found = it->second.object;
    if (ObjectType == &g_event_type) {
        const UCHAR type = static_cast<const DISPATCHER_HEADER*>(found)->Type;
        if (type != kEventNotification && type != kEventSynchronization) return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ++g_objects[found].references;
    *Object = const_cast<void*>(found);
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID Object) {
    auto it = g_objects.find(Object);
    if (it == g_objects.end()) {
        ntsim::bug_check("ObReferenceObject of an object the kernel does not know");
        return;
    }
    ++it->second.references;
}

void ObDereferenceObject(PVOID Object) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        ntsim::bug_check("IRQL_NOT_LESS_OR_EQUAL: ObDereferenceObject at IRQL " + std::to_string(KeGetCurrentIrql()));
    }
    release_reference(Object);
    ntsim::detail::preempt_point();  // the tick may come as the call returns
}

void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 1;
    FastMutex->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        ntsim::bug_check("ExAcquireFastMutex above APC level");
        return;
    }
    if (FastMutex->Count != 1) {
        ntsim::bug_check("ExAcquireFastMutex of a fast mutex already held");
        return;
    }
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    FastMutex->Count = 0;
    FastMutex->OldIrql = old;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    if (FastMutex->Count != 0) {
        ntsim::bug_check("ExReleaseFastMutex of a fast mutex not held");
        return;
    }
    FastMutex->Count = 1;
    KeLowerIrql(FastMutex->OldIrql);
}

namespace ntsim::detail {

void add_object(const void* object) { g_objects[object].references = 1; }

void forget_object(const void* object) { g_objects.erase(object); }

int object_references(const void* object) {
    auto it = g_objects.find(object);
    return it == g_objects.end() ? 0 : it->second.references;
}

}  // namespace ntsim::detail

namespace ntsim::detail {

// A new event object of the kernel's (named, or unnamed with an empty name),
// with no reference yet.
PKEVENT new_event(const std::u16string& name, EVENT_TYPE type, BOOLEAN initial) {
    auto e = std::make_unique<KEVENT>();
    KeInitializeEvent(e.get(), type, initial);
    PKEVENT event = e.get();
    ObjectRecord& r = g_objects[event];
    r.event = std::move(e);
    r.name = name;
    return event;
}

}  // namespace ntsim::detail

PKEVENT IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandle) {
    ntsim::require_passive("IoCreateNotificationEvent");
    if (EventName == nullptr || EventName->Buffer == nullptr || EventName->Length == 0) return nullptr;
    std::u16string name(EventName->Buffer, EventName->Length / sizeof(WCHAR));
    PKEVENT event = ntsim::named_event(name);
    if (event == nullptr) event = ntsim::detail::new_event(name, NotificationEvent, FALSE);
    ++g_objects[event].references;
    *EventHandle = new_handle(event);
    return event;
}

// --------------------------------------------------------------- control

namespace ntsim {

void set_bug_check_handler(BugCheckHandler handler) { g_bug_check_handler = handler ? handler : &abort_handler; }

void bug_check(const std::string& text) {
    g_bug_checks.push_back(text);
    g_bug_check_handler(text);
}

void require_passive(const char* call) {
    if (g_irql >= DISPATCH_LEVEL) {
        bug_check(std::string("IRQL_NOT_LESS_OR_EQUAL: ") + call + " at IRQL " + std::to_string(g_irql));
    }
    detail::preempt_point();
}

void process_end(ULONG process) {
    std::vector<const void*> closed;
    for (auto it = g_handles.begin(); it != g_handles.end();) {
        if (it->second.process == process) {
            closed.push_back(it->second.object);
            it = g_handles.erase(it);
        } else {
            ++it;
        }
    }
    for (const void* object : closed) {
        drop_handle(object);
        release_reference(object);
    }
}

void set_clock_interval(ULONG hundred_ns) { g_clock_interval = hundred_ns != 0 ? hundred_ns : kDefaultClockInterval; }
ULONG clock_interval() { return g_clock_interval; }

void thread_creation_results(std::vector<NTSTATUS> results) {
    g_thread_creations.assign(results.begin(), results.end());
}

void register_access_point() {
    if (detail::processor_count() >= 2) detail::preempt_point();
}

void set_preemption(bool on, std::uint32_t seed) {
    g_preempt = on;
    g_preempt_rng.seed(seed);
}

void clock_advance_ticks(std::uint64_t ticks) {
    if (t_self != nullptr) {
        bug_check("the clock moved by a system thread");
        return;
    }
    const std::uint64_t target = sim::clock_ticks() + ticks;
    if (g_irql >= DISPATCH_LEVEL || !sim::clock_is_virtual()) {
        sim::clock_add_ticks(ticks);
        process_now();
        return;
    }
    process_now();
    for (;;) {
        const std::uint64_t next = next_event_ticks();
        if (next > target) break;
        if (next > sim::clock_ticks()) sim::clock_set_ticks(next);
        process_now();
    }
    if (sim::clock_ticks() < target) sim::clock_set_ticks(target);
    process_now();
}

void clock_advance_ms(std::uint64_t ms) { clock_advance_ticks(ms * sim::kTicksPerMs); }

void run_due() {
    if (t_self != nullptr) return;
    process_now();
}

std::uint64_t ticks_to_next_event() {
    const std::uint64_t next = next_event_ticks();
    if (next == kNever) return kNever;
    const std::uint64_t now = sim::clock_ticks();
    return next > now ? next - now : 0;
}

std::vector<std::string> kernel_leftovers() {
    std::vector<std::string> out;
    if (g_irql != PASSIVE_LEVEL) out.push_back("IRQL left at " + std::to_string(g_irql));
    if (g_locks_held != 0) out.push_back(std::to_string(g_locks_held) + " spin lock(s) held");
    if (!g_timers.empty()) out.push_back(std::to_string(g_timers.size()) + " timer(s) set");
    if (!g_dpcs.empty() || !g_other_dpcs.empty()) {
        out.push_back(std::to_string(g_dpcs.size() + g_other_dpcs.size()) + " DPC(s) queued");
    }
    std::size_t alive = 0;
    for (const auto& t : g_threads) alive += t->state != ThreadState::Ended;
    if (alive != 0) out.push_back(std::to_string(alive) + " system thread(s) not ended");
    if (!g_handles.empty()) out.push_back(std::to_string(g_handles.size()) + " kernel handle(s) open");
    // References a driver took on a thread or an event and never dropped
    // (what open handles hold is counted above).
    int held = 0;
    for (const auto& [object, record] : g_objects) {
        if (record.thread != nullptr || record.event) held += std::max(0, record.references - record.handles);
    }
    if (held != 0) out.push_back(std::to_string(held) + " object reference(s) held");
    if (const int files = detail::driver_file_references(); files != 0) {
        out.push_back(std::to_string(files) + " file object reference(s) held by drivers");
    }
    if (detail::interrupts_connected() != 0) {
        out.push_back(std::to_string(detail::interrupts_connected()) + " interrupt(s) connected");
    }
    return out;
}

const std::vector<std::string>& bug_checks() { return g_bug_checks; }

namespace {
ULONG g_os_major = 4;
ULONG g_os_minor = 0;
unsigned g_debug_breaks = 0;
std::function<void()> g_debugger;
}  // namespace

unsigned debug_breaks() { return g_debug_breaks; }

void attach_debugger(std::function<void()> at_break) { g_debugger = std::move(at_break); }

void os_version(ULONG* major, ULONG* minor) {
    *major = g_os_major;
    *minor = g_os_minor;
}

void set_os_version(ULONG major, ULONG minor) {
    g_os_major = major;
    g_os_minor = minor;
}

void kernel_reset() {
    KdComPortInUse = nullptr;
    g_preempt = false;
    g_preempting = false;
    g_os_major = 4;
    g_os_minor = 0;
    g_debug_breaks = 0;
    g_debugger = nullptr;
    g_irql = PASSIVE_LEVEL;
    for (auto& t : g_threads) {
        if (t->state == ThreadState::Ended) continue;
        t->kill = true;
        run_thread(t.get());
    }
    for (auto& t : g_threads) {
        if (t->host.joinable()) t->host.join();
    }
    g_threads.clear();
    g_handles.clear();
    g_process = 0;
    g_objects.clear();
    g_dead_events.clear();
    g_clock_interval = kDefaultClockInterval;
    g_thread_creations.clear();
    g_next_handle = kFirstHandle;
    // The objects themselves may be gone with the test that owned them: they
    // are forgotten, not touched.
    g_timers.clear();
    g_dpcs.clear();
    g_other_dpcs.clear();
    g_on_other = false;
    g_routine_locks.clear();
    g_running_dpc[0] = g_running_dpc[1] = nullptr;
    g_draining = false;
    g_settling = false;
    detail::interrupts_reset();
    g_locks_held = 0;
    g_cancel_lock = 0;
    g_irql = PASSIVE_LEVEL;
    g_bug_checks.clear();
}

PKEVENT named_event(const std::u16string& name) {
    for (auto& [object, record] : g_objects) {
        if (record.event && !record.name.empty() && same_name(record.name, name)) return record.event.get();
    }
    return nullptr;
}

HANDLE program_open_event(const std::u16string& name, EVENT_TYPE type, BOOLEAN initial, bool create, bool* existed) {
    require_passive("program_open_event");
    PKEVENT event = name.empty() ? nullptr : named_event(name);
    if (existed != nullptr) *existed = event != nullptr;
    if (event == nullptr) {
        if (!create) return nullptr;
        event = detail::new_event(name, type, initial);
    }
    ++g_objects[event].references;
    const ULONG previous = detail::enter_process(kProgramProcess);
    HANDLE handle = new_handle(event);
    detail::enter_process(previous);
    return handle;
}

PKEVENT program_event(HANDLE handle) {
    auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == g_handles.end() || it->second.process != kProgramProcess) return nullptr;
    auto object = g_objects.find(it->second.object);
    return object == g_objects.end() || !object->second.event ? nullptr : object->second.event.get();
}

bool program_close(HANDLE handle) {
    if (program_event(handle) == nullptr) return false;
    const ULONG previous = detail::enter_process(kProgramProcess);
    NTSTATUS status = STATUS_SUCCESS;
    const bool closed = detail::close_object_handle(handle, &status) && NT_SUCCESS(status);
    detail::enter_process(previous);
    return closed;
}

}  // namespace ntsim

void DbgBreakPoint() {
    ++ntsim::g_debug_breaks;
    if (ntsim::g_debugger) ntsim::g_debugger();
}

BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion) {
    ULONG major = 0, minor = 0;
    ntsim::os_version(&major, &minor);
    if (MajorVersion != nullptr) *MajorVersion = major;
    if (MinorVersion != nullptr) *MinorVersion = minor;
    if (BuildNumber != nullptr) *BuildNumber = 1381;
    if (CSDVersion != nullptr) CSDVersion->Length = 0;
    return FALSE;
}
