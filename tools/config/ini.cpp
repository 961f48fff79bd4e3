// The program's INI file (TORVA.INI beside the program) and its directory.
#include <cstring>
#include <vector>

#include "platform/win32/winbase.h"
#include "tools/config/driver_name.h"
#include "tools/config/kelmset.h"

namespace kelmset {

namespace {

CString g_module_directory;  // the latest result of GetModuleDirectory

}  // namespace

bool GetModuleDirectory(CString* directory) {
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileName(nullptr, path, MAX_PATH + 1);
    if (n == 0 || n >= MAX_PATH + 1) {  // truncated: the directory is not known
        g_module_directory.Empty();
        *directory = "";
        return false;
    }
    CString full(path);
    int cut = full.ReverseFind('\\');
    g_module_directory = cut < 0 ? CString() : full.Left(cut);
    *directory = g_module_directory;
    return cut >= 0;
}

bool IsAbsent(const CString& value) { return value == "NONE"; }

CString LoadText(UINT id) {
    CString text;
    text.LoadString(id);
    return text;
}

CString IniRead(const char* key, DWORD size, const char* marker) {
    CString directory;
    if (!GetModuleDirectory(&directory)) return CString(marker);
    CString file = directory + "\\TORVA.INI";
    std::vector<char> buffer(size + 1, '\0');
    GetPrivateProfileString("kelmset", key, "NONE", buffer.data(), size, file);
    CString value(buffer.data());
    if (IsAbsent(value)) return CString(marker);
    return value;
}

CString IniReadName(const char* key, DWORD size, const char* marker) {
    CString value = IniRead(key, size, marker);
    if (value.IsEmpty() || value.Find('\\') >= 0 || value.Find('/') >= 0 || value.Find(':') >= 0)
        return CString(marker);
    return value;
}

CString IniOrString(const char* key, DWORD size, UINT default_id) {
    CString value = IniRead(key, size);
    return IsAbsent(value) || value.IsEmpty() ? LoadText(default_id) : value;
}

CString IniNameOrString(const char* key, DWORD size, UINT default_id) {
    CString value = IniReadName(key, size);
    return IsAbsent(value) ? LoadText(default_id) : value;
}

namespace {

const char* driver_key(bool card_services) { return card_services ? "SOFTEX_MODEM_DRIVER" : "MODEM_DRIVER"; }

}  // namespace

DriverNameRead ReadDriverName(bool card_services, CString* name) {
    CString value = IniRead(driver_key(card_services), kDriverNameBuffer);
    if (IsAbsent(value) || value.IsEmpty()) return DriverNameRead::kAbsent;
    if (!IsDriverName(value)) return DriverNameRead::kRefused;
    *name = value;
    return DriverNameRead::kGiven;
}

CString DriverNameOrDefault(bool card_services) {
    CString name;
    if (ReadDriverName(card_services, &name) == DriverNameRead::kGiven) return name;
    return LoadText(card_services ? IDS_SOFTEX_MODEM_DRIVER : IDS_MODEM_DRIVER);
}

void ShowDriverNameRefused(bool card_services) {
    CString text;
    text.Format("Ini Error\n\n%s in TORVA.INI is not a driver name of 1 to %u letters, digits, '_', '-' or '.'.",
                driver_key(card_services), static_cast<unsigned>(kMaxDriverName));
    AfxMessageBox(text, MB_ICONSTOP);
}

}  // namespace kelmset
