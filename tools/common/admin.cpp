// The administrator check and the end of the program.
#include <iostream>

#include "platform/mfc/frontend.h"
#include "platform/win32/lmaccess.h"
#include "platform/win32/winbase.h"
#include "tools/common/programs.h"

namespace programs {

// Decides whether the current user is an administrator, and lets a program end from deep inside
// its run. UserPrivilege asks NETAPI32, loaded at run time, and keeps a failed account lookup
// apart from a plain user. ExitProgram throws ProgramExit, which unwinds to RunProgram and becomes
// its return value.
Privilege UserPrivilege() {
    char name[UNLEN + 1] = {};
    DWORD size = sizeof name;
    if (!GetUserName(name, &size)) return Privilege::kNotAdministrator;
    WCHAR wide[UNLEN + 1] = {};
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, name, -1, wide, UNLEN + 1) == 0) return Privilege::kNotAdministrator;
    OSVERSIONINFO version{};
    version.dwOSVersionInfoSize = sizeof version;
    // The account is looked up only on NT with major version 4; version 5, for example, gives
    // kNotAdministrator here.
    if (!GetVersionEx(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT || version.dwMajorVersion != 4)
        return Privilege::kNotAdministrator;
    HMODULE netapi = LoadLibrary("NETAPI32.DLL");
    auto get_info = reinterpret_cast<NetUserGetInfo_t>(netapi == nullptr ? nullptr : GetProcAddress(netapi, "NetUserGetInfo"));
    auto free_buffer =
        reinterpret_cast<NetApiBufferFree_t>(netapi == nullptr ? nullptr : GetProcAddress(netapi, "NetApiBufferFree"));
    LPBYTE buffer = nullptr;
    // No answer is no answer: the user is not called a plain user for it.
    if (get_info == nullptr || get_info(nullptr, wide, 1, &buffer) != NERR_Success || buffer == nullptr) {
        if (netapi != nullptr) FreeLibrary(netapi);
        return Privilege::kUnknown;
    }
    const bool admin = reinterpret_cast<USER_INFO_1*>(buffer)->usri1_priv == USER_PRIV_ADMIN;
    // The flag is already copied out of the buffer, and free_buffer points into NETAPI32, so the
    // buffer must go before the library.
    if (free_buffer != nullptr) free_buffer(buffer);
    FreeLibrary(netapi);
    return admin ? Privilege::kAdministrator : Privilege::kNotAdministrator;
}

void ExitProgram(int code) { throw ProgramExit{code}; }

// A normal return of run_app gives 0 with no exit line; a null name suppresses that line for
// ProgramExit too.
int RunProgram(CWinApp& app, const std::string& arguments, const char* name) {
    try {
        mfcsim::run_app(app, arguments);
    } catch (const ProgramExit& exit) {
        if (name != nullptr) std::cout << "== " << name << " ends with exit code " << exit.code << "\n";
        return exit.code;
    }
    return 0;
}

}  // namespace programs
