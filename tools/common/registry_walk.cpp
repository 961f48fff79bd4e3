// The registry walks of both programs.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/programs.h"

namespace programs {

const char* const kModemClassNt = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}";

void ForEachSubkey(HKEY key, const std::function<bool(const char* name)>& visit) {
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD cch = sizeof name;
        if (RegEnumKeyEx(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return;
        if (!visit(name)) return;
    }
}

bool ForEachModemInstance(const char* class_path, REGSAM access, const ModemInstanceVisit& visit) {
    HKEY cls = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, class_path, 0, access, &cls) != ERROR_SUCCESS) return false;
    ForEachSubkey(cls, [&](const char* name) {
        HKEY instance = nullptr;
        if (RegOpenKeyEx(cls, name, 0, access, &instance) != ERROR_SUCCESS) return true;
        const bool more = visit(cls, name, instance);
        RegCloseKey(instance);
        return more;
    });
    RegCloseKey(cls);
    return true;
}

bool ForEachSerialComm(REGSAM access, const SerialCommVisit& visit) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, access, &key) != ERROR_SUCCESS)
        return false;
    for (DWORD i = 0;; ++i) {
        char name[256];
        char data[513] = {};
        DWORD cch = sizeof name, size = sizeof data - 1, type = 0;
        LONG status = RegEnumValue(key, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        if (!visit(key, name, data)) break;
    }
    RegCloseKey(key);
    return true;
}

bool ReadText(HKEY key, const char* name, std::size_t size, std::string* text) {
    std::vector<char> buffer(size + 1, '\0');
    DWORD cb = static_cast<DWORD>(size), type = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &cb) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    buffer[std::min<std::size_t>(cb, size)] = '\0';
    *text = buffer.data();
    return true;
}

namespace {

constexpr DWORD kEntryName = 128;  // a value name of a port entry: up to 127 characters
constexpr DWORD kEntryData = 512;  // its data: up to 512 bytes

// An entry that a move carries whole: no subkey, and every value within
// the copy's limits.
bool movable_whole(HKEY entry) {
    char subkey[256];
    DWORD cch = sizeof subkey;
    if (RegEnumKeyEx(entry, 0, subkey, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS) return false;
    for (DWORD i = 0;; ++i) {
        char value[kEntryName];
        BYTE data[kEntryData];
        DWORD name_size = sizeof value, size = sizeof data, type = 0;
        const LONG status = RegEnumValue(entry, i, value, &name_size, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) return true;
        if (status != ERROR_SUCCESS) return false;
    }
}

struct SavedValue {
    std::string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Every value of key, in its order; false when one cannot be read.
bool save_values(HKEY key, std::vector<SavedValue>* saved) {
    DWORD max_name = 0, max_data = 0;
    if (RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &max_name, &max_data,
                        nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    std::vector<char> value(max_name + 1);
    std::vector<BYTE> data(max_data + 1);
    for (DWORD i = 0;; ++i) {
        DWORD cch = static_cast<DWORD>(value.size()), size = static_cast<DWORD>(data.size()), type = 0;
        const LONG status = RegEnumValue(key, i, value.data(), &cch, nullptr, &type, data.data(), &size);
        if (status == ERROR_NO_MORE_ITEMS) return true;
        if (status != ERROR_SUCCESS) return false;
        saved->push_back({std::string(value.data(), cch), type, std::vector<BYTE>(data.begin(), data.begin() + size)});
    }
}

// Puts key back to the values saved: those written over get their own data
// again, those added go.
void restore_values(HKEY key, const std::vector<SavedValue>& saved) {
    for (const SavedValue& v : saved)
        RegSetValueEx(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    std::vector<char> value(16384);  // the longest value name the registry holds, and its NUL
    for (DWORD i = 0;;) {
        DWORD cch = static_cast<DWORD>(value.size());
        if (RegEnumValue(key, i, value.data(), &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return;
        const std::string name(value.data(), cch);
        const bool own = std::any_of(saved.begin(), saved.end(), [&](const SavedValue& v) { return v.name == name; });
        if (own || RegDeleteValue(key, name.c_str()) != ERROR_SUCCESS) ++i;
    }
}

}  // namespace

bool MoveKey(HKEY from, HKEY to, const char* name) {
    HKEY source = nullptr, target = nullptr;
    if (RegOpenKeyEx(from, name, 0, KEY_ALL_ACCESS, &source) != ERROR_SUCCESS) return false;
    // Nothing is made at the target for an entry that cannot go whole.
    DWORD disposition = 0;
    if (!movable_whole(source) || RegCreateKeyEx(to, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &target,
                                                 &disposition) != ERROR_SUCCESS) {
        RegCloseKey(source);
        return false;
    }
    // A key of the same name already there gets its own values back when
    // the move fails; one that cannot be read is not written into.
    std::vector<SavedValue> existing;
    const bool saved = disposition == REG_CREATED_NEW_KEY || save_values(target, &existing);
    bool ok = saved;
    for (DWORD i = 0; ok; ++i) {
        char value[kEntryName];
        BYTE data[kEntryData];
        DWORD cch = sizeof value, size = sizeof data, type = 0;
        LONG status = RegEnumValue(source, i, value, &cch, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || RegSetValueEx(target, value, 0, type, data, size) != ERROR_SUCCESS) ok = false;
    }
    RegCloseKey(source);
    if (ok && RegDeleteKey(from, name) == ERROR_SUCCESS) {
        RegCloseKey(target);
        return true;
    }
    // The entry stays where it was, and only there: a copy made here goes,
    // and a key that was there is as it was.
    if (disposition != REG_CREATED_NEW_KEY && saved) restore_values(target, existing);
    RegCloseKey(target);
    if (disposition == REG_CREATED_NEW_KEY) RegDeleteKey(to, name);
    return false;
}

bool MovePortEntries(HKEY from, HKEY to, const std::function<bool(HKEY entry)>& chosen,
                     std::vector<std::string>* kept) {
    for (DWORD i = 0;;) {
        char name[256];
        DWORD cch = sizeof name;
        if (RegEnumKeyEx(from, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return kept == nullptr || kept->empty();
        bool move = false;
        if (std::strncmp(name, "ZZZ", 3) == 0 &&
            (kept == nullptr || std::find(kept->begin(), kept->end(), name) == kept->end())) {
            HKEY entry = nullptr;
            if (RegOpenKeyEx(from, name, 0, KEY_READ, &entry) == ERROR_SUCCESS) {
                move = chosen(entry);
                RegCloseKey(entry);
            }
        }
        if (!move) {
            ++i;
            continue;
        }
        if (!MoveKey(from, to, name)) {
            if (kept == nullptr) return false;
            kept->emplace_back(name);  // stays; the others still go
            ++i;
            continue;
        }
        i = 0;
    }
}

}  // namespace programs
