// Start-up, the main dialog, discovery of the installed models and the
// removal's outcome.
#include <cstdlib>
#include <cstring>

#include "platform/win32/winbase.h"
#include "platform/win32/winreg.h"
#include "tools/uninstall/rinsero.h"

namespace rinsero {

namespace {

// Runs the removal program from start-up to its final message. InitInstance opens one modal
// dialog; its OnInitDialog settles the Windows version and the user's rights, finds the installed
// models and picks the INI section of the chosen one. The Remove button then takes that model off
// the machine in fixed steps. m_os, m_installed and m_section carry the state between these
// stages, so their order matters, and a check that fails ends the program through ExitProgram,
// which does not return.
bool g_debug = false;
std::string g_last_status;

// A key that cannot be opened counts as no service, whatever the reason, so lack of read access
// looks the same as not installed.
bool service_exists(const CString& name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CString("System\\CurrentControlSet\\Services\\") + name, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

}  // namespace

bool& debug_mode() { return g_debug; }
const std::string& last_status() { return g_last_status; }

void Debug(const char* text) {
    if (g_debug) AfxMessageBox(text);
}

void reset() {
    g_debug = false;
    g_last_status.clear();
    file_queue().clear();
}

// ---------------------------------------------------------------- start-up

BOOL CRinseroApp::InitInstance() {
    Enable3dControls();
    // The whole command line, the program's path included.
    CString line(GetCommandLine());
    line.MakeUpper();
    // The search covers the program's path too, so a copy started from a folder such as C:\DBG
    // also turns debug messages on.
    g_debug = line.Find("DBG") >= 0;
    Debug("Debug ON");
    CRinseroDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    // FALSE tells MFC not to enter the message loop: the work was done inside DoModal.
    return FALSE;
}

int DetectOsVersion() {
    OSVERSIONINFO v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionEx(&v)) {
        AfxMessageBox(IDS_OS_UNKNOWN);
        ExitProgram(1);
    }
    if (v.dwPlatformId == VER_PLATFORM_WIN32s) {
        CWnd().MessageBox("This is a 32-bit application. It can not run on a 16-bit system.", "Error", MB_ICONSTOP);
        ExitProgram(-1);
    }
    if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // On Windows 95 and 98 the high word repeats the version, so only the low word is the
        // build: 0x040A07CE gives 0x07CE, which is 1998, Windows 98.
        const DWORD build = v.dwBuildNumber & 0xFFFF;
        if (v.dwMinorVersion == 0) return build == 950 ? kWin95 : kWin95Osr2;
        if (build == 1998) return kWin98;
        if (build == 2222) return kWin98SE;
    } else if (v.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        if (v.dwMajorVersion == 4) return kNt4;
        if (v.dwMajorVersion == 5) return kWin2000;
        // NT 3.x leaves without a message; other unrecognised versions fall through to
        // IDS_OS_UNKNOWN.
        if (v.dwMajorVersion == 3) ExitProgram(-1);
    }
    AfxMessageBox(IDS_OS_UNKNOWN);
    ExitProgram(1);
}

int IsUserAdministrator() {
    switch (programs::UserPrivilege()) {
        case programs::Privilege::kAdministrator: return 1;
        case programs::Privilege::kNotAdministrator: return 0;
        case programs::Privilege::kUnknown: break;
    }
    AfxMessageBox(IDS_PRIV_UNKNOWN);
    ExitProgram(1);
}

// ---------------------------------------------------------------- the dialog

CRinseroDlg::CRinseroDlg() : CDialog(IDD_RINSERO) {}

// The text is remembered even when the control is missing, so last_status() can still report it
// after the dialog has closed.
void CRinseroDlg::SetStatus(const char* text) {
    g_last_status = text;
    if (CWnd* status = GetDlgItem(IDC_STATUS)) status->SetWindowText(text);
}

CString CRinseroDlg::Title() { return IniOrString(m_section, "TITLE", 128, IDS_TITLE); }

BOOL CRinseroDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    file_queue().clear();
    SetIcon(AfxGetApp()->LoadIcon(IDI_RINSERO), TRUE);
    SetIcon(AfxGetApp()->LoadIcon(IDI_RINSERO), FALSE);
    m_os = DetectOsVersion();
    // Windows 2000 is detected but there is no removal for it here.
    if (m_os == kWin2000) {
        AfxMessageBox(IDS_NO_WINDOWS_2000, MB_ICONSTOP);
        ExitProgram(1);
    }
    // Windows 95 and 98 have no administrator accounts, so the test stops before asking there;
    // only NT 4.0 gets as far as the privilege check.
    if (m_os != kWin95 && m_os != kWin95Osr2 && m_os != kWin98 && m_os != kWin98SE && !IsUserAdministrator()) {
        AfxMessageBox(IDS_NOT_ADMIN, MB_ICONSTOP);
        ExitProgram(1);
    }
    // The order is fixed: the search fills m_installed, the combo box is filled from it, the
    // selection sets m_section, and the INI check and Title() read m_section.
    FindInstalledModems();
    FillModemCombo();
    SelectModemSection();
    CheckIniFilePresent();
    GetDlgItem(IDC_TITLE)->SetWindowText(Title());
    SetStatus(LoadText(IDS_CLICK_REMOVE));
    GetDlgItem(IDC_INSTRUCTIONS)->SetWindowText(LoadText(IDS_INSTRUCTIONS));
    return TRUE;
}

