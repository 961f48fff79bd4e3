// The removal engine: files, services, Softex port entries, SERIALCOMM and
// the Modems control panel on Windows NT; the Windows 95 and 98 clean-up.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/winbase.h"
#include "platform/win32/winreg.h"
#include "tools/common/driver_name.h"
#include "tools/uninstall/rinsero.h"

namespace rinsero {

namespace {

// Takes a modem's drivers off the system in two parts: RemoveDrivers collects the paths of the
// driver files in this list, and UpdateRegistry clears the registry of services, port entries and
// device records. RemoveDrivers has to run first, because it also sets m_windows_dir, from which
// later steps build their paths. On Windows 95 and 98 UpdateRegistry hands over to
// UpdateRegistry9x; on Windows NT it moves the Softex ports back before it deletes the service
// that holds them. The files go when DeleteListedFiles works through the list, which
// UpdateRegistry starts itself only when no modem is registered.
std::vector<std::string> g_queue;

bool is_9x(int os) { return os == kWin95 || os == kWin95Osr2 || os == kWin98 || os == kWin98SE; }

void queue(const CString& path) { g_queue.emplace_back(static_cast<const char*>(path)); }

// Deletes a service key with everything beneath it ("enum", "parameters",
// "security" and whatever else a driver or the system put there). False
// when the key is still there afterwards: the next boot would start it.
bool delete_service(const CString& name) {
    HKEY services = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services", 0, KEY_ALL_ACCESS, &services) !=
        ERROR_SUCCESS)
        return false;
    SHDeleteKey(services, name);
    HKEY left = nullptr;
    // Opening the key again is the test, so a service that was never installed counts as gone too.
    const bool gone = RegOpenKeyEx(services, name, 0, KEY_READ, &left) != ERROR_SUCCESS;
    if (!gone) RegCloseKey(left);
    RegCloseKey(services);
    return gone;
}

// The Softex driver's service name of the section, by its own default.
CString softex_driver(const CString& section) {
    // Defaults per INI section. A section that is not listed keeps the fallback below, the same
    // name as HALVEN3's.
    struct Default {
        const char* section;
        const char* name;
    } defaults[] = {{"HALVEN3", "tarncs3"}, {"HALVEN2", "tarncs2"}, {"HALVEN1", "tarncs"},
                    {"TORVA2", "zols4418"}, {"TORVA1", "tarncs4"}};
    CString fallback = "tarncs3";
    for (const Default& d : defaults)
        if (section == d.section) fallback = d.name;
    // One reader and one limit for every use of the name: the service, its
    // Parameters and its SERIALCOMM value.
    CString value = IniRead(section, "ZOLS4418", programs::kDriverNameBuffer);
    // IniRead answers "NONE" when the key or the program's directory cannot be found, so that word
    // is turned down as well. With section HALVEN2 and no ZOLS4418 key, the value is "NONE" and
    // the result is "tarncs2".
    return programs::IsDriverName(value) && value != "NONE" ? value : fallback;
}

}  // namespace

// Hands out the live list, not a copy: what a caller adds or clears changes what DeleteListedFiles
// works on.
std::vector<std::string>& file_queue() { return g_queue; }

