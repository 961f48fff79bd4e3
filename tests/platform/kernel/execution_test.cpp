// The kernel stand-in's execution model on the virtual clock: levels, spin
// locks, DPCs, timers, interrupts, waits and system threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/nt/hal.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntreg.h"
#include "sim/irq.h"

namespace {

// The log that DPCs, service routines and test bodies append to. Tests compare it as a whole
// vector, so an entry too many, too few or out of order fails them. It is global and outlives a
// test, so whatever needs it empty has to clear it first.
std::vector<std::string> g_trace;

class Kernel : public ::testing::Test {
protected:
    // Each test starts at exactly 1000 ms of virtual time. The expected strings hold absolute
    // times, so a 10 ms timer set at the start shows up as 1010.
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::clock_set_read_quantum(0);
        g_trace.clear();
    }
    // Lowers every interrupt line so that a line left up does not reach the next test as a pending
    // interrupt, and sets the clock's read quantum to 1. Timers and threads are not touched here:
    // they mostly live on a test's stack, so the test itself must cancel or end them before it
    // returns.
    void TearDown() override {
        for (unsigned line = 0; line < sim::kIrqLines; ++line) sim::irq_set(line, false);
        ntsim::clock_set_read_quantum(1);
    }
};

// NT counts time in units of 100 ns, and a negative value means relative to now: 10 ms becomes
// -100000.
LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// The interrupt time is in 100 ns units as well. The division cuts off, so a moment inside a
// millisecond reads as its start.
ULONGLONG now_ms() { return KeQueryInterruptTime() / 10000; }

// The context must be a C string, the label of the entry. An entry reads label@milliseconds:level,
// so "tick@1010:2" is the DPC labelled tick run at 1010 ms at DISPATCH_LEVEL. The string is only
// read, which is why callers may cast the const away from a literal.
void trace_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    g_trace.push_back(static_cast<const char*>(context) + std::string("@") + std::to_string(now_ms()) + ":" +
                      std::to_string(KeGetCurrentIrql()));
}

TEST_F(Kernel, PeriodicTimerGivesExactly100TicksPerSecondAtDispatchLevel) {
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, trace_dpc, const_cast<char*>("tick"));
    // The answer tells whether the timer was already set, which a fresh one is not. The first
    // expiry is at 1010 and the period is 10 ms, so advancing to 2000 gives 1010, 1020, ... 2000:
    // 100 ticks, the one at the very end included.
    EXPECT_FALSE(KeSetTimerEx(&timer, relative_ms(10), 10, &dpc));
    ntsim::clock_advance_ms(1000);
    ASSERT_EQ(g_trace.size(), 100u);
    EXPECT_EQ(g_trace.front(), "tick@1010:2");
    EXPECT_EQ(g_trace.back(), "tick@2000:2");
    // A periodic timer stays set after each expiry, so the first cancel finds it and the second
    // finds nothing.
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    ntsim::clock_advance_ms(100);
    EXPECT_EQ(g_trace.size(), 100u) << "a cancelled timer stays quiet";
}

