/*
 * Formats event texts and passes them to the one installed sink, or drops them when there is none.
 * trace_call_state remembers the state it last reported so that repeats stay silent. The sink is
 * only pointed to and is not deleted here, so it has to outlive its installation.
 */
#include "controller/core/trace.h"

#include <cstdarg>
#include <cstdio>

#include "controller/core/reset.h"
#include "controller/datapump/dp_task.h"

namespace modem {

TraceSink* trace_sink;

namespace {

// The call state last reported, and whether one was.
CallState traced_state;
bool state_traced;

constexpr std::size_t kTraceText = 160;

}  // namespace

const char* to_string(TraceKind kind) {
    switch (kind) {
        case TraceKind::at_command: return "at";
        case TraceKind::result: return "result";
        case TraceKind::call_state: return "state";
        case TraceKind::dsp_command: return "dsp";
        case TraceKind::uart: return "uart";
    }
    return "?";
}

void set_trace_sink(TraceSink* sink) {
    trace_sink = sink;
    // Forgetting the last state makes the next trace_call_state report to the new sink even if the
    // state has not changed.
    state_traced = false;
}

void trace_event(TraceKind kind, const char* format, ...) {
    if (trace_sink == nullptr) return;
    char text[kTraceText];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had, so a 200-character text is cut to
    // the 159 that fit before the terminator.
    const std::size_t length = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
    trace_sink->event(kind, std::string_view(text, length));
}

// A call state by its name and number.
void call_state_text(CallState state, char* out, std::size_t size) {
    std::snprintf(out, size, "%s (%u)", call_state_name(state), static_cast<unsigned>(state));
}

void trace_call_state(CallState state) {
    if (trace_sink == nullptr || (state_traced && state == traced_state)) return;
    state_traced = true;
    traced_state = state;
    char text[48];
    call_state_text(state, text, sizeof text);
    trace_event(TraceKind::call_state, "%s", text);
}

// Every global of this file back to its value at program start.
void trace_reset_globals() {
    trace_sink = nullptr;
    reset_value(traced_state);
    reset_value(state_traced);
}

}  // namespace modem
