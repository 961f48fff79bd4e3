// Start-up checks, the command line, the Resources dialog and the About box.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win32/winbase.h"
#include "tools/config/kelmset.h"

namespace kelmset {

namespace {

// Start-up runs one way: InitInstance checks the platform and the user, fills this one set of
// switches from the command line, then either removes the configuration or runs the Resources
// dialog. The dialog reads the switches back through switches(), so they have to be parsed before
// DoModal. OnInitDialog works out the ports and resources to offer and, in a SILENT run, goes
// straight on to OnOK as if the user had pressed it. OnOK records the installation's result in
// m_installed, from which InitInstance decides the exit code.
Switches g_switches;

// The base is given outright, so a leading zero does not mean octal: "010" is 10 and "0x10" is 16.
// Reading stops at the first character that is no digit, and a text without digits gives 0.
std::uint32_t parse_number(const CString& text) {
    if (text.Left(2) == "0x" || text.Left(2) == "0X") return static_cast<std::uint32_t>(std::strtoul(text.Mid(2), nullptr, 16));
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

CResourcesDlg::Range load_range(UINT minimum, UINT maximum, UINT step) {
    CResourcesDlg::Range range;
    range.minimum = parse_number(LoadText(minimum));
    range.maximum = parse_number(LoadText(maximum));
    range.step = parse_number(LoadText(step));
    // The step is a divisor wherever a value is turned into a spin position, so it must not be 0.
    if (range.step == 0) range.step = 1;
    return range;
}

// Both ends are inclusive, hence the - 1: value 0x3E8 with step 8 gives "03E8 - 03EF".
CString range_text(std::uint32_t value, std::uint32_t step) {
    CString text;
    text.Format("%04X - %04X", value, value + step - 1);
    return text;
}

// A string of a version block's string table; a single space when missing.
CString version_string(const std::vector<std::uint8_t>& block, const char* name) {
    void* value = nullptr;
    UINT length = 0;
    // Only this one language and code-page table is looked in; a file whose strings lie under
    // another gives the single space.
    CString path = CString("\\StringFileInfo\\040904B0\\") + name;
    if (block.empty() || !VerQueryValue(block.data(), path, &value, &length) || length == 0) return CString(" ");
    return CString(static_cast<const char*>(value));
}

// Any failure gives an empty block, which version_string takes as "no strings", so callers need no
// check of their own.
std::vector<std::uint8_t> version_block(const char* file) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSize(file, &handle);
    std::vector<std::uint8_t> block;
    if (size == 0) return block;
    block.resize(size);
    if (!GetFileVersionInfo(file, handle, size, block.data())) block.clear();
    return block;
}

}  // namespace

Switches& switches() { return g_switches; }

// The switch words come from the string table and are searched for anywhere in the upper-cased
// line, so they need no fixed order or prefix, and the table's texts must themselves be upper case
// to match.
Switches ParseSwitches(const char* arguments, bool* uninstall) {
    CString line(arguments == nullptr ? "" : arguments);
    line.MakeUpper();
    Switches result;
    *uninstall = line.Find(LoadText(IDS_UNINST)) >= 0;
    result.silent = line.Find(LoadText(IDS_SILENT)) >= 0;
    // A restart is held back only when both words are given; the no-reboot word without the silent
    // one changes nothing.
    result.restart_allowed = !(result.silent && line.Find(LoadText(IDS_NOREBOOT)) >= 0);
    return result;
}

// Both the switches and the detection results outlive a run, so a further run in the same process
// would otherwise start from the earlier one's.
void reset() {
    g_switches = Switches{};
    reset_detection();
}

// ---------------------------------------------------------------- start-up

int IsUserAdministrator() {
    switch (programs::UserPrivilege()) {
        case programs::Privilege::kAdministrator: return 1;
        case programs::Privilege::kNotAdministrator: return 0;
        case programs::Privilege::kUnknown: break;
    }
    // Without an answer the program neither goes on nor claims the user lacks rights. ExitProgram
    // throws, so no value is returned on this path.
    AfxMessageBox(IDS_PRIV_UNKNOWN);
    programs::ExitProgram(1);
}

// The system is checked before the user because UserPrivilege answers "not an administrator" on
// any system but Windows NT 4.0, which would give the wrong message there. Success returns FALSE,
// since no message loop is wanted after the dialog, and RunProgram turns that into code 0; each
// failure leaves through ExitProgram instead.
BOOL CKelmsetApp::InitInstance() {
    Enable3dControls();
    OSVERSIONINFO version{};
    // GetVersionEx fails unless the structure's size is set first.
    version.dwOSVersionInfoSize = sizeof version;
    // The exit code says whether the installation completed (0) or not (1:
    // refused, cancelled or failed), so that a script can tell.
    if (!GetVersionEx(&version) || version.dwMajorVersion != 4 || version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        AfxMessageBox(IDS_NT4_ONLY);
        programs::ExitProgram(kExitNotCompleted);
    }
    if (!IsUserAdministrator()) {
        AfxMessageBox(IDS_NOT_ADMIN, MB_ICONSTOP);
        programs::ExitProgram(kExitNotCompleted);
    }
    CResourcesDlg dlg;
    // The main window points at a local object, so both paths below clear it before this function
    // is left.
    m_pMainWnd = &dlg;
    // The switches are looked for in the arguments only, not in the
    // program's own path.
    bool uninstall = false;
    g_switches = ParseSwitches(m_lpCmdLine, &uninstall);
    if (uninstall) {
        const bool removed = RemoveEnablerConfig(dlg) != 0;
        if (removed)
            AfxMessageBox(IDS_CONFIG_REMOVED);
        else
            AfxMessageBox(IDS_CONFIG_NOT_REMOVED, MB_ICONEXCLAMATION);
        // Cleared before ExitProgram, whose exception destroys dlg while unwinding.
        m_pMainWnd = nullptr;
        if (!removed) programs::ExitProgram(kExitNotCompleted);
        return FALSE;
    }
    dlg.DoModal();
    m_pMainWnd = nullptr;
    // DoModal's result would not do here: OnOK ends the dialog with IDOK even when the
    // installation failed.
    if (!dlg.m_installed) programs::ExitProgram(kExitNotCompleted);
    return FALSE;
}

// ---------------------------------------------------------------- the Resources dialog

CResourcesDlg::CResourcesDlg() : CDialog(IDD_RESOURCES) {}

// Each resource has two alternative sets of controls: edit and spin pairs for Card Services, and
// drop-down lists of free ranges otherwise. Exactly one set is shown at a time.
void CResourcesDlg::ShowResourceControls(bool card_services) {
    const int edits[] = {IDC_MEMORY_EDIT, IDC_MEMORY_SPIN, IDC_CTRL_EDIT, IDC_CTRL_SPIN,
                         IDC_MODEM_EDIT,  IDC_MODEM_SPIN,  IDC_IRQ_EDIT,  IDC_IRQ_SPIN};
    const int lists[] = {IDC_MEMORY_LIST, IDC_CTRL_LIST, IDC_MODEM_LIST, IDC_IRQ_LIST};
    for (int id : edits)
        if (CWnd* c = GetDlgItem(id)) c->ShowWindow(card_services ? SW_SHOW : SW_HIDE);
    for (int id : lists)
        if (CWnd* c = GetDlgItem(id)) c->ShowWindow(card_services ? SW_HIDE : SW_SHOW);
    if (card_services) {
        // Memory cannot be chosen under Card Services; its field stays visible but disabled, with
        // the automatic text OnInitDialog puts there.
        GetDlgItem(IDC_MEMORY_EDIT)->EnableWindow(FALSE);
        GetDlgItem(IDC_MEMORY_SPIN)->EnableWindow(FALSE);
    }
}

// A text already listed is selected rather than added twice. The index comes from AddString
// itself, because in a sorted box the new entry need not be the last.
void CResourcesDlg::SelectOrAdd(int list_id, const CString& text) {
    CComboBox* box = list(list_id);
    if (box == nullptr) return;
    int index = box->FindStringExact(-1, text);
    if (index == CB_ERR) index = box->AddString(text);
    box->SetCurSel(index);
}

// Starts from COM1 to COM8, takes away the ports other devices hold and selects the modem's own.
void CResourcesDlg::FillComPortList() {
    CComboBox* box = list(IDC_COM_LIST);
    for (int n = 1; n <= 8; ++n) {
        CString name;
        name.Format("COM%d", n);
        box->AddString(name);
    }
    // Begins with the entries OnInitDialog gathered on a first installation and adds a fresh walk,
    // so an entry may come twice. That does no harm: another device's port is already gone the
    // second time, and the modem's own is just found again.
    std::vector<std::pair<std::string, std::string>> values = m_serialcomm;
    programs::ForEachSerialComm(KEY_READ, [&](HKEY, const char* name, const char* port) {
        if (std::strlen(name) > 3 && std::strstr(name, "ZZZ") == nullptr) values.emplace_back(name, port);
        return true;
    });
    int selected = CB_ERR;
    for (const auto& [name, port] : values) {
        // The modem's own port by its whole value name: a sibling model's
        // "tarnnt2" is another device, not "tarnnt".
        if (IsOwnSerialCommName(*this, name.c_str())) {
            selected = box->FindStringExact(-1, port.c_str());
            // The modem's own port may lie beyond the eight offered, such as COM12, and must still
            // be selectable.
            if (selected == CB_ERR) selected = box->AddString(port.c_str());
            m_found_port = port.c_str();
        } else {
            int index = box->FindStringExact(-1, port.c_str());
            if (index != CB_ERR && box->GetCurSel() != index) box->DeleteString(static_cast<UINT>(index));
        }
    }
    // Not registered in SERIALCOMM (rebuilt at every boot): the port an
    // installation that did not finish chose, kept in its serial-port
    // entry, unless another device has it now.
    if (m_found_port.IsEmpty() && !IsSoftexCardServices()) {
        const CString chosen = SerialEntryPort(*this);
        if (!chosen.IsEmpty() && box->FindStringExact(-1, chosen) != CB_ERR) m_found_port = chosen;
    }
    // The port is looked up again by name because deletions shift positions: COM3 found at index 2
    // stands at index 1 once COM1 has been deleted.
    if (!m_found_port.IsEmpty()) selected = box->FindStringExact(-1, m_found_port);
    box->SetCurSel(selected == CB_ERR ? 0 : selected);
}

void CResourcesDlg::FillResourceLists() {
    // The order matters: old results are dropped, the resource map is scanned, and the free lists
    // are built from it before any box is filled.
    reset_detection();
    ScanResourceMap();
    BuildFreeResourceLists();
    ResourceLists& lists = resource_lists();
    auto fill = [&](int id, const std::vector<std::string>& entries, UINT default_id, int fallback_index) {
        CComboBox* box = list(id);
        for (const std::string& entry : entries) box->AddString(entry.c_str());
        // FindString matches a beginning, so the default may be just the start of an entry: "03E8"
        // finds "03E8 - 03EF".
        int index = box->FindString(-1, LoadText(default_id));
        // The fallback is a position, not a value. With index 30, a list of 31 or more entries
        // selects its 31st, and a shorter one its first.
        if (index == CB_ERR) index = box->GetCount() > fallback_index ? fallback_index : 0;
        box->SetCurSel(index);
    };
    fill(IDC_MEMORY_LIST, lists.free_memory, IDS_DEFAULT_MEMORY, 0);
    fill(IDC_MODEM_LIST, lists.free_modem_io, IDS_DEFAULT_MODEM_IO, 30);
    CComboBox* irq = list(IDC_IRQ_LIST);
    for (const std::string& entry : lists.free_interrupt) irq->AddString(entry.c_str());
    // With no free interrupt at all the box stays empty. Otherwise 9, 10 and 11 are offered even
    // if detection did not list them, and 13 and 8, which a PC uses for the coprocessor and the
    // real-time clock, are taken out.
    if (irq->GetCount() > 0) {
        for (const char* add : {"9", "10", "11"})
            if (irq->FindStringExact(-1, add) == CB_ERR) irq->AddString(add);
        for (const char* remove : {"13", "8"}) {
            int index = irq->FindStringExact(-1, remove);
            if (index != CB_ERR) irq->DeleteString(static_cast<UINT>(index));
        }
        // An exact match is needed for such short numbers: a search by beginning for "1" could
        // stop at "10".
        int index = irq->FindStringExact(-1, LoadText(IDS_DEFAULT_IRQ));
        irq->SetCurSel(index == CB_ERR ? 0 : index);
    }
    fill(IDC_CTRL_LIST, lists.free_controller_io, IDS_DEFAULT_CTRL_IO, 0);
}

BOOL CResourcesDlg::OnInitDialog() {
    const bool silent = switches().silent;
    CString directory;
    if (!GetModuleDirectory(&directory)) {
        AfxMessageBox(IDS_PROGRAM_DIR_ERROR);
        EndDialog(IDCANCEL);
        return TRUE;
    }
    m_enabler_started = false;
    const bool configured = ReadDriverConfig(*this) != 0;
    const bool card_services = IsSoftexCardServices();
    // Decided by what an installation leaves complete, not by the
    // parameters alone: a run after a cancelled one finishes it.
    m_first_installation = !InstallationComplete(card_services);

    if (!card_services && m_first_installation) {
        bool same = false;
        // Another modem whose driver has the same name: its value names a
        // driver that is installed. A value whose driver's service is gone
        // is the entry of a modem an uninstallation removed, which goes at
        // the next boot: the installation goes on.
        auto installed = [](const char* driver) {
            HKEY key = nullptr;
            if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, LoadText(IDS_SERVICES_KEY) + "\\" + driver, 0, KEY_READ, &key) !=
                ERROR_SUCCESS)
                return false;
            RegCloseKey(key);
            return true;
        };
        // The walk does two jobs, so the visit returns true even after a match: it looks for a
        // clash of driver names and gathers the entries FillComPortList starts from.
        programs::ForEachSerialComm(KEY_READ, [&](HKEY, const char* name, const char* port) {
            if (std::strlen(name) > 3) m_serialcomm.emplace_back(name, port);
            if (!configured && m_driver_name.CompareNoCase(name) == 0 && installed(name)) same = true;
            return true;
        });
        if (same) {
            AfxMessageBox(IDS_SAME_MODEM);
            EndDialog(0);
            return TRUE;
        }
    }

    // The COM-port list is filled in SILENT runs too: the installation takes
    // its port from it.
    FillComPortList();
    if (!silent) {
        CDialog::OnInitDialog();
        if (!card_services) ShowResourceControls(false);
        CString title = IniRead("TITLESTRING", 128);
        SetWindowText(IsAbsent(title) ? LoadText(IDS_TITLE) : title);
        CMenu* menu = GetSystemMenu(FALSE);
        menu->AppendMenu(MF_SEPARATOR);
        // Choosing this entry arrives in OnSysCommand, not as an ordinary menu command.
        menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, LoadText(IDS_ABOUTBOX));
        SetIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME), TRUE);
        SetIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME), FALSE);
    }

    char system_dir[256] = {};
    UINT n = GetSystemDirectory(system_dir, sizeof system_dir);
    // When the buffer is too small, GetSystemDirectory returns the size it needs, so a result of
    // sizeof system_dir or more is a failure too.
    if (n == 0 || n >= sizeof system_dir) {
        AfxMessageBox("Error Getting System Dir");
        return TRUE;
    }

    if (card_services) {
        if (!silent) ShowResourceControls(true);
        m_modem_range = load_range(IDS_MODEM_IO_MIN, IDS_MODEM_IO_MAX, IDS_MODEM_IO_STEP);
        m_controller_range = load_range(IDS_CTRL_IO_MIN, IDS_CTRL_IO_MAX, IDS_CTRL_IO_STEP);
        m_interrupt_range = load_range(IDS_IRQ_MIN, IDS_IRQ_MAX, IDS_IRQ_STEP);
        if (!silent) {
            auto set_range = [&](int id, const Range& r) {
                // Spin positions count steps from the minimum, not addresses: 0x200 to 0x3F8 in
                // steps of 8 gives positions 0 to 63.
                spin_button(id)->SetRange(0, static_cast<int>((r.maximum - r.minimum) / r.step));
            };
            set_range(IDC_MODEM_SPIN, m_modem_range);
            set_range(IDC_CTRL_SPIN, m_controller_range);
            set_range(IDC_IRQ_SPIN, m_interrupt_range);
        }
        CString auto_text = LoadText(IDS_AUTO);
        CString modem_text = auto_text, controller_text = auto_text, irq_text = auto_text;
        // The probe only answers whether a configuration can be read; the texts come from this
        // dialog's own members. A value of 0 stands for automatic, and without a configuration all
        // three are set to it.
        CResourcesDlg probe;
        if (ReadDriverConfig(probe)) {
            if (m_modem_io != 0) modem_text = range_text(m_modem_io, m_modem_range.step);
            if (m_controller_io != 0) controller_text = range_text(m_controller_io, m_controller_range.step);
            if (m_interrupt != 0) irq_text.Format("%2d", m_interrupt);
        } else {
            m_modem_io = m_controller_io = m_interrupt = 0;
        }
        if (!silent) {
            GetDlgItem(IDC_MEMORY_EDIT)->SetWindowText(auto_text);
            GetDlgItem(IDC_MODEM_EDIT)->SetWindowText(modem_text);
            GetDlgItem(IDC_CTRL_EDIT)->SetWindowText(controller_text);
            GetDlgItem(IDC_IRQ_EDIT)->SetWindowText(irq_text);
            GetDlgItem(IDC_STATUS)->SetWindowText("Resource Detection is handled by Softex Card Services.");
        }
    } else {
        ShowResourceControls(false);
        FillResourceLists();
        m_dialog_filled = true;
        GetDlgItem(IDC_STATUS)->SetWindowText(LoadText(IDS_DETECT_STATUS) + LoadText(IDS_MODEM_DESC));
        // The values in place stay selected, in SILENT runs too: a run
        // without changes changes nothing.
        CResourcesDlg probe;
        if (ReadDriverConfig(probe))
            SelectExisting(*this, probe);
        else
            m_interrupt = m_modem_io = m_controller_io = m_memory = 0;
    }

    if (card_services && !silent) {
        auto place = [&](int spin_id, int edit_id, std::uint32_t value, const Range& r, bool irq) {
            // Automatic values keep their text. A value under the minimum is skipped because the
            // unsigned subtraction below would wrap round to a huge position.
            if (value == 0 || value < r.minimum) return;
            // The reverse of the reckoning in OnNotify: with minimum 0x200 and step 8, 0x2F8 gives
            // position 31.
            spin_button(spin_id)->SetPos(static_cast<int>((value - r.minimum) / r.step));
            CString text;
            if (irq)
                text.Format("%02d", value);
            else
                text = range_text(value, r.step);
            GetDlgItem(edit_id)->SetWindowText(text);
        };
        place(IDC_MODEM_SPIN, IDC_MODEM_EDIT, m_modem_io, m_modem_range, false);
        place(IDC_CTRL_SPIN, IDC_CTRL_EDIT, m_controller_io, m_controller_range, false);
        place(IDC_IRQ_SPIN, IDC_IRQ_EDIT, m_interrupt, m_interrupt_range, true);
        if (!m_first_installation) {
            CString description = IniRead("MODEM_DESC", 128);
            if (IsAbsent(description)) description = LoadText(IDS_MODEM_DESC);
            GetDlgItem(IDC_STATUS)->SetWindowText(LoadText(IDS_CURRENT_SETTINGS) + "\n" + description);
        }
    }

    if (card_services) {
        GetDlgItem(IDC_CS_NAME)->SetWindowText("Softex Card Services");
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\CardS\\Parameters", 0, KEY_READ,
                         &key) == ERROR_SUCCESS) {
            DWORD release = 0, size = sizeof release, type = 0;
            if (RegQueryValueEx(key, "Release", nullptr, &type, reinterpret_cast<BYTE*>(&release), &size) ==
                    ERROR_SUCCESS &&
                type == REG_DWORD) {
                CString text;
                // The low byte is the minor part and the rest the major, both printed in
                // hexadecimal: 0x0210 shows as "2.10".
                text.Format("%lx.%02lx", static_cast<unsigned long>(release >> 8),
                            static_cast<unsigned long>(release & 0xFF));
                GetDlgItem(IDC_CS_VERSION)->SetWindowText(text);
            }
            RegCloseKey(key);
        }
    } else {
        CString driver = CString(system_dir) + "\\drivers\\pcmcia.sys";
        GetDlgItem(IDC_CS_VERSION)->SetWindowText(version_string(version_block(driver), "FileVersion"));
    }

    if (silent) {
        // Comes last because the installation takes its choices from what was filled in above.
        // EndDialog within OnOK then closes the dialog before it is shown.
        OnOK();
        return TRUE;
    }
    return TRUE;
}

