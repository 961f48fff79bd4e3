// Win32 stand-in: the network-management user calls that NETAPI32.DLL
// exports, answered from the machine's user list. Programs reach them
// through LoadLibrary and GetProcAddress, as on the platform.
#pragma once

#include "platform/win32/winbase.h"

using NET_API_STATUS = DWORD;
inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr NET_API_STATUS NERR_UserNotFound = 2221;
inline constexpr DWORD USER_PRIV_GUEST = 0;
inline constexpr DWORD USER_PRIV_USER = 1;
inline constexpr DWORD USER_PRIV_ADMIN = 2;

struct USER_INFO_1 {
    LPWSTR usri1_name;
    LPWSTR usri1_password;
    DWORD usri1_password_age;
    DWORD usri1_priv;
    LPWSTR usri1_home_dir;
    LPWSTR usri1_comment;
    DWORD usri1_flags;
    LPWSTR usri1_script_path;
};

using NetUserGetInfo_t = NET_API_STATUS (*)(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr);
using NetApiBufferFree_t = NET_API_STATUS (*)(LPVOID Buffer);
