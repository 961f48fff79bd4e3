// KERNEL32's private-profile (INI file) calls.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/stand_in.h"

// ---------------------------------------------------------------- profile

namespace {

using win32sim::trim;

struct IniLine {
    std::string text;
};

// A file that cannot be opened reads as no lines, so the callers treat it as an empty one. The CR
// is removed here because write_lines adds CR LF to each line again.
std::vector<std::string> read_lines(const std::string& host) {
    std::vector<std::string> lines;
    std::ifstream in(host, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Section name of a "[name]" line, or false.
bool section_of(const std::string& line, std::string* name) {
    std::string t = trim(line);
    if (t.size() < 2 || t[0] != '[') return false;
    // Text after the first closing bracket is ignored: "[Modem] x" names the section Modem.
    std::size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = trim(t.substr(1, close - 1));
    return true;
}

// Key and value of a "key=value" line (comments start with ';').
bool entry_of(const std::string& line, std::string* key, std::string* value) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';') return false;
    // Only the first equals sign divides the line, so "a=b=c" has the key a and the value b=c.
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = trim(t.substr(0, eq));
    *value = trim(t.substr(eq + 1));
    // One matching pair of quotes is taken off. The length test keeps a lone quote from counting
    // as both ends.
    if (value->size() >= 2 && ((value->front() == '"' && value->back() == '"') ||
                               (value->front() == '\'' && value->back() == '\'')))
        *value = value->substr(1, value->size() - 2);
    return true;
}

// The file's lines, each ending in CR LF; FALSE (ERROR_ACCESS_DENIED) when
// it cannot be written.
BOOL write_lines(const std::string& host, const std::vector<std::string>& lines) {
    std::ofstream file(host, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) file << line << "\r\n";
    // Tested once after the loop: a stream that failed to open stays failed through the writes, so
    // that case is caught here too.
    if (!file) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// The size includes the closing NUL, but the count returned does not: "COM10" into 4 bytes gives
// "COM" and 3. With no buffer or no room, nothing is written and the answer is 0.
DWORD give_text(const std::string& text, LPSTR out, DWORD size) {
    if (out == nullptr || size == 0) return 0;
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return static_cast<DWORD>(n);
}

}  // namespace

// Returns the first matching key, searching every section of that name, since each header sets
// in_section afresh. A null section, key or file name is answered with the default, which loses
// its trailing spaces.
DWORD GetPrivateProfileString(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                              DWORD nSize, LPCSTR lpFileName) {
    std::string fallback = lpDefault == nullptr ? std::string() : std::string(lpDefault);
    while (!fallback.empty() && fallback.back() == ' ') fallback.pop_back();
    std::string host = lpFileName == nullptr ? std::string() : win32sim::host_path(lpFileName);
    if (lpAppName == nullptr || lpKeyName == nullptr || host.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return give_text(fallback, lpReturnedString, nSize);
    }
    std::string current;
    bool in_section = false;
    for (const std::string& line : read_lines(host)) {
        std::string name, key, value;
        if (section_of(line, &name)) {
            in_section = win32sim::iequal(name, lpAppName);
            continue;
        }
        if (in_section && entry_of(line, &key, &value) && win32sim::iequal(key, lpKeyName))
            return give_text(value, lpReturnedString, nSize);
    }
    // The last error is set only when the default is used; finding the key leaves it as it was.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return give_text(fallback, lpReturnedString, nSize);
}

DWORD GetPrivateProfileSection(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    std::string host = lpFileName == nullptr ? std::string() : win32sim::host_path(lpFileName);
    std::string out;
    bool in_section = false;
    if (lpAppName != nullptr && !host.empty()) {
        for (const std::string& line : read_lines(host)) {
            std::string name;
            if (section_of(line, &name)) {
                in_section = win32sim::iequal(name, lpAppName);
                continue;
            }
            std::string t = trim(line);
            // Comments and blank lines are left out. Entries are trimmed but not taken apart, so
            // quotes round a value stay, unlike in GetPrivateProfileString.
            if (in_section && !t.empty() && t[0] != ';') out += t + '\0';
        }
    }
    if (lpReturnedString == nullptr || nSize < 2) return 0;
    // The extra 1 is the NUL that ends the list. The entries a=1 and b=2 take 8 bytes with their
    // NULs and so need 9; with nSize 8, 6 bytes are copied, two NULs follow and 6 is returned.
    if (out.size() + 1 > nSize) {  // truncated: as the platform, nSize - 2
        std::memcpy(lpReturnedString, out.data(), nSize - 2);
        lpReturnedString[nSize - 2] = '\0';
        lpReturnedString[nSize - 1] = '\0';
        return nSize - 2;
    }
    std::memcpy(lpReturnedString, out.data(), out.size());
    lpReturnedString[out.size()] = '\0';
    // With no entries there is no NUL before the closing one, so a second is added; the nSize test
    // above guarantees its room.
    if (out.empty()) lpReturnedString[1] = '\0';
    return static_cast<DWORD>(out.size());
}

// Replaces everything under the section's header, comments included, and keeps the header line
// itself. Other sections pass through unchanged.
BOOL WritePrivateProfileSection(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName) {
    std::string host = lpFileName == nullptr ? std::string() : win32sim::host_path(lpFileName);
    if (lpAppName == nullptr || host.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> entries;
    // The string is a run of NUL-terminated entries ended by an empty one. A null pointer gives no
    // entries, which leaves the section with its header alone.
    for (const char* p = lpString; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
    std::vector<std::string> out;
    bool in_section = false, written = false;
    for (const std::string& line : read_lines(host)) {
        std::string name;
        if (section_of(line, &name)) {
            in_section = win32sim::iequal(name, lpAppName);
            out.push_back(line);
            if (in_section) {
                for (const std::string& e : entries) out.push_back(e);
                written = true;
            }
            continue;
        }
        if (!in_section) out.push_back(line);
    }
    // The section was not in the file, so it is added at the end; this also covers a file that
    // does not exist yet.
    if (!written) {
        out.push_back(std::string("[") + lpAppName + "]");
        for (const std::string& e : entries) out.push_back(e);
    }
    return write_lines(host, out);
}

UINT GetPrivateProfileInt(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
    char buffer[64];
    // An empty default makes a missing key and an empty value both return 0 characters, and either
    // one yields nDefault.
    if (GetPrivateProfileString(lpAppName, lpKeyName, "", buffer, sizeof buffer, lpFileName) == 0)
        return static_cast<UINT>(nDefault);
    // The value's leading decimal digits; a text without them gives 0.
    long long v = 0;
    std::size_t i = 0;
    bool negative = false;
    if (buffer[0] == '-') {
        negative = true;
        i = 1;
    }
    // Stops at the first character that is not a digit: "12abc" gives 12. A value of "-5" comes
    // back as the unsigned 4294967291.
    for (; buffer[i] >= '0' && buffer[i] <= '9'; ++i) v = v * 10 + (buffer[i] - '0');
    return static_cast<UINT>(negative ? -v : v);
}

// Three jobs in one pass: a null key removes the section, a null string removes the key, and
// otherwise the key is replaced or added.
BOOL WritePrivateProfileString(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    std::string host = lpFileName == nullptr ? std::string() : win32sim::host_path(lpFileName);
    if (lpAppName == nullptr || host.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> lines = read_lines(host);
    std::vector<std::string> out;
    bool in_section = false, found_section = false, done = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string name, key, value;
        if (section_of(line, &name)) {
            // The next header marks the end of the wanted section. If the key has not turned up by
            // then, it is added here, before that header goes out.
            if (in_section && !done && lpKeyName != nullptr && lpString != nullptr) {
                out.push_back(std::string(lpKeyName) + "=" + lpString);
                done = true;
            }
            in_section = win32sim::iequal(name, lpAppName);
            if (in_section) found_section = true;
            if (in_section && lpKeyName == nullptr) continue;  // the whole section goes
            out.push_back(line);
            continue;
        }
        if (in_section) {
            if (lpKeyName == nullptr) continue;
            if (entry_of(line, &key, &value) && win32sim::iequal(key, lpKeyName)) {
                // The first match is replaced where it stands. Further matches are dropped, and
                // with a null string so is the first.
                if (lpString != nullptr && !done) out.push_back(std::string(lpKeyName) + "=" + lpString);
                done = true;
                continue;
            }
        }
        out.push_back(line);
    }
    // Not written yet means that the section was never met, so its header is added first, or that
    // it runs to the end of the file, where the key can simply follow.
    if (lpKeyName != nullptr && lpString != nullptr && !done) {
        if (!found_section || !in_section) {
            if (!found_section) out.push_back(std::string("[") + lpAppName + "]");
            else {
                // The section exists but is not the last one: add the key at its end.
                std::vector<std::string> again;
                bool inside = false;
                for (const std::string& line : out) {
                    std::string name;
                    if (section_of(line, &name)) {
                        if (inside && !done) {
                            again.push_back(std::string(lpKeyName) + "=" + lpString);
                            done = true;
                        }
                        inside = win32sim::iequal(name, lpAppName);
                    }
                    again.push_back(line);
                }
                out = again;
            }
        }
        if (!done) out.push_back(std::string(lpKeyName) + "=" + lpString);
    }
    // The file is rewritten whole, even when no line changed.
    return write_lines(host, out);
}