TEST_F(Kernel, TimersExpireInOrderOfDueTimeThenOfSetting) {
    KTIMER a, b, c;
    KDPC da, db, dc;
    KeInitializeTimer(&a);
    KeInitializeTimer(&b);
    KeInitializeTimerEx(&c, SynchronizationTimer);
    KeInitializeDpc(&da, trace_dpc, const_cast<char*>("a"));
    KeInitializeDpc(&db, trace_dpc, const_cast<char*>("b"));
    KeInitializeDpc(&dc, trace_dpc, const_cast<char*>("c"));
    // Expected order: b is moved from 20 to 25 ms and fires first at 1025. Then a and c are both
    // due at 1030, and a comes first because it was set first.
    KeSetTimer(&a, relative_ms(30), &da);
    KeSetTimer(&b, relative_ms(20), &db);
    KeSetTimer(&c, relative_ms(30), &dc);
    EXPECT_TRUE(KeSetTimer(&b, relative_ms(25), &db)) << "setting anew answers that it was set";
    // At 1024 the first due time of b, 1020, has passed without an entry: setting a timer anew
    // replaces its old due time and does not add a second expiry.
    ntsim::clock_advance_ms(24);
    EXPECT_TRUE(g_trace.empty());
    EXPECT_FALSE(KeReadStateTimer(&b));
    ntsim::clock_advance_ms(100);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"b@1025:2", "a@1030:2", "c@1030:2"}));
    EXPECT_TRUE(KeReadStateTimer(&a)) << "an expired timer is signalled";
    EXPECT_EQ(KeWaitForSingleObject(&c, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // A time-out of zero polls: the wait answers at once from the object's present state. The wait
    // before it took the signal of c, so this one finds nothing. A timer from plain
    // KeInitializeTimer, such as a, is a notification timer and would stay signalled.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&c, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT)
        << "a synchronization timer is reset by the wait it satisfies";
}

// Timers due at the same moment expire one after the other: a DPC of one
// that cancels or sets anew another still due keeps that one from firing
// (a driver's timeout DPC would otherwise find its request gone).
struct TimerPair {
    KTIMER first, second;
    KDPC first_dpc, second_dpc;
    bool set_again = false;
};

// Runs as the DPC of the first timer while the second, due at the same moment, is still queued.
// When it cancels, it logs whether the cancel found the timer set, which separates a timer that
// was still waiting from one that had already expired.
void cancel_the_other(PKDPC, PVOID context, PVOID, PVOID) {
    auto* p = static_cast<TimerPair*>(context);
    g_trace.push_back("first@" + std::to_string(now_ms()));
    if (p->set_again)
        KeSetTimer(&p->second, relative_ms(5), &p->second_dpc);
    else
        g_trace.push_back(KeCancelTimer(&p->second) ? "cancelled" : "not cancelled");
}

void the_other(PKDPC, PVOID, PVOID, PVOID) { g_trace.push_back("second@" + std::to_string(now_ms())); }

TEST_F(Kernel, ATimerCancelledOrSetAnewByADpcOfTheSameMomentDoesNotFire) {
    for (bool set_again : {false, true}) {
        SCOPED_TRACE(set_again ? "set anew" : "cancelled");
        g_trace.clear();
        TimerPair p;
        p.set_again = set_again;
        KeInitializeTimer(&p.first);
        KeInitializeTimer(&p.second);
        KeInitializeDpc(&p.first_dpc, cancel_the_other, &p);
        KeInitializeDpc(&p.second_dpc, the_other, &p);
        // SetUp does not run between the two passes, so times are taken from the current clock.
        // The first pass runs from 1000 to 1020 and expects the first DPC at 1010. The second
        // starts at 1020 and expects 1030 for the first timer and 1035 for the one set anew.
        const ULONGLONG start = now_ms();
        KeSetTimer(&p.first, relative_ms(10), &p.first_dpc);
        KeSetTimer(&p.second, relative_ms(10), &p.second_dpc);
        ntsim::clock_advance_ms(20);
        const std::string at = std::to_string(start + 10);
        if (set_again)
            EXPECT_EQ(g_trace, (std::vector<std::string>{"first@" + at, "second@" + std::to_string(start + 15)}));
        else
            EXPECT_EQ(g_trace, (std::vector<std::string>{"first@" + at, "cancelled"}));
        // The pair goes out of scope at the end of this pass, so its second timer must not stay
        // queued. Cancelling one that is no longer set does no harm.
        KeCancelTimer(&p.second);
    }
}

TEST_F(Kernel, HeldSpinLockKeepsTheTickOut) {
    KTIMER timer;
    KDPC dpc;
    KSPIN_LOCK lock;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, trace_dpc, const_cast<char*>("tick"));
    KeInitializeSpinLock(&lock);
    KeSetTimerEx(&timer, relative_ms(10), 10, &dpc);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The lock holds the processor at DISPATCH_LEVEL, where no DPC can start. The expiries at
    // 1010, 1020 and 1030 pass in this time, yet after the release there is a single tick, stamped
    // with the time it ran, 1035.
    ntsim::clock_advance_ms(35);
    EXPECT_TRUE(g_trace.empty());
    KeReleaseSpinLock(&lock, old);
    ntsim::run_due();
    EXPECT_EQ(g_trace, std::vector<std::string>{"tick@1035:2"}) << "periods that passed under the lock are lost";
    KeCancelTimer(&timer);
}

TEST_F(Kernel, DpcQueuesOnceAndRunsWhenTheLevelDrops) {
    KDPC dpc;
    KeInitializeDpc(&dpc, trace_dpc, const_cast<char*>("d"));
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    // A DPC object can be in the queue only once. The second insert answers FALSE and adds no run,
    // so lowering the level gives one entry and not two.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(g_trace.empty());
    KeLowerIrql(old);
    EXPECT_EQ(g_trace, std::vector<std::string>{"d@1000:2"});

    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // Taken out before the level drops, the DPC never runs: the trace still has its one entry from
    // the first half after KeLowerIrql.
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KeLowerIrql(old);
    EXPECT_EQ(g_trace.size(), 1u);

    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_EQ(g_trace.size(), 2u) << "queued at passive level it runs at once";
}

// ------------------------------------------------------------- interrupts

constexpr ULONG kLine = 10;
// These three are set to 0 by the test that counts interrupts. The depth goes up on entry to the
// service routine and down on exit, so a maximum of 1 shows that no run started inside another.
int g_isr_depth = 0;
int g_isr_max_depth = 0;
int g_isr_runs = 0;
// Global because the service routine is connected with a null context and has no other way to find
// it. It must be initialised before the line is raised, since each run of the routine queues it.
KDPC g_isr_dpc;

// Gives the kernel every chance to go wrong: the port read is a point where interrupts are taken
// and the line is still up, so a nested run would raise the maximum depth to 2, and the clock step
// makes the test's 10 ms timer due. The line goes down before the return, and the DPC queued here
// has to wait until the level drops.
BOOLEAN test_isr(PKINTERRUPT, PVOID) {
    ++g_isr_runs;
    g_isr_max_depth = std::max(g_isr_max_depth, ++g_isr_depth);
    g_trace.push_back("isr:" + std::to_string(KeGetCurrentIrql()));
    READ_PORT_UCHAR(port_address<UCHAR>(0x2F0));  // a hardware access while the line is still up
    ntsim::clock_advance_ms(50);                   // and the clock moves under the service routine
    sim::irq_set(kLine, false);
    KeInsertQueueDpc(&g_isr_dpc, nullptr, nullptr);
    --g_isr_depth;
    return TRUE;
}

