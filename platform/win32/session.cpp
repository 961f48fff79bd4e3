// The session: the machine a program runs on, its Windows file tree on the
// host, and what the session records (files in use, programs started, the
// restart asked for).
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/stand_in.h"
#include "platform/win32/winreg.h"
#include "platform/win32/winsvc.h"

namespace fs = std::filesystem;

namespace win32sim {

namespace {

Session g_session;
std::set<std::string> g_in_use;  // host paths, lower case
unsigned g_exit_flags = 0;
unsigned long long g_slept_ms = 0;
std::vector<std::string> g_started;
ControlPanel g_control_panel;

}  // namespace

void session_begin(const Session& session) {
    registry_reset();
    g_session = session;
    g_in_use.clear();
    g_exit_flags = 0;
    g_slept_ms = 0;
    g_started.clear();
}

unsigned long long slept_ms() { return g_slept_ms; }
void add_slept_ms(unsigned long long ms) { g_slept_ms += ms; }

Session& session() { return g_session; }

const char* windows_dir() {
    switch (g_session.system) {
        case machine::System::Win95:
        case machine::System::Win98:
        case machine::System::Win98SE: return "C:\\WINDOWS";
        default: return "C:\\WINNT";
    }
}

void session_reset() {
    services_reset();
    registry_reset();
    handles_reset();
    g_session = Session{};
    g_in_use.clear();
    g_exit_flags = 0;
    g_slept_ms = 0;
    g_started.clear();
    g_control_panel = nullptr;
}

std::string host_path(const std::string& windows_path) {
    std::string path = windows_path;
    // Windows takes a forward slash as a separator too: "C:\WINNT/../.."
    // climbs as "C:\WINNT\..\.." does, and is refused the same way.
    std::replace(path.begin(), path.end(), '/', '\\');
    if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) {
        if (path.empty() || path.find(':') != std::string::npos || path[0] == '\\') return {};
        path = std::string(windows_dir()) + "\\" + path;  // a bare name is looked for in the Windows directory
    }
    char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    std::string host;
    if (drive == 'C')
        host = g_session.drive_c;
    else if (drive == 'D')
        host = g_session.drive_d;
    if (host.empty()) return {};
    std::stringstream parts(path.substr(3));
    std::string part;
    while (std::getline(parts, part, '\\')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return {};  // never leave the drive
        std::string found = part;
        std::error_code ec;
        if (fs::is_directory(host, ec)) {
            for (const auto& entry : fs::directory_iterator(host, ec)) {
                std::string name = entry.path().filename().string();
                if (iequal(name, part)) {
                    found = name;
                    break;
                }
            }
        }
        host += "/" + found;
    }
    return host;
}

void file_set_in_use(const std::string& windows_path, bool in_use) {
    std::string host = lower(host_path(windows_path));
    if (in_use)
        g_in_use.insert(host);
    else
        g_in_use.erase(host);
}

unsigned exit_windows_requested() { return g_exit_flags; }
void set_control_panel(ControlPanel panel) { g_control_panel = std::move(panel); }
const std::vector<std::string>& programs_started() { return g_started; }

bool file_in_use(const std::string& host) { return g_in_use.count(lower(host)) != 0; }
void record_started(const std::string& command_line) { g_started.push_back(command_line); }
const ControlPanel& control_panel() { return g_control_panel; }
void record_exit_windows(unsigned flags) { g_exit_flags = flags; }

}  // namespace win32sim
