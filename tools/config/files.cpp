// Driver file placement: copies from the program's directory (the
// installation medium) into the system, only over an older file; a file in
// use is replaced at the next restart.
#include <cstring>
#include <vector>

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

void CopySoftexDriverFiles(CResourcesDlg&) {
    CString driver = IniReadName("SOFTEX_MODEM_DRIVER", 32);
    if (IsAbsent(driver)) {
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
    if (!GetModuleDirectory(&directory) || windows.IsEmpty()) return;
    CString target;
    target.Format("%s\\System32\\%s", static_cast<const char*>(windows), static_cast<const char*>(driver));
    CopyFileIfNewer(directory + "\\" + driver, target);
    target.Format("%s\\INF\\%s", static_cast<const char*>(windows), static_cast<const char*>(inf));
    CopyFileIfNewer(directory + "\\" + inf, target);
}

void CopyEnablerDriver(CResourcesDlg&) {
    CString file = IniNameOrString("CBMODEM_SYS", 32, IDS_CBMODEM_SYS);
    CString directory;
    CString windows = windows_directory();
    if (!GetModuleDirectory(&directory) || windows.IsEmpty()) return;
    CString target;
    target.Format("%s\\System32\\Drivers\\%s", static_cast<const char*>(windows), static_cast<const char*>(file));
    CopyFileIfNewer(directory + "\\" + file, target);
}

}  // namespace kelmset
