// What the Win32 stand-in's parts share (not a platform header): the
// session's records and the text helpers of names compared without regard
// to case.
#pragma once

#include <cctype>
#include <string>

#include "platform/win32/handles.h"
#include "platform/win32/session.h"
#include "platform/win32/winbase.h"

namespace win32sim {

inline std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

inline bool iequal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

inline std::string trim(const std::string& text) {
    std::size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    std::size_t b = text.find_last_not_of(" \t\r\n");
    return text.substr(a, b - a + 1);
}

// A host path held open by a running driver (file_set_in_use).
bool file_in_use(const std::string& host);
// What WinExec started, in order, and the Modems control panel it runs.
void record_started(const std::string& command_line);
const ControlPanel& control_panel();
// What ExitWindowsEx asked for.
void record_exit_windows(unsigned flags);
// Counts what Sleep was asked to wait (slept_ms).
void add_slept_ms(unsigned long long ms);
// NETAPI32.DLL's exports by name; null for a name it does not export.
FARPROC netapi32_export(const char* name);

}  // namespace win32sim