// Queues the driver files that belong to the detected system and deletes nothing yet. Returns 0,
// with nothing queued, for a system outside the switch. Paths are appended without clearing the
// list, so a second call queues them twice.
int RemoveDrivers(CRinseroDlg& dlg) {
    dlg.SetStatus(LoadText(IDS_DELETING_DRIVERS));
    // One byte more than the size passed on and filled with zeros, so the text is terminated in
    // any case.
    char windows[257] = {};
    GetWindowsDirectory(windows, 256);
    dlg.m_windows_dir = windows;
    const CString& s = dlg.m_section;
    const CString w = dlg.m_windows_dir;
    CString path;
    switch (dlg.m_os) {
        case kWin95:
        case kWin95Osr2:
        case kWin98: {
            // The manufacturer stands directly before the INF name, with no separator: with the
            // defaults and C:\WINDOWS this gives C:\WINDOWS\INF\OTHER\Brevonzol44180.INF.
            // UpdateRegistry9x builds the same path to find the registry value of that name, so
            // the two formats must stay alike.
            path.Format("%s\\INF\\OTHER\\%s%s", static_cast<const char*>(w),
                        static_cast<const char*>(IniNameOrString(s, "SHORT_MANUFACTURER", 32, IDS_SHORT_MANUFACTURER)),
                        static_cast<const char*>(IniNameOrString(s, "INF_NAME", 32, IDS_INF_NAME)));
            Debug(CString("Deleting ") + path);
            queue(path);
            CString text;
            text.Format("RemoveDrivers():retrieve file ZOLM4418_VXD. %s", static_cast<const char*>(s));
            Debug(text);
            // IniNameOrString puts the default in place of a value with a backslash, slash or
            // colon, so the INI file can change the file's name here but not add a path to it.
            queue(w + "\\system\\" + IniNameOrString(s, "ZOLM4418_VXD", 32, IDS_ZOLM4418_VXD));
            queue(w + "\\system\\" + IniNameOrString(s, "ZOLP4418_VXD", 32, IDS_ZOLP4418_VXD));
            queue(w + "\\system\\" + IniNameOrString(s, "ZOLC4418_VXD", 32, IDS_ZOLC4418_VXD));
            return 1;
        }
        case kNt4:
            Debug("Deleting files for NT4");
            queue(w + "\\system32\\" + IniNameOrString(s, "ZOLM4418_SYS", 32, IDS_ZOLM4418_SYS));
            queue(w + "\\system32\\drivers\\" + IniNameOrString(s, "ENABLER_SYS", 32, IDS_ENABLER_SYS));
            queue(w + "\\INF\\" + IniNameOrString(s, "ZOL44180_INF", 32, IDS_ZOL44180_INF));
            queue(w + "\\INF\\" + IniNameOrString(s, "ZOL44180_SOFTEX_INF", 32, IDS_ZOL44180_SOFTEX_INF));
            // Windows NT 4.0 and Windows 2000 read this name from different INI keys, yet share
            // the default IDS_SOFTEX_SYS.
            queue(w + "\\system32\\" + IniNameOrString(s, "ZOLM4418_SOFTEX_SYS", 32, IDS_SOFTEX_SYS));
            return 1;
        case kWin2000:
            Debug("Deleting files for NT5");
            queue(w + "\\system32\\drivers\\" + IniNameOrString(s, "ZOLK4418_SYS", 32, IDS_ZOLK4418_SYS));
            queue(w + "\\system32\\drivers\\" + IniNameOrString(s, "ENABLER_SYS", 32, IDS_ENABLER_SYS));
            queue(w + "\\INF\\" + IniNameOrString(s, "ZOL4418A_INF", 32, IDS_ZOL4418A_INF));
            queue(w + "\\INF\\" + IniNameOrString(s, "ZOL44180_SOFTEX_INF", 32, IDS_ZOL44180_SOFTEX_INF));
            queue(w + "\\system32\\" + IniNameOrString(s, "ZOL44180_SOFTEX_SYS", 32, IDS_SOFTEX_SYS));
            return 1;
        case kWin98SE: {
            // Both INF files carry the manufacturer as a prefix; the defaults give
            // Brevonzol551bb.inf for the parent and Brevonzol551bc.inf for the child.
            const CString maker = IniNameOrString(s, "SHORT_MANUFACTURER", 32, IDS_SHORT_MANUFACTURER);
            path.Format("%s\\INF\\OTHER\\%s%s", static_cast<const char*>(w), static_cast<const char*>(maker),
                        static_cast<const char*>(IniNameOrString(s, "98SE_PARENT_INF", 32, IDS_98SE_PARENT_INF)));
            Debug(CString("Deleting ") + path);
            queue(path);
            path.Format("%s\\INF\\OTHER\\%s%s", static_cast<const char*>(w), static_cast<const char*>(maker),
                        static_cast<const char*>(IniNameOrString(s, "98SE_CHILD_INF", 32, IDS_98SE_CHILD_INF)));
            Debug(CString("Deleting ") + path);
            queue(path);
            queue(w + "\\system\\" + IniNameOrString(s, "98SE_SYS", 32, IDS_98SE_SYS));
            return 1;
        }
        default: return 0;
    }
}

