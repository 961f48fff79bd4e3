// NETAPI32's user calls, answered from the machine's user list. Programs
// reach them through LoadLibrary and GetProcAddress.
#include <cstring>
#include <string>

#include "platform/nt/registry_store.h"
#include "platform/win32/lmaccess.h"
#include "platform/win32/stand_in.h"

namespace win32sim {

namespace {

// Looks up a user in the session's list and returns the answer in a heap block that the caller
// hands back to the matching free call. Both functions are reached by name through
// netapi32_export.
struct UserInfoBuffer {
    // Stays first, because callers read the block's address as a USER_INFO_1.
    USER_INFO_1 info;
    std::u16string name;
};

NET_API_STATUS StandInNetUserGetInfo(LPCWSTR, LPCWSTR username, DWORD level, LPBYTE* bufptr) {
    if (level != 1 || username == nullptr || bufptr == nullptr) return ERROR_INVALID_PARAMETER;
    std::string name = ntsim::to_utf8(username);
    for (const machine::User& user : session().users) {
        if (!iequal(user.name, name)) continue;
        // The empty braces zero the fields not filled below, so their pointers are null.
        auto* buffer = new UserInfoBuffer{};
        buffer->name = ntsim::to_utf16(user.name);
        // Taken after the name is assigned, as assignment may move the characters. The pointer
        // lives as long as the block.
        buffer->info.usri1_name = buffer->name.data();
        buffer->info.usri1_priv = user.administrator ? USER_PRIV_ADMIN : USER_PRIV_USER;
        *bufptr = reinterpret_cast<LPBYTE>(buffer);
        return NERR_Success;
    }
    return NERR_UserNotFound;
}

NET_API_STATUS StandInNetApiBufferFree(LPVOID buffer) {
    delete static_cast<UserInfoBuffer*>(buffer);
    return NERR_Success;
}

}  // namespace

FARPROC netapi32_export(const char* name) {
    if (name == nullptr) return nullptr;
    if (std::strcmp(name, "NetUserGetInfo") == 0) return reinterpret_cast<FARPROC>(&StandInNetUserGetInfo);
    if (std::strcmp(name, "NetApiBufferFree") == 0) return reinterpret_cast<FARPROC>(&StandInNetApiBufferFree);
    return nullptr;
}

}  // namespace win32sim
