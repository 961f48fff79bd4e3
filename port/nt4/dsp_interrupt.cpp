#include "port/nt4/dsp_interrupt.h"

#include "controller/datapump/dsp.h"
#include "platform/nt/ntkern.h"

namespace port_nt4 {

namespace {

ULONG g_line;
bool g_connected = false;

BOOLEAN dsp_service(PVOID) { return modem::dp_dsp_isr() ? 1 : 0; }

}  // namespace

void connect_dsp_interrupt(std::uint32_t line) {
    disconnect_dsp_interrupt();
    g_line = line;
    g_connected = true;
    ntsim::connect_interrupt(line, &dsp_service, nullptr);
}

void disconnect_dsp_interrupt() {
    if (!g_connected) return;
    ntsim::disconnect_interrupt(g_line);
    g_connected = false;
}

}  // namespace port_nt4