void CRinseroDlg::FindInstalledModems() {
    m_installed.clear();
    if (m_os == kWin95 || m_os == kWin95Osr2 || m_os == kWin98 || m_os == kWin98SE) {
        const bool opened =
            programs::ForEachModemInstance(kModemClass9x, KEY_READ, [&](HKEY, const char*, HKEY instance) {
                std::string desc;
                if (!programs::ReadText(instance, "DriverDesc", 256, &desc)) {
                    Debug("Error query DriverDesc or ModemName key");
                    return true;
                }
                for (const Model& m : models()) {
                    // The whole description must equal a model's product name; a longer or shorter
                    // DriverDesc is not listed.
                    if (LoadText(m.product_id) == desc.c_str()) {
                        if (m.product_id == IDS_PRODUCT_HALVEN3) Debug("Found HALVEN3 installed...\\Class\\Modem");
                        m_installed.push_back(desc);
                        break;
                    }
                }
                return true;
            });
        if (!opened) Debug("error on RegOpenKeyEx System\\CCS\\Services\\Class\\Modem");
    } else if (m_os == kNt4) {
        for (const Model& m : models()) {
            // Either service is enough to list the model, and an id of 0 means there is no service
            // name to look for in that mode.
            for (UINT id : {m.standalone_service_id, m.card_services_service_id})
                if (id != 0 && service_exists(LoadText(id))) m_installed.emplace_back(LoadText(m.product_id));
        }
    }
}

void CRinseroDlg::FillModemCombo() {
    if (m_installed.empty()) {
        AfxMessageBox("No modems found.  Dalvoran will now exit.");
        ExitProgram(1);
    }
    auto* combo = dialog_control<CComboBox>(*this, IDC_MODEM_COMBO);
    // SelectModemSection uses the combo index directly on m_installed, so the box must keep this
    // order; sorting it would select the wrong model.
    for (const std::string& name : m_installed) combo->AddString(name.c_str());
    combo->SetCurSel(0);
}

void CRinseroDlg::SelectModemSection() {
    auto* combo = dialog_control<CComboBox>(*this, IDC_MODEM_COMBO);
    const int index = combo->GetCurSel();
    // GetCurSel gives -1 when nothing is selected; the previous product and section then stay in
    // force.
    if (index < 0 || index >= static_cast<int>(m_installed.size())) return;
    m_product = m_installed[static_cast<std::size_t>(index)].c_str();
    for (const Model& m : models())
        if (LoadText(m.product_id) == m_product) m_section = m.section;
}

void CRinseroDlg::OnSelChange(int id) {
    if (id != IDC_MODEM_COMBO) return;
    if (m_installed.empty()) {
        AfxMessageBox("No modems detected.  The Dalvoran Utility will exit.");
        ExitProgram(1);
    }
    SelectModemSection();
    // Every model chosen needs its INI file, not only the first.
    CheckIniFilePresent();
    GetDlgItem(IDC_TITLE)->SetWindowText(Title());
}

void CRinseroDlg::CheckIniFilePresent() {
    // TORVA2 is the one section that can do without RINSERO.INI.
    if (m_section == "TORVA2") return;
    CString directory;
    if (!GetModuleDirectory(&directory) || GetFileAttributes(directory + "\\RINSERO.INI") == INVALID_FILE_ATTRIBUTES) {
        AfxMessageBox(IDS_INI_MISSING);
        ExitProgram(1);
    }
}

// Left empty so that Enter does not close the dialog, as the CDialog version would.
void CRinseroDlg::OnOK() {}

void CRinseroDlg::OnButton(int id) {
    if (id != IDC_REMOVE) return;
    if (m_installed.empty()) {
        AfxMessageBox("No modems found.  The Dalvoran Utility will exit.");
        ExitProgram(1);
    }
    const CString caption = Title();
    if (MessageBox(LoadText(IDS_CONFIRM_REMOVE), caption, MB_YESNO | MB_ICONQUESTION) == IDNO) {
        SetStatus(LoadText(IDS_REMOVAL_ABORTED));
        // Refusal and removal both end with IDOK, so the dialog's result does not tell them apart;
        // the status text does.
        EndDialog(IDOK);
        return;
    }
    SetStatus(LoadText(IDS_REMOVING));
    ShowWindow(SW_HIDE);
    // A failed step clears this but does not stop the later ones. If only RemoveDrivers fails, the
    // user sees its message, the registry is still updated, and the last message reports an
    // incomplete removal.
    bool complete = true;
    if (!RemoveDrivers(*this)) {
        MessageBox(LoadText(IDS_DRIVERS_NOT_REMOVED), caption, MB_OK);
        SetStatus(LoadText(IDS_DRIVERS_NOT_REMOVED));
        complete = false;
    }
    if (!UpdateRegistry(*this)) {
        MessageBox(LoadText(IDS_REGISTRY_NOT_UPDATED), caption, MB_OK);
        SetStatus(LoadText(IDS_REGISTRY_NOT_UPDATED));
        complete = false;
    }
    // This step and the next run even after a failure above, and neither affects the reported
    // outcome.
    DeleteListedFiles(*this);
    DeleteServiceKeysAllControlSets();
    ShowWindow(SW_SHOW);
    const CString outcome = LoadText(complete ? IDS_REMOVAL_COMPLETE : IDS_REMOVAL_INCOMPLETE);
    SetStatus(outcome);
    MessageBox(outcome, caption, MB_OK);
    EndDialog(IDOK);
}

BOOL CInstructionsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    GetDlgItem(IDC_APPLET_TEXT)->SetWindowText(LoadText(IDS_APPLET_INSTRUCTIONS));
    return TRUE;
}

void CInstructionsDlg::OnButton(int id) {
    if (id == IDC_NEXT) EndDialog(IDOK);
}

}  // namespace rinsero
