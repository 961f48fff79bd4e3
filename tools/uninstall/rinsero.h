// Rinsero: removes the modem software of the card models that share this
// package from Windows 95, 98 and NT 4.0. One dialog lists the installed
// models; "&Dalvoran" removes the chosen one.
#pragma once

#include <string>
#include <vector>

#include "platform/mfc/afxwin.h"
#include "tools/common/programs.h"
#include "tools/uninstall/resource.h"

namespace rinsero {

// The Windows 95 and 98 modem class key.
inline constexpr const char* kModemClass9x = "System\\CurrentControlSet\\Services\\Class\\Modem";

// Operating-system codes.
enum OsCode { kOsUnknown = 0, kWin95 = 1, kWin95Osr2 = 2, kWin98 = 3, kNt4 = 4, kWin2000 = 5, kWin98SE = 6 };

struct Model {
    UINT product_id;
    const char* section;
    UINT standalone_service_id;  // 0: none
    UINT card_services_service_id;
};
const std::vector<Model>& models();

// ---------------------------------------------------------------- INI file

using programs::GetModuleDirectory;
using programs::LoadText;
// RINSERO.INI beside the program, the section of a card model.
inline programs::IniSection Ini(const char* section) { return programs::IniSection{"RINSERO.INI", section}; }
// A key of the section, or "NONE" when absent.
inline CString IniRead(const char* section, const char* key, DWORD size) { return Ini(section).Read(key, size); }
// The key, or the string-table default when absent or empty. Names used as
// file or key names holding a path separator count as absent.
inline CString IniOrString(const char* section, const char* key, DWORD size, UINT default_id) {
    return Ini(section).OrString(key, size, default_id);
}
inline CString IniNameOrString(const char* section, const char* key, DWORD size, UINT default_id) {
    return Ini(section).NameOrString(key, size, default_id);
}

// ---------------------------------------------------------------- the program

// Debug message box (only in debug mode).
void Debug(const char* text);
bool& debug_mode();
// The status text last set (the status field is hidden).
const std::string& last_status();

class CRinseroDlg : public CDialog {
public:
    CRinseroDlg();
    BOOL OnInitDialog() override;
    void OnOK() override;  // Enter presses "&Dalvoran", the default button
    void OnButton(int id) override;
    void OnSelChange(int id) override;

    void FindInstalledModems();
    void FillModemCombo();
    void SelectModemSection();
    void CheckIniFilePresent();
    void SetStatus(const char* text);
    CString Title();

    int m_os = kOsUnknown;
    std::vector<std::string> m_installed;  // product names in discovery order
    CString m_product;
    CString m_section;
    CString m_windows_dir;
    CString m_port_name;
};

class CInstructionsDlg : public CDialog {
public:
    CInstructionsDlg() : CDialog(IDD_INSTRUCTIONS) {}
    BOOL OnInitDialog() override;
    void OnButton(int id) override;
};

class CRinseroApp : public CWinApp {
public:
    BOOL InitInstance() override;
};

int DetectOsVersion();
int IsUserAdministrator();

// ---------------------------------------------------------------- removal engine

int RemoveDrivers(CRinseroDlg& dlg);
int UpdateRegistry(CRinseroDlg& dlg);
// Moves the chosen model's Softex port entries back under the serial
// service; an entry that cannot go whole stays, named in kept. 0 when one
// stayed or the driver's Parameters key cannot be opened.
int RestoreSoftexPorts(CRinseroDlg& dlg, std::vector<std::string>* kept = nullptr);
int LaunchModemApplet(CRinseroDlg& dlg);
void DeleteListedFiles(CRinseroDlg& dlg);
void DeleteServiceKeysAllControlSets();
int UpdateRegistry9x(CRinseroDlg& dlg);
// The queue of files to delete.
std::vector<std::string>& file_queue();

using programs::ExitProgram;
using programs::ProgramExit;

void reset();

}  // namespace rinsero
