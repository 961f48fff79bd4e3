// The registry's user view over the machine's registry store.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt/registry_store.h"
#include "platform/win32/handles.h"
#include "platform/win32/session.h"
#include "platform/win32/winreg.h"

namespace {

// Gives programs the ANSI registry calls over a store that keeps names and text in UTF-16. A call
// first turns its HKEY into a store key with root_of, then follows any path from there, and
// converts names and text on the way in and out. An opened key is a KeyObject behind a handle,
// which shares ownership of the store key, so a key deleted meanwhile can still be recognised by
// its deleted mark. Deletion also depends on the session's system and on a list of protected keys
// kept for the whole process.
class KeyObject : public win32sim::Object {
public:
    explicit KeyObject(std::shared_ptr<ntsim::RegKey> k) : key(std::move(k)) {}
    std::shared_ptr<ntsim::RegKey> key;
};

// The types whose data is converted between the caller's bytes and UTF-16; data of other types
// passes through unchanged.
bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Windows 95 and 98 delete a key together with its subkeys.
bool deletes_trees() {
    machine::System s = win32sim::session().system;
    return s == machine::System::Win95 || s == machine::System::Win98 || s == machine::System::Win98SE;
}

// The two predefined keys are constants without a handle object, so they are matched before the
// handle lookup. Null means an unknown handle or a key since deleted, which callers report as
// ERROR_INVALID_HANDLE.
ntsim::RegKey* root_of(HKEY hKey) {
    ntsim::RegKey& root = ntsim::registry().root();
    if (hKey == HKEY_LOCAL_MACHINE) return root.find_subkey(u"MACHINE");
    if (hKey == HKEY_USERS) return root.find_subkey(u"USER");
    auto* object = win32sim::handle_get<KeyObject>(reinterpret_cast<HANDLE>(hKey));
    if (object == nullptr || object->key->deleted) return nullptr;
    return object->key.get();
}

// Each call makes a separate handle, even for the same key, and the caller must close it with
// RegCloseKey.
HKEY new_handle(ntsim::RegKey* key) {
    return reinterpret_cast<HKEY>(win32sim::handle_new(std::make_shared<KeyObject>(ntsim::registry().share(key))));
}

// The key below base along the path; null when a component is absent.
LONG walk(ntsim::RegKey* base, const char* sub, ntsim::RegKey** out) {
    std::u16string path = ntsim::to_utf16(sub == nullptr ? "" : sub);
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    // The parts are views into path, which must therefore stay alive and unchanged until the loop
    // is done.
    std::vector<std::u16string_view> parts;
    if (!path.empty() && path.front() == u'\\') return ERROR_BADKEY;
    if (!ntsim::split_reg_path(path, &parts)) return ERROR_BADKEY;
    ntsim::RegKey* key = base;
    for (auto part : parts) {
        // A real subkey of the given name wins; the substitution below is tried only when there is
        // none and the parent is named SYSTEM. So SYSTEM\ControlSet001\Services leads to
        // SYSTEM\CurrentControlSet\Services.
        ntsim::RegKey* next = key->find_subkey(part);
        // The machines here run on their first control set: ControlSet001
        // is what CurrentControlSet names.
        if (next == nullptr && ntsim::reg_names_equal(part, u"ControlSet001") &&
            ntsim::reg_names_equal(key->name, u"SYSTEM"))
            next = key->find_subkey(u"CurrentControlSet");
        // The caller's pointer is written only when the whole path was found.
        if (next == nullptr) return ERROR_FILE_NOT_FOUND;
        key = next;
    }
    *out = key;
    return ERROR_SUCCESS;
}

// ANSI text as the store keeps it (UTF-16 little-endian).
std::vector<std::uint8_t> ansi_to_store(const BYTE* data, DWORD size) {
    // Built with an explicit size so that embedded and trailing zeros survive, as REG_MULTI_SZ
    // needs. No terminator is added: the caller's count decides whether one is stored.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::u16string wide = ntsim::to_utf16(text);
    std::vector<std::uint8_t> out;
    for (char16_t c : wide) {
        // Low byte first, so "A" is stored as 41 00.
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

std::string store_to_ansi(const std::vector<std::uint8_t>& data) {
    std::u16string wide;
    // Reads whole pairs only; with 5 bytes, two units are converted and the last byte is dropped.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return ntsim::to_utf8(wide);
}

// Copies a value's data out as the ANSI calls give it.
LONG give_data(const ntsim::RegValue& value, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // Set before the size checks, so the caller learns the type even when the answer is
    // ERROR_MORE_DATA.
    if (lpType != nullptr) *lpType = value.type;
    // Declared outside the branch because bytes may point into it until the copy at the end.
    std::string text;
    const std::uint8_t* bytes = value.data.data();
    DWORD size = static_cast<DWORD>(value.data.size());
    if (is_text_type(value.type)) {
        text = store_to_ansi(value.data);
        bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        // Sizes are counted after conversion: "COM3" with its terminator takes 10 bytes in the
        // store but is reported as 5.
        size = static_cast<DWORD>(text.size());
    }
    if (lpcbData == nullptr) return lpData == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    // Without a buffer this is a question about the size, and counts as success.
    if (lpData == nullptr) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    // An empty value may have a null data pointer, which must not be passed to memcpy.
    if (size != 0) std::memcpy(lpData, bytes, size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// The count goes in with room for the terminator and comes out without it: "0000" needs 5 and
// returns 4. Callers that enumerate must therefore set the count again before each call.
LONG give_name(const std::u16string& name, LPSTR out, LPDWORD cch) {
    std::string text = ntsim::to_utf8(name);
    if (out == nullptr || cch == nullptr) return ERROR_INVALID_PARAMETER;
    if (text.size() + 1 > *cch) return ERROR_MORE_DATA;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *cch = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    ntsim::RegKey* base = root_of(hKey);
    if (base == nullptr) return ERROR_INVALID_HANDLE;
    ntsim::RegKey* key = nullptr;
    LONG status = walk(base, lpSubKey, &key);
    if (status != ERROR_SUCCESS) return status;
    *phkResult = new_handle(key);
    return ERROR_SUCCESS;
}

// Walks the path like RegOpenKeyEx, but adds each component that is missing. The disposition says
// "created" as soon as one component had to be added; modem_cpl_add_modem relies on this to find
// the first unused instance number.
LONG RegCreateKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM, void*, PHKEY phkResult,
                    LPDWORD lpdwDisposition) {
    if (phkResult == nullptr || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    ntsim::RegKey* key = root_of(hKey);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    std::u16string path = ntsim::to_utf16(lpSubKey);
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    std::vector<std::u16string_view> parts;
    if ((!path.empty() && path.front() == u'\\') || !ntsim::split_reg_path(path, &parts)) return ERROR_BADKEY;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    const bool want_volatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
    for (auto part : parts) {
        ntsim::RegKey* next = key->find_subkey(part);
        if (next == nullptr) {
            // A lasting key cannot sit below one that vanishes with the session, so the caller
            // must ask for a volatile key here, except where the parent is marked volatile_hive.
            if (key->is_volatile && !want_volatile && !key->volatile_hive) return ERROR_CHILD_MUST_BE_VOLATILE;
            next = key->add_subkey(part, want_volatile || key->is_volatile);
            disposition = REG_CREATED_NEW_KEY;
        }
        key = next;
    }
    *phkResult = new_handle(key);
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
    // The predefined keys have no handle object to release, so closing them simply succeeds.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS) return ERROR_SUCCESS;
    // Looks at the handle itself and not through root_of, which would refuse a deleted key and
    // leave its handle open.
    if (win32sim::handle_get<KeyObject>(reinterpret_cast<HANDLE>(hKey)) == nullptr) return ERROR_INVALID_HANDLE;
    CloseHandle(reinterpret_cast<HANDLE>(hKey));
    return ERROR_SUCCESS;
}

// Nothing is written out here; the call only checks that the key is still usable.
LONG RegFlushKey(HKEY hKey) { return root_of(hKey) == nullptr ? ERROR_INVALID_HANDLE : ERROR_SUCCESS; }

LONG RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    ntsim::RegKey* key = root_of(hKey);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    // A null name is treated as the empty one, which names the key's default value.
    ntsim::RegValue* value = key->find_value(ntsim::to_utf16(lpValueName == nullptr ? "" : lpValueName));
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    return give_data(*value, lpType, lpData, lpcbData);
}

LONG RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    ntsim::RegKey* key = root_of(hKey);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    // A null pointer is accepted only together with a zero size, which stores an empty value.
    if (cbData != 0 && lpData == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> data;
    if (is_text_type(dwType))
        data = ansi_to_store(lpData, cbData);
    else if (cbData != 0)
        data.assign(lpData, lpData + cbData);
    key->set_value(ntsim::to_utf16(lpValueName == nullptr ? "" : lpValueName), dwType, std::move(data));
    return ERROR_SUCCESS;
}

LONG RegEnumKeyEx(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR, LPDWORD, FILETIME*) {
    ntsim::RegKey* key = root_of(hKey);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    // The index is a position in the current list, read afresh on each call. Callers that delete
    // should collect the names first, as modem_cpl_remove_modems and SHDeleteKey do.
    if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    return give_name(key->subkeys[dwIndex]->name, lpName, lpcchName);
}

LONG RegEnumValue(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                  LPBYTE lpData, LPDWORD lpcbData) {
    ntsim::RegKey* key = root_of(hKey);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
    const ntsim::RegValue& value = key->values[dwIndex];
    // The name comes first: if it does not fit, neither type nor data is given.
    LONG status = give_name(value.name, lpValueName, lpcchValueName);
    if (status != ERROR_SUCCESS) return status;
    // With neither buffer nor count the caller wants only the name and perhaps the type, so the
    // data is not converted.
    if (lpData == nullptr && lpcbData == nullptr) {
        if (lpType != nullptr) *lpType = value.type;
        return ERROR_SUCCESS;
    }
    return give_data(value, lpType, lpData, lpcbData);
}

LONG RegQueryInfoKey(HKEY hKey, LPSTR, LPDWORD, LPDWORD, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD,
                     LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD, FILETIME*) {
    ntsim::RegKey* key = root_of(hKey);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    // The maxima are measured in the store's form: names in UTF-16 units without a terminator,
    // data in stored bytes. The text "COM3" with its terminator thus counts as 10 here, though
    // RegQueryValueEx reports 5.
    DWORD max_sub = 0, max_name = 0, max_data = 0;
    for (auto& sub : key->subkeys) max_sub = std::max<DWORD>(max_sub, static_cast<DWORD>(sub->name.size()));
    for (auto& value : key->values) {
        max_name = std::max<DWORD>(max_name, static_cast<DWORD>(value.name.size()));
        max_data = std::max<DWORD>(max_data, static_cast<DWORD>(value.data.size()));
    }
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(key->subkeys.size());
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = max_sub;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(key->values.size());
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = max_name;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = max_data;
    return ERROR_SUCCESS;
}

LONG RegDeleteValue(HKEY hKey, LPCSTR lpValueName) {
    ntsim::RegKey* key = root_of(hKey);
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    return key->delete_value(ntsim::to_utf16(lpValueName == nullptr ? "" : lpValueName)) ? ERROR_SUCCESS
                                                                                          : ERROR_FILE_NOT_FOUND;
}

namespace {

// Keys whose security denies their deletion.
std::vector<std::shared_ptr<ntsim::RegKey>> g_undeletable;

// Keys are compared by address. The list shares ownership of its keys, so an address in it cannot
// be reused by another key. Systems that delete whole trees ignore the list.
bool deletion_denied(const ntsim::RegKey* key) {
    if (deletes_trees()) return false;
    for (const auto& k : g_undeletable)
        if (k.get() == key) return true;
    return false;
}

}  // namespace

// The path is taken below HKEY_LOCAL_MACHINE and the key must already exist; otherwise nothing is
// protected and the result is false.
bool win32sim::registry_deny_deletion(const char* machine_key) {
    ntsim::RegKey* key = nullptr;
    if (walk(root_of(HKEY_LOCAL_MACHINE), machine_key, &key) != ERROR_SUCCESS) return false;
    g_undeletable.push_back(ntsim::registry().share(key));
    return true;
}

// Lifts the protection and releases the list's share in the keys; the keys in the store are not
// removed.
void win32sim::registry_reset() { g_undeletable.clear(); }

LONG RegDeleteKey(HKEY hKey, LPCSTR lpSubKey) {
    ntsim::RegKey* base = root_of(hKey);
    if (base == nullptr) return ERROR_INVALID_HANDLE;
    // An empty path would name the handle's own key, so it is refused here.
    if (lpSubKey == nullptr || *lpSubKey == '\0') return ERROR_INVALID_PARAMETER;
    ntsim::RegKey* key = nullptr;
    LONG status = walk(base, lpSubKey, &key);
    if (status != ERROR_SUCCESS) return status;
    ntsim::RegKey* parent = key->parent;
    // Three levels are kept: the store's root, its direct children such as MACHINE, and the hives
    // below those. MACHINE\SYSTEM is refused because its parent's parent is the root;
    // MACHINE\SYSTEM\Select is one level deeper and passes.
    if (parent == nullptr || parent == &ntsim::registry().root() || parent->parent == &ntsim::registry().root())
        return ERROR_ACCESS_DENIED;  // the roots and the hives stay
    if (deletion_denied(key)) return ERROR_ACCESS_DENIED;
    if (deletes_trees()) {
        parent->delete_tree(key);
        return ERROR_SUCCESS;
    }
    return parent->delete_subkey(key) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Lists the tree level by level, parents before children, then deletes from the back so that each
// key goes after its subkeys. For A with A\B, A\C and A\B\D the list is A, A\B, A\C, A\B\D, and it
// is deleted in reverse.
LONG SHDeleteKey(HKEY hKey, LPCSTR pszSubKey) {
    if (pszSubKey == nullptr || *pszSubKey == '\0') return ERROR_INVALID_PARAMETER;
    std::vector<std::string> order{pszSubKey};
    // Uses an index because the list grows inside the loop, which could invalidate iterators.
    for (std::size_t i = 0; i < order.size(); ++i) {
        HKEY key = nullptr;
        LONG status = RegOpenKeyEx(hKey, order[i].c_str(), 0, KEY_READ, &key);
        if (status != ERROR_SUCCESS) {
            // Only a failure to open the top key ends the call; a subkey that cannot be opened
            // stays in the list but adds no children.
            if (i == 0) return status;
            continue;
        }
        char name[256];
        for (DWORD n = 0;; ++n) {
            DWORD cch = sizeof name;
            if (RegEnumKeyEx(key, n, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            order.push_back(order[i] + "\\" + name);
        }
        RegCloseKey(key);
    }
    // Stops before index 0 and ignores these results; the caller gets the result for the top key,
    // deleted last.
    for (std::size_t i = order.size(); i-- > 1;) RegDeleteKey(hKey, order[i].c_str());
    return RegDeleteKey(hKey, order.front().c_str());
}
