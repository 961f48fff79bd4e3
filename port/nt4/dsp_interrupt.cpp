/*
 * Keeps at most one interrupt object for the card: connecting first drops the object held before,
 * then turns the ISA line into a vector and attaches DudadInterruptServiceRoutine to it.
 */
#include "port/nt4/dsp_interrupt.h"

#include "port/nt4/dudad.h"

namespace port_nt4 {

namespace {

PKINTERRUPT g_interrupt = nullptr;

}  // namespace

bool connect_dsp_interrupt(std::uint32_t line) {
    disconnect_dsp_interrupt();
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    ULONG vector = HalGetInterruptVector(Isa, 0, line, line, &irql, &affinity);
    if (vector == 0) return false;
    // Edge-triggered and unshared; masking the affinity with 1 leaves the first processor only.
    return NT_SUCCESS(IoConnectInterrupt(&g_interrupt, &DudadInterruptServiceRoutine, nullptr, nullptr, vector, irql, irql,
                                         Latched, FALSE, affinity & 1, FALSE));
}

void disconnect_dsp_interrupt() {
    if (g_interrupt == nullptr) return;
    IoDisconnectInterrupt(g_interrupt);
    g_interrupt = nullptr;
}

}  // namespace port_nt4