TEST_F(Kernel, InterruptRunsAtDeviceLevelNeverNestedAndItsDpcAfterIt) {
    g_isr_depth = g_isr_max_depth = g_isr_runs = 0;
    KTIMER timer;
    KDPC tick;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&tick, trace_dpc, const_cast<char*>("tick"));
    KeInitializeDpc(&g_isr_dpc, trace_dpc, const_cast<char*>("isr-dpc"));
    KeSetTimerEx(&timer, relative_ms(10), 10, &tick);

    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    ULONG vector = HalGetInterruptVector(Isa, 0, kLine, kLine, &irql, &affinity);
    EXPECT_EQ(vector, 0x30u + kLine);
    EXPECT_EQ(irql, PROFILE_LEVEL - kLine);
    EXPECT_EQ(affinity, 1u);
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&interrupt, test_isr, nullptr, nullptr, vector, irql, irql, Latched, FALSE, affinity,
                                 FALSE),
              STATUS_SUCCESS);

    sim::irq_set(kLine, true);
    EXPECT_TRUE(g_trace.empty()) << "an interrupt is taken at the next hardware access, not before";
    // This read delivers the interrupt. The routine moves the clock from 1000 to 1050, then its
    // own DPC runs at 1050. The timer has been due since 1010, but its tick has not run yet when
    // the trace is compared and comes only with run_due, once, as the third entry.
    READ_PORT_UCHAR(port_address<UCHAR>(0x2F0));
    EXPECT_EQ(g_isr_runs, 1);
    EXPECT_EQ(g_isr_max_depth, 1);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"isr:" + std::to_string(irql), "isr-dpc@1050:2"}))
        << "the tick does not run inside the service routine";
    ntsim::run_due();
    EXPECT_EQ(g_trace.size(), 3u);
    EXPECT_EQ(g_trace.back(), "tick@1050:2");

    // A synchronized section keeps the interrupt out until it ends.
    struct Sync {
        // Raises the line and touches the hardware inside the synchronized section, which would
        // normally deliver the interrupt at once. The logged count still being 1, from the first
        // interrupt, shows that it was held back.
        static BOOLEAN body(PVOID) {
            sim::irq_set(kLine, true);
            READ_PORT_UCHAR(port_address<UCHAR>(0x2F0));
            g_trace.push_back("sync:" + std::to_string(g_isr_runs));
            return TRUE;
        }
    };
    g_trace.clear();
    EXPECT_TRUE(KeSynchronizeExecution(interrupt, &Sync::body, nullptr));
    // Only the first entry is checked, because the held-back interrupt may add its own entries as
    // soon as the section ends.
    EXPECT_EQ(g_trace.front(), "sync:1");
    // By the end of this access the interrupt raised in the section has been served exactly once,
    // bringing the count to 2: it was delayed, neither lost nor doubled.
    READ_PORT_UCHAR(port_address<UCHAR>(0x2F0));
    EXPECT_EQ(g_isr_runs, 2);

    // The interrupt object, the timer and the DPCs must all be given up before the check for
    // leftovers. The timer and its DPC are on this stack, so they may not stay queued past the end
    // of the test.
    IoDisconnectInterrupt(interrupt);
    KeCancelTimer(&timer);
    ntsim::run_due();
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
}

