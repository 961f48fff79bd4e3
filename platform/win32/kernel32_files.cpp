// KERNEL32's file calls over the Windows file tree on the host: attributes
// and times, copy, delete, delayed moves (and their run at the boot),
// directories, and whole-file reads and writes by handle.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/win32/stand_in.h"
#include "platform/win32/winreg.h"

namespace fs = std::filesystem;

namespace win32sim {

namespace {

constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kPendingRenames = "PendingFileRenameOperations";

// Holds only the host path and the direction. No host file stays open between calls: ReadFileAt
// and WriteFileAt reopen it by path each time.
class FileObject : public Object {
public:
    std::string host;
    bool write = false;
};

// Asks for the size first, then for the data, and splits it at the NULs. Empty strings are kept,
// since an empty target in a pair means delete. A value that is missing or cannot be read gives an
// empty list.
std::vector<std::string> read_multi_sz(HKEY key, const char* name) {
    std::vector<std::string> out;
    DWORD size = 0;
    if (RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return out;
    std::string data(size, '\0');
    if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return out;
    data.resize(size);
    // For a queued delete of "a" the data is "a" and three NULs, which splits into "a", "" and "".
    // The last comes from the list's own terminator; three is an odd count, so the loop at the end
    // drops it and the pair "a", "" remains.
    std::size_t at = 0;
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

// Each item gets its NUL and one more closes the list. An empty item is stored as a lone NUL,
// which read_multi_sz can tell from the terminator only because items are written in pairs.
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

// Carries out the pairs MoveFileEx queued, in their order, so a later pair sees the result of an
// earlier one. Returns how many ended without an error; deleting a file that is already gone
// counts, as fs::remove reports no error for it.
int run_pending_file_renames() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
    std::vector<std::string> items = read_multi_sz(key, kPendingRenames);
    int done = 0;
    // Items are source and target in turn; the bound skips a last item that has no partner.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        std::string from = host_path(strip_object_prefix(items[i]));
        std::string to_text = items[i + 1];
        std::error_code ec;
        if (to_text.empty()) {
            fs::remove(from, ec);
        } else {
            // MoveFileEx puts the replace mark ahead of the object prefix, so it has to go first
            // or the prefix would not be recognised.
            if (to_text[0] == '!') to_text.erase(0, 1);
            std::string to = host_path(strip_object_prefix(to_text));
            fs::rename(from, to, ec);
        }
        if (!ec) ++done;
    }
    // The whole list goes, failed operations included, so nothing is tried again at the next run.
    RegDeleteValue(key, kPendingRenames);
    RegCloseKey(key);
    return done;
}

}  // namespace win32sim

// ---------------------------------------------------------------- files

namespace {

// Turns a Windows name into a host path. A null name or one that maps to nothing gives an empty
// string with the last error set, so callers test for empty before touching the host.
std::string host_or_fail(LPCSTR name) {
    std::string host = name == nullptr ? std::string() : win32sim::host_path(name);
    if (host.empty()) SetLastError(ERROR_PATH_NOT_FOUND);
    return host;
}

FILETIME to_filetime(const struct stat& st) {
    // FILETIME counts units of 100 ns from 1601, and 11644473600 is the number of seconds from
    // then to 1970. A file stamped at Unix time 0 gives 116444736000000000; nanoseconds are
    // divided by 100, so anything finer is lost.
    std::uint64_t t = (static_cast<std::uint64_t>(st.st_mtim.tv_sec) + 11644473600ULL) * 10000000ULL +
                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
}

}  // namespace

// Answers only directory or normal. On failure the error is always ERROR_FILE_NOT_FOUND, which
// replaces the path error host_or_fail may have set.
DWORD GetFileAttributes(LPCSTR lpFileName) {
    std::string host = host_or_fail(lpFileName);
    struct stat st {};
    if (host.empty() || stat(host.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL GetFileTimeByName(LPCSTR lpFileName, FILETIME* lpLastWriteTime) {
    std::string host = host_or_fail(lpFileName);
    struct stat st {};
    // Directories are refused like missing files; only regular files have a time here.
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
    if (win32sim::file_in_use(host)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    std::uint64_t t = (static_cast<std::uint64_t>(lpLastWriteTime->dwHighDateTime) << 32) | lpLastWriteTime->dwLowDateTime;
    // The reverse of to_filetime: back to units since 1970, then whole seconds and a remainder. A
    // remainder of 5 units becomes 500 ns.
    std::uint64_t unix100 = t - 11644473600ULL * 10000000ULL;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(unix100 / 10000000ULL);
    times[0].tv_nsec = static_cast<long>((unix100 % 10000000ULL) * 100);
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    times[1] = times[0];
    if (utimensat(AT_FDCWD, host.c_str(), times, 0) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// The halves are joined into 64 bits before comparing, so the low word decides only when the high
// words are equal.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    std::uint64_t x = (static_cast<std::uint64_t>(a->dwHighDateTime) << 32) | a->dwLowDateTime;
    std::uint64_t y = (static_cast<std::uint64_t>(b->dwHighDateTime) << 32) | b->dwLowDateTime;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Existence is tested before use, so a missing file and a busy one get different errors. A
// directory counts as not found.
BOOL DeleteFile(LPCSTR lpFileName) {
    std::string host = host_or_fail(lpFileName);
    if (host.empty()) return FALSE;
    struct stat st {};
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (win32sim::file_in_use(host)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::error_code ec;
    // fs::remove also returns false, without an error code, when the file has vanished since the
    // check; both cases are reported as access denied.
    if (!fs::remove(host, ec)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL CopyFile(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    std::string from = host_or_fail(lpExistingFileName);
    std::string to = host_or_fail(lpNewFileName);
    if (from.empty() || to.empty()) return FALSE;
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // The in-use test matters only for a target that would be overwritten. The source is not
    // tested, so a file in use can still be copied.
    if (fs::exists(to, ec)) {
        if (bFailIfExists) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        if (win32sim::file_in_use(to)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // copy_file does not carry the time over, so the target is given the source's last write time.
    // An error here is ignored, and the copy still counts as done.
    fs::last_write_time(to, fs::last_write_time(from, ec), ec);
    return TRUE;
}

// With the delay flag nothing on the disk changes: the move is only added to the registry list
// that run_pending_file_renames works through. Without it, the move or delete happens at once.
BOOL MoveFileEx(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    if (lpExistingFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (win32sim::session().system != machine::System::Nt4 && win32sim::session().system != machine::System::Nt4CardServices &&
            win32sim::session().system != machine::System::Win2000) {
            SetLastError(ERROR_INVALID_PARAMETER);  // Windows 95 and 98 use WININIT.INI instead
            return FALSE;
        }
        HKEY key = nullptr;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, win32sim::kSessionManager, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                           nullptr) != ERROR_SUCCESS) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // The list is read, extended and written back whole, so operations queued earlier stay
        // ahead of this one.
        std::vector<std::string> items = win32sim::read_multi_sz(key, win32sim::kPendingRenames);
        items.push_back(std::string("\\??\\") + lpExistingFileName);
        // A target left empty asks for a delete at the boot. The item is pushed even then, to keep
        // the list in pairs.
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
    // No new name without the delay means delete now, with DeleteFile's own error codes.
    if (lpNewFileName == nullptr) return DeleteFile(lpExistingFileName);
    std::string to = host_or_fail(lpNewFileName);
    if (to.empty()) return FALSE;
    if (fs::exists(to, ec) && !(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (win32sim::file_in_use(from) || win32sim::file_in_use(to)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    // The source's existence was not checked, so a missing source shows up here; whatever the
    // cause, a failed rename is reported as file not found.
    fs::rename(from, to, ec);
    if (ec) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// Makes one level only: when the parent is missing, create_directory fails and the answer is
// ERROR_PATH_NOT_FOUND.
BOOL CreateDirectory(LPCSTR lpPathName, void*) {
    std::string host = host_or_fail(lpPathName);
    if (host.empty()) return FALSE;
    std::error_code ec;
    if (fs::exists(host, ec)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (!fs::create_directory(host, ec)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// Checks that the file is there but opens nothing on the host; the handle just remembers the path,
// so a file removed later fails in ReadFileAt.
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

HANDLE CreateFileForWrite(LPCSTR lpFileName) {
    std::string host = host_or_fail(lpFileName);
    if (host.empty()) return INVALID_HANDLE_VALUE;
    if (win32sim::file_in_use(host)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Creates the file or empties it right away, then closes it on return. WriteFileAt relies on
    // this, since its open mode does not create a file.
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

// The caller gives the offset on each call, as the handle keeps no position. Handles from
// CreateFileForWrite are refused.
BOOL ReadFileAt(HANDLE hFile, DWORD offset, void* buffer, DWORD size, DWORD* read) {
    auto* file = win32sim::handle_get<win32sim::FileObject>(hFile);
    if (file == nullptr || file->write) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::ifstream in(file->host, std::ios::binary);
    if (!in) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    in.seekg(offset);
    // Reaching the end is no failure: asking for 50 bytes at offset 80 of a 100-byte file gives 20
    // and TRUE, so callers must look at the count.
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
    // Opening for input as well as output keeps the contents already there; output alone would
    // empty the file on each call.
    std::fstream out(file->host, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    out.seekp(offset);
    out.write(static_cast<const char*>(buffer), size);
    // Pushes the stream's buffer out so that a failed write is seen by the test below, before the
    // count is reported.
    out.flush();
    if (!out) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    *written = size;
    return TRUE;
}
