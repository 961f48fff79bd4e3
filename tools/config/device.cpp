// Modem device registration: the modem class instance, the Unimodem
// device-specific key, the driver's service key and the root-enumerated
// device nodes, from the modem INF.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/setupapi.h"
#include "tools/config/kelmset.h"

namespace kelmset {

namespace {

// Goes before the class instance name to form a node's driver key, such as this text followed by
// \0003.
constexpr const char* kModemGuidText = "{4D36E96D-E325-11CE-BFC1-08002BE10318}";

// The INF is looked for beside the program's own module, under the name for the current
// card-services mode. Failure is INVALID_HANDLE_VALUE, not null, and a caller that gets a handle
// closes it with SetupCloseInfFile.
HINF open_inf() {
    CString directory;
    GetModuleDirectory(&directory);
    return SetupOpenInfFile(directory + "\\" + InfName(IsSoftexCardServices()), nullptr, INF_STYLE_WIN4, nullptr);
}

// SPINST_REGISTRY limits the run to the section's registry entries, so no files are copied.
// Entries with a relative root (HKR) land under key, which lets the same helper fill a class
// instance, a Unimodem key or a service key.
bool install_section(HINF inf, const char* section, HKEY key) {
    HWND owner = nullptr;
    return SetupInstallFromInfSection(owner, inf, section, SPINST_REGISTRY, key, nullptr, 0, nullptr, nullptr, nullptr,
                                      nullptr) != FALSE;
}

CString driver_service_name() { return DriverNameOrDefault(IsSoftexCardServices()); }

// Instances of the modem class whose Model holds the device description.
bool count_models(const CString& description, DWORD* count) {
    // The class path is built from the configured GUID text here, whereas the instance functions
    // below use programs::kModemClassNt.
    const CString guid = IniOrString("MODEM_GUID", 128, IDS_MODEM_GUID);
    DWORD n = 0;
    const bool opened = programs::ForEachModemInstance(
        CString("System\\CurrentControlSet\\Control\\Class\\") + guid, KEY_READ, [&](HKEY, const char*, HKEY instance) {
            std::string model;
            // A substring test: a Model of "X Modem #2" counts for the description "X Modem".
            // OwnModemInstances() compares whole names instead.
            if (programs::ReadText(instance, "Model", 511, &model) && model.find(description) != std::string::npos) ++n;
            return true;
        });
    *count = n;
    // Tells a class key that could not be opened from one that holds no matching modem; the count
    // is 0 in both cases.
    return opened;
}

// The length passed includes the terminating null, which belongs to the data of a string property.
bool set_text_property(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, const char* text) {
    return SetupDiSetDeviceRegistryProperty(set, data, property, reinterpret_cast<const BYTE*>(text),
                                            static_cast<DWORD>(std::strlen(text) + 1)) != FALSE;
}

// The first root-enumerated node of the name (ROOT\NAME\NNNN) added to the
// set, or, when there is none, a new one: a node an earlier installation
// left (a removal takes the modem's class instance, not its nodes) is the
// one the modem has, with its properties set anew.
bool node_of(HDEVINFO set, const CString& name, const GUID& guid, const char* description, SP_DEVINFO_DATA* data) {
    HKEY nodes = nullptr;
    std::string first;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CString("System\\CurrentControlSet\\enum\\root\\") + name, 0, KEY_READ,
                     &nodes) == ERROR_SUCCESS) {
        // Returning false ends the enumeration, so the first instance name found is the one kept.
        programs::ForEachSubkey(nodes, [&](const char* instance) {
            first = instance;
            return false;
        });
        RegCloseKey(nodes);
    }
    if (!first.empty() &&
        SetupDiOpenDeviceInfo(set, CString("ROOT\\") + name + "\\" + first.c_str(), nullptr, 0, data))
        return true;
    // Also reached when a node was found but could not be opened. DICD_GENERATE_ID has SetupAPI
    // add a unique instance number to the bare name. The description takes effect only on this
    // path, which is why callers set the properties again on whichever node they get.
    return SetupDiCreateDeviceInfo(set, name, &guid, description, nullptr, DICD_GENERATE_ID, data) != FALSE;
}

}  // namespace

