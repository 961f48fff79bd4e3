#include "platform/nt/hal.h"
#include "platform/nt/ke_internal.h"

#include "sim/bus.h"

PUCHAR KdComPortInUse = nullptr;

namespace {

// A port access is a call into the stand-in: a pre-emption point.
std::uint16_t port_of(const void* p) {
    ntsim::detail::preempt_point();
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

UCHAR READ_PORT_UCHAR(PUCHAR Port) { return static_cast<UCHAR>(sim::io_read(port_of(Port), 1)); }
USHORT READ_PORT_USHORT(PUSHORT Port) { return static_cast<USHORT>(sim::io_read(port_of(Port), 2)); }
ULONG READ_PORT_ULONG(PULONG Port) { return sim::io_read(port_of(Port), 4); }
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) { sim::io_write(port_of(Port), Value, 1); }
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) { sim::io_write(port_of(Port), Value, 2); }
void WRITE_PORT_ULONG(PULONG Port, ULONG Value) { sim::io_write(port_of(Port), Value, 4); }
