// The installation sequence run by the dialog's OK button (or by SILENT).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/win32/winbase.h"
#include "platform/win32/winsvc.h"
#include "tools/config/kelmset.h"

namespace kelmset {

namespace {

// "0x2E8" -> 0x2E8; the hexadecimal number at the start of the text.
std::uint32_t parse_hex(const CString& text) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 16));
}

CString list_text(CResourcesDlg& dlg, int id) {
    CComboBox* list = dlg.list(id);
    char buffer[32] = {};
    if (list != nullptr) list->GetWindowText(buffer, sizeof buffer);
    if (list != nullptr && list->GetCurSel() >= 0) {
        CString text;
        list->GetLBText(list->GetCurSel(), text);
        std::strncpy(buffer, text, sizeof buffer - 1);
    }
    return CString(buffer);
}

// The four lists' values; false (with the message) when a list offers
// nothing: no free resource is an error, never a 0 written for it.
bool read_resource_lists(CResourcesDlg& dlg) {
    struct List {
        int id;
        const char* what;
        std::uint32_t* value;
        int base;
    } lists[] = {
        {IDC_MEMORY_LIST, "memory address", &dlg.m_memory, 16},
        {IDC_MODEM_LIST, "modem input/output address", &dlg.m_modem_io, 16},
        {IDC_IRQ_LIST, "interrupt", &dlg.m_interrupt, 10},
        {IDC_CTRL_LIST, "controller input/output address", &dlg.m_controller_io, 16},
    };
    auto no_free = [](const char* what) {
        CString reason;
        reason.Format(LoadText(IDS_NO_FREE_RESOURCE), what);
        ShowInstallFailure(reason);
        return false;
    };
    for (const List& l : lists) {
        *l.value = static_cast<std::uint32_t>(std::strtoul(list_text(dlg, l.id), nullptr, l.base));
        if (*l.value == 0) return no_free(l.what);
    }
    // COM1 to COM8 all another device's: the modem would have no port.
    if (list_text(dlg, IDC_COM_LIST).IsEmpty()) return no_free("COM port");
    return true;
}

// The driver's service could not be made from the INF.
CString service_failure() {
    CString reason;
    reason.Format(LoadText(IDS_SERVICE_INCOMPLETE), static_cast<const char*>(IniOrString("INF_SERVICE", 128, IDS_INF_SERVICE)),
                  static_cast<const char*>(InfName(false)));
    return reason;
}

CString edit_text(CResourcesDlg& dlg, int id) {
    CString text;
    if (CWnd* edit = dlg.GetDlgItem(id)) edit->GetWindowText(text);
    text.MakeUpper();
    return text;
}

