// Win32 stand-in: the machine a program runs on. A program (or a test) binds
// the stand-in to a machine folder before it makes any call; the file calls
// see drive C as the folder's drive C and drive D as the installation medium,
// the registry calls see the machine's registry, and the system and user
// calls answer from the machine's system and user list.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/machine/machine_folder.h"
#include "platform/win32/windef.h"

namespace win32sim {

struct Session {
    machine::System system = machine::System::Nt4;
    std::vector<machine::User> users;
    std::string user;          // the logged-on user
    std::string drive_c;       // host folder of drive C
    std::string drive_d;       // host folder of drive D (the medium); empty: no medium
    std::string module_path;   // Windows path of the running program, e.g. D:\KELMSET.EXE
    std::string machine_dir;   // the machine folder (for what the next boot reads)
    std::string command_line;  // as GetCommandLine gives it: program path and arguments
};

// Binds the stand-in to a session (the registry store is the caller's: it
// loads and saves it). Forgets files in use and everything a former session
// recorded.
void session_begin(const Session& session);
Session& session();
// Back to no session (the test rig, between tests).
void session_reset();

// The Windows directory: C:\WINNT on Windows NT and 2000, C:\WINDOWS on
// Windows 95 and 98.
const char* windows_dir();

// The host path of a Windows path ("C:\WINNT\x" -> <drive_c>/WINNT/x). Each
// component is matched without regard to case against what exists; a
// component that does not exist keeps its spelling. Empty when the drive is
// not mapped or the path is not absolute.
std::string host_path(const std::string& windows_path);

// A file held open by a running driver: it cannot be deleted or written.
void file_set_in_use(const std::string& windows_path, bool in_use);

// The milliseconds the program has slept (Sleep) in this session; Sleep
// itself returns at once.
unsigned long long slept_ms();

// What ExitWindowsEx asked for (0 when nothing).
unsigned exit_windows_requested();

// The Modems control panel: what running "control.exe modem.cpl" does. The
// default acts as a user following the configuration program's instructions
// (see modem_cpl.cpp); a test may put its own in place.
using ControlPanel = std::function<void(const std::string& command_line)>;
void set_control_panel(ControlPanel panel);
void modem_cpl_add_modem();
// The user removes, in the Modems control panel, every modem whose
// description begins with the text.
void modem_cpl_remove_modems(const std::string& description_prefix);
// Command lines given to WinExec, in order.
const std::vector<std::string>& programs_started();

// Carries out the replacements scheduled with MoveFileEx for the restart
// (PendingFileRenameOperations) and removes the value: what a boot does
// before it loads drivers. Returns the number of operations carried out.
int run_pending_file_renames();

}  // namespace win32sim