// Returns the class subkey names, such as "0003", of instances that pass two tests: InfPath equals
// inf_name, and Model or DriverDesc equals one of the model's names in full, ignoring case. The
// result is empty when nothing matches.
std::vector<CString> OwnModemInstances(const CString& inf_name) {
    // Every model of the family installs from an INF of the same name: the
    // model's own names tell its instance from a sibling's. The driver
    // finds its instance by DriverDesc equal to its service's ModemName.
    std::vector<CString> names_of_model = {IniOrString("MODEM_DESC", 128, IDS_MODEM_DESC),
                                           IniOrString("DEVICE_DESC", 128, IDS_MODEM_DESC)};
    // Before the first installation there is no service key, and the two configured names alone
    // decide.
    HKEY service = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, LoadText(IDS_SERVICES_KEY) + "\\" + driver_service_name(), 0, KEY_READ,
                     &service) == ERROR_SUCCESS) {
        std::string modem_name;
        if (programs::ReadText(service, "ModemName", 256, &modem_name) && !modem_name.empty())
            names_of_model.emplace_back(modem_name.c_str());
        RegCloseKey(service);
    }
    auto names_this_model = [&](HKEY instance, const char* value) {
        std::string text;
        // An empty value is refused first, as it would equal a configured name that is itself
        // empty.
        if (!programs::ReadText(instance, value, 256, &text) || text.empty()) return false;
        for (const CString& name : names_of_model)
            if (name.CompareNoCase(text.c_str()) == 0) return true;
        return false;
    };
    std::vector<CString> names;
    programs::ForEachModemInstance(programs::kModemClassNt, KEY_READ, [&](HKEY, const char* name, HKEY instance) {
        std::string inf;
        if (programs::ReadText(instance, "InfPath", 256, &inf) && inf_name.CompareNoCase(inf.c_str()) == 0 &&
            (names_this_model(instance, "Model") || names_this_model(instance, "DriverDesc")))
            names.emplace_back(name);
        return true;
    });
    return names;
}

// Expects earlier to be the result of OwnModemInstances() for the same INF, taken before the
// installation ran; whatever is found now and is not in it counts as added. With earlier {0001}
// and {0001, 0004, 0005} present now, 0004 is kept and takes over values from 0001, then 0001 and
// 0005 are deleted.
void KeepOneModemInstance(const CString& inf_name, const std::vector<CString>& earlier) {
    std::vector<CString> added;
    for (const CString& name : OwnModemInstances(inf_name))
        if (std::find(earlier.begin(), earlier.end(), name) == earlier.end()) added.push_back(name);
    if (added.empty()) return;  // nothing added: the earlier instance stays the modem's
    HKEY kept = nullptr;
    // Opened before anything is deleted, so a failure here leaves every instance in place.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CString(programs::kModemClassNt) + "\\" + added.front(), 0, KEY_ALL_ACCESS,
                     &kept) != ERROR_SUCCESS)
        return;
    for (const CString& name : earlier) {
        const CString path = CString(programs::kModemClassNt) + "\\" + name;
        HKEY old = nullptr;
        // An instance that cannot be read is neither copied nor deleted.
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &old) != ERROR_SUCCESS) continue;
        // The values the INF does not write (the driver's stored image and
        // country) go over to the new instance.
        for (DWORD i = 0;; ++i) {
            char value[256];
            std::vector<BYTE> data(4096);
            // The sizes go in as capacities and come back as actual lengths, so they are renewed
            // on each pass.
            DWORD cch = sizeof value, size = static_cast<DWORD>(data.size()), type = 0;
            const LONG status = RegEnumValue(old, i, value, &cch, nullptr, &type, data.data(), &size);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS) continue;
            // A value the new instance already has wins, which protects what the INF wrote. With
            // several earlier instances, the first one to supply a value settles it.
            if (RegQueryValueEx(kept, value, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) continue;
            RegSetValueEx(kept, value, 0, type, data.data(), size);
        }
        // The values have to be copied and the handle closed before the key goes; SHDeleteKey also
        // removes any subkeys.
        RegCloseKey(old);
        SHDeleteKey(HKEY_LOCAL_MACHINE, path);
    }
    // Starts at 1 because added[0] is the instance being kept.
    for (std::size_t i = 1; i < added.size(); ++i)
        SHDeleteKey(HKEY_LOCAL_MACHINE, CString(programs::kModemClassNt) + "\\" + added[i]);
    RegFlushKey(kept);
    RegCloseKey(kept);
}

CString InfName(bool card_services) {
    return card_services ? IniNameOrString("SOFTEX_INF_NAME", 32, IDS_SOFTEX_INF_NAME)
                         : IniNameOrString("INF_NAME", 32, IDS_INF_NAME);
}

