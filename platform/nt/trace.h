// Kernel stand-in: the trace a person reads to follow a request across a
// driver. The stand-in reports, one line each, what a driver prints with
// DbgPrint, every request the I/O manager hands a driver (IoCallDriver) and
// every completion (IoCompleteRequest), every port access through the HAL,
// and the Plug-and-Play and power manager's transitions (a driver added, a
// Plug-and-Play request and its answer, the system's and a device's power
// state). Off until a sink is set; off, each trace point costs one pointer
// check.
#pragma once

#include <string>
#include <string_view>

#include "platform/nt/ntkern.h"

namespace ntsim {

enum class TraceKind { Debug, Request, Port, Pnp, Power };
// "dbg", "irp", "port", "pnp", "power".
const char* to_string(TraceKind kind);

class TraceSink {
public:
    virtual ~TraceSink() = default;
    // One event, without a line end.
    virtual void event(TraceKind kind, std::string_view text) = 0;
};

constexpr unsigned trace_bit(TraceKind kind) { return 1u << static_cast<unsigned>(kind); }
inline constexpr unsigned kAllTraceKinds = 0x1F;

namespace detail {
extern TraceSink* g_trace_sink;
extern unsigned g_trace_kinds;
}  // namespace detail

// The sink (null: tracing off) and the kinds it takes (trace_bit of each).
// Kept until set again; kernel_reset leaves it.
void set_trace_sink(TraceSink* sink, unsigned kinds = kAllTraceKinds);
inline bool tracing(TraceKind kind) {
    return detail::g_trace_sink != nullptr && (detail::g_trace_kinds & trace_bit(kind)) != 0;
}
// Formats an event for the sink; call only when tracing(kind).
void trace(TraceKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Names for the trace lines: a request's major function, a Plug-and-Play
// or power request's minor function ("0x1F" for one without a name).
std::string major_name(UCHAR major);
std::string minor_name(UCHAR major, UCHAR minor);

}  // namespace ntsim
