/*
 * Formats trace events and passes them to the one sink that all callers share. trace() and
 * DbgPrint first ask tracing() whether a sink is set and takes the kind, then turn their printf
 * arguments into text and call the sink's event() directly on the calling thread. set_trace_sink()
 * replaces the sink and the mask of kinds together; these two globals are the only state kept. The
 * naming functions turn request codes into words for the event texts, with hex for a code they do
 * not list.
 */
#include "platform/nt/trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/nt/ntio.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntpnp.h"

namespace ntsim {

namespace detail {
// Borrowed, never freed here: the sink must stay alive until set_trace_sink() puts another or null
// in its place.
TraceSink* g_trace_sink = nullptr;
unsigned g_trace_kinds = kAllTraceKinds;
}  // namespace detail

namespace {

std::string hex(UCHAR code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

std::string vformat(const char* format, std::va_list args) {
    char text[512];
    // vsnprintf returns the length the whole text needed, not what it wrote, so the length is held
    // to the buffer: a text needing 600 characters comes back as its first 511. A negative result
    // gives an empty text.
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) return {};
    return std::string(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n)
                                                                        : sizeof text - 1);
}

}  // namespace

const char* to_string(TraceKind kind) {
    switch (kind) {
        case TraceKind::Debug: return "dbg";
        case TraceKind::Request: return "irp";
        case TraceKind::Port: return "port";
        case TraceKind::Pnp: return "pnp";
        case TraceKind::Power: return "power";
    }
    return "?";
}

void set_trace_sink(TraceSink* sink, unsigned kinds) {
    detail::g_trace_sink = sink;
    detail::g_trace_kinds = kinds;
}

void trace(TraceKind kind, const char* format, ...) {
    // The call through g_trace_sink below depends on this test, which also covers a null sink.
    if (!tracing(kind)) return;
    std::va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    detail::g_trace_sink->event(kind, text);
}

std::string major_name(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE: return "CREATE";
        case IRP_MJ_CLOSE: return "CLOSE";
        case IRP_MJ_READ: return "READ";
        case IRP_MJ_WRITE: return "WRITE";
        case IRP_MJ_QUERY_INFORMATION: return "QUERY_INFORMATION";
        case IRP_MJ_SET_INFORMATION: return "SET_INFORMATION";
        case IRP_MJ_FLUSH_BUFFERS: return "FLUSH_BUFFERS";
        case IRP_MJ_DEVICE_CONTROL: return "DEVICE_CONTROL";
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: return "INTERNAL_DEVICE_CONTROL";
        case IRP_MJ_SHUTDOWN: return "SHUTDOWN";
        case IRP_MJ_CLEANUP: return "CLEANUP";
        case IRP_MJ_POWER: return "POWER";
        case IRP_MJ_SYSTEM_CONTROL: return "SYSTEM_CONTROL";
        case IRP_MJ_PNP: return "PNP";
        default: return hex(major);
    }
}

// The major is looked at first because power and Plug-and-Play minors share numbers: 0x02 is
// SET_POWER under IRP_MJ_POWER and REMOVE_DEVICE otherwise.
std::string minor_name(UCHAR major, UCHAR minor) {
    if (major == IRP_MJ_POWER) {
        switch (minor) {
            case IRP_MN_WAIT_WAKE: return "WAIT_WAKE";
            case IRP_MN_POWER_SEQUENCE: return "POWER_SEQUENCE";
            case IRP_MN_SET_POWER: return "SET_POWER";
            case IRP_MN_QUERY_POWER: return "QUERY_POWER";
            default: return hex(minor);
        }
    }
    switch (minor) {
        case IRP_MN_START_DEVICE: return "START_DEVICE";
        case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE_DEVICE";
        case IRP_MN_REMOVE_DEVICE: return "REMOVE_DEVICE";
        case IRP_MN_CANCEL_REMOVE_DEVICE: return "CANCEL_REMOVE_DEVICE";
        case IRP_MN_STOP_DEVICE: return "STOP_DEVICE";
        case IRP_MN_QUERY_STOP_DEVICE: return "QUERY_STOP_DEVICE";
        case IRP_MN_CANCEL_STOP_DEVICE: return "CANCEL_STOP_DEVICE";
        case IRP_MN_QUERY_DEVICE_RELATIONS: return "QUERY_DEVICE_RELATIONS";
        case IRP_MN_QUERY_INTERFACE: return "QUERY_INTERFACE";
        case IRP_MN_QUERY_CAPABILITIES: return "QUERY_CAPABILITIES";
        case IRP_MN_QUERY_RESOURCES: return "QUERY_RESOURCES";
        case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: return "QUERY_RESOURCE_REQUIREMENTS";
        case IRP_MN_QUERY_DEVICE_TEXT: return "QUERY_DEVICE_TEXT";
        case IRP_MN_FILTER_RESOURCE_REQUIREMENTS: return "FILTER_RESOURCE_REQUIREMENTS";
        case IRP_MN_QUERY_ID: return "QUERY_ID";
        case IRP_MN_QUERY_PNP_DEVICE_STATE: return "QUERY_PNP_DEVICE_STATE";
        case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
        default: return hex(minor);
    }
}

}  // namespace ntsim

ULONG DbgPrint(const char* Format, ...) {
    if (!ntsim::tracing(ntsim::TraceKind::Debug)) return STATUS_SUCCESS;
    std::va_list args;
    va_start(args, Format);
    // The sink takes events without a line end, so the line ends that close a driver's message are
    // stripped next; those inside the text stay.
    std::string text = ntsim::vformat(Format, args);
    va_end(args);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    ntsim::detail::g_trace_sink->event(ntsim::TraceKind::Debug, text);
    return STATUS_SUCCESS;
}