// Returns 1 once the instance holds the INF settings and its port. The instance name is then left
// in dlg.m_class_instance, from which CreateModemDevice() builds the node's driver key. On failure
// that field is not touched.
int InstallModemClassKey(CResourcesDlg& dlg) {
    // Opened just to see that the modem class exists; RegCreateKeyEx further down would otherwise
    // create the missing class key along with the instance.
    HKEY cls = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, programs::kModemClassNt, 0, KEY_READ, &cls) != ERROR_SUCCESS) return 0;
    RegCloseKey(cls);
    // The instance of this modem an earlier run made and did not finish is
    // the modem's (one modem, however often the installation is run); a
    // sibling model's instance from an INF of the same name is another
    // modem's. Else the first free four-digit name: a gap left by a removed
    // modem is used again rather than colliding with the instance after it.
    const std::vector<CString> earlier = OwnModemInstances(InfName(IsSoftexCardServices()));
    CString instance_name;
    if (!earlier.empty()) {
        instance_name = earlier.front();
    } else {
        // The first name that does not open is taken: with 0000, 0001 and 0003 present, the new
        // instance is 0002.
        for (int n = 0; n < 10000; ++n) {
            instance_name.Format("%04d", n);
            HKEY probe = nullptr;
            if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CString(programs::kModemClassNt) + "\\" + instance_name, 0, KEY_READ,
                             &probe) != ERROR_SUCCESS)
                break;
            RegCloseKey(probe);
        }
    }
    HINF inf = open_inf();
    if (inf == INVALID_HANDLE_VALUE) return 0;
    HKEY instance = nullptr;
    // Opens the key if it exists and creates it if not, so a reused instance and a new one take
    // the same path.
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, CString(programs::kModemClassNt) + "\\" + instance_name, 0, nullptr, 0, KEY_ALL_ACCESS,
                       nullptr, &instance, nullptr) != ERROR_SUCCESS) {
        SetupCloseInfFile(inf);
        return 0;
    }
    // AttachedTo is written after the section has run, so the port chosen in the dialog replaces
    // one the INF may set. The port therefore has to be in m_attached_port before this call.
    bool ok = install_section(inf, LoadText(IDS_SETTINGS), instance) &&
              RegSetValueEx(instance, "AttachedTo", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(static_cast<const char*>(dlg.m_attached_port)),
                            static_cast<DWORD>(dlg.m_attached_port.GetLength() + 1)) == ERROR_SUCCESS;
    if (ok) {
        RegFlushKey(instance);
        dlg.m_class_instance = instance_name;
    }
    RegCloseKey(instance);
    SetupCloseInfFile(inf);
    return ok ? 1 : 0;
}

// Fills the Unimodem key named model::maker::maker. RefCount is counted afresh from the class
// instances rather than incremented, so repeated runs do not inflate it, and an instance made by
// InstallModemClassKey() can be included only if that call came first.
int InstallUnimodemDeviceSpecific(CResourcesDlg&) {
    HINF inf = open_inf();
    if (inf == INVALID_HANDLE_VALUE) return 0;
    CString model = IniNameOrString("MODEM_DESC", 128, IDS_MODEM_DESC);
    CString mfg = IniNameOrString("MFG", 128, IDS_MFG);
    CString path = CString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Unimodem\\DeviceSpecific\\") + model + "::" +
                   mfg + "::" + mfg;
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        SetupCloseInfFile(inf);
        return 0;
    }
    DWORD count = 0;
    // The steps stop at the first failure: when the modem class cannot be opened, neither RefCount
    // nor the INF section is written.
    bool ok = count_models(IniOrString("DEVICE_DESC", 128, IDS_MODEM_DESC), &count) &&
              RegSetValueEx(key, "RefCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4) == ERROR_SUCCESS &&
              install_section(inf, LoadText(IDS_DEVICESPECIFIC), key);
    if (ok) RegFlushKey(key);
    RegCloseKey(key);
    SetupCloseInfFile(inf);
    return ok ? 1 : 0;
}

