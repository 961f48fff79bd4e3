// Driver configuration and COM-port registration: the enabler's parameters,
// the card-services driver's resource values, the serial-port entries and
// COM-port names, and the mode of the program.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/winreg.h"
#include "tools/config/kelmset.h"

namespace kelmset {

namespace {

// Maps a driver's value name to the port it serves, for example the modem driver's name to "COM5".
constexpr const char* kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kSerialParameters = "System\\CurrentControlSet\\Services\\Serial\\Parameters";
// Here the port name is the value name and the line settings are the data.
constexpr const char* kPorts = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

// Serves as an existence test, though a key that exists but denies read access also gives false.
bool can_open(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// On failure *value is left alone, so a dialog field keeps what it held when the registry value is
// missing or of another type.
bool read_dword(HKEY key, const char* name, std::uint32_t* value) {
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != 4)
        return false;
    *value = v;
    return true;
}

bool write_dword(HKEY key, const char* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
}

bool write_text(HKEY key, const char* name, const char* text) {
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                         static_cast<DWORD>(std::strlen(text) + 1)) == ERROR_SUCCESS;
}

using programs::ReadText;

CString service_key(const CString& service) { return LoadText(IDS_SERVICES_KEY) + "\\" + service; }

// A "ZZZ" port entry describes this port when, of its values in their
// order, the first that speaks of it says so. DosDevices names the port
// whole (a trailing colon allowed): COM1 is not COM10.
bool entry_matches(HKEY entry, const char* port_name, DWORD port_address, DWORD interrupt) {
    for (DWORD i = 0;; ++i) {
        char name[128];
        BYTE data[512];
        // One byte is held back so that the DosDevices text can be terminated at data[size] below.
        DWORD cch = sizeof name, size = sizeof data - 1, type = 0;
        LONG status = RegEnumValue(entry, i, name, &cch, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) return false;
        if (status != ERROR_SUCCESS) continue;
        if (std::strcmp(name, "PortAddress") == 0 && type == REG_DWORD && size == 4) {
            DWORD v = 0;
            std::memcpy(&v, data, 4);
            // A value that differs does not rule the entry out; the scan goes on. An entry with
            // PortAddress 0x2F8 and DosDevices "COM2" still matches a query for COM2 at 0x3F8.
            if (v == port_address) return true;
        } else if (std::strcmp(name, "Interrupt") == 0 && type == REG_DWORD && size == 4) {
            DWORD v = 0;
            std::memcpy(&v, data, 4);
            if (v == interrupt) return true;
        } else if (std::strcmp(name, "DosDevices") == 0 && type == REG_SZ) {
            data[size] = 0;
            std::string dos(reinterpret_cast<char*>(data));
            // Drops one trailing colon, so "COM1:" equals "COM1" while "COM10" remains different.
            if (!dos.empty() && dos.back() == ':') dos.pop_back();
            if (CString(dos.c_str()).CompareNoCase(port_name) == 0) return true;
        }
    }
}

// Moves the "ZZZ" entries of from that match (or that do not) into to.
bool move_entries(HKEY from, HKEY to, bool matching, const char* port_name, DWORD port_address, DWORD interrupt) {
    // Comparing with matching lets one predicate serve both directions: true selects the entries
    // for the port, false selects the others.
    return programs::MovePortEntries(from, to, [&](HKEY entry) {
        return entry_matches(entry, port_name, port_address, interrupt) == matching;
    });
}

}  // namespace

// True when both the CardS and Enabler service keys open and SocketS does not. The registry is
// asked on every call, and the answer selects the INF, the driver name and the layout in which the
// resource values are stored.
int IsSoftexCardServices() {
    return can_open("System\\CurrentControlSet\\Services\\CardS") &&
           can_open("System\\CurrentControlSet\\Services\\Enabler") &&
           !can_open("System\\CurrentControlSet\\Services\\SocketS");
}

