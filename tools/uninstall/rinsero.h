// Rinsero: removes the modem software of the card models that share this
// package from Windows 95, 98 and NT 4.0. One dialog lists the installed
// models; "&Dalvoran" removes the chosen one.
#pragma once

#include <string>
#include <vector>

#include "platform/mfc/afxwin.h"

namespace rinsero {

inline constexpr UINT IDD_RINSERO = 103;
inline constexpr UINT IDD_INSTRUCTIONS = 136;
inline constexpr int IDC_TITLE = 1007, IDC_VERSION = 1008, IDC_INSTRUCTIONS = 1009, IDC_MODEM_LABEL = 1011,
                     IDC_MODEM_COMBO = 1010, IDC_REMOVE = 3, IDC_STATUS = 1002, IDC_APPLET_TEXT = 1006,
                     IDC_NEXT = 1005;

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

// The program directory; false when the path does not fit the path limit.
bool GetModuleDirectory(CString* directory);
// A key of the section in RINSERO.INI, or "NONE" when absent.
CString IniRead(const char* section, const char* key, DWORD size);
// The key, or the string-table default when absent or empty. Names used as
// file or key names holding a path separator count as absent.
CString IniOrString(const char* section, const char* key, DWORD size, UINT default_id);
CString IniNameOrString(const char* section, const char* key, DWORD size, UINT default_id);
CString LoadText(UINT id);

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
int RestoreSoftexPorts(CRinseroDlg& dlg);
int LaunchModemApplet(CRinseroDlg& dlg);
void DeleteListedFiles(CRinseroDlg& dlg);
void DeleteServiceKeysAllControlSets();
int UpdateRegistry9x(CRinseroDlg& dlg);
// The queue of files to delete.
std::vector<std::string>& file_queue();

// Ends the program with an exit code: throws ProgramExit, which the host
// program (or a test) catches at the top, saves the machine and ends.
struct ProgramExit {
    int code;
};
[[noreturn]] void ExitProgram(int code);

void RegisterResources();
void reset();

}  // namespace rinsero