void CResourcesDlg::OnOK() {
    m_installed = InstallModem(*this) == 1;
    EndDialog(IDOK);
}

void CResourcesDlg::OnSysCommand(UINT id, LPARAM) {
    // Windows uses the low four bits of a system command itself, so they are masked off before
    // comparing.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
    }
}

BOOL CResourcesDlg::OnNotify(WPARAM, LPARAM lParam, LRESULT* pResult) {
    auto* notify = reinterpret_cast<NM_UPDOWN*>(lParam);
    // Only the header is common to all notifications; iPos and iDelta may be read once the code
    // shows that this is an up-down message.
    if (notify == nullptr || notify->hdr.code != UDN_DELTAPOS) return FALSE;
    int edit_id = 0;
    const Range* range = nullptr;
    bool irq = false;
    // Memory has no range member, so its limits stand here: 4 KB steps whose last window starts at
    // 0xDF000.
    Range memory_range{0xD0000, 0xDF000, 0x1000};
    switch (notify->hdr.idFrom) {
        case IDC_MODEM_SPIN: edit_id = IDC_MODEM_EDIT; range = &m_modem_range; break;
        case IDC_CTRL_SPIN: edit_id = IDC_CTRL_EDIT; range = &m_controller_range; break;
        case IDC_IRQ_SPIN: edit_id = IDC_IRQ_EDIT; range = &m_interrupt_range; irq = true; break;
        case IDC_MEMORY_SPIN: edit_id = IDC_MEMORY_EDIT; range = &memory_range; break;
        default: return FALSE;
    }
    // The message comes before the control moves, so the new position is iPos + iDelta: 31 + 1
    // with minimum 0x200 and step 8 is 0x300. Signed 64-bit arithmetic lets a step below a minimum
    // of 0 come out negative and be refused, where unsigned would wrap.
    const long long value = static_cast<long long>(range->minimum) +
                            static_cast<long long>(range->step) * (notify->iPos + notify->iDelta);
    // A nonzero result tells the control to stay where it is, so position and text remain in step
    // at both ends of the range.
    if (value < range->minimum || value > range->maximum) {
        *pResult = 1;
        return TRUE;
    }
    CString text;
    const auto v = static_cast<std::uint32_t>(value);
    if (irq)
        text.Format("%02d", v);
    else if (edit_id == IDC_MEMORY_EDIT)
        text.Format("%08X - %08X", v, v + range->step - 1);
    else
        text = range_text(v, range->step);
    GetDlgItem(edit_id)->SetWindowText(text);
    *pResult = 0;
    return TRUE;
}

// ---------------------------------------------------------------- About

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileName(nullptr, path, sizeof path);
    std::vector<std::uint8_t> block;
    // GetModuleFileName returns the full buffer size when it cuts the path short, so that counts
    // as failure. The block then stays empty and the three fields show a single space.
    if (n > 0 && n < sizeof path) block = version_block(path);
    GetDlgItem(IDC_ABOUT_PRODUCT)->SetWindowText(version_string(block, "ProductName"));
    GetDlgItem(IDC_ABOUT_VERSION)->SetWindowText(version_string(block, "ProductVersion"));
    GetDlgItem(IDC_ABOUT_LEGAL)->SetWindowText(version_string(block, "LegalCopyright"));
    return TRUE;
}

}  // namespace kelmset
