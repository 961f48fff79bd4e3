// SetupAPI over the registry store and the INF files of the file tree.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/session.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/stand_in.h"

namespace {

using win32sim::lower;
using win32sim::trim;

// Parent of the device keys. Device sets store just the part below it, so this path is put in
// front again for each registry call.
constexpr const char* kEnumRoot = "SYSTEM\\CurrentControlSet\\Enum\\Root";

// The whole file is parsed once by SetupOpenInfFile; the later calls look lines up here and do not
// read the file again.
class InfObject : public win32sim::Object {
public:
    // Lines are kept trimmed, without comments and in file order. The position in the vector is
    // the line number that SetupFindFirstLine hands out.
    std::map<std::string, std::vector<std::string>> sections;  // by lower-case name

    // Null means that the file has no such section; a header with nothing under it gives an empty
    // vector instead. The pointer is into this object, so it must not be used after the INF is
    // closed.
    const std::vector<std::string>* section(const std::string& name) const {
        auto it = sections.find(lower(name));
        return it == sections.end() ? nullptr : &it->second;
    }
};

struct Device {
    std::string instance;  // path below Enum\Root: NAME\NNNN
};

// Callers refer to a device by its index in this list, carried in the Reserved field of
// SP_DEVINFO_DATA. Entries are only appended, which keeps earlier indexes valid while the set
// lives.
class DevInfoObject : public win32sim::Object {
public:
    std::vector<Device> devices;
};

// Splits an INF line at its commas; quoted fields keep their commas and lose
// their quotes; %name% is replaced from the [Strings] section.
std::vector<std::string> fields(const InfObject& inf, const std::string& line) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    // For example, HKR,,Name,,"a,b" gives five fields: HKR, an empty one, Name, an empty one, and
    // a,b with its comma.
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == ',' && !quoted) {
            out.push_back(trim(current));
            current.clear();
            continue;
        }
        current += c;
    }
    // The last field has no comma after it. An empty line therefore still gives one empty field,
    // and callers can rely on f[0].
    out.push_back(trim(current));
    const std::vector<std::string>* strings = inf.section("Strings");
    for (std::string& field : out) {
        // A field is replaced if it consists entirely of %name%, at least three characters; "%%"
        // and text with a %name% in its middle stay as written, and so does a name that [Strings]
        // does not define.
        if (field.size() < 3 || field.front() != '%' || field.back() != '%' || strings == nullptr) continue;
        std::string want = lower(field.substr(1, field.size() - 2));
        for (const std::string& entry : *strings) {
            std::size_t eq = entry.find('=');
            if (eq != std::string::npos && lower(trim(entry.substr(0, eq))) == want) {
                std::string value = trim(entry.substr(eq + 1));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                field = value;
                // The first entry of that name wins.
                break;
            }
        }
    }
    return out;
}

unsigned long number(const std::string& text) {
    // Base 0 follows the prefix: "0x10" is 16, "010" is 8 and "10" is 10. Text that is no number
    // gives 0.
    return std::strtoul(text.c_str(), nullptr, 0);
}

// HKR stands for the key the caller of the install passed in. Null makes add_reg and del_reg
// reject the line, which ends the install; this also happens for HKR when no relative key was
// given.
HKEY open_root(const std::string& root, HKEY relative) {
    std::string r = lower(root);
    if (r == "hkr") return relative;
    if (r == "hklm") return HKEY_LOCAL_MACHINE;
    return nullptr;
}

