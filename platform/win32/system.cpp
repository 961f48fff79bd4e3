// The session, the Windows file tree on the host, INI files, system and
// user information, version resources, processes and restart.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/nt/registry_store.h"
#include "platform/win32/handles.h"
#include "platform/win32/lmaccess.h"
#include "platform/win32/session.h"
#include "platform/win32/version_block.h"
#include "platform/win32/winbase.h"
#include "platform/win32/winreg.h"

namespace fs = std::filesystem;

namespace win32sim {

namespace {

Session g_session;
std::set<std::string> g_in_use;  // host paths, lower case
// 0 means that no exit was asked for. ExitWindowsEx sets the top bit, so a request whose flags are
// 0 still shows.
unsigned g_exit_flags = 0;
std::vector<std::string> g_started;
// When set, WinExec calls it in place of modem_cpl_add_modem. session_begin leaves it alone and
// session_reset drops it.
ControlPanel g_control_panel;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool iequal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Holds the resolved host path and the direction, not an open stream: ReadFileAt and WriteFileAt
// open the host file anew on each call, so the position always comes from their offset argument.
class FileObject : public Object {
public:
    std::string host;
    bool write = false;
};

class ModuleObject : public Object {
public:
    std::string name;
};

// Carries no data. Its type alone lets AdjustTokenPrivileges tell a token handle from the other
// kinds.
class TokenObject : public Object {};

// MoveFileEx appends to the list under this key and run_pending_file_renames works it off, so both
// must keep to the same key and value name.
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kPendingRenames = "PendingFileRenameOperations";

}  // namespace

// Starts a session on an empty registry and forgets the files in use, the exit request and the
// started programs of the one before. Open handles and the control panel hook stay; session_reset
// is the call that clears those too.
void session_begin(const Session& session) {
    registry_reset();
    g_session = session;
    g_in_use.clear();
    g_exit_flags = 0;
    g_started.clear();
}

// Hands out the live session, not a copy: a change made through the reference shows in the next
// call that reads the session.
Session& session() { return g_session; }

// Also decides where host_path looks for bare names, so changing the session's system moves them:
// WIN.INI is C:\WINDOWS\WIN.INI on Windows 98 and C:\WINNT\WIN.INI on Windows 2000.
const char* windows_dir() {
    switch (g_session.system) {
        case machine::System::Win95:
        case machine::System::Win98:
        case machine::System::Win98SE: return "C:\\WINDOWS";
        default: return "C:\\WINNT";
    }
}

void services_reset();

// Goes further than session_begin: services, handles and the control panel hook are dropped as
// well, and the session becomes a default one.
void session_reset() {
    services_reset();
    registry_reset();
    handles_reset();
    g_session = Session{};
    g_in_use.clear();
    g_exit_flags = 0;
    g_started.clear();
    g_control_panel = nullptr;
}

// Maps a Windows path to a host path, or to an empty string when it cannot be mapped; callers take
// empty as failure. The path need not exist. With drive C at /c holding a directory "Windows",
// C:\WINDOWS\NEW.INI becomes /c/Windows/NEW.INI.
std::string host_path(const std::string& windows_path) {
    std::string path = windows_path;
    // Without a drive, a colon and a slash the path must be relative: "C:FILE" and "\FILE" are
    // refused, while "FILE" and "SUB\FILE" go under the Windows directory.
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
    // Drives other than C and D, and a drive the session gives no host directory, end here.
    if (host.empty()) return {};
    // The first three characters are the drive and its slash. For "C:\" nothing is left, the loop
    // does not run and the drive's own host directory is returned.
    std::stringstream parts(path.substr(3));
    std::string part;
    while (std::getline(parts, part, '\\')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return {};  // never leave the drive
        // The caller's spelling is kept when no entry matches, which lets callers create new files
        // and directories by the name they gave.
        std::string found = part;
        std::error_code ec;
        // The host may tell upper from lower case where Windows does not, so the directory is
        // searched for an entry equal but for case. This has to go level by level, because each
        // level's real spelling is needed to open the next.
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

// Marks or unmarks a file as held open. The path is stored in lower case, the same form in_use
// looks up, so marking and testing agree whatever spelling each was given.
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

namespace {

bool in_use(const std::string& host) { return g_in_use.count(lower(host)) != 0; }

// Reads a multi-string value as a list; a missing value gives an empty one. A delayed delete is
// stored as the source, an empty target and the closing empty string, which split into three
// items; the trim at the end drops one and leaves the pair. A list of only the closing empty
// string comes out empty.
std::vector<std::string> read_multi_sz(HKEY key, const char* name) {
    std::vector<std::string> out;
    DWORD size = 0;
    // The first query gets the size alone, so that the buffer can be made to fit before the second
    // one fills it.
    if (RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return out;
    std::string data(size, '\0');
    if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return out;
    data.resize(size);
    std::size_t at = 0;
    // Splits at the terminators without stopping at an empty string, unlike the usual walk through
    // a multi-string, because an empty target in the middle of the list is a delete and not the
    // end.
    while (at < data.size()) {
        std::size_t end = data.find('\0', at);
        if (end == std::string::npos) end = data.size();
        out.push_back(data.substr(at, end - at));
        at = end + 1;
    }
    // A multi-string ends in an empty string; pairs may hold an empty target.
    while (!out.empty() && out.size() % 2 != 0 && out.back().empty()) out.pop_back();
    return out;
}

// Stores the items one after the other, each with its terminator, and one more terminator to close
// the list. Empty items are written too, as read_multi_sz expects for deletes.
void write_multi_sz(HKEY key, const char* name, const std::vector<std::string>& items) {
    std::string data;
    for (const auto& item : items) data += item + '\0';
    data += '\0';
    RegSetValueEx(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                  static_cast<DWORD>(data.size()));
}

std::string strip_object_prefix(const std::string& path) {
    if (path.rfind("\\??\\", 0) == 0) return path.substr(4);
    return path;
}

}  // namespace

// Does what the system does at its next start with the moves MoveFileEx put off: goes through the
// pairs in the order they were added and returns how many gave no error. Without the key it
// returns 0.
int run_pending_file_renames() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
    std::vector<std::string> items = read_multi_sz(key, kPendingRenames);
    int done = 0;
    // Items come in pairs of source and target. The bound i + 1 leaves out a last source without a
    // target.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        std::string from = host_path(strip_object_prefix(items[i]));
        std::string to_text = items[i + 1];
        std::error_code ec;
        // An empty target means that the source is to be deleted.
        if (to_text.empty()) {
            fs::remove(from, ec);
        } else {
            if (to_text[0] == '!') to_text.erase(0, 1);
            std::string to = host_path(strip_object_prefix(to_text));
            fs::rename(from, to, ec);
        }
        if (!ec) ++done;
    }
    // The whole list goes, failed entries included, so a second run does not repeat any of it.
    RegDeleteValue(key, kPendingRenames);
    RegCloseKey(key);
    return done;
}

}  // namespace win32sim

using win32sim::g_session;

// ---------------------------------------------------------------- files

namespace {

// Shared start of the file calls: maps the name, and for null or a path that cannot be mapped sets
// ERROR_PATH_NOT_FOUND and returns an empty string. Callers need only test for empty.
std::string host_or_fail(LPCSTR name) {
    std::string host = name == nullptr ? std::string() : win32sim::host_path(name);
    if (host.empty()) SetLastError(ERROR_PATH_NOT_FOUND);
    return host;
}

// FILETIME counts 100 ns units from 1601, the host counts from 1970; 11644473600 is the number of
// seconds between. Host time 0 gives 116444736000000000, split into high 0x019DB1DE and low
// 0xD53E8000.
FILETIME to_filetime(const struct stat& st) {
    std::uint64_t t = (static_cast<std::uint64_t>(st.st_mtim.tv_sec) + 11644473600ULL) * 10000000ULL +
                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
}

}  // namespace

// Reports only two kinds, directory or normal. A path that cannot be mapped ends with the same
// ERROR_FILE_NOT_FOUND as a missing file, since the error set by host_or_fail is overwritten.
DWORD GetFileAttributes(LPCSTR lpFileName) {
    std::string host = host_or_fail(lpFileName);
    struct stat st {};
    if (host.empty() || stat(host.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

// Gives the time only for regular files; a directory fails like a missing file, and the caller's
// FILETIME is then left untouched.
BOOL GetFileTimeByName(LPCSTR lpFileName, FILETIME* lpLastWriteTime) {
    std::string host = host_or_fail(lpFileName);
    struct stat st {};
    if (host.empty() || stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    *lpLastWriteTime = to_filetime(st);
    return TRUE;
}

BOOL SetFileTimeByName(LPCSTR lpFileName, const FILETIME* lpLastWriteTime) {
    std::string host = host_or_fail(lpFileName);
    if (host.empty()) return FALSE;
    // A file held by a running driver cannot have its time changed; the test comes before the host
    // file is touched.
    if (win32sim::in_use(host)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    std::uint64_t t = (static_cast<std::uint64_t>(lpLastWriteTime->dwHighDateTime) << 32) | lpLastWriteTime->dwLowDateTime;
    // Undoes to_filetime: takes off the 1601 to 1970 distance, then splits into whole seconds and
    // the rest, where one unit is 100 ns. A rest of 5 units gives 500 ns.
    std::uint64_t unix100 = t - 11644473600ULL * 10000000ULL;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(unix100 / 10000000ULL);
    times[0].tv_nsec = static_cast<long>((unix100 % 10000000ULL) * 100);
    // utimensat takes access time first and write time second; both get the same value.
    times[1] = times[0];
    if (utimensat(AT_FDCWD, host.c_str(), times, 0) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// Joins the halves before comparing, so the high part outweighs the low one: high 1, low 0 is
// later than high 0, low 0xFFFFFFFF.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    std::uint64_t x = (static_cast<std::uint64_t>(a->dwHighDateTime) << 32) | a->dwLowDateTime;
    std::uint64_t y = (static_cast<std::uint64_t>(b->dwHighDateTime) << 32) | b->dwLowDateTime;
    return x < y ? -1 : (x > y ? 1 : 0);
}

BOOL DeleteFile(LPCSTR lpFileName) {
    std::string host = host_or_fail(lpFileName);
    if (host.empty()) return FALSE;
    struct stat st {};
    // Only regular files go through; without this test fs::remove would also delete an empty
    // directory.
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // A held file gives ERROR_ACCESS_DENIED here, while copying over it, moving it or opening it
    // for writing gives ERROR_SHARING_VIOLATION.
    if (win32sim::in_use(host)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::error_code ec;
    if (!fs::remove(host, ec)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// Copies contents and write time. The checks run from source to target, so a missing source is
// reported before an existing or held target. A held source can be copied, because only the target
// is tested for use.
BOOL CopyFile(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    std::string from = host_or_fail(lpExistingFileName);
    std::string to = host_or_fail(lpNewFileName);
    if (from.empty() || to.empty()) return FALSE;
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (fs::exists(to, ec)) {
        // The caller's wish not to overwrite is answered before the in-use test, so with
        // bFailIfExists a held target gives ERROR_FILE_EXISTS.
        if (bFailIfExists) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        if (win32sim::in_use(to)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The host gives the new file the current time, but a Windows copy keeps the source's write
    // time, which callers may compare to tell file versions apart.
    fs::last_write_time(to, fs::last_write_time(from, ec), ec);
    return TRUE;
}

// Has two separate paths. With MOVEFILE_DELAY_UNTIL_REBOOT it only appends a pair to the registry
// list and touches no file; otherwise it moves or deletes at once.
BOOL MoveFileEx(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    if (lpExistingFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (g_session.system != machine::System::Nt4 && g_session.system != machine::System::Nt4CardServices &&
            g_session.system != machine::System::Win2000) {
            SetLastError(ERROR_INVALID_PARAMETER);  // Windows 95 and 98 use WININIT.INI instead
            return FALSE;
        }
        HKEY key = nullptr;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, win32sim::kSessionManager, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                           nullptr) != ERROR_SUCCESS) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // The list is read, extended and written back whole, so earlier entries survive and keep
        // their place before the new one.
        std::vector<std::string> items = win32sim::read_multi_sz(key, win32sim::kPendingRenames);
        // The name is stored as given, without a look at whether the file exists or is in use; a
        // held file is the usual reason to put a move off.
        items.push_back(std::string("\\??\\") + lpExistingFileName);
        std::string target;
        if (lpNewFileName != nullptr && *lpNewFileName != '\0') {
            target = std::string((dwFlags & MOVEFILE_REPLACE_EXISTING) ? "!" : "") + "\\??\\" + lpNewFileName;
        }
        items.push_back(target);
        win32sim::write_multi_sz(key, win32sim::kPendingRenames, items);
        RegCloseKey(key);
        return TRUE;
    }
    std::string from = host_or_fail(lpExistingFileName);
    if (from.empty()) return FALSE;
    std::error_code ec;
    // No new name means delete here too, and DeleteFile brings its own tests for the file's kind
    // and use.
    if (lpNewFileName == nullptr) return DeleteFile(lpExistingFileName);
    std::string to = host_or_fail(lpNewFileName);
    if (to.empty()) return FALSE;
    // fs::rename would replace an existing file without asking, so the replace flag has to be
    // checked beforehand.
    if (fs::exists(to, ec) && !(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    // Both ends count: a held source cannot be moved away and a held target cannot be replaced.
    // Callers can then try again with the delay flag.
    if (win32sim::in_use(from) || win32sim::in_use(to)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    fs::rename(from, to, ec);
    if (ec) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectory(LPCSTR lpPathName, void*) {
    std::string host = host_or_fail(lpPathName);
    if (host.empty()) return FALSE;
    std::error_code ec;
    // Anything of that name stands in the way, a file as well as a directory.
    if (fs::exists(host, ec)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    // Makes one level only: with C:\A missing, creating C:\A\B fails with ERROR_PATH_NOT_FOUND.
    if (!fs::create_directory(host, ec)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// Checks that the file is there and remembers its path; nothing is read before ReadFileAt. Failure
// gives INVALID_HANDLE_VALUE, not null.
HANDLE OpenFileForRead(LPCSTR lpFileName) {
    std::string host = host_or_fail(lpFileName);
    std::error_code ec;
    if (host.empty() || !fs::is_regular_file(host, ec)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<win32sim::FileObject>();
    file->host = host;
    return win32sim::handle_new(file);
}

// Leaves an empty file behind at once, before the first WriteFileAt, and gives a handle that can
// write but not read.
HANDLE CreateFileForWrite(LPCSTR lpFileName) {
    std::string host = host_or_fail(lpFileName);
    if (host.empty()) return INVALID_HANDLE_VALUE;
    if (win32sim::in_use(host)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Opening with trunc creates the file or empties an existing one, so the in-use test has to
    // come before this line. The stream closes on return; WriteFileAt opens its own.
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    if (!out) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<win32sim::FileObject>();
    file->host = host;
    file->write = true;
    return win32sim::handle_new(file);
}

BOOL ReadFileAt(HANDLE hFile, DWORD offset, void* buffer, DWORD size, DWORD* read) {
    auto* file = win32sim::handle_get<win32sim::FileObject>(hFile);
    // A handle serves one direction, so one from CreateFileForWrite is refused here.
    if (file == nullptr || file->write) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::ifstream in(file->host, std::ios::binary);
    if (!in) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // A read that runs past the end is no failure: the call returns TRUE and the count is what was
    // there. Reading 100 bytes at offset 950 of a 1000-byte file gives 50, and at offset 1000
    // gives 0.
    in.seekg(offset);
    in.read(static_cast<char*>(buffer), size);
    *read = static_cast<DWORD>(in.gcount());
    return TRUE;
}

BOOL WriteFileAt(HANDLE hFile, DWORD offset, const void* buffer, DWORD size, DWORD* written) {
    auto* file = win32sim::handle_get<win32sim::FileObject>(hFile);
    if (file == nullptr || !file->write) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Opening for both input and output keeps the contents; for output alone the file would be
    // emptied, and each call would wipe what earlier calls wrote.
    std::fstream out(file->host, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    out.seekp(offset);
    out.write(static_cast<const char*>(buffer), size);
    // The stream buffers, so a failed write may show only once the data is pushed out; the flush
    // has to come before the test.
    out.flush();
    if (!out) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    *written = size;
    return TRUE;
}

// ---------------------------------------------------------------- profile

namespace {

// Takes spaces, tabs and line ends off both ends. Text of nothing else gives an empty string,
// caught by the npos test.
std::string trim(const std::string& text) {
    std::size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    std::size_t b = text.find_last_not_of(" \t\r\n");
    return text.substr(a, b - a + 1);
}

struct IniLine {
    std::string text;
};

// A file that is missing or cannot be opened gives no lines. The profile writers lean on this:
// they then start from nothing and create the file.
std::vector<std::string> read_lines(const std::string& host) {
    std::vector<std::string> lines;
    std::ifstream in(host, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Drops the carriage return of a CRLF line, so files with either line end read alike; the
        // writers put CRLF back.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Section name of a "[name]" line, or false.
bool section_of(const std::string& line, std::string* name) {
    std::string t = trim(line);
    if (t.size() < 2 || t[0] != '[') return false;
    // The name ends at the first closing bracket and what follows it is ignored: "[ Ports ] x" is
    // the section "Ports". A line without the bracket is no header.
    std::size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = trim(t.substr(1, close - 1));
    return true;
}

// Key and value of a "key=value" line (comments start with ';').
bool entry_of(const std::string& line, std::string* key, std::string* value) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';') return false;
    // The first equals sign divides, so a value may hold more of them: "Init=AT&F=1" has the key
    // "Init" and the value "AT&F=1".
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = trim(t.substr(0, eq));
    *value = trim(t.substr(eq + 1));
    // One pair of quotes goes, if both ends carry the same kind. The length test keeps a lone
    // quote from counting as both ends. Blanks inside the quotes survive, since the trimming was
    // done before.
    if (value->size() >= 2 && ((value->front() == '"' && value->back() == '"') ||
                               (value->front() == '\'' && value->back() == '\'')))
        *value = value->substr(1, value->size() - 2);
    return true;
}

// Copies as much as fits, ends it with a null and returns the length without the null. "COM12"
// into 4 bytes gives "COM" and 3. With no buffer or a size of 0 nothing is written.
DWORD give_text(const std::string& text, LPSTR out, DWORD size) {
    if (out == nullptr || size == 0) return 0;
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<DWORD>(n);
}

}  // namespace

DWORD GetPrivateProfileString(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                              DWORD nSize, LPCSTR lpFileName) {
    std::string fallback = lpDefault == nullptr ? std::string() : std::string(lpDefault);
    while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
    std::string host = lpFileName == nullptr ? std::string() : win32sim::host_path(lpFileName);
    if (lpAppName == nullptr || lpKeyName == nullptr || host.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return give_text(fallback, lpReturnedString, nSize);
    }
    // The first matching key in a section of that name wins, and sections of the same name are
    // searched one after the other. The default is given only when the whole file has been read
    // without a match.
    std::string current;
    bool in_section = false;
    for (const std::string& line : read_lines(host)) {
        std::string name, key, value;
        if (section_of(line, &name)) {
            in_section = win32sim::iequal(name, lpAppName);
            continue;
        }
        if (in_section && entry_of(line, &key, &value) && win32sim::iequal(key, lpKeyName))
            return give_text(value, lpReturnedString, nSize);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return give_text(fallback, lpReturnedString, nSize);
}

// Gives the section's lines as a multi-string, trimmed and without blank lines and comments. Lines
// need no equals sign. The result counts the terminators of the lines but not the closing one.
DWORD GetPrivateProfileSection(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    std::string host = lpFileName == nullptr ? std::string() : win32sim::host_path(lpFileName);
    std::string out;
    bool in_section = false;
    if (lpAppName != nullptr && !host.empty()) {
        for (const std::string& line : read_lines(host)) {
            std::string name;
            if (section_of(line, &name)) {
                in_section = win32sim::iequal(name, lpAppName);
                continue;
            }
            std::string t = trim(line);
            if (in_section && !t.empty() && t[0] != ';') out += t + '\0';
        }
    }
    // Even an empty answer takes two nulls, so a smaller buffer gets nothing.
    if (lpReturnedString == nullptr || nSize < 2) return 0;
    // The lines a=1 and b=2 make 8 bytes with their terminators and need 9 with the closing null.
    // A buffer of 8 therefore gets the first 6 bytes and two nulls, and the result is 6.
    if (out.size() + 1 > nSize) {  // truncated: as the platform, nSize - 2
        std::memcpy(lpReturnedString, out.data(), nSize - 2);
        lpReturnedString[nSize - 2] = '\0';
        lpReturnedString[nSize - 1] = '\0';
        return nSize - 2;
    }
    std::memcpy(lpReturnedString, out.data(), out.size());
    lpReturnedString[out.size()] = '\0';
    // With lines present, the last one's terminator and the closing null make the double null. An
    // empty section has no line to bring the first of them, so it is written here.
    if (out.empty()) lpReturnedString[1] = '\0';
    return static_cast<DWORD>(out.size());
}

// Replaces the contents of a section: its header stays where it is, the new entries follow it, and
// the old lines, comments among them, are dropped. Other sections keep their lines and order.
BOOL WritePrivateProfileSection(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName) {
    std::string host = lpFileName == nullptr ? std::string() : win32sim::host_path(lpFileName);
    if (lpAppName == nullptr || host.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> entries;
    // Walks a multi-string: "a=1", null, "b=2", null, null gives two entries. The step over each
    // terminator lands on the next entry or on the empty string that ends the list.
    for (const char* p = lpString; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
    std::vector<std::string> out;
    bool in_section = false, written = false;
    for (const std::string& line : read_lines(host)) {
        std::string name;
        if (section_of(line, &name)) {
            in_section = win32sim::iequal(name, lpAppName);
            out.push_back(line);
            if (in_section) {
                for (const std::string& e : entries) out.push_back(e);
                written = true;
            }
            continue;
        }
        // Old lines of the section are passed over here; the new ones were put in with its header.
        if (!in_section) out.push_back(line);
    }
    // No such section, or no file yet: the section is added at the end.
    if (!written) {
        out.push_back(std::string("[") + lpAppName + "]");
        for (const std::string& e : entries) out.push_back(e);
    }
    // The file is emptied only now, after it has been read in full and the new lines are ready.
    std::ofstream file(host, std::ios::binary | std::ios::trunc);
    for (const std::string& line : out) file << line << "\r\n";
    if (!file) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// Points into the session's own string, so the pointer must not be used after the session is
// replaced or its command line changed.
LPCSTR GetCommandLine() { return g_session.command_line.c_str(); }

UINT GetPrivateProfileInt(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
    char buffer[64];
    // Asking with an empty default makes a length of 0 mean that the key is missing or its value
    // is empty; both give nDefault.
    if (GetPrivateProfileString(lpAppName, lpKeyName, "", buffer, sizeof buffer, lpFileName) == 0)
        return static_cast<UINT>(nDefault);
    // The value's leading decimal digits; a text without them gives 0.
    long long v = 0;
    std::size_t i = 0;
    bool negative = false;
    if (buffer[0] == '-') {
        negative = true;
        i = 1;
    }
    // Stops at the first character that is no digit: "12,N" gives 12 and "-12" gives -12, which
    // comes back as 0xFFFFFFF4 in the unsigned result.
    for (; buffer[i] >= '0' && buffer[i] <= '9'; ++i) v = v * 10 + (buffer[i] - '0');
    return static_cast<UINT>(negative ? -v : v);
}

// Sets, replaces or removes a key. A null lpString removes the key, and a null lpKeyName removes
// the whole section with its header. The file is read in full, rebuilt as a list of lines and
// written back, with CRLF after each line.
BOOL WritePrivateProfileString(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    std::string host = lpFileName == nullptr ? std::string() : win32sim::host_path(lpFileName);
    if (lpAppName == nullptr || host.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> lines = read_lines(host);
    std::vector<std::string> out;
    bool in_section = false, found_section = false, done = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string name, key, value;
        if (section_of(line, &name)) {
            // The wanted section ends at this header and the key has not turned up, so it is added
            // now, before the next header goes out. Later it would land in the wrong section.
            if (in_section && !done && lpKeyName != nullptr && lpString != nullptr) {
                out.push_back(std::string(lpKeyName) + "=" + lpString);
                done = true;
            }
            in_section = win32sim::iequal(name, lpAppName);
            if (in_section) found_section = true;
            if (in_section && lpKeyName == nullptr) continue;  // the whole section goes
            out.push_back(line);
            continue;
        }
        if (in_section) {
            if (lpKeyName == nullptr) continue;
            if (entry_of(line, &key, &value) && win32sim::iequal(key, lpKeyName)) {
                // The new line takes the old one's place. When the key occurs again, done is
                // already set and the repeat is dropped. When lpString is null no line is put out,
                // which removes the key.
                if (lpString != nullptr && !done) out.push_back(std::string(lpKeyName) + "=" + lpString);
                done = true;
                continue;
            }
        }
        out.push_back(line);
    }
    if (lpKeyName != nullptr && lpString != nullptr && !done) {
        if (!found_section || !in_section) {
            // The section is nowhere in the file, so its header goes to the end and the key
            // follows it.
            if (!found_section) out.push_back(std::string("[") + lpAppName + "]");
            else {
                // The section exists but is not the last one: add the key at its end.
                std::vector<std::string> again;
                bool inside = false;
                for (const std::string& line : out) {
                    std::string name;
                    if (section_of(line, &name)) {
                        if (inside && !done) {
                            again.push_back(std::string(lpKeyName) + "=" + lpString);
                            done = true;
                        }
                        inside = win32sim::iequal(name, lpAppName);
                    }
                    again.push_back(line);
                }
                out = again;
            }
        }
        // Reached with the wanted section last in the file, or with its header just added, so the
        // end of the list is the end of that section.
        if (!done) out.push_back(std::string(lpKeyName) + "=" + lpString);
    }
    std::ofstream file(host, std::ios::binary | std::ios::trunc);
    for (const std::string& line : out) file << line << "\r\n";
    if (!file) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------- module and system

DWORD GetModuleFileName(HMODULE, LPSTR lpFilename, DWORD nSize) {
    const std::string& path = g_session.module_path;
    if (nSize == 0) return 0;
    // The terminator has to fit too. A path of 20 characters in a buffer of 10 gives 9 characters
    // and a null, and the result 10 equals the buffer size, which tells the caller it was cut.
    if (path.size() + 1 > nSize) {
        // Truncated, terminated, and said so as on Windows XP and later.
        std::memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

namespace {

// Two meanings in one result: the length without the null when the text fits, the size needed with
// the null when it does not. For C:\WINNT that is 8 with a buffer of 9 or more, otherwise 9, and
// the buffer is then not written.
UINT give_dir(const std::string& dir, LPSTR buffer, UINT size) {
    if (dir.size() + 1 > size) return static_cast<UINT>(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<UINT>(dir.size());
}

}  // namespace

// The NT family keeps its system files in System32, Windows 95 and 98 in SYSTEM: C:\WINNT\System32
// against C:\WINDOWS\SYSTEM.
UINT GetSystemDirectory(LPSTR lpBuffer, UINT uSize) {
    const bool nt = g_session.system == machine::System::Nt4 || g_session.system == machine::System::Nt4CardServices ||
                    g_session.system == machine::System::Win2000;
    return give_dir(std::string(win32sim::windows_dir()) + (nt ? "\\System32" : "\\SYSTEM"), lpBuffer, uSize);
}

UINT GetWindowsDirectory(LPSTR lpBuffer, UINT uSize) { return give_dir(win32sim::windows_dir(), lpBuffer, uSize); }

BOOL GetVersionEx(OSVERSIONINFO* info) {
    // The caller must fill in the structure's size first, as on the platform; a smaller or unset
    // size is refused before anything is written.
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFO)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    struct Row {
        machine::System system;
        DWORD major, minor, build, platform;
        const char* csd;
    };
    // One row for each system the session can name here; a system without a row makes the call
    // return FALSE. A new system also needs a look at windows_dir, GetSystemDirectory and
    // MoveFileEx, which choose by system on their own.
    static const Row rows[] = {
        {machine::System::Nt4, 4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6"},
        {machine::System::Nt4CardServices, 4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6"},
        {machine::System::Win2000, 5, 0, 2195, VER_PLATFORM_WIN32_NT, "Service Pack 4"},
        {machine::System::Win95, 4, 0, 950, VER_PLATFORM_WIN32_WINDOWS, ""},
        {machine::System::Win98, 4, 10, 1998, VER_PLATFORM_WIN32_WINDOWS, ""},
        {machine::System::Win98SE, 4, 10, 2222, VER_PLATFORM_WIN32_WINDOWS, " A "},
    };
    for (const Row& row : rows) {
        if (row.system != g_session.system) continue;
        info->dwMajorVersion = row.major;
        info->dwMinorVersion = row.minor;
        info->dwBuildNumber = row.build;
        info->dwPlatformId = row.platform;
        std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", row.csd);
        return TRUE;
    }
    return FALSE;
}

BOOL GetUserName(LPSTR lpBuffer, LPDWORD pcbBuffer) {
    if (pcbBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& name = g_session.user;
    // Here the size counts the terminator on success as well as on failure, unlike the directory
    // calls: the user "Ann" sets it to 4 either way. A null buffer thus serves to ask for the
    // size.
    if (name.size() + 1 > *pcbBuffer || lpBuffer == nullptr) {
        *pcbBuffer = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpBuffer, name.c_str(), name.size() + 1);
    *pcbBuffer = static_cast<DWORD>(name.size() + 1);
    return TRUE;
}

int MultiByteToWideChar(UINT, DWORD, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
    if (lpMultiByteStr == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means text that ends in a null, and the null is then converted and counted
    // too. "COM1" with -1 gives 5 units; with a length of 4 it gives 4 and no terminator.
    std::string text = cbMultiByte < 0 ? std::string(lpMultiByteStr) + '\0'
                                       : std::string(lpMultiByteStr, static_cast<std::size_t>(cbMultiByte));
    std::u16string wide = ntsim::to_utf16(text);
    // A size of 0 asks for the number of units needed, so lpWideCharStr is not touched and may be
    // null.
    if (cchWideChar == 0) return static_cast<int>(wide.size());
    if (static_cast<int>(wide.size()) > cchWideChar) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(wide.begin(), wide.end(), lpWideCharStr);
    return static_cast<int>(wide.size());
}

// ---------------------------------------------------------------- NETAPI32

namespace {

// Keeps the name's text in the same allocation as the structure that points to it. The info member
// has to stay first, because the caller takes the buffer's address for a USER_INFO_1.
struct UserInfoBuffer {
    USER_INFO_1 info;
    std::u16string name;
};

// Looks the user up in the session's list without regard to case and answers level 1 only. The
// caller owns the buffer and gives it back through NetApiBufferFree.
NET_API_STATUS StandInNetUserGetInfo(LPCWSTR, LPCWSTR username, DWORD level, LPBYTE* bufptr) {
    if (level != 1 || username == nullptr || bufptr == nullptr) return ERROR_INVALID_PARAMETER;
    std::string name = ntsim::to_utf8(username);
    for (const machine::User& user : g_session.users) {
        if (!win32sim::iequal(user.name, name)) continue;
        // The braces zero the whole structure, so the fields not set below read as null or 0.
        auto* buffer = new UserInfoBuffer{};
        buffer->name = ntsim::to_utf16(user.name);
        // The pointer is taken after the text has reached its final place in the heap object;
        // taken from a temporary it would dangle.
        buffer->info.usri1_name = buffer->name.data();
        buffer->info.usri1_priv = user.administrator ? USER_PRIV_ADMIN : USER_PRIV_USER;
        *bufptr = reinterpret_cast<LPBYTE>(buffer);
        return NERR_Success;
    }
    return NERR_UserNotFound;
}

// Must be given the pointer from NetUserGetInfo: it is cast back to the whole UserInfoBuffer so
// that the name is freed with it. Null does nothing.
NET_API_STATUS StandInNetApiBufferFree(LPVOID buffer) {
    delete static_cast<UserInfoBuffer*>(buffer);
    return NERR_Success;
}

}  // namespace

// Knows one library, with or without its extension and in any case; other names fail, as on a
// system where the file is missing. Each load makes a handle of its own, to be given back with
// FreeLibrary.
HMODULE LoadLibrary(LPCSTR lpLibFileName) {
    std::string name = win32sim::lower(lpLibFileName == nullptr ? "" : lpLibFileName);
    if (name == "netapi32.dll" || name == "netapi32") {
        auto module = std::make_shared<win32sim::ModuleObject>();
        module->name = "netapi32.dll";
        return win32sim::handle_new(module);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);  // ERROR_MOD_NOT_FOUND on the platform
    return nullptr;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    auto* module = win32sim::handle_get<win32sim::ModuleObject>(hModule);
    if (module == nullptr || lpProcName == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Export names are compared exactly, as on the platform, although library names are not. The
    // caller must cast the result to the function's true type before calling it.
    if (std::strcmp(lpProcName, "NetUserGetInfo") == 0)
        return reinterpret_cast<FARPROC>(&StandInNetUserGetInfo);
    if (std::strcmp(lpProcName, "NetApiBufferFree") == 0)
        return reinterpret_cast<FARPROC>(&StandInNetApiBufferFree);
    SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    // The type test keeps a file or token handle from being closed by way of this call.
    if (win32sim::handle_get<win32sim::ModuleObject>(hLibModule) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(hLibModule);
}

// ---------------------------------------------------------------- processes and restart

void Sleep(DWORD) {}

UINT WinExec(LPCSTR lpCmdLine, UINT) {
    std::string command = lpCmdLine == nullptr ? "" : lpCmdLine;
    // Noted before the command is looked at, so programs_started also lists commands that then
    // fail.
    win32sim::g_started.push_back(command);
    std::string l = win32sim::lower(command);
    // Only the Modems control panel can run. Both names are looked for anywhere in the lower-case
    // text, so paths and further arguments do not matter.
    if (l.find("control.exe") != std::string::npos && l.find("modem.cpl") != std::string::npos) {
        if (win32sim::g_control_panel)
            win32sim::g_control_panel(command);
        else
            win32sim::modem_cpl_add_modem();
        // WinExec reports success by a value above 31; values up to that are errors, such as the 2
        // below.
        return 33;
    }
    return 2;  // ERROR_FILE_NOT_FOUND: no other program exists here
}

// The control panel stand-in runs to its end inside WinExec: no window of it
// is left to find afterwards.
HWND FindWindow(LPCSTR, LPCSTR) { return nullptr; }

// The platform's pseudo handle for the process itself: it is no entry in the handle table and
// needs no closing.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

// Takes any process handle and gives a new token handle, which the caller has to close.
BOOL OpenProcessToken(HANDLE, DWORD, HANDLE* TokenHandle) {
    if (TokenHandle == nullptr) return FALSE;
    *TokenHandle = win32sim::handle_new(std::make_shared<win32sim::TokenObject>());
    return TRUE;
}

// Knows the shutdown privilege alone, the one a program needs before it restarts the system.
BOOL LookupPrivilegeValue(LPCSTR, LPCSTR lpName, LUID* lpLuid) {
    if (lpName == nullptr || lpLuid == nullptr || std::strcmp(lpName, SE_SHUTDOWN_NAME) != 0) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *lpLuid = LUID{19, 0};
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL, TOKEN_PRIVILEGES*, DWORD, TOKEN_PRIVILEGES*, DWORD*) {
    if (win32sim::handle_get<win32sim::TokenObject>(TokenHandle) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The platform reports privileges it could not grant through the last error even when it
    // returns TRUE, so callers test it after success. A leftover error would look like a refusal.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ExitWindowsEx(UINT uFlags, DWORD) {
    // The top bit marks that a request was made: flags 2 are kept as 0x80000002, and a plain
    // log-off, whose flags are 0, as 0x80000000. Nothing is shut down.
    win32sim::g_exit_flags = uFlags | 0x80000000u;
    return TRUE;
}

// ---------------------------------------------------------------- version resources

namespace {

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<std::uint8_t> read_file(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts the low byte first, as version resources store it, whatever the host's byte order or the
// pointer's alignment: 0x34, 0x03 gives 0x0334.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// One entry of the version tree. Offsets count from the start of the block, not from the node, so
// a child can be parsed from the same base pointer.
struct Node {
    std::size_t offset, length, value_offset, value_length;  // value length in bytes
    std::u16string key;
    std::size_t children;
};

// The node at offset within [0, limit); false when damaged.
bool parse_node(const std::uint8_t* block, std::size_t limit, std::size_t offset, Node* node) {
    // The header is three 16-bit words: node length, value length and type. All six bytes must lie
    // within the limit before they are read.
    if (offset + 6 > limit) return false;
    std::size_t length = get16(block + offset);
    std::size_t value_length = get16(block + offset + 2);
    std::uint16_t type = get16(block + offset + 4);
    // A length below 6 could not hold the header and would let a walk over the children stand
    // still; one beyond the limit would leave the parent.
    if (length < 6 || offset + length > limit) return false;
    std::size_t at = offset + 6;
    node->key.clear();
    // Reads the key up to its null, and stops at the node's end if there is none.
    while (at + 1 < offset + length && get16(block + at) != 0) {
        node->key.push_back(static_cast<char16_t>(get16(block + at)));
        at += 2;
    }
    at += 2;
    // Values start on a multiple of 4. The root's key VS_VERSION_INFO has 15 characters: 6 + 30 +
    // 2 gives 38, rounded up to 40.
    at = (at + 3) & ~static_cast<std::size_t>(3);
    node->offset = offset;
    node->length = length;
    node->value_offset = at;
    // Text nodes (type 1) give the value's length in characters, binary ones in bytes; from here
    // on it is bytes for both.
    node->value_length = type == 1 ? value_length * 2 : value_length;
    // A value that would run past its node counts as absent instead of failing the node, so its
    // children are still looked for.
    if (node->value_offset + node->value_length > offset + length) node->value_length = 0;
    // The children follow the value on the next multiple of 4. For a root with 52 value bytes at
    // 40 that is 92.
    node->children = (node->value_offset + node->value_length + 3) & ~static_cast<std::size_t>(3);
    return true;
}

}  // namespace

DWORD GetFileVersionInfoSize(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    std::string host = lptstrFilename == nullptr ? std::string() : win32sim::host_path(lptstrFilename);
    std::size_t offset = 0, length = 0;
    if (host.empty() || !win32sim::find_version_block(read_file(host), &offset, &length)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // Twice the block's length: the first half takes the block, the second half is room for the
    // ANSI strings VerQueryValue writes. A block of 800 bytes asks for 1600.
    return static_cast<DWORD>(length * 2);
}

BOOL GetFileVersionInfo(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    std::string host = lptstrFilename == nullptr ? std::string() : win32sim::host_path(lptstrFilename);
    std::vector<std::uint8_t> file = host.empty() ? std::vector<std::uint8_t>() : read_file(host);
    std::size_t offset = 0, length = 0;
    if (!win32sim::find_version_block(file, &offset, &length) || lpData == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Clears the whole buffer first, because the block fills at most its first half when the size
    // came from GetFileVersionInfoSize.
    std::memset(lpData, 0, dwLen);
    std::memcpy(lpData, file.data() + offset, std::min<std::size_t>(length, dwLen));
    return TRUE;
}

// Walks the path from the root, one child level for each part. An empty path or "\" stops at the
// root and gives the fixed part; a deeper path gives a string. The block must have the size
// GetFileVersionInfoSize returned, since strings are written into its second half.
BOOL VerQueryValue(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr) return FALSE;
    auto* block = static_cast<const std::uint8_t*>(pBlock);
    // The block's first word is its own length, and it serves both as the limit for parsing and as
    // the start of the second half.
    std::size_t limit = get16(block);
    Node node{};
    if (!parse_node(block, limit, 0, &node)) return FALSE;
    std::stringstream path(lpSubBlock);
    std::string part;
    bool text = false;
    while (std::getline(path, part, '\\')) {
        // A leading or doubled backslash gives an empty part, which is passed over.
        if (part.empty()) continue;
        std::u16string want = ntsim::to_utf16(part);
        std::size_t at = node.children;
        bool found = false;
        Node child{};
        // Goes through the siblings up to the parent's end, as long as there is room for another
        // header.
        while (at + 6 <= node.offset + node.length) {
            // The parent's end is the limit, so a child cannot reach beyond it. A damaged child
            // ends the whole query, because its length is needed to find the next one.
            if (!parse_node(block, node.offset + node.length, at, &child)) return FALSE;
            if (ntsim::reg_names_equal(child.key, want)) {
                found = true;
                break;
            }
            // Siblings start on multiples of 4: a child at 92 with length 50 ends at 142 and the
            // next one is at 144. parse_node's least length of 6 makes sure that this moves on.
            at = (at + child.length + 3) & ~static_cast<std::size_t>(3);
        }
        if (!found) return FALSE;
        node = child;
        text = true;
    }
    if (!text) {  // the root: the fixed part
        // A value that is too short, or that parse_node counted as absent, fails here. Otherwise
        // the result points straight into the caller's block and nothing is copied.
        if (node.value_length < sizeof(VS_FIXEDFILEINFO)) return FALSE;
        *lplpBuffer = const_cast<std::uint8_t*>(block + node.value_offset);
        *puLen = static_cast<UINT>(node.value_length);
        return TRUE;
    }
    // A string: its ANSI copy goes into the second half of the caller's block.
    std::u16string value;
    for (std::size_t i = 0; i + 1 < node.value_length; i += 2) {
        char16_t c = get16(block + node.value_offset + i);
        // Ends at the text's own null, so padding counted in the value's length does not get into
        // the string.
        if (c == 0) break;
        value.push_back(c);
    }
    std::string ansi = ntsim::to_utf8(value);
    // The copy sits as far into the second half as the value does in the first. Strings at
    // different places thus get different room, and plain ASCII text, at half its UTF-16 size,
    // does not reach the next one.
    auto* out = const_cast<std::uint8_t*>(block) + limit + node.value_offset;
    // The copy and its null must end within the second half. With a limit of 600 and a value at
    // 560, 20 characters end at 581 and fit; 40 would end at 601 and fail.
    if (node.value_offset + ansi.size() + 1 > limit) return FALSE;
    std::memcpy(out, ansi.c_str(), ansi.size() + 1);
    *lplpBuffer = out;
    *puLen = static_cast<UINT>(ansi.size() + 1);
    return TRUE;
}