// Works in two stages: the driver's service key is filled from the INF and checked, then the modem
// is listed under the Modem service's Enum key. A failure in the second stage returns 0 but leaves
// the service key in place.
int InstallDriverService(CResourcesDlg&) {
    const bool card_services = IsSoftexCardServices();
    HINF inf = open_inf();
    if (inf == INVALID_HANDLE_VALUE) return 0;
    const CString service_path = LoadText(IDS_SERVICES_KEY) + "\\" + driver_service_name();
    HKEY service = nullptr;
    // Records whether the service key was created here, which decides whether a failed
    // installation may delete it.
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, service_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &service,
                       &disposition) != ERROR_SUCCESS) {
        SetupCloseInfFile(inf);
        return 0;
    }
    CString section;
    if (card_services) {
        section = IniRead("SOFTEX_INF_SERVICE1", 128);
        if (IsAbsent(section)) {
            AfxMessageBox(IDS_SOFTEX_INF_MISSING);
            section.Empty();
        }
    } else {
        section = IniOrString("INF_SERVICE", 128, IDS_INF_SERVICE);
    }
    // A service the system cannot start (no Type or no ImagePath) is no
    // service: one made here goes again rather than trip the next boot.
    DWORD probe = 0;
    // The two queries pass no data buffer: they test that the values exist, not what they contain.
    bool ok = install_section(inf, section, service) &&
              RegQueryValueEx(service, "Type", nullptr, nullptr, nullptr, &probe) == ERROR_SUCCESS &&
              RegQueryValueEx(service, "ImagePath", nullptr, nullptr, nullptr, &probe) == ERROR_SUCCESS;
    RegCloseKey(service);
    SetupCloseInfFile(inf);
    if (!ok) {
        // A service key that existed beforehand is kept, along with anything the section has
        // written to it.
        if (disposition == REG_CREATED_NEW_KEY) SHDeleteKey(HKEY_LOCAL_MACHINE, service_path);
        return 0;
    }
    if (card_services && IsAbsent(IniRead("SOFTEX_INF_SERVICE2", 128))) AfxMessageBox(IDS_SOFTEX_INF_MISSING);
    DWORD instances = 0;
    if (!count_models(IniOrString("DEVICE_DESC", 128, IDS_MODEM_DESC), &instances)) return 0;
    HKEY modem_enum = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Modem\\Enum", 0, nullptr, 0,
                       KEY_ALL_ACCESS, nullptr, &modem_enum, nullptr) != ERROR_SUCCESS)
        return 0;
    DWORD count = 0, size = sizeof count, type = 0;
    // A missing Count, or one that is not a DWORD, starts the list at 0.
    if (RegQueryValueEx(modem_enum, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        count = 0;
    CString name, entry;
    // Entries are named from 0, so the old count is the next free name. With Count 2, the new
    // entry is called "2" and both Count and NextInstance become 3.
    name.Format("%u", count);
    entry.Format("%s%s\\%04u", "Root\\", static_cast<const char*>(IniNameOrString("CIS_TORVA2", 128, IDS_CIS_TORVA2)),
                 instances);
    // The modem's entry is there already (a run over the same installation,
    // or one a removal left): one device is listed once, whatever instance
    // number the modems counted then gave it.
    const CString prefix = entry.Left(entry.ReverseFind('\\') + 1);
    for (DWORD i = 0;; ++i) {
        char value[32];
        // The buffer is zeroed and offered one byte short, so the text stays terminated even if
        // the stored string is not.
        char data[512] = {};
        DWORD cch = sizeof value, bytes = sizeof data - 1, kind = 0;
        if (RegEnumValue(modem_enum, i, value, &cch, nullptr, &kind, reinterpret_cast<BYTE*>(data), &bytes) !=
            ERROR_SUCCESS)
            break;
        // The kind test passes over Count and NextInstance, which are DWORDs. The prefix ends in a
        // backslash, so an ID that merely begins with this one does not match.
        if (kind == REG_SZ && prefix.CompareNoCase(CString(data).Left(prefix.GetLength())) == 0) {
            RegCloseKey(modem_enum);
            return 1;
        }
    }
    const DWORD next = count + 1;
    // The entry goes in before the counters, so a failed write cannot leave Count covering an
    // entry that is not there.
    ok = RegSetValueEx(modem_enum, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(static_cast<const char*>(entry)),
                       static_cast<DWORD>(entry.GetLength() + 1)) == ERROR_SUCCESS &&
         RegSetValueEx(modem_enum, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&next), 4) == ERROR_SUCCESS &&
         RegSetValueEx(modem_enum, "NextInstance", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&next), 4) ==
             ERROR_SUCCESS;
    if (ok) RegFlushKey(modem_enum);
    RegCloseKey(modem_enum);
    return ok ? 1 : 0;
}

