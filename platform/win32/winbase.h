// Win32 stand-in: files, private-profile (INI) files, the program's module,
// system information, users, version resources, processes and restart, with
// the platform's names and documented behaviour (ANSI forms). Everything
// works on the machine the session names (session.h).
#pragma once

#include <cstddef>

#include "platform/win32/windef.h"

using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using FARPROC = void (*)();
using HGLOBAL = void*;
using SIZE_T = std::size_t;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// ---------------------------------------------------------------- files
BOOL CloseHandle(HANDLE hObject);
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;

BOOL CopyFile(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
BOOL DeleteFile(LPCSTR lpFileName);
BOOL MoveFileEx(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
BOOL CreateDirectory(LPCSTR lpPathName, void* lpSecurityAttributes);
DWORD GetFileAttributes(LPCSTR lpFileName);
// Last-write time of a file by name (the stand-in's form of opening the file
// and calling GetFileTime); FALSE when the file does not exist.
BOOL GetFileTimeByName(LPCSTR lpFileName, FILETIME* lpLastWriteTime);
BOOL SetFileTimeByName(LPCSTR lpFileName, const FILETIME* lpLastWriteTime);
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);
// Whole-file access for the copy loop of the programs: open for reading
// (FALSE when absent), create for writing (FALSE when in use or the folder is
// missing), read and write at an offset.
HANDLE OpenFileForRead(LPCSTR lpFileName);
HANDLE CreateFileForWrite(LPCSTR lpFileName);
BOOL ReadFileAt(HANDLE hFile, DWORD offset, void* buffer, DWORD size, DWORD* read);
BOOL WriteFileAt(HANDLE hFile, DWORD offset, const void* buffer, DWORD size, DWORD* written);

// ---------------------------------------------------------------- profile
DWORD GetPrivateProfileString(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                              DWORD nSize, LPCSTR lpFileName);
UINT GetPrivateProfileInt(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
BOOL WritePrivateProfileString(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
// The section's lines ("key=value"), each ending in NUL, the list in a second
// NUL; a section that does not fit gives nSize - 2.
DWORD GetPrivateProfileSection(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
// Replaces the section's lines with the NUL-separated list.
BOOL WritePrivateProfileSection(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName);
LPCSTR GetCommandLine();

// ---------------------------------------------------------------- module and system
DWORD GetModuleFileName(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
UINT GetSystemDirectory(LPSTR lpBuffer, UINT uSize);
UINT GetWindowsDirectory(LPSTR lpBuffer, UINT uSize);

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFO {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
BOOL GetVersionEx(OSVERSIONINFO* lpVersionInformation);

inline constexpr DWORD UNLEN = 256;  // longest user name
BOOL GetUserName(LPSTR lpBuffer, LPDWORD pcbBuffer);

inline constexpr UINT CP_ACP = 0;
inline constexpr DWORD MB_PRECOMPOSED = 0x1;
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);

HMODULE LoadLibrary(LPCSTR lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

// The machine is not running while a program works on it: time passes
// without waiting.
void Sleep(DWORD dwMilliseconds);
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow);
HWND FindWindow(LPCSTR lpClassName, LPCSTR lpWindowName);

// ---------------------------------------------------------------- restart
inline constexpr UINT EWX_LOGOFF = 0;
inline constexpr UINT EWX_SHUTDOWN = 1;
inline constexpr UINT EWX_REBOOT = 2;
inline constexpr UINT EWX_FORCE = 4;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x20;
inline constexpr DWORD TOKEN_QUERY = 0x8;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle);
BOOL LookupPrivilegeValue(LPCSTR lpSystemName, LPCSTR lpName, LUID* lpLuid);
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, TOKEN_PRIVILEGES* NewState, DWORD BufferLength,
                           TOKEN_PRIVILEGES* PreviousState, DWORD* ReturnLength);
// Records the request; the program ends as it would when Windows closes it,
// and the machine starts again at its next run.
BOOL ExitWindowsEx(UINT uFlags, DWORD dwReserved);

// ---------------------------------------------------------------- version resources
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
DWORD GetFileVersionInfoSize(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfo(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// The block is the file's VS_VERSIONINFO (UTF-16 texts); its size is given
// twice over, and the second half receives the ANSI copies of the strings
// that VerQueryValue hands out. "\" gives the fixed part,
// "\StringFileInfo\<lang><cp>\<name>" a string.
BOOL VerQueryValue(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
