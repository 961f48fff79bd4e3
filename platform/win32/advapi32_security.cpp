// ADVAPI32's user and security calls: the logged-on user's name and the
// process token whose shutdown privilege a restart needs.
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/stand_in.h"

namespace win32sim {
namespace {

// Holds no data: its type alone lets AdjustTokenPrivileges tell a token handle from a handle to
// something else.
class TokenObject : public Object {};

}  // namespace
}  // namespace win32sim

BOOL GetUserName(LPSTR lpBuffer, LPDWORD pcbBuffer) {
    if (pcbBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& name = win32sim::session().user;
    // Sizes count the terminating zero: a five-letter name needs 6. A null buffer takes the same
    // path as a short one, so a caller can ask for the size first.
    if (name.size() + 1 > *pcbBuffer || lpBuffer == nullptr) {
        *pcbBuffer = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpBuffer, name.c_str(), name.size() + 1);
    *pcbBuffer = static_cast<DWORD>(name.size() + 1);
    return TRUE;
}

BOOL OpenProcessToken(HANDLE, DWORD, HANDLE* TokenHandle) {
    if (TokenHandle == nullptr) return FALSE;
    *TokenHandle = win32sim::handle_new(std::make_shared<win32sim::TokenObject>());
    return TRUE;
}

BOOL LookupPrivilegeValue(LPCSTR, LPCSTR lpName, LUID* lpLuid) {
    // The shutdown privilege is the one name known here.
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
    // On Windows a TRUE return does not prove that the privileges were granted; callers read
    // GetLastError next, so an old error must not remain there.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