// Moves the port entries under the Softex service's Parameters back to the serial service. Returns
// 0 when Parameters cannot be opened or created, in which case kept is left untouched, or when the
// move fails, in which case kept names the entries that stayed. If the service was missing, the
// create call makes its key; UpdateRegistry deletes it again right after.
int RestoreSoftexPorts(CRinseroDlg& dlg, std::vector<std::string>* kept) {
    const CString driver = softex_driver(dlg.m_section);
    HKEY own = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, CString("SYSTEM\\CurrentControlSet\\Services\\") + driver + "\\Parameters", 0,
                       nullptr, 0, KEY_ALL_ACCESS, nullptr, &own, &disposition) != ERROR_SUCCESS)
        return 0;
    int result = 1;
    // A key created just now holds no entries, so there is nothing to move and the result stays 1.
    if (disposition == REG_OPENED_EXISTING_KEY) {
        // Every Softex port entry goes back under the serial service. One
        // that cannot go whole stays where it is, whole: nothing is lost.
        HKEY serial = nullptr;
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters", 0, KEY_ALL_ACCESS,
                     &serial);
        std::vector<std::string> stayed;
        // The filter accepts every entry, so no port of this driver is left out by choice.
        if (!programs::MovePortEntries(own, serial, [](HKEY) { return true; }, &stayed)) result = 0;
        if (kept != nullptr) *kept = stayed;
        if (serial != nullptr) RegCloseKey(serial);
    }
    // Has the changes written out before UpdateRegistry goes on to delete the service.
    RegFlushKey(own);
    RegCloseKey(own);
    return result;
}

// Lets the user remove the modem in the control panel. WinExec does not wait for the applet to
// end, so the modal dialog is what holds the program until the user has followed the instructions
// and closed it.
int LaunchModemApplet(CRinseroDlg& dlg) {
    Debug("About to launch Modem control panel");
    WinExec(dlg.m_windows_dir + "\\system32\\control.exe modem.cpl", SW_SHOWNORMAL);
    dlg.SetStatus(LoadText(IDS_APPLET_LAUNCHED));
    CInstructionsDlg instructions;
    instructions.DoModal();
    return 1;
}