// One AddReg line: root, subkey, value name, flags, value...
bool add_reg(const InfObject& inf, const std::string& line, HKEY relative) {
    std::vector<std::string> f = fields(inf, line);
    while (f.size() < 4) f.emplace_back();
    HKEY root = open_root(f[0], relative);
    if (root == nullptr) return false;
    HKEY key = nullptr;
    // Without a subkey the value goes directly on the root. That key belongs to the caller or is
    // predefined, which is why the close at the end is skipped for it.
    if (f[1].empty()) {
        key = root;
    } else if (RegCreateKeyEx(root, f[1].c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
               ERROR_SUCCESS) {
        return false;
    }
    // A missing flags field counts as 0, which writes a plain REG_SZ.
    const unsigned long flags = f[3].empty() ? 0 : number(f[3]);
    LONG status = ERROR_SUCCESS;
    // FLG_ADDREG_KEYONLY: the key has been created above and no value is written.
    const bool key_only = (flags & 0x10) != 0;
    bool skip = key_only;
    if (!skip && (flags & 0x2)) {  // FLG_ADDREG_NOCLOBBER
        DWORD size = 0;
        // Any existing value of that name blocks the write, whatever its type or content.
        skip = RegQueryValueEx(key, f[2].c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    }
    if (!skip) {
        std::vector<std::string> values(f.begin() + 4, f.end());
        // Keeps the binary bit and the high word, which together select the type, and drops
        // behaviour bits: 0x00010003 (DWORD, no clobber) becomes 0x00010001.
        const unsigned long type_bits = flags & 0xFFFF0001;
        std::vector<BYTE> data;
        DWORD type = REG_SZ;
        // This test must come first: the DWORD code has both the binary bit and 0x00010000 set, so
        // either of the next two branches would take it as well.
        if (type_bits == 0x00010001) {  // FLG_ADDREG_TYPE_DWORD
            type = REG_DWORD;
            // Several fields are the bytes of the DWORD in hexadecimal, lowest first: 01,00,00,00
            // is 1. A single field is a whole number, read with its own prefix.
            if (values.size() > 1) {
                for (const std::string& v : values) data.push_back(static_cast<BYTE>(std::strtoul(v.c_str(), nullptr, 16)));
            } else {
                DWORD v = values.empty() ? 0 : static_cast<DWORD>(number(values[0]));
                data.assign(reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 4);
            }
        } else if (flags & 0x1) {  // FLG_ADDREG_BINVALUETYPE
            // A nonzero high word is itself the registry type: 0x00070001 stores the bytes as type
            // 7, REG_MULTI_SZ, while plain 0x1 gives REG_BINARY.
            type = (flags >> 16) != 0 ? static_cast<DWORD>(flags >> 16) : REG_BINARY;
            for (const std::string& v : values) data.push_back(static_cast<BYTE>(std::strtoul(v.c_str(), nullptr, 16)));
        } else if (flags & 0x00010000) {  // FLG_ADDREG_TYPE_MULTI_SZ
            type = REG_MULTI_SZ;
            for (const std::string& v : values) {
                data.insert(data.end(), v.begin(), v.end());
                data.push_back(0);
            }
            // Each string has its own null and one more ends the list: a and b become the bytes 61
            // 00 62 00 00.
            data.push_back(0);
        } else {
            type = (flags & 0x00020000) ? REG_EXPAND_SZ : REG_SZ;
            std::string v = values.empty() ? std::string() : values[0];
            data.assign(v.begin(), v.end());
            data.push_back(0);
        }
        // An empty value name is passed as null, which addresses the default value of the key.
        status = RegSetValueEx(key, f[2].empty() ? nullptr : f[2].c_str(), 0, type, data.data(),
                               static_cast<DWORD>(data.size()));
    }
    if (key != root) RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// One DelReg line: root, subkey, value name (none: the key and its subkeys).
bool del_reg(const InfObject& inf, const std::string& line, HKEY relative) {
    // Removing something that is already absent counts as success, so false comes back for an
    // unknown root and nothing else.
    std::vector<std::string> f = fields(inf, line);
    while (f.size() < 3) f.emplace_back();
    HKEY root = open_root(f[0], relative);
    if (root == nullptr) return false;
    // The padding makes a missing name look like an empty one, so the commas of the raw line
    // decide. "HKLM,Software\X" has one comma and loses the whole key; "HKLM,Software\X," has two
    // and loses just the default value.
    if (f.size() < 3 || (f[2].empty() && line.find(',', line.find(',') + 1) == std::string::npos)) {
        // A line with no subkey deletes nothing, so the root itself is not wiped.
        if (!f[1].empty()) SHDeleteKey(root, f[1].c_str());
        return true;
    }
    HKEY key = root;
    if (!f[1].empty() && RegOpenKeyEx(root, f[1].c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return true;
    RegDeleteValue(key, f[2].c_str());
    if (key != root) RegCloseKey(key);
    return true;
}

const char* const kModemGuidText = "{4D36E96D-E325-11CE-BFC1-08002BE10318}";
// The same class as the text above in binary form. The two must agree, because the text goes into
// the registry while this one is compared with and returned to callers.
constexpr GUID kModemGuid = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

}  // namespace

HINF SetupOpenInfFile(LPCSTR FileName, LPCSTR, DWORD, UINT* ErrorLine) {
    // Zero means no particular line is at fault; it changes only for a section header without its
    // closing bracket.
    if (ErrorLine != nullptr) *ErrorLine = 0;
    std::string host = FileName == nullptr ? std::string() : win32sim::host_path(FileName);
    std::ifstream in(host, std::ios::binary);
    if (host.empty() || !in) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto inf = std::make_shared<InfObject>();
    std::string line, current;
    bool any = false;
    UINT number_of_line = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number reported matches the position in
        // the file.
        ++number_of_line;
        // A ';' outside quotes starts a comment.
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            if (line[i] == ';' && !quoted) {
                line.resize(i);
                break;
            }
        }
        line = trim(line);
        if (line.empty()) continue;
        if (line.front() == '[') {
            std::size_t close = line.find(']');
            if (close == std::string::npos) {
                if (ErrorLine != nullptr) *ErrorLine = number_of_line;
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            // For "[Version]" the bracket is at 8, and 7 characters from position 1 give the name.
            current = lower(trim(line.substr(1, close - 1)));
            // The lookup alone creates the entry, so an empty section can still be found. A header
            // that appears twice keeps its earlier lines, and the new ones are added after them.
            inf->sections[current];
            any = true;
            continue;
        }
        // Lines before the first header belong to no section and are dropped.
        if (!current.empty()) inf->sections[current].push_back(line);
    }
    if (!any || inf->section("Version") == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);  // not an INF of the Windows 95/NT 4.0 style
        return INVALID_HANDLE_VALUE;
    }
    return win32sim::handle_new(inf);
}

BOOL SetupFindFirstLine(HINF InfHandle, LPCSTR Section, LPCSTR Key, INFCONTEXT* Context) {
    auto* inf = win32sim::handle_get<InfObject>(InfHandle);
    if (inf == nullptr || Section == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A missing section ends in the same ERROR_LINE_NOT_FOUND as a missing key, since the loop
    // below does not run for null.
    const std::vector<std::string>* section = inf->section(Section);
    for (std::size_t i = 0; section != nullptr && i < section->size(); ++i) {
        const std::string& line = (*section)[i];
        // Without a key the first line of the section matches. With one, lines that have no '='
        // are passed over and the names are compared without case.
        if (Key != nullptr) {
            std::size_t eq = line.find('=');
            if (eq == std::string::npos || lower(trim(line.substr(0, eq))) != lower(Key)) continue;
        }
        if (Context != nullptr) *Context = INFCONTEXT{InfHandle, InfHandle, 0, static_cast<UINT>(i)};
        return TRUE;
    }
    SetLastError(ERROR_LINE_NOT_FOUND);
    return FALSE;
}

void SetupCloseInfFile(HINF InfHandle) {
    if (win32sim::handle_get<InfObject>(InfHandle) != nullptr) CloseHandle(InfHandle);
}

BOOL SetupInstallFromInfSection(HWND, HINF InfHandle, LPCSTR SectionName, UINT Flags, HKEY RelativeKeyRoot, LPCSTR,
                                UINT, void*, void*, HDEVINFO, SP_DEVINFO_DATA*) {
    auto* inf = win32sim::handle_get<InfObject>(InfHandle);
    if (inf == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::vector<std::string>* section = SectionName == nullptr ? nullptr : inf->section(SectionName);
    if (section == nullptr) {
        SetLastError(ERROR_SECTION_NOT_FOUND);
        return FALSE;
    }
    // The section must exist even when the caller asks for no registry work; other install flags
    // have no effect.
    if ((Flags & SPINST_REGISTRY) == 0) return TRUE;
    // DelReg before AddReg, as the platform does.
    for (const char* directive : {"delreg", "addreg"}) {
        // The section is walked once per directive, so a DelReg line written below an AddReg line
        // is still carried out before it.
        for (const std::string& line : *section) {
            std::size_t eq = line.find('=');
            if (eq == std::string::npos || lower(trim(line.substr(0, eq))) != directive) continue;
            // One directive may name several sections: AddReg=A,B runs the lines of A and then
            // those of B.
            std::stringstream names(line.substr(eq + 1));
            std::string name;
            while (std::getline(names, name, ',')) {
                const std::vector<std::string>* lines = inf->section(trim(name));
                if (lines == nullptr) {
                    SetLastError(ERROR_SECTION_NOT_FOUND);
                    return FALSE;
                }
                for (const std::string& entry : *lines) {
                    bool ok = std::string(directive) == "addreg" ? add_reg(*inf, entry, RelativeKeyRoot)
                                                                 : del_reg(*inf, entry, RelativeKeyRoot);
                    // The first bad line stops the install. Changes made by the lines before it
                    // stay in the registry; nothing is rolled back.
                    if (!ok) {
                        SetLastError(ERROR_INVALID_PARAMETER);
                        return FALSE;
                    }
                }
            }
        }
    }
    return TRUE;
}

HDEVINFO SetupDiGetClassDevs(const GUID*, LPCSTR, HWND, DWORD) {
    // The set starts empty whatever filter is passed: devices already in the registry are not
    // listed, and enter it through SetupDiCreateDeviceInfo or SetupDiOpenDeviceInfo.
    return win32sim::handle_new(std::make_shared<DevInfoObject>());
}

BOOL SetupDiClassGuidsFromName(LPCSTR ClassName, GUID* ClassGuidList, DWORD ClassGuidListSize, DWORD* RequiredSize) {
    if (ClassName == nullptr || lower(ClassName) != "modem") {
        if (RequiredSize != nullptr) *RequiredSize = 0;
        return TRUE;  // no class of that name: an empty list
    }
    // Set before the buffer is checked, so a caller can pass a size of 0, read the count of 1 from
    // the failed call and call again with room for it.
    if (RequiredSize != nullptr) *RequiredSize = 1;
    if (ClassGuidListSize < 1 || ClassGuidList == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    ClassGuidList[0] = kModemGuid;
    return TRUE;
}

BOOL SetupDiCreateDeviceInfo(HDEVINFO DeviceInfoSet, LPCSTR DeviceName, const GUID* ClassGuid, LPCSTR DeviceDescription,
                             HWND, DWORD CreationFlags, SP_DEVINFO_DATA* DeviceInfoData) {
    auto* set = win32sim::handle_get<DevInfoObject>(DeviceInfoSet);
    if (set == nullptr || DeviceName == nullptr || ClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name = DeviceName;
    // With a generated number the name must be one path component, and the same rule holds when
    // the name is used as it is.
    if (name.empty() || name.find('\\') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string base = std::string(kEnumRoot) + "\\" + name;
    std::string instance;
    if (CreationFlags & DICD_GENERATE_ID) {
        // With NAME\0000 and NAME\0001 present, the probe of 0002 fails to open and the device
        // becomes NAME\0002. A gap left by a removed device is used again.
        for (int n = 0; n < 10000; ++n) {  // the first free instance number
            char digits[8];
            std::snprintf(digits, sizeof digits, "%04d", n);
            HKEY probe = nullptr;
            if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (base + "\\" + digits).c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS) {
                instance = name + "\\" + digits;
                break;
            }
            RegCloseKey(probe);
        }
        // Still empty means that all 10000 numbers are taken.
        if (instance.empty()) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
    } else {
        instance = name;
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, (std::string(kEnumRoot) + "\\" + instance).c_str(), 0, nullptr, 0,
                       KEY_ALL_ACCESS, nullptr, &key, &disposition) != ERROR_SUCCESS) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // RegCreateKeyEx opens an existing key without an error, so the disposition is the one sign
    // that the device was already there.
    if (disposition == REG_OPENED_EXISTING_KEY && !(CreationFlags & DICD_GENERATE_ID)) {
        RegCloseKey(key);
        SetLastError(ERROR_ALREADY_EXISTS);  // ERROR_DEVINST_ALREADY_EXISTS on the platform
        return FALSE;
    }
    // For the modem class its name and GUID are stored with the device; SetupDiOpenDeviceInfo
    // later recognises a modem by this ClassGUID value.
    if (std::memcmp(ClassGuid, &kModemGuid, sizeof(GUID)) == 0) {
        RegSetValueEx(key, "Class", 0, REG_SZ, reinterpret_cast<const BYTE*>("Modem"), 6);
        RegSetValueEx(key, "ClassGUID", 0, REG_SZ, reinterpret_cast<const BYTE*>(kModemGuidText),
                      static_cast<DWORD>(std::strlen(kModemGuidText) + 1));
    }
    (void)DeviceDescription;  // kept by the set until a property sets it
    RegCloseKey(key);
    set->devices.push_back(Device{instance});
    if (DeviceInfoData != nullptr) {
        DeviceInfoData->ClassGuid = *ClassGuid;
        // The device has already been appended, so DevInst counts from 1 while Reserved is the
        // index from 0: the first device gets 1 and 0. Reserved is the one that
        // SetupDiSetDeviceRegistryProperty reads back.
        DeviceInfoData->DevInst = static_cast<DWORD>(set->devices.size());
        DeviceInfoData->Reserved = set->devices.size() - 1;
    }
    return TRUE;
}

BOOL SetupDiOpenDeviceInfo(HDEVINFO DeviceInfoSet, LPCSTR DeviceInstanceId, HWND, DWORD,
                           SP_DEVINFO_DATA* DeviceInfoData) {
    auto* set = win32sim::handle_get<DevInfoObject>(DeviceInfoSet);
    if (set == nullptr || DeviceInstanceId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string id = DeviceInstanceId;
    if (lower(id).rfind("root\\", 0) != 0) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    // Drops the five characters of "ROOT\": ROOT\MODEM\0000 becomes MODEM\0000, the form that the
    // set stores.
    const std::string instance = id.substr(5);
    HKEY key = nullptr;
    // A backslash must remain, as a name without an instance number is the parent of devices and
    // not a device.
    if (instance.find('\\') == std::string::npos ||
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kEnumRoot) + "\\" + instance).c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    char guid_text[64] = {};
    // One byte less than the zeroed buffer, so the text stays terminated for the comparison.
    DWORD size = sizeof guid_text - 1;
    const bool modem = RegQueryValueEx(key, "ClassGUID", nullptr, nullptr, reinterpret_cast<BYTE*>(guid_text), &size) ==
                           ERROR_SUCCESS &&
                       lower(guid_text) == lower(kModemGuidText);
    RegCloseKey(key);
    // Opening the same device again adds another entry for it; both lead to the same registry key.
    set->devices.push_back(Device{instance});
    if (DeviceInfoData != nullptr) {
        DeviceInfoData->ClassGuid = modem ? kModemGuid : GUID{};
        DeviceInfoData->DevInst = static_cast<DWORD>(set->devices.size());
        DeviceInfoData->Reserved = set->devices.size() - 1;
    }
    return TRUE;
}

BOOL SetupDiSetDeviceRegistryProperty(HDEVINFO DeviceInfoSet, SP_DEVINFO_DATA* DeviceInfoData, DWORD Property,
                                      const BYTE* PropertyBuffer, DWORD PropertyBufferSize) {
    auto* set = win32sim::handle_get<DevInfoObject>(DeviceInfoSet);
    // The index has meaning in the set that issued it; the range check also keeps the access to
    // devices below in bounds.
    if (set == nullptr || DeviceInfoData == nullptr || DeviceInfoData->Reserved >= set->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct Prop {
        DWORD code;
        const char* name;
        DWORD type;
    };
    // Maps each supported property code to its registry value name and type. The type comes from
    // here and the bytes are stored as given, so string callers must include the closing nulls in
    // the size.
    static const Prop props[] = {
        {SPDRP_DEVICEDESC, "DeviceDesc", REG_SZ}, {SPDRP_HARDWAREID, "HardwareID", REG_MULTI_SZ},
        {SPDRP_SERVICE, "Service", REG_SZ},       {SPDRP_DRIVER, "Driver", REG_SZ},
        {SPDRP_CONFIGFLAGS, "ConfigFlags", REG_DWORD}, {SPDRP_MFG, "Mfg", REG_SZ},
        {SPDRP_FRIENDLYNAME, "FriendlyName", REG_SZ},
    };
    const Prop* prop = nullptr;
    for (const Prop& p : props)
        if (p.code == Property) prop = &p;
    // Codes outside the table are refused, and a DWORD property must be exactly four bytes.
    if (prop == nullptr || (prop->type == REG_DWORD && PropertyBufferSize != 4)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HKEY key = nullptr;
    std::string path = std::string(kEnumRoot) + "\\" + set->devices[DeviceInfoData->Reserved].instance;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONG status = RegSetValueEx(key, prop->name, 0, prop->type, PropertyBuffer, PropertyBufferSize);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        // The registry call returns its error as a status, so it is copied to where SetupAPI
        // callers look for it.
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (win32sim::handle_get<DevInfoObject>(DeviceInfoSet) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Closes the set alone; the device keys it created stay in the registry.
    return CloseHandle(DeviceInfoSet);
}