// Sets dlg.m_driver_name in either mode, even when it then returns 0; the resource fields follow
// from the key that belongs to the mode. A value that cannot be read leaves its field as it was.
int ReadDriverConfig(CResourcesDlg& dlg) {
    const bool card_services = IsSoftexCardServices();
    CString name;
    dlg.m_driver_name = ReadDriverName(card_services, &name) == DriverNameRead::kGiven ? name : CString("NONE");
    HKEY key = nullptr;
    if (card_services) {
        if (IsAbsent(dlg.m_driver_name) ||
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, service_key(dlg.m_driver_name), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return 0;
        // The names cross over here: ComIo is the modem's port window and ModemIo the
        // controller's. This layout has no memory value, so m_memory is not changed.
        read_dword(key, "ComIo", &dlg.m_modem_io);
        read_dword(key, "ComIsr", &dlg.m_interrupt);
        read_dword(key, "ModemIo", &dlg.m_controller_io);
        RegCloseKey(key);
        return 1;
    }
    CString params = IniOrString("REG_SERVICE_CBMODEM_PARAMS", 256, IDS_REG_CBMODEM_PARAMS);
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, params, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    read_dword(key, "InterruptNumber", &dlg.m_interrupt);
    read_dword(key, "IoBaseAddress", &dlg.m_modem_io);
    read_dword(key, "DudadBaseAddress", &dlg.m_controller_io);
    read_dword(key, "MemoryBaseAddress", &dlg.m_memory);
    RegCloseKey(key);
    // The dialog is both source and target: the values just read are selected in its lists,
    // provided those are filled and this is not a first installation. The card-services branch has
    // returned by now.
    if (dlg.m_dialog_filled && !dlg.m_first_installation) SelectExisting(dlg, dlg);
    return 1;
}

// Without card services the dialog's four values are stored under the names ReadDriverConfig()
// reads back, so the two lists of names have to agree. With card services the driver's values are
// zeroed instead, and WriteSoftexDriverValues() is the function that stores actual numbers in
// them.
int WriteDriverConfig(CResourcesDlg& dlg) {
    HKEY key = nullptr;
    if (!IsSoftexCardServices()) {
        CString params = IniOrString("REG_SERVICE_CBMODEM_PARAMS", 256, IDS_REG_CBMODEM_PARAMS);
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, params, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return 0;
        write_dword(key, "InterruptNumber", dlg.m_interrupt);
        write_dword(key, "IoBaseAddress", dlg.m_modem_io);
        write_dword(key, "DudadBaseAddress", dlg.m_controller_io);
        write_dword(key, "MemoryBaseAddress", dlg.m_memory);
        RegFlushKey(key);
        RegCloseKey(key);
        return 1;
    }
    CString driver = DriverNameOrDefault(true);
    // Opened rather than created, so no service key comes into being for a driver that is not
    // installed; in that case nothing is written and the result is still 1.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, service_key(driver), 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        write_dword(key, "ComIo", 0);
        write_dword(key, "ComIsr", 0);
        write_dword(key, "ModemIo", 0);
        write_dword(key, "ModemIsr", 0);
        RegCloseKey(key);
        HKEY params = nullptr;
        CString path = IniOrString("REG_SERVICE_ZOLM4418_PARAMS", 256, IDS_ZOLM4418_PARAMS);
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &params, nullptr) ==
            ERROR_SUCCESS) {
            write_dword(params, "SoftexPcmcia", 1);
            RegCloseKey(params);
        }
    }
    return 1;
}

// Needs a driver name that is actually configured, where WriteDriverConfig() accepts the default.
// The writes stop at the first failure, and those already made remain.
int WriteSoftexDriverValues(DWORD com_io, DWORD com_isr, DWORD modem_io, DWORD modem_isr) {
    CString driver;
    if (ReadDriverName(true, &driver) != DriverNameRead::kGiven) return 0;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, service_key(driver), 0, KEY_WRITE, &key) != ERROR_SUCCESS) return 0;
    bool ok = write_dword(key, "ComIo", com_io) && write_dword(key, "ComIsr", com_isr) &&
              write_dword(key, "ModemIsr", modem_isr) && write_dword(key, "ModemIo", modem_io);
    if (ok) RegFlushKey(key);
    RegCloseKey(key);
    return ok ? 1 : 0;
}

