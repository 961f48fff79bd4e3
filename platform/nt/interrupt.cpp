// Interrupt objects of the kernel stand-in over the simulated machine's
// interrupt lines: the machine's hardware poll runs the service routine of
// every asserted level-sensitive line, and of every latched line that rose
// since, whose level is above the processor's.
#include <array>
#include <memory>
#include <vector>

#include "platform/nt/ke_internal.h"
#include "platform/nt/ntke.h"
#include "sim/clock.h"
#include "sim/irq.h"

struct KINTERRUPT {
    PKSERVICE_ROUTINE routine;
    PVOID context;
    PKSPIN_LOCK lock;
    KSPIN_LOCK own_lock;
    ULONG vector;
    unsigned line;
    KIRQL irql;
    KIRQL synchronize_irql;
    KINTERRUPT_MODE mode;
    BOOLEAN shared;
    KAFFINITY affinity;
};

namespace {

constexpr ULONG kPrimaryVector = 0x30;

std::vector<std::unique_ptr<KINTERRUPT>> g_interrupts;  // in connection order

// The machine's processors.
KAFFINITY g_processors = 1;

// The interrupt controller's view of each line for latched connections:
// the level it saw last, and a rising edge not yet delivered. An edge is
// latched whatever the processor's level, and delivered once; a device that
// asserts a line already high makes none.
std::array<bool, sim::kIrqLines> g_line_seen{};
std::array<bool, sim::kIrqLines> g_edge{};

void sample_lines() {
    for (unsigned line = 0; line < sim::kIrqLines; ++line) {
        const bool level = sim::irq_asserted(line);
        if (level && !g_line_seen[line]) g_edge[line] = true;
        g_line_seen[line] = level;
    }
}

// Runs the routine at the interrupt's level holding its spin lock.
BOOLEAN synchronized(KINTERRUPT* i, BOOLEAN (*routine)(KINTERRUPT*, PVOID), PVOID context) {
    KIRQL old;
    KeRaiseIrql(i->synchronize_irql, &old);
    KeAcquireSpinLockAtDpcLevel(i->lock);
    BOOLEAN result = routine(i, context);
    KeReleaseSpinLockFromDpcLevel(i->lock);
    KeLowerIrql(old);
    return result;
}

void dispatch() {
    sample_lines();
    for (std::size_t n = 0; n < g_interrupts.size(); ++n) {
        KINTERRUPT* i = g_interrupts[n].get();
        if (KeGetCurrentIrql() >= i->synchronize_irql) continue;
        // Held by the code the other processor interrupted: the interrupt
        // waits until it comes free.
        if (*i->lock != 0) continue;
        if (i->mode == Latched) {
            if (!g_edge[i->line]) continue;
            g_edge[i->line] = false;
        } else if (!sim::irq_asserted(i->line)) {
            continue;
        }
        PVOID interrupted = ntsim::detail::interrupt_service_begin();
        synchronized(
            i, [](KINTERRUPT* in, PVOID) { return in->routine(in, in->context); }, nullptr);
        ntsim::detail::interrupt_service_end(interrupted);
    }
}

}  // namespace

ULONG HalGetInterruptVector(INTERFACE_TYPE InterfaceType, ULONG /*BusNumber*/, ULONG BusInterruptLevel,
                            ULONG /*BusInterruptVector*/, PKIRQL Irql, PKAFFINITY Affinity) {
    const bool bus_known =
        InterfaceType == Isa || InterfaceType == Eisa || InterfaceType == Internal || InterfaceType == PCIBus;
    if (!bus_known || BusInterruptLevel >= sim::kIrqLines) {
        *Irql = 0;
        *Affinity = 0;
        return 0;
    }
    *Irql = static_cast<KIRQL>(PROFILE_LEVEL - BusInterruptLevel);
    *Affinity = g_processors;
    return kPrimaryVector + BusInterruptLevel;
}

NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                            PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                            KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector,
                            KAFFINITY ProcessorEnableMask, BOOLEAN /*FloatingSave*/) {
    ntsim::require_passive("IoConnectInterrupt");
    if (Vector < kPrimaryVector || Vector >= kPrimaryVector + sim::kIrqLines || (ProcessorEnableMask & 1) == 0 ||
        (ProcessorEnableMask & ~g_processors) != 0 || SynchronizeIrql < Irql || Irql <= DISPATCH_LEVEL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A vector already connected is shared only when every connection to
    // it, this one too, asks to share it in the same mode.
    for (const auto& other : g_interrupts) {
        if (other->vector == Vector && (!other->shared || !ShareVector || other->mode != InterruptMode)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    auto i = std::make_unique<KINTERRUPT>();
    i->routine = ServiceRoutine;
    i->context = ServiceContext;
    i->own_lock = 0;
    i->lock = SpinLock != nullptr ? SpinLock : &i->own_lock;
    i->vector = Vector;
    i->line = Vector - kPrimaryVector;
    i->irql = Irql;
    i->synchronize_irql = SynchronizeIrql;
    i->mode = InterruptMode;
    i->shared = ShareVector;
    i->affinity = ProcessorEnableMask;
    *InterruptObject = i.get();
    // A latched line already high when connected: the edge that raised it
    // waits in the controller.
    if (InterruptMode == Latched && sim::irq_asserted(i->line) && !g_line_seen[i->line]) g_edge[i->line] = true;
    g_line_seen[i->line] = sim::irq_asserted(i->line);
    g_interrupts.push_back(std::move(i));
    sim::set_hardware_poll(&dispatch);
    return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT InterruptObject) {
    ntsim::require_passive("IoDisconnectInterrupt");
    for (auto it = g_interrupts.begin(); it != g_interrupts.end(); ++it) {
        if (it->get() == InterruptObject) {
            g_interrupts.erase(it);
            break;
        }
    }
    if (g_interrupts.empty()) sim::set_hardware_poll(nullptr);
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext) {
    struct Call {
        PKSYNCHRONIZE_ROUTINE routine;
        PVOID context;
    } call{SynchronizeRoutine, SynchronizeContext};
    return synchronized(
        Interrupt,
        [](KINTERRUPT*, PVOID c) {
            auto* p = static_cast<Call*>(c);
            return p->routine(p->context);
        },
        &call);
}

namespace ntsim::detail {

void interrupts_reset() {
    if (!g_interrupts.empty()) sim::set_hardware_poll(nullptr);
    g_interrupts.clear();
    g_processors = 1;
    g_line_seen.fill(false);
    g_edge.fill(false);
}

std::size_t interrupts_connected() { return g_interrupts.size(); }

unsigned processor_count() {
    unsigned n = 0;
    for (KAFFINITY p = g_processors; p != 0; p &= p - 1) ++n;
    return n;
}

}  // namespace ntsim::detail

namespace ntsim {

void set_processors(KAFFINITY processors) { g_processors = processors != 0 ? processors : 1; }

std::vector<InterruptConnection> interrupt_connections() {
    std::vector<InterruptConnection> out;
    for (const auto& i : g_interrupts) out.push_back(InterruptConnection{i->line, i->mode, i->shared, i->affinity});
    return out;
}

}  // namespace ntsim
