#include "platform/nt/hal.h"
#include "platform/nt/ke_internal.h"

#include "platform/nt/trace.h"
#include "sim/bus.h"

PUCHAR KdComPortInUse = nullptr;

namespace {

// A port access is a call into the stand-in: a pre-emption point.
std::uint16_t port_of(const void* p) {
    ntsim::detail::preempt_point();
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Port accesses in the trace: "in" with the value read, "out" with the one
// written; b, w and d give the width.
std::uint32_t traced_in(std::uint16_t port, int width) {
    const std::uint32_t value = sim::io_read(port, width);
    if (ntsim::tracing(ntsim::TraceKind::Port))
        ntsim::trace(ntsim::TraceKind::Port, "in  0x%04X.%c 0x%0*X", port, width == 1 ? 'b' : width == 2 ? 'w' : 'd',
                     width * 2, value);
    return value;
}

void traced_out(std::uint16_t port, std::uint32_t value, int width) {
    if (ntsim::tracing(ntsim::TraceKind::Port))
        ntsim::trace(ntsim::TraceKind::Port, "out 0x%04X.%c 0x%0*X", port, width == 1 ? 'b' : width == 2 ? 'w' : 'd',
                     width * 2, value);
    sim::io_write(port, value, width);
}

}  // namespace

UCHAR READ_PORT_UCHAR(PUCHAR Port) { return static_cast<UCHAR>(traced_in(port_of(Port), 1)); }
USHORT READ_PORT_USHORT(PUSHORT Port) { return static_cast<USHORT>(traced_in(port_of(Port), 2)); }
ULONG READ_PORT_ULONG(PULONG Port) { return traced_in(port_of(Port), 4); }
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) { traced_out(port_of(Port), Value, 1); }
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) { traced_out(port_of(Port), Value, 2); }
void WRITE_PORT_ULONG(PULONG Port, ULONG Value) { traced_out(port_of(Port), Value, 4); }
