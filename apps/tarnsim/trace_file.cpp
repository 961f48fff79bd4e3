#include "apps/tarnsim/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/clock.h"

namespace tarnsim {

int TraceFile::open(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) *error = path + ": " + std::strerror(errno);
    return fd;
}

void TraceFile::event(modem::TraceKind kind, std::string_view text) { line(modem::to_string(kind), text); }

void TraceFile::event(ntsim::TraceKind kind, std::string_view text) { line(ntsim::to_string(kind), text); }

void TraceFile::line(const char* kind, std::string_view text) {
    // Read without moving the clock: the trace must not change the run.
    const std::uint64_t ms = sim::clock_ticks() / sim::kTicksPerMs;
    char head[64];
    const int n = std::snprintf(head, sizeof head, "%7llu.%03llu %s %-6s ",
                                static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000),
                                modem_.c_str(), kind);
    std::string out(head, n > 0 ? static_cast<std::size_t>(n) : 0);
    // A command line may hold any byte: what is not printable is escaped, as
    // is a backslash that would read as the start of an escape.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && (byte != '\\' || i + 1 == text.size() || text[i + 1] != 'x')) {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    out += '\n';
    // One write per line, so that the two modems' lines never mix.
    [[maybe_unused]] const ssize_t written = ::write(fd_, out.data(), out.size());
}

}  // namespace tarnsim
