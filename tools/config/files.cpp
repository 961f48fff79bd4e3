// Driver file placement: copies from the program's directory (the
// installation medium) into the system, only over an older file; a file in
// use is replaced at the next restart.
#include <cstring>
#include <vector>

#include "platform/win32/setupapi.h"
#include "platform/win32/winbase.h"
#include "tools/config/kelmset.h"

namespace kelmset {

namespace {

constexpr DWORD kBlock = 8192;

// Copies source into destination whole, block by block, checking every
// step, and gives it the source's time. False leaves no destination.
bool copy_whole(const char* source, const char* destination, const FILETIME& source_time) {
    HANDLE in = OpenFileForRead(source);
    if (in == INVALID_HANDLE_VALUE) return false;
    HANDLE out = CreateFileForWrite(destination);
    if (out == INVALID_HANDLE_VALUE) {
        CloseHandle(in);
        return false;
    }
    std::vector<char> block(kBlock);
    DWORD offset = 0;
    bool ok = true;
    for (;;) {
        DWORD got = 0, put = 0;
        if (!ReadFileAt(in, offset, block.data(), kBlock, &got)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        if (!WriteFileAt(out, offset, block.data(), got, &put) || put != got) {
            ok = false;
            break;
        }
        offset += got;
    }
    CloseHandle(in);
    CloseHandle(out);
    if (ok) ok = SetFileTimeByName(destination, &source_time) != FALSE;
    if (!ok) DeleteFile(destination);
    return ok;
}

CString windows_directory() {
    char buffer[MAX_PATH + 1] = {};
    UINT n = GetWindowsDirectory(buffer, sizeof buffer);
    return n == 0 || n > MAX_PATH ? CString() : CString(buffer);
}

// A copy that must succeed: the target in place (copied now, at the
// restart, or not older than the source) or the failure message.
bool place(const CString& source, const CString& target) {
    const int result = CopyFileIfNewer(source, target);
    if (result == kCopied || result == kCopyAtRestart || result == kCopyNotNewer) return true;
    CString reason;
    reason.Format(LoadText(IDS_COPY_FAILED), static_cast<const char*>(source), static_cast<const char*>(target));
    ShowInstallFailure(reason);
    return false;
}

bool medium_file(const CString& directory, const CString& name) {
    if (GetFileAttributes(directory + "\\" + name) != INVALID_FILE_ATTRIBUTES) return true;
    CString reason;
    reason.Format(LoadText(IDS_MEDIUM_FILE_MISSING), static_cast<const char*>(name));
    ShowInstallFailure(reason);
    return false;
}

// The INF opens and has every section named (empty names are not looked at).
bool medium_inf(const CString& directory, const CString& name, std::initializer_list<CString> sections) {
    CString reason;
    HINF inf = SetupOpenInfFile(directory + "\\" + name, nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) {
        if (GetFileAttributes(directory + "\\" + name) == INVALID_FILE_ATTRIBUTES)
            reason.Format(LoadText(IDS_MEDIUM_FILE_MISSING), static_cast<const char*>(name));
        else
            reason.Format(LoadText(IDS_MEDIUM_INF_DAMAGED), static_cast<const char*>(name));
        ShowInstallFailure(reason);
        return false;
    }
    for (const CString& section : sections) {
        if (section.IsEmpty() || SetupFindFirstLine(inf, section, nullptr, nullptr)) continue;
        reason.Format(LoadText(IDS_MEDIUM_INF_SECTION), static_cast<const char*>(name),
                      static_cast<const char*>(section));
        SetupCloseInfFile(inf);
        ShowInstallFailure(reason);
        return false;
    }
    SetupCloseInfFile(inf);
    return true;
}

}  // namespace

int CopyFileIfNewer(const char* source, const char* target) {
    FILETIME source_time{}, target_time{};
    const bool target_exists = GetFileTimeByName(target, &target_time) != FALSE;
    if (!GetFileTimeByName(source, &source_time)) return target_exists ? kCopySourceMissing : kCopyFailed;
    if (target_exists && CompareFileTime(&source_time, &target_time) <= 0) return kCopyNotNewer;

    // The new file is made beside the target first, so that the target is
    // touched only once a whole copy exists on the same volume.
    CString temporary = CString(target) + ".~new";
    DeleteFile(temporary);
    if (!copy_whole(source, temporary, source_time)) return kCopyFailed;
    if (!target_exists || DeleteFile(target)) {
        if (MoveFileEx(temporary, target, MOVEFILE_REPLACE_EXISTING)) return kCopied;
        DeleteFile(temporary);
        return kCopyFailed;
    }
    // The target is in use: delete it and rename the copy onto it at the
    // next restart.
    if (!MoveFileEx(target, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ||
        !MoveFileEx(temporary, target, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        DeleteFile(temporary);
        return kCopyFailed;
    }
    return kCopyAtRestart;
}

int GetSerialDriverTarget(CString* source, CString* target) {
    CString directory;
    if (!GetModuleDirectory(&directory)) return 0;
    CString file = LoadText(IDS_SERIAL_DRIVER_FILE);
    *source = directory + "\\" + file;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, LoadText(IDS_SERIAL_KEY), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    char image[513] = {};
    DWORD size = 512, type = 0;
    LONG status = RegQueryValueEx(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(image), &size);
    RegCloseKey(key);
    // Without an image path the serial driver is not replaced.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || image[0] == '\0') return 0;
    CString path(image);
    if (path.Find("SystemRoot") >= 0) {
        CString windows = windows_directory();
        if (windows.IsEmpty()) return 0;
        target->Format("%s\\System32\\Drivers\\%s", static_cast<const char*>(windows), static_cast<const char*>(file));
    } else if (path.Left(4) == "\\??\\") {
        *target = path.Mid(4);
    } else {
        *target = path;
    }
    return 1;
}

bool CopySoftexDriverFiles(CResourcesDlg&) {
    CString driver;
    const bool named = ReadDriverName(true, &driver) == DriverNameRead::kGiven;
    if (!named) {
        AfxMessageBox(IDS_DRIVER_NOT_FOUND);
        driver = "tarncs3";
    }
    driver += ".SYS";
    CString inf = IniReadName("SOFTEX_INF_NAME", 32);
    if (IsAbsent(inf)) {
        AfxMessageBox(IDS_SOFTEX_INF_MISSING);
        inf = "tarnis3.inf";
    }
    CString directory;
    CString windows = windows_directory();
    if (!GetModuleDirectory(&directory) || windows.IsEmpty()) return false;
    CString target;
    target.Format("%s\\System32\\%s", static_cast<const char*>(windows), static_cast<const char*>(driver));
    // Without its name the driver is the user's to copy (message 5192).
    if (!named) CopyFileIfNewer(directory + "\\" + driver, target);
    else if (!place(directory + "\\" + driver, target)) return false;
    target.Format("%s\\INF\\%s", static_cast<const char*>(windows), static_cast<const char*>(inf));
    return place(directory + "\\" + inf, target);
}

bool CopyEnablerDriver(CResourcesDlg&) {
    CString file = IniNameOrString("CBMODEM_SYS", 32, IDS_CBMODEM_SYS);
    CString directory;
    CString windows = windows_directory();
    if (!GetModuleDirectory(&directory) || windows.IsEmpty()) return false;
    CString target;
    target.Format("%s\\System32\\Drivers\\%s", static_cast<const char*>(windows), static_cast<const char*>(file));
    return place(directory + "\\" + file, target);
}

bool CheckMedium(CResourcesDlg& dlg, bool card_services) {
    CString directory;
    if (!GetModuleDirectory(&directory)) return false;
    if (!card_services) {
        if (dlg.m_first_installation && !medium_file(directory, IniNameOrString("CBMODEM_SYS", 32, IDS_CBMODEM_SYS)))
            return false;
        return medium_inf(directory, InfName(false), {IniOrString("INF_SERVICE", 128, IDS_INF_SERVICE)});
    }
    if (!dlg.m_first_installation) return true;  // nothing is copied or read from the medium
    CString driver;
    if (ReadDriverName(true, &driver) == DriverNameRead::kGiven && !medium_file(directory, driver + ".SYS"))
        return false;
    if (!medium_file(directory, LoadText(IDS_SERIAL_DRIVER_FILE))) return false;
    CString service = IniRead("SOFTEX_INF_SERVICE1", 128);
    return medium_inf(directory, InfName(true),
                      {LoadText(IDS_SETTINGS), LoadText(IDS_DEVICESPECIFIC), IsAbsent(service) ? CString() : service});
}

CString ServiceImageFile(const char* service) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, LoadText(IDS_SERVICES_KEY) + "\\" + service, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return CString();
    char image[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH, type = 0;
    LONG status = RegQueryValueEx(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(image), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || image[0] == '\0') return CString();
    CString path(image);
    // "\SystemRoot\..." and paths without a drive are below the Windows directory.
    if (path.Left(12).CompareNoCase("\\SystemRoot\\") == 0) return windows_directory() + path.Mid(11);
    if (path.GetLength() < 2 || path.GetAt(1) != ':') return windows_directory() + "\\" + path;
    return path;
}

}  // namespace kelmset