// Returns 1 when each service is gone, and 0 when one is left or the system is unknown. The ports
// are moved first because they lie beneath the service key and would be deleted with it.
int UpdateRegistry(CRinseroDlg& dlg) {
    if (is_9x(dlg.m_os)) return UpdateRegistry9x(dlg);
    if (dlg.m_os != kNt4 && dlg.m_os != kWin2000) return 0;
    // The same card-services service RestoreSoftexPorts works on: that of
    // the chosen model, never another model's.
    const CString softex = softex_driver(dlg.m_section);
    std::vector<std::string> kept;
    bool removed = true;
    if (!RestoreSoftexPorts(dlg, &kept)) {
        AfxMessageBox("Errror on RestoreSoftexPorts()");
        // Port entries that did not go back stay under the service's
        // Parameters, so the service stays with them (its deletion would
        // take them along) and the removal is incomplete.
        std::string names;
        for (const std::string& name : kept) names += (names.empty() ? "" : ", ") + name;
        CString text;
        // The space before the names belongs to the argument, since the text reads "entries%s
        // could": kept entries A and B give "entries A, B could", and an empty list gives "entries
        // could" without a double space. The service name fills the two other places.
        text.Format(LoadText(IDS_SOFTEX_PORTS_KEPT), names.empty() ? "" : (" " + names).c_str(),
                    static_cast<const char*>(softex), static_cast<const char*>(softex));
        AfxMessageBox(text, MB_ICONEXCLAMATION);
        removed = false;
    } else {
        removed = delete_service(softex);
    }
    // The SERIALCOMM value of the same name, read by the same reader.
    programs::ForEachSerialComm(KEY_ALL_ACCESS, [&](HKEY comm, const char* name, const char*) {
        // True goes on to the next value; false ends the walk, as the one value looked for has
        // been deleted.
        if (softex != name) return true;
        Debug("deleting ModemDriver key under HARDWARE\\DEVICEMAP\\SERIALCOMM");
        RegDeleteValue(comm, name);
        return false;
    });
    const CString standalone = IniNameOrString(dlg.m_section, "ZOLM4418_KEY", 32, IDS_ZOLM4418_KEY);
    // delete_service stands on the left of && so that it runs even when an earlier step failed.
    // The other way round, one service left behind would keep the next ones from being deleted at
    // all.
    removed = delete_service(standalone) && removed;
    removed = delete_service(IniNameOrString(dlg.m_section, "KELMEN", 32, IDS_KELMEN)) && removed;
    // The serial-port entry the configuration program made for the
    // standalone driver: the driver drops it at its first start, which a
    // removal before any boot never sees.
    HKEY serial = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters", 0, KEY_ALL_ACCESS,
                     &serial) == ERROR_SUCCESS) {
        SHDeleteKey(serial, standalone);
        RegCloseKey(serial);
    }
    HKEY cls = nullptr;
    DWORD subkeys = 0;
    bool any = false;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "System\\ControlSet001\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}",
                     0, KEY_READ, &cls) == ERROR_SUCCESS) {
        // Each installed modem has a subkey in this class. If the class key cannot be opened or
        // queried, any stays false and the case is handled as no modem installed.
        any = RegQueryInfoKey(cls, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr) == ERROR_SUCCESS &&
              subkeys > 0;
        RegCloseKey(cls);
    }
    // With no modem registered the user has nothing to remove in the control panel, so the removal
    // is finished here: the queued files and the service keys of the numbered control sets go
    // before the program exits with code 1. Otherwise the queue is still full when this method
    // returns.
    if (!any) {
        if (!removed) AfxMessageBox(IDS_REGISTRY_NOT_UPDATED, MB_ICONEXCLAMATION);
        AfxMessageBox(IDS_NO_MODEM_INSTALLED, MB_ICONEXCLAMATION);
        DeleteListedFiles(dlg);
        DeleteServiceKeysAllControlSets();
        ExitProgram(1);
    }
    LaunchModemApplet(dlg);
    return removed ? 1 : 0;
}

// Deletes what it can at once and leaves files that are in use to the next system start. The list
// is not cleared, and a file that could not be scheduled is not reported.
void DeleteListedFiles(CRinseroDlg& dlg) {
    const CString wininit = dlg.m_windows_dir + "\\WININIT.INI";
    for (const std::string& path : g_queue) {
        if (DeleteFile(path.c_str())) continue;
        // A file that is not there needs no deletion at the next start.
        if (GetFileAttributes(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        if (dlg.m_os == kNt4 || dlg.m_os == kWin2000) {
            // A null target together with this flag means deletion at the next start instead of a
            // move.
            MoveFileEx(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
            continue;
        }
        // Windows 95 and 98: WININIT.INI's [Rename] section, read whole.
        std::vector<char> section(32000);
        DWORD n = 0;
        for (;;) {
            // A buffer that is too small makes the call return its size less two. At 32000 a
            // cut-off section gives 31998, and 31998 + 2 is not below 32000, so the buffer doubles
            // to 64000 and the section is read again.
            n = GetPrivateProfileSection("Rename", section.data(), static_cast<DWORD>(section.size()), wininit);
            if (n + 2 < section.size()) break;
            section.resize(section.size() * 2);
        }
        std::string entries(section.data(), n);
        if (!entries.empty() && entries.back() != '\0') entries += '\0';
        // Deletions all use the key NUL, so writing a single key would replace the entry of an
        // earlier file. The new line is therefore added to the whole section, which is then
        // written back with the entries already there.
        entries += "NUL=" + path + '\0';
        // Every entry ends with a null; this second one ends the list.
        entries += '\0';
        WritePrivateProfileSection("Rename", entries.data(), wininit);
    }
}

// Works through ControlSet001 to ControlSet005, whereas delete_service only reaches the current
// set. A set that does not exist fails to open and is passed over.
void DeleteServiceKeysAllControlSets() {
    for (int n = 1; n <= 5; ++n) {
        HKEY comm = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_ALL_ACCESS, &comm) ==
            ERROR_SUCCESS) {
            RegDeleteValue(comm, "tarndrv");
            RegCloseKey(comm);
        }
        CString set;
        set.Format("SYSTEM\\ControlSet00%d", n);
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, set + "\\Services\\zolm4418", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            // On Windows NT RegDeleteKey refuses a key that still has subkeys, so these two go
            // before the service key itself.
            RegDeleteKey(key, "enum");
            RegDeleteKey(key, "parameters");
            RegCloseKey(key);
        }
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, set + "\\Services", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            // Registry names ignore case: ZOLM4418 is the key that was emptied above as zolm4418.
            RegDeleteKey(key, "ZOLS4418");
            RegDeleteKey(key, "ZOLM4418");
            RegCloseKey(key);
        }
    }
}

