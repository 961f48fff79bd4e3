// The program's directory, its INI file and its string table.
#include <vector>

#include "platform/win32/winbase.h"
#include "tools/common/programs.h"

namespace programs {

// Finds the directory the program runs from and reads settings from an INI file there.
// IniSection::Read gets its path through GetModuleDirectory and returns the marker when the
// directory or the value is missing. OrString and NameOrString replace such a result with a
// string-table text.
bool GetModuleDirectory(CString* directory) {
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileName(nullptr, path, MAX_PATH + 1);
    if (n == 0 || n >= MAX_PATH + 1) {  // truncated: the directory is not known
        *directory = "";
        return false;
    }
    CString full(path);
    int cut = full.ReverseFind('\\');
    *directory = cut < 0 ? CString() : full.Left(cut);
    return cut >= 0;
}

bool IsAbsent(const CString& value) { return value == "NONE"; }

bool IsPlainName(const CString& value) {
    return !value.IsEmpty() && value.Find('\\') < 0 && value.Find('/') < 0 && value.Find(':') < 0;
}

CString LoadText(UINT id) {
    CString text;
    text.LoadString(id);
    return text;
}

CString IniSection::Read(const char* key, DWORD size, const char* marker) const {
    CString directory;
    if (!GetModuleDirectory(&directory)) return CString(marker);
    std::vector<char> buffer(size + 1, '\0');
    // The full path keeps the lookup out of the Windows directory. At most size - 1 characters
    // arrive, and a key literally set to NONE counts as absent.
    GetPrivateProfileString(section, key, "NONE", buffer.data(), size, directory + "\\" + file);
    CString value(buffer.data());
    return IsAbsent(value) ? CString(marker) : value;
}

CString IniSection::OrString(const char* key, DWORD size, UINT default_id) const {
    CString value = Read(key, size);
    return IsAbsent(value) || value.IsEmpty() ? LoadText(default_id) : value;
}

// Stricter than OrString: a value such as C:x, with a colon or slash, also gives way to the
// default.
CString IniSection::NameOrString(const char* key, DWORD size, UINT default_id) const {
    CString value = Read(key, size);
    return IsAbsent(value) || !IsPlainName(value) ? LoadText(default_id) : value;
}

}  // namespace programs
