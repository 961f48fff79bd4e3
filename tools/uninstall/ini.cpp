// The uninstaller's INI file (RINSERO.INI beside the program).
#include <vector>

#include "platform/win32/winbase.h"
#include "tools/uninstall/rinsero.h"

namespace rinsero {

// Reads the uninstaller's settings from RINSERO.INI in the running program's own directory, with
// string resources as defaults. IniRead asks GetModuleDirectory for the place and answers "NONE"
// when the directory or key is not found; IniOrString and IniNameOrString turn that, or an empty
// value, into the default text.
bool GetModuleDirectory(CString* directory) {
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileName(nullptr, path, MAX_PATH + 1);
    if (n == 0 || n >= MAX_PATH + 1) {  // truncated: not known
        *directory = "";
        return false;
    }
    CString full(path);
    int cut = full.ReverseFind('\\');
    *directory = cut < 0 ? CString() : full.Left(cut);
    return cut >= 0;
}

CString LoadText(UINT id) {
    CString text;
    text.LoadString(id);
    return text;
}

CString IniRead(const char* section, const char* key, DWORD size) {
    CString directory;
    if (!GetModuleDirectory(&directory)) return CString("NONE");
    std::vector<char> buffer(size + 1, '\0');
    // The full path matters: a bare file name would be looked for in the Windows directory.
    GetPrivateProfileString(section, key, "NONE", buffer.data(), size, directory + "\\RINSERO.INI");
    return CString(buffer.data());
}

CString IniOrString(const char* section, const char* key, DWORD size, UINT default_id) {
    CString value = IniRead(section, key, size);
    return value == "NONE" || value.IsEmpty() ? LoadText(default_id) : value;
}

CString IniNameOrString(const char* section, const char* key, DWORD size, UINT default_id) {
    CString value = IniRead(section, key, size);
    // For names only: a value like "sub\a.sys" is dropped for the default.
    if (value == "NONE" || value.IsEmpty() || value.Find('\\') >= 0 || value.Find('/') >= 0 || value.Find(':') >= 0)
        return LoadText(default_id);
    return value;
}

}  // namespace rinsero
