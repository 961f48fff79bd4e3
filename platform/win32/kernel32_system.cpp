// KERNEL32's module, system and process calls: the program's path and
// command line, the system's directories and version, text conversion,
// loading system libraries, starting programs.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/nt/registry_store.h"
#include "platform/win32/stand_in.h"

namespace win32sim {
namespace {

// Answers system calls from the simulated session: the module path, command line and kind of
// system are read from session() at each call, so nothing is cached here. LoadLibrary gives out a
// handle to a ModuleObject, and GetProcAddress and FreeLibrary look that object up again before
// they act, with the addresses themselves coming from netapi32_export. WinExec records the command
// it is given and can work the modem control panel, but creates no process.
class ModuleObject : public Object {
public:
    std::string name;
};

}  // namespace
}  // namespace win32sim

// The return value tells the two outcomes apart: a full copy gives the length without the
// terminator, a cut one gives nSize itself. For a path of 10 characters, nSize 11 returns 10,
// while nSize 5 stores 4 characters and a terminator and returns 5.
DWORD GetModuleFileName(HMODULE, LPSTR lpFilename, DWORD nSize) {
    const std::string& path = win32sim::session().module_path;
    if (nSize == 0) return 0;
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

// Follows the platform's rule for directory calls: on success the length without the terminator,
// otherwise the size needed with it, and the buffer untouched. A directory of 8 characters returns
// 8 for a size of 9, but 9 for a size of 8, so a result not below size means nothing was copied.
UINT give_dir(const std::string& dir, LPSTR buffer, UINT size) {
    if (dir.size() + 1 > size) return static_cast<UINT>(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<UINT>(dir.size());
}

}  // namespace

UINT GetSystemDirectory(LPSTR lpBuffer, UINT uSize) {
    const bool nt = win32sim::session().system == machine::System::Nt4 || win32sim::session().system == machine::System::Nt4CardServices ||
                    win32sim::session().system == machine::System::Win2000;
    return give_dir(std::string(win32sim::windows_dir()) + (nt ? "\\System32" : "\\SYSTEM"), lpBuffer, uSize);
}

UINT GetWindowsDirectory(LPSTR lpBuffer, UINT uSize) { return give_dir(win32sim::windows_dir(), lpBuffer, uSize); }

BOOL GetVersionEx(OSVERSIONINFO* info) {
    // A larger size is accepted, since only the fields of the basic structure are written.
    if (info == nullptr || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFO)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    struct Row {
        machine::System system;
        DWORD major, minor, build, platform;
        const char* csd;
    };
    static const Row rows[] = {
        {machine::System::Nt4, 4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6"},
        {machine::System::Nt4CardServices, 4, 0, 1381, VER_PLATFORM_WIN32_NT, "Service Pack 6"},
        {machine::System::Win2000, 5, 0, 2195, VER_PLATFORM_WIN32_NT, "Service Pack 4"},
        {machine::System::Win95, 4, 0, 950, VER_PLATFORM_WIN32_WINDOWS, ""},
        {machine::System::Win98, 4, 10, 1998, VER_PLATFORM_WIN32_WINDOWS, ""},
        {machine::System::Win98SE, 4, 10, 2222, VER_PLATFORM_WIN32_WINDOWS, " A "},
    };
    // The row is chosen by the session's system; one without a row leaves the structure unwritten
    // and returns FALSE without setting a last error.
    for (const Row& row : rows) {
        if (row.system != win32sim::session().system) continue;
        info->dwMajorVersion = row.major;
        info->dwMinorVersion = row.minor;
        info->dwBuildNumber = row.build;
        info->dwPlatformId = row.platform;
        std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", row.csd);
        return TRUE;
    }
    return FALSE;
}

// The code page and the flags are ignored; the text goes through ntsim::to_utf16 whatever the
// caller names.
int MultiByteToWideChar(UINT, DWORD, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
    if (lpMultiByteStr == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means terminated text, and the terminator is converted and counted too.
    // "abc" with -1 gives 4 units, with 3 it gives 3 and no terminator is written.
    std::string text = cbMultiByte < 0 ? std::string(lpMultiByteStr) + '\0'
                                       : std::string(lpMultiByteStr, static_cast<std::size_t>(cbMultiByte));
    std::u16string wide = ntsim::to_utf16(text);
    // A zero capacity asks for the size only, so this must come before the capacity check, which
    // would report it as an error.
    if (cchWideChar == 0) return static_cast<int>(wide.size());
    if (static_cast<int>(wide.size()) > cchWideChar) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(wide.begin(), wide.end(), lpWideCharStr);
    return static_cast<int>(wide.size());
}

// The pointer refers to the session's own string: the caller must not free it, and it holds only
// while that string is unchanged.
LPCSTR GetCommandLine() { return win32sim::session().command_line.c_str(); }

HMODULE LoadLibrary(LPCSTR lpLibFileName) {
    // The whole name is compared after lowering, so "NETAPI32.DLL" matches but a name with a
    // folder in front does not.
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
    if (FARPROC proc = win32sim::netapi32_export(lpProcName)) return proc;
    SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    // The type is checked first so that a handle to some other kind of object is refused here and
    // not closed by CloseHandle.
    if (win32sim::handle_get<win32sim::ModuleObject>(hLibModule) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(hLibModule);
}

void Sleep(DWORD dwMilliseconds) { win32sim::add_slept_ms(dwMilliseconds); }

UINT WinExec(LPCSTR lpCmdLine, UINT) {
    std::string command = lpCmdLine == nullptr ? "" : lpCmdLine;
    // Recorded before the command is examined, so commands that then fail are in the record as
    // well.
    win32sim::record_started(command);
    std::string l = win32sim::lower(command);
    if (l.find("control.exe") != std::string::npos && l.find("modem.cpl") != std::string::npos) {
        // An installed handler takes the place of the built-in steps and receives the command in
        // its original case; only the matching uses the lowered copy.
        if (win32sim::control_panel())
            win32sim::control_panel()(command);
        else
            win32sim::modem_cpl_add_modem();
        // WinExec reports success by a value above 31. It is returned whether or not a modem was
        // added.
        return 33;
    }
    return 2;  // ERROR_FILE_NOT_FOUND: no other program exists here
}

// The platform's pseudo handle for the calling process: a constant with no object behind it, so
// there is nothing to close.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