// Leaves the driver's Parameters key holding the entry for the given port and the Serial service
// holding the rest. If the driver had COM3 and now gets COM4, the COM3 entry goes back to Serial
// first and the COM4 entry is then fetched from there.
int MoveSoftexPortKeys(const char* port_name, DWORD port_address, DWORD interrupt) {
    CString driver = DriverNameOrDefault(true);
    HKEY own = nullptr, serial = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, service_key(driver) + "\\Parameters", 0, nullptr, 0, KEY_ALL_ACCESS,
                       nullptr, &own, &disposition) != ERROR_SUCCESS)
        return 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSerialParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &serial,
                       nullptr) != ERROR_SUCCESS) {
        RegCloseKey(own);
        return 0;
    }
    bool ok = true;
    // A key created just now has no entries to give back. If giving back fails, the second move is
    // not attempted.
    if (disposition == REG_OPENED_EXISTING_KEY)
        ok = move_entries(own, serial, false, port_name, port_address, interrupt);
    if (ok) ok = move_entries(serial, own, true, port_name, port_address, interrupt);
    RegFlushKey(own);
    RegFlushKey(serial);
    RegCloseKey(own);
    RegCloseKey(serial);
    return ok ? 1 : 0;
}

int AddSoftexDbKey(CResourcesDlg&) {
    CString mfg = IniNameOrString("MFG", 128, IDS_MFG);
    CString product = IniNameOrString("CIS_PROD_NAME", 512, IDS_MODEM_DESC);
    HKEY serial = nullptr, db = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, LoadText(IDS_SERIAL_KEY), 0, KEY_ALL_ACCESS, &serial) != ERROR_SUCCESS)
        return 0;
    // Creates the missing levels of the path in one call. The serial key above is opened, not
    // created, so it has to exist already.
    LONG status = RegCreateKeyEx(serial, CString("SoftexDb\\") + mfg + "\\" + product, 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &db, nullptr);
    // The new key's handle does not depend on its parent, so the parent can be closed before the
    // status is looked at.
    RegCloseKey(serial);
    if (status != ERROR_SUCCESS) return 0;
    RegCloseKey(db);
    return 1;
}

// A missing key, a missing value and an empty value all come back as an empty string.
CString SerialCommValue(const char* name) {
    HKEY key = nullptr;
    std::string text;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key) != ERROR_SUCCESS) return CString();
    if (!ReadText(key, name, 32, &text)) text.clear();
    RegCloseKey(key);
    return CString(text.c_str());
}

// Reads the numbers from values and makes the selection in dlg; the two may be the same object.
// The table mirrors the ranges built by candidates() during detection, including the text formats,
// so that a number turns into the same text as its list entry.
void SelectExisting(CResourcesDlg& dlg, const CResourcesDlg& values) {
    struct Value {
        int list;
        std::uint32_t value, minimum, maximum, step;
        const char* format;
    } existing[] = {
        {IDC_IRQ_LIST, values.m_interrupt, 3, 15, 1, "%u"},
        {IDC_MODEM_LIST, values.m_modem_io, 0x200, 0x3F8, 0x08, "0x%X"},
        {IDC_CTRL_LIST, values.m_controller_io, 0xA000, 0xF000, 0x100, "0x%X"},
        {IDC_MEMORY_LIST, values.m_memory, 0xD0000, 0xDF000, 0x1000, "0x%X"},
    };
    for (const Value& v : existing) {
        // Absent, of another type or out of the candidates: the detected
        // default stays selected.
        if (v.value < v.minimum || v.value > v.maximum || (v.value - v.minimum) % v.step != 0) continue;
        // For the modem list 0x2F8 gets here, as 0x2F8 - 0x200 is a multiple of 8, while 0x2FA
        // leaves 2 and is skipped. The minimum is tested before the subtraction, which would
        // otherwise wrap.
        CString text;
        text.Format(v.format, v.value);
        dlg.SelectOrAdd(v.list, text);
    }
}