// Prepares the registry keys, then sets up two device nodes: one for the modem and one for the
// driver's service. The return value speaks for the nodes alone, not for the three calls at the
// top.
int CreateModemDevice(CResourcesDlg& dlg) {
    // Has to come first, because the driver key set further down uses the instance name this call
    // stores in dlg.
    InstallModemClassKey(dlg);
    InstallUnimodemDeviceSpecific(dlg);
    InstallDriverService(dlg);

    HDEVINFO set = SetupDiGetClassDevs(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE || set == nullptr) return 0;
    int result = 0;
    // Runs once. Each break leads to the cleanup below with result still 0, so the device set is
    // released on failure as well.
    do {
        GUID modem_guid{};
        DWORD required = 0;
        // There is room for a single GUID; required coming back as 0 means the system knows no
        // class of this name.
        if (!SetupDiClassGuidsFromName("Modem", &modem_guid, 1, &required) || required == 0) break;
        CString hardware_id = IniNameOrString("CIS_TORVA2", 128, IDS_CIS_TORVA2);
        CString description = IniOrString("DEVICE_DESC", 128, IDS_MODEM_DESC);
        SP_DEVINFO_DATA modem{};
        // SetupAPI rejects the structure unless cbSize is filled in beforehand.
        modem.cbSize = sizeof modem;
        if (!node_of(set, hardware_id, modem_guid, description, &modem)) break;
        const DWORD flags = 0;
        CString lower_id = hardware_id;
        lower_id.MakeLower();
        // A hardware ID property is a list of strings closed by an extra null, so an ID of 8
        // characters is stored as 10 bytes. The nulls are added as characters because a string
        // literal would end at the first one.
        std::string multi = std::string(lower_id) + '\0' + '\0';
        if (!set_text_property(set, &modem, SPDRP_DEVICEDESC, description) ||
            !SetupDiSetDeviceRegistryProperty(set, &modem, SPDRP_CONFIGFLAGS, reinterpret_cast<const BYTE*>(&flags), 4) ||
            !SetupDiSetDeviceRegistryProperty(set, &modem, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(multi.data()),
                                              static_cast<DWORD>(multi.size())))
            break;
        HKEY root = nullptr;
        // Counted after node_of() so that the modem's own node is included; the fallback below
        // turns the count into a zero-based number.
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CString("System\\CurrentControlSet\\enum\\root\\") + hardware_id, 0,
                         KEY_READ, &root) != ERROR_SUCCESS)
            break;
        DWORD subkeys = 0;
        RegQueryInfoKey(root, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr);
        RegCloseKey(root);
        // The node's driver key is the class instance made for it above;
        // the count of nodes names it only when no other modem has one.
        CString driver;
        if (!dlg.m_class_instance.IsEmpty())
            driver.Format("%s\\%s", kModemGuidText, static_cast<const char*>(dlg.m_class_instance));
        else
            driver.Format("%s\\%04u", kModemGuidText, subkeys == 0 ? 0u : subkeys - 1);  // numbered from 0000
        if (!set_text_property(set, &modem, SPDRP_DRIVER, driver)) break;
        CString friendly = IniRead("MODEM_DESC", 128);
        // A missing friendly name is reported and replaced by the resource text, while a missing
        // driver name or device description further down ends the work.
        if (IsAbsent(friendly)) {
            AfxMessageBox(IDS_INSTALL_ERROR);
            friendly = LoadText(IDS_MODEM_DESC);
        }
        if (!set_text_property(set, &modem, SPDRP_FRIENDLYNAME, friendly) ||
            !set_text_property(set, &modem, SPDRP_MFG, IniOrString("MFG", 128, IDS_MFG)) ||
            !set_text_property(set, &modem, SPDRP_SERVICE, "Modem"))
            break;
        CString service;
        const bool named = ReadDriverName(IsSoftexCardServices(), &service) == DriverNameRead::kGiven;
        CString device_description = IniRead("DEVICE_DESC", 128);
        if (!named || IsAbsent(device_description)) {
            AfxMessageBox("Ini Error");
            break;
        }
        // The second node is named after the driver, LEGACY_ plus the service name in capitals. It
        // carries the driver's own service, whereas the modem node above is tied to "Modem".
        CString legacy = service;
        legacy.MakeUpper();
        SP_DEVINFO_DATA node{};
        node.cbSize = sizeof node;
        if (!node_of(set, CString("LEGACY_") + legacy, modem_guid, device_description, &node) ||
            !set_text_property(set, &node, SPDRP_SERVICE, service) ||
            !set_text_property(set, &node, SPDRP_DEVICEDESC, device_description))
            break;
        // Reached only when both nodes have their properties; a failure on the second leaves the
        // first as already set.
        result = 1;
    } while (false);
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

}  // namespace kelmset