TEST_F(Kernel, BadInterruptParametersAreRefused) {
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    EXPECT_EQ(HalGetInterruptVector(Isa, 0, 16, 16, &irql, &affinity), 0u);
    PKINTERRUPT interrupt = nullptr;
    EXPECT_EQ(IoConnectInterrupt(&interrupt, test_isr, nullptr, nullptr, 0x20, 20, 20, Latched, FALSE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- threads

struct Worker {
    KSEMAPHORE go;
    KEVENT done;
    bool stop = false;
    int jobs = 0;
    std::vector<std::string> seen;
};

// Waits for one job at a time, for at most 100 ms, and logs every wake-up, including the one that
// ends it. The stop flag is read only after a wait, so whoever sets it must also release the
// semaphore to be noticed at once. PsTerminateSystemThread does not return, which is what leaves
// the loop.
void worker_thread(PVOID context) {
    auto* w = static_cast<Worker*>(context);
    for (;;) {
        // Built anew for each round and relative, so the 100 ms count from the start of each wait
        // and not from the start of the thread.
        LARGE_INTEGER timeout = relative_ms(100);
        NTSTATUS s = KeWaitForSingleObject(&w->go, Executive, KernelMode, FALSE, &timeout);
        w->seen.push_back((s == STATUS_TIMEOUT ? "timeout@" : "job@") + std::to_string(now_ms()) + ":" +
                          std::to_string(KeGetCurrentIrql()));
        if (w->stop) {
            // Must come before the termination, since nothing after that call runs.
            KeSetEvent(&w->done, 0, FALSE);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        if (s == STATUS_SUCCESS) ++w->jobs;
    }
}

// Starts the worker the way a driver does: create, reference, close.
PVOID start_worker(Worker* w) {
    // The semaphore and the event are set up before the thread exists, because its first act is to
    // wait on the semaphore. The count starts at 0, so that first wait blocks.
    KeInitializeSemaphore(&w->go, 0, 0x7FFFFFFF);
    KeInitializeEvent(&w->done, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, worker_thread, w),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    // The pointer reference keeps the thread object once the handle is closed, and it is what a
    // later wait for the thread's end uses. The caller owns it and gives it back through
    // stop_worker.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    return thread;
}

// The order matters: the flag is set first, so that the wake-up caused by the release already sees
// it. The thread object becomes signalled when the thread ends, and the wait has no time-out, so
// it returns only then. The reference is dropped last because the wait still needs the object.
void stop_worker(Worker* w, PVOID thread) {
    w->stop = true;
    KeReleaseSemaphore(&w->go, 0, 1, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}

TEST_F(Kernel, SystemThreadRunsToItsNextWaitWhenReadyAndEndsOnRequest) {
    Worker w;
    PVOID thread = start_worker(&w);
    EXPECT_TRUE(w.seen.empty()) << "a new thread starts at the next scheduling point";
    ntsim::run_due();
    EXPECT_TRUE(w.seen.empty()) << "it waits for work";

    // Two releases before the thread gets to run leave a count of 2. The thread then passes two
    // waits in a single run_due, so both jobs carry the same time, 1000, and the count is back at
    // 0.
    KeReleaseSemaphore(&w.go, 0, 1, FALSE);
    KeReleaseSemaphore(&w.go, 0, 1, FALSE);
    ntsim::run_due();
    EXPECT_EQ(w.seen, (std::vector<std::string>{"job@1000:0", "job@1000:0"}));
    EXPECT_EQ(KeReadStateSemaphore(&w.go), 0);

    // The third wait began at 1000, so time-outs come at 1100 and 1200. The next would be at 1300,
    // past the end at 1250, which makes two new entries and four in all.
    ntsim::clock_advance_ms(250);
    EXPECT_EQ(w.seen.size(), 4u);
    EXPECT_EQ(w.seen[2], "timeout@1100:0") << "the time-out wakes it when the virtual clock passes it";
    EXPECT_EQ(w.seen[3], "timeout@1200:0");

    stop_worker(&w, thread);
    EXPECT_EQ(KeReadStateEvent(&w.done), 1);
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
}

TEST_F(Kernel, OutsideWaitWithTimeOutMovesTheVirtualClock) {
    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    LARGE_INTEGER timeout = relative_ms(40);
    // The test's own code waits here, not a system thread, and nothing will set the event. The
    // wait therefore has to move the clock itself, from 1000 to 1040, where it would otherwise
    // hang.
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(now_ms(), 1040u);
    LARGE_INTEGER delay = relative_ms(5);
    // From 1040 the next clock interrupt is at 1050 with the 10 ms interval, so the 5 ms asked for
    // become 10.
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &delay), STATUS_SUCCESS);
    EXPECT_EQ(now_ms(), 1050u) << "a delay shorter than the clock interval lasts one";
    // Set while nobody waits, the event keeps its signal for the next wait, so that wait can go
    // without a time-out.
    KeSetEvent(&never, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&never), 0) << "a synchronization event is reset by the wait it satisfies";
}

TEST_F(Kernel, ResetEndsAThreadLeftWaiting) {
    Worker w;
    PVOID thread = start_worker(&w);
    ntsim::run_due();
    ASSERT_FALSE(ntsim::kernel_leftovers().empty());
    // Ends the thread while the object it points to is still alive on this stack. It also clears
    // the thread reference, which is why the pointer is not dereferenced afterwards.
    ntsim::kernel_reset();
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
    (void)thread;
    ntsim::set_bug_check_handler([](const std::string& text) { ADD_FAILURE() << "bug check: " << text; });
}

// ------------------------------------------------------- bug checks

std::vector<std::string> g_checks;

// ZwOpenKey may be called at passive level only, and as a DPC this runs at level 2. The key is
// closed if the call opens it in spite of the bug check, since a recording handler lets execution
// go on.
void registry_in_dpc(PKDPC, PVOID, PVOID, PVOID) {
    HANDLE key = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\SOFTWARE");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) ZwClose(key);
}

TEST_F(Kernel, PassiveOnlyCallsFailLoudlyAtDispatchLevel) {
    g_checks.clear();
    // The handler records the text and returns, so the offending call carries on instead of ending
    // the run. That lets one test provoke several bug checks in a row and count them.
    ntsim::set_bug_check_handler([](const std::string& text) { g_checks.push_back(text); });
    KDPC dpc;
    KeInitializeDpc(&dpc, registry_in_dpc, nullptr);
    // Queued at passive level, the DPC runs inside this call, so the check is already recorded on
    // the next line.
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    ASSERT_FALSE(g_checks.empty());
    EXPECT_EQ(g_checks.front(), "IRQL_NOT_LESS_OR_EQUAL: ZwOpenKey at IRQL 2");

    g_checks.clear();
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = relative_ms(1);
    // A wait with a time-out other than zero would block, which is not allowed under a spin lock.
    // After the check is recorded the call still answers STATUS_TIMEOUT.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    KIRQL again;
    // The lock is already held, which gives the second check. The release after it frees the lock,
    // so the last release finds it free and gives the third.
    KeAcquireSpinLock(&lock, &again);
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(g_checks.size(), 3u) << "a blocking wait at dispatch level, a lock taken twice, a lock released that is free";
    ntsim::kernel_reset();
    ntsim::set_bug_check_handler([](const std::string& text) { ADD_FAILURE() << "bug check: " << text; });
}

TEST_F(Kernel, NamedNotificationEventIsOneObjectPerName) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\TEST_EVENT");
    HANDLE h1 = nullptr, h2 = nullptr;
    PKEVENT e1 = IoCreateNotificationEvent(&name, &h1);
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(KeReadStateEvent(e1), 0);
    UNICODE_STRING other_case;
    RtlInitUnicodeString(&other_case, u"\\BaseNamedObjects\\test_event");
    // Names are compared without regard to case, so this opens the existing event. Each call still
    // gives a handle of its own, and each of the two has to be closed before the name goes.
    PKEVENT e2 = IoCreateNotificationEvent(&other_case, &h2);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(ntsim::named_event(u"\\BaseNamedObjects\\TEST_EVENT"), e1);
    KeSetEvent(e1, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(e2, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(e1), 1) << "a notification event stays signalled";
    EXPECT_EQ(ZwClose(h1), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h2), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h2), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ntsim::named_event(u"\\BaseNamedObjects\\TEST_EVENT"), nullptr) << "the last handle takes the name";
}