// The typed value of a resource field: the number at the start of the
// text (hexadecimal or decimal). False when the text holds no number, or one
// that is not among the values the field's spin button offers.
bool field_value(const CString& text, int base, const CResourcesDlg::Range& range, std::uint32_t* value) {
    const char* start = text;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(start, &end, base);
    if (end == start || errno == ERANGE || v < range.minimum || v > range.maximum ||
        (v - range.minimum) % range.step != 0)
        return false;
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// A value the dialog does not offer: said, with the values it does.
bool refuse_field(const char* what, const CString& text, const CResourcesDlg::Range& range, bool hex) {
    CString minimum, maximum, step;
    const char* format = hex ? "0x%X" : "%u";
    minimum.Format(format, range.minimum);
    maximum.Format(format, range.maximum);
    step.Format(format, range.step);
    CString reason;
    reason.Format(LoadText(IDS_RESOURCE_NOT_OFFERED), what, static_cast<const char*>(text),
                  static_cast<const char*>(minimum), static_cast<const char*>(maximum), static_cast<const char*>(step));
    AfxMessageBox(reason, MB_ICONSTOP);
    return false;
}

// The card-services resource fields into the dialog's values, before
// anything is written. Over an existing installation they are the values
// the driver gets: one the dialog does not offer (a typed interrupt 99 or
// I/O base FFFF) is refused with a message, and nothing is installed.
bool read_resource_fields(CResourcesDlg& dlg) {
    if (switches().silent) {
        dlg.m_modem_io = 0x2E8;
        dlg.m_controller_io = 0;
        dlg.m_interrupt = 9;
        return true;
    }
    // A first installation writes fixed values whatever the fields hold.
    const bool used = !dlg.m_first_installation;
    CString modem = edit_text(dlg, IDC_MODEM_EDIT);
    if (modem == "AUTO") {
        dlg.m_modem_io = 0x2E8;
        dlg.GetDlgItem(IDC_MODEM_EDIT)->SetWindowText("AUTO");
    } else if (!field_value(modem, 16, dlg.m_modem_range, &dlg.m_modem_io)) {
        dlg.m_modem_io = parse_hex(modem);
        if (used) return refuse_field("modem input/output address", modem, dlg.m_modem_range, true);
    }
    CString controller = edit_text(dlg, IDC_CTRL_EDIT);
    if (controller == "AUTO") {
        dlg.m_controller_io = 0;
    } else if (!field_value(controller, 16, dlg.m_controller_range, &dlg.m_controller_io)) {
        dlg.m_controller_io = parse_hex(controller);
        if (used) return refuse_field("controller input/output address", controller, dlg.m_controller_range, true);
    }
    CString interrupt = edit_text(dlg, IDC_IRQ_EDIT);
    if (interrupt == "AUTO") {
        dlg.m_interrupt = 9;
    } else if (!field_value(interrupt, 10, dlg.m_interrupt_range, &dlg.m_interrupt)) {
        dlg.m_interrupt = static_cast<std::uint32_t>(std::strtoul(interrupt, nullptr, 10));
        if (used) return refuse_field("interrupt", interrupt, dlg.m_interrupt_range, false);
    }
    return true;
}

int card_services_branch(CResourcesDlg& dlg, const CString& modem_description) {
    if (!read_resource_fields(dlg)) return 0;
    CString port;
    if (switches().silent && !dlg.m_found_port.IsEmpty()) {
        port = dlg.m_found_port;  // the modem keeps its port
    } else if (switches().silent) {
        port = GetNextComPortName(dlg);
        // The modem has a port already: use its real name.
        if (port == "Already exists") port = SerialCommValue(IniNameOrString("SHORT_PROD", 32, IDS_SHORT_PROD));
    } else {
        port = list_text(dlg, IDC_COM_LIST);
    }
    if (!ChangeComPort(dlg, port, modem_description)) {
        AfxMessageBox(IDS_INSTALL_ERROR);
        return 0;
    }
    if (dlg.m_first_installation) {
        if (!CopySoftexDriverFiles(dlg)) return 0;
        AssignComPortName(dlg, port);
        AddSoftexDbKey(dlg);
        // The device without a driver service that starts (no service
        // section in the INI file: the INF gave the service nothing) is no
        // installation either.
        if (!CreateModemDevice(dlg) || !InstallationComplete(true)) {
            // A driver service without its device and values would start at
            // the next boot: it goes, and the next run starts over.
            SHDeleteKey(HKEY_LOCAL_MACHINE, LoadText(IDS_SERVICES_KEY) + "\\" + DriverNameOrDefault(true));
            AfxMessageBox(IDS_INSTALL_ERROR);
            return 0;
        }
        CString source, target;
        if (GetSerialDriverTarget(&source, &target)) CopyFileIfNewer(source, target);
    }
    WriteDriverConfig(dlg);
    DWORD com_io = 0x2E8, interrupt = 9, modem_io = 0, modem_isr = 9;
    if (!dlg.m_first_installation && !switches().silent) {
        com_io = dlg.m_modem_io;
        interrupt = dlg.m_interrupt;
        modem_io = dlg.m_controller_io;
        modem_isr = dlg.m_interrupt;
    }
    MoveSoftexPortKeys(port, com_io, interrupt);
    WriteSoftexDriverValues(com_io, interrupt, modem_io, modem_isr);
    PromptRestart(dlg);
    return 1;
}

int standalone_first(CResourcesDlg& dlg, const CString& modem_driver) {
    if (!read_resource_lists(dlg) || !CopyEnablerDriver(dlg)) return 0;
    CString port = list_text(dlg, IDC_COM_LIST);
    if (!InstallDriverService(dlg)) {
        ShowInstallFailure(service_failure());
        return 0;
    }
    WriteDriverConfig(dlg);
    if (!RegisterComPort(dlg, port, dlg.m_modem_io, dlg.m_interrupt)) AfxMessageBox(IDS_REGISTRY_ERROR);
    CString instructions = LoadText(IDS_INSTRUCTIONS);
    CString caption = LoadText(IDS_INSTRUCTIONS_CAPTION);
    if (dlg.MessageBox(instructions, caption, MB_OKCANCEL | MB_ICONINFORMATION) == IDCANCEL) return 0;
    const std::vector<CString> earlier = OwnModemInstances(InfName(false));
    WinExec("control.exe modem.cpl", SW_SHOWNORMAL);
    Sleep(4000);
    CString install_title = LoadText(IDS_INSTALL_NEW_MODEM);
    CString properties_title = LoadText(IDS_MODEMS_PROPERTIES);
    while (FindWindow(nullptr, install_title) != nullptr || FindWindow(nullptr, properties_title) != nullptr) Sleep(1);
    Sleep(6000);
    // The panel adds the modem each time: the instances an earlier run left
    // (it did not finish) give the new one what their driver kept there and
    // go, so that the machine has the modem once, on the port chosen now.
    KeepOneModemInstance(InfName(false), earlier);
    // The modem is added when its driver is in place; otherwise the enabler
    // is not started either, and the next run finishes the installation.
    const CString modem_image = ServiceImageFile(modem_driver);
    if (modem_image.IsEmpty() || GetFileAttributes(modem_image) == INVALID_FILE_ATTRIBUTES) {
        CString reason;
        reason.Format(LoadText(IDS_MODEM_NOT_ADDED), static_cast<const char*>(modem_image));
        // The boot would try to start the driver without its file.
        SHDeleteKey(HKEY_LOCAL_MACHINE, LoadText(IDS_SERVICES_KEY) + "\\" + modem_driver);
        ShowInstallFailure(reason);
        return 0;
    }
    if (!CreateEnablerService(dlg, modem_driver)) dlg.m_first_installation = false;
    PromptRestart(dlg);
    return 1;
}

int standalone_existing(CResourcesDlg& dlg, const CString& modem_description) {
    if (!read_resource_lists(dlg)) return 0;
    CString port = list_text(dlg, IDC_COM_LIST);
    if (!InstallDriverService(dlg)) {
        ShowInstallFailure(service_failure());
        return 0;
    }
    WriteDriverConfig(dlg);
    if (!ChangeComPort(dlg, port, modem_description)) {
        AfxMessageBox(IDS_CHANGE_PORT_FAILED);
        return 0;
    }
    dlg.m_first_installation = false;
    PromptRestart(dlg);
    return 1;
}

}  // namespace

