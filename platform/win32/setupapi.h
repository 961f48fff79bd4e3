// Win32 stand-in: the SetupAPI calls the programs make: INF files with their
// AddReg and DelReg sections, and root-enumerated device nodes with their
// registry properties (ANSI forms).
#pragma once

#include "platform/win32/winreg.h"

using HINF = void*;
using HDEVINFO = void*;

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};

inline constexpr DWORD INF_STYLE_WIN4 = 0x2;
inline constexpr UINT SPINST_REGISTRY = 0x4;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x4;
inline constexpr DWORD DICD_GENERATE_ID = 0x1;

inline constexpr DWORD SPDRP_DEVICEDESC = 0x00;
inline constexpr DWORD SPDRP_HARDWAREID = 0x01;
inline constexpr DWORD SPDRP_SERVICE = 0x04;
inline constexpr DWORD SPDRP_DRIVER = 0x09;
inline constexpr DWORD SPDRP_CONFIGFLAGS = 0x0A;
inline constexpr DWORD SPDRP_MFG = 0x0B;
inline constexpr DWORD SPDRP_FRIENDLYNAME = 0x0C;

// SetupAPI's own errors: customer codes of error severity (0xE0000000), INF
// errors from 0x100, device-installer errors from 0x200.
inline constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;
inline constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102;
inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000206;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;

struct INFCONTEXT {
    HINF Inf;
    HINF CurrentInf;
    UINT Section;
    UINT Line;
};

HINF SetupOpenInfFile(LPCSTR FileName, LPCSTR InfClass, DWORD InfStyle, UINT* ErrorLine);
// The first line of the section (with Key: the first line of that key);
// FALSE (ERROR_LINE_NOT_FOUND) when the section has none.
BOOL SetupFindFirstLine(HINF InfHandle, LPCSTR Section, LPCSTR Key, INFCONTEXT* Context);
void SetupCloseInfFile(HINF InfHandle);
BOOL SetupInstallFromInfSection(HWND Owner, HINF InfHandle, LPCSTR SectionName, UINT Flags, HKEY RelativeKeyRoot,
                                LPCSTR SourceRootPath, UINT CopyFlags, void* MsgHandler, void* Context,
                                HDEVINFO DeviceInfoSet, SP_DEVINFO_DATA* DeviceInfoData);

HDEVINFO SetupDiGetClassDevs(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiClassGuidsFromName(LPCSTR ClassName, GUID* ClassGuidList, DWORD ClassGuidListSize, DWORD* RequiredSize);
BOOL SetupDiCreateDeviceInfo(HDEVINFO DeviceInfoSet, LPCSTR DeviceName, const GUID* ClassGuid,
                             LPCSTR DeviceDescription, HWND hwndParent, DWORD CreationFlags,
                             SP_DEVINFO_DATA* DeviceInfoData);
// Adds the device node of the instance id ("ROOT\NAME\0000", root-enumerated
// nodes only) to the set; FALSE with ERROR_NO_SUCH_DEVINST when there is
// none.
BOOL SetupDiOpenDeviceInfo(HDEVINFO DeviceInfoSet, LPCSTR DeviceInstanceId, HWND hwndParent, DWORD OpenFlags,
                           SP_DEVINFO_DATA* DeviceInfoData);
BOOL SetupDiSetDeviceRegistryProperty(HDEVINFO DeviceInfoSet, SP_DEVINFO_DATA* DeviceInfoData, DWORD Property,
                                      const BYTE* PropertyBuffer, DWORD PropertyBufferSize);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