// ------------------------------------------------- as strict as the platform

// Sleeps and time-outs end only at a clock interrupt: a relative one lasts
// at least one clock interval, whatever it asked for; a stall is exact.
TEST_F(Kernel, DelaysAndTimeOutsLastAtLeastOneClockIntervalAndStallsAreExact) {
    struct Case {
        ULONG interval;    // 100 ns units
        LONGLONG asked;    // 100 ns units
        ULONGLONG lasted;  // 100 ns units, from 1000 ms
    };
    const Case cases[] = {
        {100000, 870, 100000},      // one character time at 115200 bit/s: 10 ms
        {156250, 870, 156250},      // 15.625 ms
        {100000, 100000, 100000},   // exactly one interval
        {100000, 150000, 200000},   // to the next clock interrupt
        {156250, 2500000, 2500000}, // 250 ms is 16 intervals of 15.625 ms
    };
    for (const Case& c : cases) {
        // Every case starts on a clock interrupt: 1000 ms is 10000000 units, which is 100
        // intervals of 100000 and 64 of 156250. Only from such a start is the expected length
        // exact, for example 150000 asked with an interval of 100000 ending at the second
        // interrupt, after 200000.
        ntsim::clock_set_ms(1000);
        ntsim::set_clock_interval(c.interval);
        EXPECT_EQ(ntsim::clock_interval(), c.interval);
        LARGE_INTEGER d;
        d.QuadPart = -c.asked;
        const ULONGLONG before = KeQueryInterruptTime();
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &d), STATUS_SUCCESS);
        // The machine's own clock counts 0.1 ms ticks: an interrupt of the
        // 15.625 ms clock falls within the tick it ends in.
        EXPECT_GE(KeQueryInterruptTime() - before, c.lasted) << c.interval << " " << c.asked;
        // The margin of 1000 units is one 0.1 ms tick: 156250 is no whole number of ticks, so the
        // clock may read up to a tick more when the delay ends.
        EXPECT_LT(KeQueryInterruptTime() - before, c.lasted + 1000) << c.interval << " " << c.asked;
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        const ULONGLONG wait_from = KeQueryInterruptTime();
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &d), STATUS_TIMEOUT);
        // The delay before may have ended a fraction of a tick past an interrupt, so the exact
        // length of this wait is not fixed. It must last at least what was asked and at least one
        // interval, and the next check ties its end to an interrupt.
        EXPECT_GE(KeQueryInterruptTime() - wait_from, std::max<ULONGLONG>(c.interval, c.asked));
        EXPECT_LT(KeQueryInterruptTime() % c.interval, 1000u) << "a time-out ends at a clock interrupt";
    }
    ntsim::clock_set_ms(1000);
    const ULONGLONG before = KeQueryInterruptTime();
    // One stall of 87 us is shorter than the 0.1 ms tick. Rounding each up would give 10000 units
    // and dropping each would give 0, both outside the margin around 8700, so the fractions have
    // to add up across calls.
    for (int i = 0; i < 10; ++i) KeStallExecutionProcessor(87);
    EXPECT_NEAR(static_cast<double>(KeQueryInterruptTime() - before), 8700.0, 1000.0)
        << "ten stalls of 87 us: 870 us, to the machine's tick, not ten clock intervals";
    ntsim::kernel_reset();
    EXPECT_EQ(ntsim::clock_interval(), 100000u);
}

