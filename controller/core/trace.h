// What the modem does, for a person watching it: AT command lines, result
// codes, call states, DSP commands and the computer's changes to the serial
// line and modem control. The controller reports each event to one sink that
// the host program may install; with none installed (the default) a report
// costs one pointer test and nothing is formatted.
#pragma once

#include <cstdint>
#include <string_view>

namespace modem {

enum class TraceKind : std::uint8_t {
    at_command,   // a command line the AT interpreter took
    result,       // a result code sent to the computer
    call_state,   // the data-pump task's call state changed
    dsp_command,  // a numbered command to the DSP with its parameters
    uart,         // the computer changed the line or modem control register
};
// The kind's name as traces print it ("?" for a value not listed).
const char* to_string(TraceKind kind);

class TraceSink {
public:
    virtual ~TraceSink() = default;
    // One event, as it happens. The sink stamps it with the time: the
    // controller does not read its clock for a trace, as a clock read may
    // deliver an interrupt and tracing must not change what the modem does.
    virtual void event(TraceKind kind, std::string_view text) = 0;
};

// The installed sink (null: tracing off).
extern TraceSink* trace_sink;
inline bool tracing() { return trace_sink != nullptr; }
void set_trace_sink(TraceSink* sink);

// Formats and reports an event; call only while tracing().
void trace_event(TraceKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

enum class CallState : std::uint32_t;  // controller/datapump/dp_task.h

// Reports the call state when it differs from the one reported last.
void trace_call_state(CallState state);
// The call state as a trace shows it; writes at most size bytes, terminated.
void call_state_text(CallState state, char* out, std::size_t size);

void trace_reset_globals();

}  // namespace modem
