/*
 * Keeps at most one interrupt object for the controller's interrupt body: connecting first drops
 * the earlier one, then passes the vector, level and processors the HAL answers to the kernel.
 */
#include "port/serial/dsp_interrupt.h"

#include "port/serial/dudad.h"

namespace port_nt4 {

namespace {

PKINTERRUPT g_interrupt = nullptr;

}  // namespace

bool connect_dsp_interrupt(INTERFACE_TYPE bus_type, ULONG bus, ULONG level, ULONG vector, KINTERRUPT_MODE mode,
                           BOOLEAN shared, KAFFINITY affinity) {
    disconnect_dsp_interrupt();
    KIRQL irql = 0;
    KAFFINITY processors = 0;
    const ULONG system_vector = HalGetInterruptVector(bus_type, bus, level, vector, &irql, &processors);
    if (system_vector == 0) return false;
    return NT_SUCCESS(IoConnectInterrupt(&g_interrupt, &DudadInterruptServiceRoutine, nullptr, nullptr, system_vector,
                                         irql, irql, mode, shared, affinity != 0 ? affinity : processors, FALSE));
}

bool connect_dsp_interrupt(std::uint32_t line) { return connect_dsp_interrupt(Isa, 0, line, line, Latched, FALSE, 1); }

void disconnect_dsp_interrupt() {
    if (g_interrupt == nullptr) return;
    IoDisconnectInterrupt(g_interrupt);
    // Cleared so that a second disconnect, or the one at the start of each connect, does nothing.
    g_interrupt = nullptr;
}

}  // namespace port_nt4