std::vector<std::string> g_strict_checks;

void note_check(const std::string& text) { g_strict_checks.push_back(text); }

// Quota allocations raise where the platform raises and are for passive and
// APC level only; an event reset above dispatch level is a bug check.
TEST_F(Kernel, QuotaAllocationsRaiseAndEventCallsKeepTheirCeilings) {
    ntsim::pool_reset();
    ntsim::pool_set_quota(4096);
    struct Case {
        const char* name;
        SIZE_T bytes;
        SIZE_T pool_limit;
        NTSTATUS raised;
    };
    // Each case breaks one limit alone: 8192 bytes exceed the quota of 4096 while the pool has
    // plenty, and 2048 fit the quota but not a pool limited to 1024.
    const Case cases[] = {
        {"past the process's quota", 8192, 64u << 20, STATUS_QUOTA_EXCEEDED},
        {"more than the pool hands out", 2048, 1024, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        ntsim::pool_set_limit(c.pool_limit);
        NTSTATUS raised = STATUS_SUCCESS;
        // A marker that no allocation returns. If the call raises, the assignment never happens
        // and the marker stays, whereas a null answer would overwrite it.
        PVOID p = reinterpret_cast<PVOID>(1);
        try {
            p = ExAllocatePoolWithQuota(NonPagedPool, c.bytes);
        } catch (const NT_RAISED_STATUS& e) {
            raised = e.Status;
        }
        EXPECT_EQ(raised, c.raised) << c.name;
        EXPECT_EQ(p, reinterpret_cast<PVOID>(1)) << c.name << ": no answer at all, null neither";
        // A failed allocation may not leave a charge behind. This matters most in the second case,
        // where the quota itself had room.
        EXPECT_EQ(ntsim::pool_quota_used(), 0u) << c.name;
    }
    ntsim::pool_set_limit(64u << 20);
    // The limit is inclusive: with nothing charged, a request for exactly the quota of 4096
    // succeeds.
    PVOID p = ExAllocatePoolWithQuota(NonPagedPool, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ntsim::pool_quota_used(), 4096u);
    ExFreePool(p);

    g_strict_checks.clear();
    ntsim::set_bug_check_handler(&note_check);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // At a level that is too high the call does not raise as it does for a quota. It is a bug
    // check, and with a handler that returns the answer is null.
    EXPECT_EQ(ExAllocatePoolWithQuota(NonPagedPool, 16), nullptr);
    KEVENT e;
    // Created signalled, so that KeResetEvent, which answers the state before the reset, gives 1.
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    EXPECT_EQ(KeResetEvent(&e), 1) << "dispatch level is allowed";
    KIRQL device;
    // This is level 17, above DISPATCH_LEVEL, where resetting an event is no longer allowed. The
    // level then goes down in two steps, undoing the two raises in reverse order.
    KeRaiseIrql(PROFILE_LEVEL - kLine, &device);
    KeResetEvent(&e);
    KeLowerIrql(DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(g_strict_checks, (std::vector<std::string>{"IRQL_NOT_LESS_OR_EQUAL: ExAllocatePoolWithQuota at IRQL 2",
                                                         "IRQL_NOT_LESS_OR_EQUAL: KeResetEvent at IRQL 17"}));
    ntsim::kernel_reset();
    ntsim::pool_reset();
    ntsim::set_bug_check_handler([](const std::string& text) { ADD_FAILURE() << "bug check: " << text; });
}

// A named event keeps its name only while a handle is open: a pointer
// reference keeps the object, the next open by name makes a new event, and
// setting the object after its last reference went is a bug check.
TEST_F(Kernel, ANamedEventsNameGoesWithItsLastHandle) {
    g_strict_checks.clear();
    ntsim::set_bug_check_handler(&note_check);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\TEST_EVENT");
    HANDLE h = nullptr;
    PKEVENT first = IoCreateNotificationEvent(&name, &h);
    ASSERT_NE(first, nullptr);
    // Counted apart from the handle, so that closing the handle takes the name away but leaves the
    // object usable through the pointer.
    ObReferenceObject(first);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::named_event(u"\\BaseNamedObjects\\TEST_EVENT"), nullptr) << "the name went with the handle";
    EXPECT_EQ(ntsim::kernel_leftovers(), std::vector<std::string>{"1 object reference(s) held"});
    KeSetEvent(first, 0, FALSE);
    EXPECT_EQ(KeReadStateEvent(first), 1) << "the reference keeps the object";
    HANDLE h2 = nullptr;
    // The name no longer leads to the first event, so this creates another. The first was set just
    // before and this one reads 0, which shows that they share no state.
    PKEVENT second = IoCreateNotificationEvent(&name, &h2);
    EXPECT_NE(second, first) << "a new event of that name";
    EXPECT_EQ(KeReadStateEvent(second), 0);
    ObDereferenceObject(first);
    // Everything up to here was allowed, the setting of the nameless event included. The one check
    // recorded below therefore comes from the use after the last reference.
    EXPECT_TRUE(g_strict_checks.empty());
    KeSetEvent(first, 0, FALSE);
    EXPECT_EQ(g_strict_checks,
              std::vector<std::string>{"KeSetEvent of an event object whose last reference went (freed memory)"});
    EXPECT_EQ(ZwClose(h2), STATUS_SUCCESS);
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
    ntsim::kernel_reset();
    ntsim::set_bug_check_handler([](const std::string& text) { ADD_FAILURE() << "bug check: " << text; });
}

int g_sources_served = 0;
bool g_source_a = false;
bool g_source_b = false;
// Only the addresses of these two count: they tell the line which source is asserting it. Their
// values are never read.
const int g_a = 0;
const int g_b = 0;

// Serves one source of the line per run, as a routine that does not look
// for more work.
BOOLEAN serve_one(PKINTERRUPT, PVOID) {
    // Counts runs and not sources, so a run that finds nothing to serve would show up in the count
    // too.
    ++g_sources_served;
    // With both sources pending the first is served and the second stays up, so the line does not
    // go low after this run. The latched and the level-sensitive mode differ in exactly this
    // situation.
    if (g_source_a) {
        g_source_a = false;
        sim::irq_source_set(kLine, &g_a, false);
    } else if (g_source_b) {
        g_source_b = false;
        sim::irq_source_set(kLine, &g_b, false);
    }
    return TRUE;
}

// A latched line delivers its rising edge once: a second device asserting
// the line while it is high makes no edge and its interrupt is lost; a
// level-sensitive line is served as long as it is asserted.
TEST_F(Kernel, ALatchedLineDeliversEdgesAndALevelSensitiveOneItsLevel) {
    for (KINTERRUPT_MODE mode : {Latched, LevelSensitive}) {
        g_sources_served = 0;
        KIRQL irql = 0;
        KAFFINITY affinity = 0;
        const ULONG vector = HalGetInterruptVector(Isa, 0, kLine, kLine, &irql, &affinity);
        PKINTERRUPT interrupt = nullptr;
        ASSERT_EQ(IoConnectInterrupt(&interrupt, serve_one, nullptr, nullptr, vector, irql, irql, mode, TRUE,
                                     affinity, FALSE),
                  STATUS_SUCCESS);
        g_source_a = true;
        sim::irq_source_set(kLine, &g_a, true);
        g_source_b = true;
        sim::irq_source_set(kLine, &g_b, true);  // while the line is high
        // Four accesses are more than either mode needs, so a surplus run would be seen. Latched:
        // one run serves the first source, and the line stays high without a new edge.
        // Level-sensitive: a second run serves the other source, the line goes low and the last
        // two accesses deliver nothing.
        for (int i = 0; i < 4; ++i) READ_PORT_UCHAR(port_address<UCHAR>(0x2F0));
        if (mode == Latched) {
            EXPECT_EQ(g_sources_served, 1) << "one edge, one interrupt";
            EXPECT_TRUE(sim::irq_asserted(kLine)) << "the second device's interrupt is lost";
        } else {
            EXPECT_EQ(g_sources_served, 2) << "served while asserted";
            EXPECT_FALSE(sim::irq_asserted(kLine));
        }
        // Takes the line low, which it already is in the level-sensitive pass, and lets the kernel
        // see it low at an access. Only then does raising the first source make a new edge that a
        // latched line delivers.
        sim::irq_source_set(kLine, &g_b, false);
        g_source_b = false;
        READ_PORT_UCHAR(port_address<UCHAR>(0x2F0));
        g_source_a = true;
        sim::irq_source_set(kLine, &g_a, true);
        READ_PORT_UCHAR(port_address<UCHAR>(0x2F0));
        EXPECT_FALSE(sim::irq_asserted(kLine)) << "a new edge once the line was low";
        IoDisconnectInterrupt(interrupt);
    }
}

// The processors of the machine: what a line's affinity answers and what a
// connection may ask for.
TEST_F(Kernel, InterruptAffinityIsTheMachinesProcessors) {
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    const ULONG vector = HalGetInterruptVector(Isa, 0, kLine, kLine, &irql, &affinity);
    EXPECT_EQ(affinity, 1u);
    PKINTERRUPT interrupt = nullptr;
    // The affinity is a mask with a bit per processor. 3 asks for processors 0 and 1, while the
    // machine has only the one that the mask 1 stands for.
    EXPECT_EQ(IoConnectInterrupt(&interrupt, test_isr, nullptr, nullptr, vector, irql, irql, Latched, FALSE, 3, FALSE),
              STATUS_INVALID_PARAMETER)
        << "a processor the machine does not have";
    // The argument is a mask like the affinity, so 3 means two processors and not three. A vector
    // queried afterwards answers with it, and the connection refused above is now accepted.
    ntsim::set_processors(3);
    HalGetInterruptVector(Isa, 0, kLine, kLine, &irql, &affinity);
    EXPECT_EQ(affinity, 3u);
    ASSERT_EQ(IoConnectInterrupt(&interrupt, test_isr, nullptr, nullptr, vector, irql, irql, Latched, FALSE, 3, FALSE),
              STATUS_SUCCESS);
    EXPECT_EQ(ntsim::interrupt_connections().at(0).affinity, 3u);
    IoDisconnectInterrupt(interrupt);
    ntsim::kernel_reset();
    HalGetInterruptVector(Isa, 0, kLine, kLine, &irql, &affinity);
    EXPECT_EQ(affinity, 1u) << "one processor again after a reset";
    ntsim::set_bug_check_handler([](const std::string& text) { ADD_FAILURE() << "bug check: " << text; });
}

// With a second processor, the pre-emption points at dispatch level let the
// due tick run "on the other processor" inside code that holds a spin lock;
// once the tick's routine is seen to take that lock, it is deferred while
// the lock is held and runs when it comes free, before the level drops.
struct OtherTick {
    static inline KSPIN_LOCK lock = 0;
    static inline bool takes_lock = false;
    static inline int inside = 0;  // runs while the interrupted code held the lock
    static inline int runs = 0;
    static inline int at_release = 0;  // runs at the release, still at dispatch level
    static void dpc(PKDPC, PVOID, PVOID, PVOID) {
        ++runs;
        // The lock word is nonzero while the lock is held, so the routine can tell that it has
        // interrupted the locked section.
        if (lock != 0) ++inside;
        // Takes the lock only when it is free: taking it inside the interrupted section would be a
        // second acquisition of a held lock. A run with the lock free is what shows the kernel
        // that this routine uses it.
        if (!takes_lock || lock != 0) return;
        KeAcquireSpinLockAtDpcLevel(&lock);
        KeReleaseSpinLockFromDpcLevel(&lock);
    }
    // Seeded runs of a locked section full of pre-emption points: the runs
    // of the tick inside it, and those after the release at dispatch level.
    static int inside_for_seeds() {
        // Only this counter starts afresh on each call. The other counts run on, so a caller
        // interested in the runs at the release must zero that one itself.
        inside = 0;
        KDPC other;
        KeInitializeDpc(&other, trace_dpc, const_cast<char*>("other"));
        // The seed decides where pre-emption strikes, so the counts are summed over 20 seeds and a
        // check for more than zero does not hang on a single one.
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            ntsim::set_preemption(true, seed);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            for (int i = 0; i < 10; ++i) {
                // The pair is there for its calls, which are the pre-emption points. The DPC is
                // removed again before the level drops, so it never runs and logs nothing.
                KeInsertQueueDpc(&other, nullptr, nullptr);
                KeRemoveQueueDpc(&other);
            }
            const int before_release = runs;
            // Frees the lock but stays at DISPATCH_LEVEL. Runs counted between here and the
            // lowering below are thus due to the lock coming free and not to the drop in level.
            KeReleaseSpinLockFromDpcLevel(&lock);
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            // A tick deferred by the lock runs as it comes free.
            at_release += runs - before_release;
            KeLowerIrql(old);
            ntsim::set_preemption(false, 0);
        }
        return inside;
    }
};