int InstallModem(CResourcesDlg& dlg) {
    CString modem_description = IniRead("MODEM_DESC", 128, "");
    CString modem_driver, softex_driver;
    const DriverNameRead read = ReadDriverName(false, &modem_driver);
    if (read == DriverNameRead::kAbsent) {
        AfxMessageBox(IDS_DRIVER_NOT_FOUND);
        return 0;
    }
    const bool card_services = IsSoftexCardServices();
    if (read == DriverNameRead::kRefused) {
        ShowDriverNameRefused(false);
        return 0;
    }
    if (card_services && ReadDriverName(true, &softex_driver) == DriverNameRead::kRefused) {
        ShowDriverNameRefused(true);
        return 0;
    }
    if (!CheckMedium(dlg, card_services)) return 0;
    if (card_services) return card_services_branch(dlg, modem_description);
    if (dlg.m_first_installation) return standalone_first(dlg, modem_driver);
    return standalone_existing(dlg, modem_description);
}

void ShowInstallFailure(const CString& reason) { AfxMessageBox(LoadText(IDS_INSTALL_ERROR) + "\n\n" + reason, MB_ICONSTOP); }

bool InstallationComplete(bool card_services) {
    auto in_place = [](const CString& service) {
        const CString image = ServiceImageFile(service);
        return !image.IsEmpty() && GetFileAttributes(image) != INVALID_FILE_ATTRIBUTES;
    };
    if (card_services) return in_place(DriverNameOrDefault(true));
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, IniOrString("REG_SERVICE_CBMODEM_PARAMS", 256, IDS_REG_CBMODEM_PARAMS), 0,
                     KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    // The enabler's service is made by the last step; its image is the file
    // the first step placed.
    return in_place("kelmen") && in_place(DriverNameOrDefault(false));
}