// Clears the Windows 95 and 98 records in turn: INF reference, modem instance, problem entry, PCI
// device and COM port. A step that fails is only noted through Debug and the next one still runs,
// so the result is 1 in any case. The PCI step has to come before the last one, because it reads
// the port name.
int UpdateRegistry9x(CRinseroDlg& dlg) {
    const CString& s = dlg.m_section;
    Debug("Windows 98 or Windows 98 SE detected");
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\Inf\\OEM Name", 0,
                     KEY_READ, &key) != ERROR_SUCCESS) {
        Debug("Unable to remove inf reference from registry");
    } else {
        CString path;
        path.Format("%s\\INF\\OTHER\\%s%s", static_cast<const char*>(dlg.m_windows_dir),
                    static_cast<const char*>(IniNameOrString(s, "SHORT_MANUFACTURER", 32, IDS_SHORT_MANUFACTURER)),
                    static_cast<const char*>(IniNameOrString(s, "INF_NAME", 32, IDS_INF_NAME)));
        Debug(CString("Oem Name key opened. Deleting ") + path + " Key");
        if (RegDeleteValue(key, path) != ERROR_SUCCESS)
            Debug(CString("FAILED to delete ") + path);
        else
            Debug(CString("Deleted ") + path + " successfully");
        RegCloseKey(key);
    }
    const CString product = IniOrString(s, "PRODUCT_NAME", 128, IDS_PRODUCT_TORVA2);
    // Deletes the first modem instance whose DriverDesc equals the product name or, when exact is
    // false, contains it. With the product "Brevon CardBus Modem 56OR", a description ending in
    // "56OR #2" is found only by the second kind of search.
    auto remove_instance = [&](bool exact) {
        // The instance is deleted once the walk has closed it.
        std::string found;
        const bool opened =
            programs::ForEachModemInstance(kModemClass9x, KEY_READ, [&](HKEY, const char* name, HKEY instance) {
                std::string desc;
                if (!programs::ReadText(instance, "DriverDesc", 256, &desc)) {
                    Debug("Couldn't query Driver Description key");
                    return true;
                }
                const bool match = exact ? product == desc.c_str() : desc.find(static_cast<const char*>(product)) != std::string::npos;
                if (match) found = name;
                return !match;
            });
        if (!opened) {
            Debug("Unable to remove modem instance from registry");
            return;
        }
        if (found.empty()) return;
        if (exact) {
            CString text;
            text.Format("Found our key %s - Deleting", static_cast<const char*>(product));
            Debug(text);
        } else {
            Debug("Found our key in ...\\Class\\Modem - Deleting");
        }
        // With its subkeys, as these systems delete keys.
        RegDeleteKey(HKEY_LOCAL_MACHINE, CString(kModemClass9x) + "\\" + found.c_str());
    };
    remove_instance(true);
    // The exact match is already gone by now, so this pass can take a second instance with a
    // longer description.
    if (dlg.m_os == kWin95 || dlg.m_os == kWin95Osr2) {
        Debug("Windows 95 or OSR2 detected");
        remove_instance(false);
    }
    const CString slash = IniOrString(s, "CIS_STRING_SLASH", 128, IDS_CIS_STRING_SLASH);
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                     "System\\CurrentControlSet\\Control\\ASD\\Prob\\{CF2524C0-29AE-11CF-97EA-00AA0034319D}", 0, KEY_READ,
                     &key) == ERROR_SUCCESS) {
        Debug("Opened \\ASD\\Prob\\Guid");
        for (DWORD i = 0;; ++i) {
            char name[512];
            BYTE data[512];
            // The call overwrites both sizes with the lengths it found, so they are set anew for
            // each value.
            DWORD cch = sizeof name, size = sizeof data;
            LONG status = RegEnumValue(key, i, name, &cch, nullptr, nullptr, data, &size);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS) continue;
            if (std::strstr(name, slash) != nullptr) {
                Debug("Found CIS name in problem part of registry");
                RegDeleteValue(key, name);
                // Deleting a value shifts the indexes of those after it, so the enumeration must
                // not go on from here.
                break;
            }
        }
        RegCloseKey(key);
    }
    CString cis = IniOrString(s, "CIS_STRING", 128, IDS_CIS_STRING);
    // Drops the leading "PCI&", as the subkeys of Enum\PCI are named without it: the default
    // becomes VEN_11C1&DEV_0420&SUBSYS_0027115D.
    cis = cis.Mid(4);
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Enum\\PCI", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // The matching keys are collected first and deleted after the walk.
        std::vector<std::string> matches;
        // The direction of the comparison depends on the system. On Windows 98 the key name must
        // contain the id, so a name with "&REV_00" after it matches; on Windows 95 the id must
        // contain the key name, so the shorter VEN_11C1&DEV_0420 matches.
        programs::ForEachSubkey(key, [&](const char* name) {
            // An empty id (a CIS_STRING of four characters or fewer) is
            // contained in every name: it names no device.
            const bool match = !cis.IsEmpty() && ((dlg.m_os == kWin98 || dlg.m_os == kWin98SE)
                                                      ? std::strstr(name, cis) != nullptr
                                                      : std::strstr(cis, name) != nullptr);
            if (match) matches.emplace_back(name);
            return true;
        });
        for (const std::string& name : matches) {
            HKEY device = nullptr;
            char instance[256] = {};
            DWORD cch = sizeof instance;
            HKEY inst = nullptr;
            // Only the first instance of the device is looked at. Each step needs the handle or
            // name from the one before, and && stops at the first failure.
            bool opened = RegOpenKeyEx(key, name.c_str(), 0, KEY_READ, &device) == ERROR_SUCCESS &&
                          RegEnumKeyEx(device, 0, instance, &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                          RegOpenKeyEx(device, instance, 0, KEY_READ, &inst) == ERROR_SUCCESS;
            if (device != nullptr) RegCloseKey(device);
            if (!opened) {
                Debug("Unable to open CISName key");
            } else {
                char port[257] = {};
                DWORD size = 256;
                // Without a PORTNAME the earlier m_port_name stays; with several matching devices
                // the last one read counts.
                if (RegQueryValueEx(inst, "PORTNAME", nullptr, nullptr, reinterpret_cast<BYTE*>(port), &size) ==
                    ERROR_SUCCESS)
                    dlg.m_port_name = port;
                RegCloseKey(inst);
                Debug(CString("PORTNAME = ") + dlg.m_port_name);
            }
            // Runs even if the instance could not be opened. It must follow the query, since
            // PORTNAME lies beneath this key.
            SHDeleteKey(key, name.c_str());
        }
        RegCloseKey(key);
    }
    // An empty port name would name the key's default value: nothing to delete.
    if (dlg.m_port_name.IsEmpty()) {
        Debug(CString("Unable to remove ") + dlg.m_port_name + "From serial section");
    } else if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\SerialComm", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        if (RegDeleteValue(key, dlg.m_port_name) != ERROR_SUCCESS)
            Debug(CString("Unable to remove ") + dlg.m_port_name + "From serial section");
        else
            Debug("Removed COM port key");
        RegCloseKey(key);
    } else {
        Debug(CString("Unable to remove ") + dlg.m_port_name + "From serial section");
    }
    return 1;
}

}  // namespace rinsero