TEST_F(Kernel, TheOtherProcessorRunsTheTickAtDispatchLevelUnlessItTakesALockHeldThere) {
    ntsim::set_bug_check_handler([](const std::string& text) { ADD_FAILURE() << "bug check: " << text; });
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, OtherTick::dpc, nullptr);
    KeInitializeSpinLock(&OtherTick::lock);
    OtherTick::takes_lock = false;
    OtherTick::runs = 0;
    KeSetTimerEx(&timer, relative_ms(10), 10, &dpc);
    ntsim::clock_advance_ms(20);
    EXPECT_EQ(OtherTick::inside_for_seeds(), 0) << "one processor: dispatch level keeps the tick out";

    ntsim::set_processors(3);
    EXPECT_GT(OtherTick::inside_for_seeds(), 0) << "a tick that takes no lock runs beside the locked code";

    OtherTick::takes_lock = true;
    // Must come before the seeded runs: the lock is free here, so the tick takes it and the kernel
    // learns of it. Without that knowledge a tick could still be let into the locked section.
    ntsim::clock_advance_ms(20);  // the tick is seen to take the lock
    OtherTick::at_release = 0;
    EXPECT_EQ(OtherTick::inside_for_seeds(), 0) << "deferred while its lock is held";
    EXPECT_GT(OtherTick::at_release, 0) << "and run as the lock comes free";
    KeCancelTimer(&timer);
    ntsim::clock_advance_ms(20);
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
}

// System threads can fail to start, in the order a test sets.
TEST_F(Kernel, ThreadCreationFailsAsSet) {
    // The results are used up in order: the first creation succeeds, the second fails, and the
    // third finds the list empty and succeeds as usual.
    ntsim::thread_creation_results({STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES});
    Worker first;
    PVOID thread = start_worker(&first);
    HANDLE handle = reinterpret_cast<HANDLE>(1);
    Worker second;
    // Called directly because start_worker expects success. No thread comes of it, so this worker
    // needs neither its objects initialised nor a stop.
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, worker_thread, &second),
              STATUS_INSUFFICIENT_RESOURCES);
    Worker third;
    PVOID thread3 = start_worker(&third);
    stop_worker(&first, thread);
    stop_worker(&third, thread3);
    EXPECT_TRUE(ntsim::kernel_leftovers().empty());
}

}  // namespace