bool IsOwnSerialCommName(const CResourcesDlg& dlg, const char* value_name) {
    if (!IsAbsent(dlg.m_driver_name) && !dlg.m_driver_name.IsEmpty() && dlg.m_driver_name.CompareNoCase(value_name) == 0)
        return true;
    CString standalone;
    // With card services present, a value named after the standalone driver counts as this modem's
    // too.
    return IsSoftexCardServices() && ReadDriverName(false, &standalone) == DriverNameRead::kGiven &&
           standalone.CompareNoCase(value_name) == 0;
}

// Proposes a name without reserving it. The text "Already exists" is a marker that
// AssignComPortName() compares literally, so both places have to use the same wording.
CString GetNextComPortName(CResourcesDlg&) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key) != ERROR_SUCCESS) return CString("COM4");
    CString short_prod = IniNameOrString("SHORT_PROD", 32, IDS_SHORT_PROD);
    std::string existing;
    if (ReadText(key, short_prod, 32, &existing)) {
        RegCloseKey(key);
        return CString("Already exists");
    }
    // The number of mapped ports is where the search begins, but never below 4. With 5 values and
    // COM5 taken, the proposal is COM6.
    DWORD count = 0;
    RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                    nullptr);
    RegCloseKey(key);
    // The names in use, whole.
    std::vector<std::string> used;
    programs::ForEachSerialComm(KEY_READ, [&](HKEY, const char*, const char* port) {
        used.emplace_back(port);
        return true;
    });
    // The proposal steps on past names that are taken.
    for (DWORD n = std::max<DWORD>(count, 4);; ++n) {
        CString name;
        name.Format("COM%u", n);
        bool taken = false;
        // Whole names are compared, so COM10 in use does not block COM1. The list is finite, so a
        // free number is reached.
        for (const std::string& u : used)
            if (name.CompareNoCase(u.c_str()) == 0) taken = true;
        if (!taken) return name;
    }
}

// The return value is 1 on every path; the outcome shows in m_attached_port. It is emptied when
// there is no port to assign, set when the write succeeds, and left as it was when the write
// fails.
int AssignComPortName(CResourcesDlg& dlg, const char* port_name) {
    CString name(port_name);
    if (name.IsEmpty() || name == "Already exists") {
        dlg.m_attached_port.Empty();
        return 1;
    }
    if (WriteRegistryString(kSerialComm, dlg.m_driver_name, name)) dlg.m_attached_port = name;
    return 1;
}

// Creates the key if needed and reports a failure to the user itself, so a caller need not show a
// second message. The two texts tell a key that could not be opened from a value that could not be
// written.
bool WriteRegistryString(const char* key_path, const char* name, const char* text) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        CWnd().MessageBox("An error occurred while updating the registry - Error 1", "Setup Error", MB_ICONERROR);
        return false;
    }
    bool ok = write_text(key, name, text);
    RegCloseKey(key);
    if (!ok) {
        CWnd().MessageBox("An error occurred while updating the registry. Error 2", "Setup Error", MB_ICONERROR);
        return false;
    }
    return true;
}

// Gives the port that RegisterComPort() last stored in the driver's Serial entry, or an empty
// string when there is none.
CString SerialEntryPort(const CResourcesDlg& dlg) {
    HKEY key = nullptr;
    std::string port;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CString(kSerialParameters) + "\\" + dlg.m_driver_name, 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        if (!ReadText(key, "DosDevices", 32, &port)) port.clear();
        RegCloseKey(key);
    }
    return CString(port.c_str());
}