int CreateEnablerService(CResourcesDlg& dlg, const char* modem_service) {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return 0;
    char system_dir[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectory(system_dir, sizeof system_dir);
    if (n == 0 || n > MAX_PATH) {
        CloseServiceHandle(manager);
        return 0;
    }
    // The image is the file CopyEnablerDriver placed.
    CString image = CString(system_dir) + "\\drivers\\" + IniNameOrString("CBMODEM_SYS", 32, IDS_CBMODEM_SYS);
    SC_HANDLE enabler = CreateService(manager, "kelmen", "kelmen", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                      SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, image, "PCI Configuration", nullptr,
                                      nullptr, nullptr, nullptr);
    if (enabler == nullptr) {
        CloseServiceHandle(manager);
        return 0;
    }
    CloseServiceHandle(enabler);
    enabler = OpenService(manager, "kelmen", SERVICE_START);
    if (enabler == nullptr) {
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SERVICE_DOES_NOT_EXIST) {
            CloseServiceHandle(manager);
            return 0;
        }
    } else {
        if (!StartService(enabler, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
            Sleep(1000);
            StartService(enabler, 0, nullptr);
        }
        CloseServiceHandle(enabler);
    }
    SC_HANDLE modem = OpenService(manager, modem_service, SERVICE_START);
    int result = 0;
    if (modem != nullptr) {
        if (StartService(modem, 0, nullptr)) {
            dlg.m_enabler_started = true;
            result = 1;
        }
        CloseServiceHandle(modem);
    }
    CloseServiceHandle(manager);
    return result;
}

int PromptRestart(CResourcesDlg& dlg) {
    // SILENT with NOREBOOT: no question and no restart.
    if (!switches().restart_allowed) return 0;
    CString caption = IniRead("TITLESTRING", 128);
    if (IsAbsent(caption)) caption = LoadText(IDS_TITLE);
    const bool card_services = IsSoftexCardServices();
    CString question;
    if ((card_services && dlg.m_first_installation) ||
        (!card_services && dlg.m_first_installation && dlg.m_enabler_started)) {
        question = CString("Installation for ") + caption + " completed successfully.\n" + LoadText(IDS_RESTART_QUESTION);
    } else {
        question = LoadText(IDS_RESOURCES_NEXT_START) + "\nDo you want to restart now?\n";
    }
    if (dlg.MessageBox(question, caption, MB_YESNO | MB_ICONQUESTION) == IDNO) {
        dlg.MessageBox(LoadText(IDS_RESOURCES_NEXT_START), caption, MB_OK);
        return 0;
    }
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        TOKEN_PRIVILEGES privileges{};
        LookupPrivilegeValue(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        CloseHandle(token);
    }
    if (!ExitWindowsEx(EWX_REBOOT, 0)) AfxMessageBox(IDS_RESTART_FAILED);
    return 0;
}

}  // namespace kelmset
