// Interrupt dispatch of the kernel stand-in over the simulated machine's
// interrupt lines.
#include <array>

#include "platform/nt/ntkern.h"
#include "sim/irq.h"

namespace ntsim {

namespace {

struct Connection {
    InterruptService service = nullptr;
    PVOID context = nullptr;
};

std::array<Connection, sim::kIrqLines> g_connections;

void dispatch() {
    for (unsigned line = 0; line < g_connections.size(); ++line) {
        const Connection& c = g_connections[line];
        if (c.service != nullptr && sim::irq_asserted(line)) c.service(c.context);
    }
}

}  // namespace

void connect_interrupt(ULONG line, InterruptService service, PVOID context) {
    if (line >= g_connections.size()) return;
    g_connections[line] = Connection{service, context};
    set_hardware_poll(&dispatch);
}

void disconnect_interrupt(ULONG line) {
    if (line >= g_connections.size()) return;
    g_connections[line] = Connection{};
    for (const Connection& c : g_connections) {
        if (c.service != nullptr) return;
    }
    set_hardware_poll(nullptr);
}

}  // namespace ntsim