int RegisterComPort(CResourcesDlg& dlg, const char* port_name, DWORD port_address, DWORD interrupt) {
    // No port chosen (none of COM1 to COM8 was free): nothing to register,
    // and an empty name would set the Ports key's default value.
    if (port_name == nullptr || *port_name == '\0') return 0;
    // The port an earlier run registered for the modem, now given up: its
    // Ports value (one this program wrote: no colon) goes with it.
    const CString earlier = SerialEntryPort(dlg);
    HKEY key = nullptr;
    // If the entry says COM3 and the new port is COM5, the value COM3 is removed from Ports. A
    // name with a colon, or the same port in other capitals, is left alone.
    if (!earlier.IsEmpty() && earlier.CompareNoCase(port_name) != 0 && earlier.Find(':') < 0 &&
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPorts, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        RegDeleteValue(key, earlier);
        RegCloseKey(key);
    }
    // Makes sure the map exists before it is written. It has to be created volatile because the
    // HARDWARE branch lives in memory and takes no permanent subkeys.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
    } else if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr) == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
    // A key that does not open is passed over, here and for Ports below, but a write that fails
    // ends the registration.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        bool ok = write_text(key, dlg.m_driver_name, port_name);
        RegCloseKey(key);
        if (!ok) return 0;
    }
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPorts, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        // The settings are 9600 baud, no parity, 8 data bits and 1 stop bit.
        bool ok = write_text(key, port_name, "9600,n,8,1");
        RegCloseKey(key);
        if (!ok) return 0;
    }
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialParameters, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        HKEY entry = nullptr;
        LONG status = RegCreateKeyEx(key, dlg.m_driver_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &entry, nullptr);
        // Closed before the status is tested, so neither outcome leaves the handle open.
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return 0;
        RegCloseKey(entry);
    }
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CString(kSerialParameters) + "\\" + dlg.m_driver_name, 0, KEY_WRITE, &key) !=
        ERROR_SUCCESS)
        return 0;  // the serial-port entry is missing: a failure, not a success
    // Stored last, with DosDevices being what SerialEntryPort() reads as the earlier port on the
    // next run.
    bool ok = write_dword(key, "PortAddress", port_address) && write_dword(key, "ForceFifoEnable", 1) &&
              write_text(key, "DosDevices", port_name) && write_dword(key, "Interrupt", interrupt);
    if (ok) RegFlushKey(key);
    RegCloseKey(key);
    return ok ? 1 : 0;
}

// Moves an installed modem to another port in two places: the driver's existing SERIALCOMM value
// and AttachedTo in the class instances. modem_description must not be null. The result is 1 even
// when no instance matched.
int ChangeComPort(CResourcesDlg& dlg, const char* port_name, const char* modem_description) {
    if (port_name == nullptr || *port_name == '\0') return 0;  // the modem is moved to no port
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        std::string current;
        // A value that is absent is not created, and one that already names the port is not
        // rewritten. If the rewrite fails, the class instances have not been touched yet.
        if (ReadText(key, dlg.m_driver_name, 32, &current) && current != port_name) {
            if (!write_text(key, dlg.m_driver_name, port_name)) {
                RegCloseKey(key);
                return 0;
            }
        }
        RegCloseKey(key);
    }
    const std::string description = modem_description;
    programs::ForEachModemInstance(programs::kModemClassNt, KEY_ALL_ACCESS, [&](HKEY, const char*, HKEY instance) {
        // The instance is chosen when its friendly name begins the description: "X Modem" fits "X
        // Modem on COM3". Every instance that fits gets the new port.
        std::string friendly;
        // An empty friendly name is the prefix of every text: it names no modem.
        if (ReadText(instance, "FriendlyName", 256, &friendly) && !friendly.empty() &&
            description.compare(0, friendly.size(), friendly) == 0)
            write_text(instance, "AttachedTo", port_name);
        return true;
    });
    return 1;
}

int RemoveEnablerConfig(CResourcesDlg&) {
    // The order matters: RegDeleteKey refuses a key that still has subkeys on Windows NT, so the
    // Parameters and Enum keys come before the service key.
    const CString keys[] = {
        IniOrString("REG_SERVICE_CBMODEM_PARAMS", 256, IDS_REG_CBMODEM_PARAMS),
        IniOrString("REG_SERVICE_CBMODEM_ENUM", 256, IDS_REG_CBMODEM_ENUM),
        IniOrString("REG_SERVICE_CBMODEM", 256, IDS_REG_CBMODEM),
        IniOrString("REG_EVENTLOG_CBMODEM", 256, IDS_REG_EVENTLOG_CBMODEM),
    };
    // Results are ignored because a key that was never there also reports an error; the check
    // below decides.
    for (const CString& key : keys) RegDeleteKey(HKEY_LOCAL_MACHINE, key);
    // Success only when none of the keys is left.
    for (const CString& key : keys)
        if (can_open(key)) return 0;
    return 1;
}

}  // namespace kelmset
