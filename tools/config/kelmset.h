// kelmset: the modem's configuration and installation program for Windows
// NT 4.0. One dialog, "Resources", where the user picks the COM port and the
// card's resources; its OK button installs the socket enabler and the modem
// driver configuration (standalone mode) or the card-services modem driver
// (when Softex Card Services runs the sockets).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mfc/afxwin.h"
#include "platform/win32/winreg.h"
#include "tools/common/programs.h"
#include "tools/config/resource.h"

namespace kelmset {

// ---------------------------------------------------------------- INI file

using programs::GetModuleDirectory;
using programs::IsAbsent;
using programs::LoadText;
// TORVA.INI beside the program, section [kelmset].
const programs::IniSection& Ini();
// A value of the section, or marker when the key is absent or reads "NONE".
// At most size - 1 characters.
inline CString IniRead(const char* key, DWORD size, const char* marker = "NONE") {
    return Ini().Read(key, size, marker);
}
// As IniRead, for values used as a file name or a registry key name: one
// that is not a plain name counts as absent.
inline CString IniReadName(const char* key, DWORD size, const char* marker = "NONE") {
    CString value = IniRead(key, size, marker);
    return programs::IsPlainName(value) ? value : CString(marker);
}
// The value, or the string-table default when absent or empty.
inline CString IniOrString(const char* key, DWORD size, UINT default_id) {
    return Ini().OrString(key, size, default_id);
}
inline CString IniNameOrString(const char* key, DWORD size, UINT default_id) {
    return Ini().NameOrString(key, size, default_id);
}

// The modem driver's service name of the mode (SOFTEX_MODEM_DRIVER with card
// services, else MODEM_DRIVER): the one reader of it, with one limit.
enum class DriverNameRead { kAbsent, kRefused, kGiven };
DriverNameRead ReadDriverName(bool card_services, CString* name);
// The name when given; else (absent or refused) the string-table default.
CString DriverNameOrDefault(bool card_services);
// "Ini Error" with the key that is refused.
void ShowDriverNameRefused(bool card_services);

// ---------------------------------------------------------------- resource detection

struct UsedResources {
    std::vector<std::string> ports, interrupts, memory;  // "%lX", "%d", "%lX"
    // The same ranges as numbers (start, length), for the overlap test.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> port_ranges, memory_ranges;
};

struct ResourceLists {
    std::vector<std::string> memory, modem_io, controller_io, interrupt;  // candidates; struck: "FFFFF"
    std::vector<std::string> free_memory, free_modem_io, free_controller_io, free_interrupt;
};

inline constexpr std::size_t kMaxPortStarts = 200;
inline constexpr std::size_t kMaxInterrupts = 100;
inline constexpr std::size_t kMaxMemoryStarts = 200;

ResourceLists& resource_lists();
UsedResources& used_resources();
void ScanResourceMap();
// Appends the list's resources to the used tables; 0 at a descriptor type
// outside 1-5 or a list shorter than its counts say, else 1.
int ParseResources(const std::uint8_t* list, std::size_t size);
void BuildFreeResourceLists();
// Back to the candidate lists and empty used tables.
void reset_detection();

// ---------------------------------------------------------------- the dialog

class CResourcesDlg : public CDialog {
public:
    CResourcesDlg();

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnSysCommand(UINT id, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

    void ShowResourceControls(bool card_services);
    void FillComPortList();
    void FillResourceLists();
    // Selects text in the list, adding it when missing.
    void SelectOrAdd(int list_id, const CString& text);

    CComboBox* list(int id) { return dialog_control<CComboBox>(*this, id); }
    CSpinButtonCtrl* spin_button(int id) { return dialog_control<CSpinButtonCtrl>(*this, id); }

    std::uint32_t m_interrupt = 0;
    std::uint32_t m_modem_io = 0;
    std::uint32_t m_controller_io = 0;
    std::uint32_t m_memory = 0;
    struct Range {
        std::uint32_t minimum = 0, maximum = 0, step = 1;
    };
    Range m_modem_range, m_controller_range, m_interrupt_range;
    bool m_first_installation = true;
    bool m_enabler_started = false;
    bool m_dialog_filled = false;
    CString m_driver_name;
    CString m_attached_port;  // remembered for AttachedTo
    CString m_found_port;     // the driver's own port found in SERIALCOMM
    CString m_class_instance; // the modem class instance InstallModemClassKey made
    bool m_installed = false;  // the installation ran to its end
    // SERIALCOMM values remembered on a first standalone installation.
    std::vector<std::pair<std::string, std::string>> m_serialcomm;
};

class CAboutDlg : public CDialog {
public:
    CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
    BOOL OnInitDialog() override;
};

class CKelmsetApp : public CWinApp {
public:
    BOOL InitInstance() override;
};

int IsUserAdministrator();

// The program's exit code when the installation (or UNINST's removal) did
// not complete: refused, cancelled or failed. 0 when it did.
inline constexpr int kExitNotCompleted = 1;

// Program-wide state of the command line.
struct Switches {
    bool silent = false;
    bool restart_allowed = true;
};
Switches& switches();
// What the switches are looked for in: the arguments, upper-cased.
Switches ParseSwitches(const char* arguments, bool* uninstall);

// ---------------------------------------------------------------- driver configuration

int IsSoftexCardServices();
int ReadDriverConfig(CResourcesDlg& dlg);
int WriteDriverConfig(CResourcesDlg& dlg);
int WriteSoftexDriverValues(DWORD com_io, DWORD com_isr, DWORD modem_io, DWORD modem_isr);
int MoveSoftexPortKeys(const char* port_name, DWORD port_address, DWORD interrupt);
int AddSoftexDbKey(CResourcesDlg& dlg);
CString GetNextComPortName(CResourcesDlg& dlg);
// Registers the port the user chose (in SILENT runs the proposal) in
// SERIALCOMM under the driver name and remembers it for AttachedTo.
int AssignComPortName(CResourcesDlg& dlg, const char* port_name);
// A SERIALCOMM value that is the modem's own port: named after the driver
// name, or, with card services, after the standalone driver's name, under
// which the card-services build registers its port. Whole names only.
bool IsOwnSerialCommName(const CResourcesDlg& dlg, const char* value_name);
// Selects the resource values of values in the dialog's lists: only values
// that a candidate list can hold, so a damaged leftover never preselects 0.
void SelectExisting(CResourcesDlg& dlg, const CResourcesDlg& values);
bool WriteRegistryString(const char* key, const char* name, const char* text);
int RegisterComPort(CResourcesDlg& dlg, const char* port_name, DWORD port_address, DWORD interrupt);
// The COM port of the driver's serial-port entry (its DosDevices), which an
// installation writes and the driver drops at its first start; empty when
// there is none.
CString SerialEntryPort(const CResourcesDlg& dlg);
int ChangeComPort(CResourcesDlg& dlg, const char* port_name, const char* modem_description);
int RemoveEnablerConfig(CResourcesDlg& dlg);
// The COM-port name of a SERIALCOMM value; empty when absent.
CString SerialCommValue(const char* name);

// ---------------------------------------------------------------- installation

int InstallModem(CResourcesDlg& dlg);
// What a finished installation leaves: in standalone mode the enabler's
// parameters and service and the modem driver's service with its file; with
// card services the driver's service with its file. A run over anything less
// is a first installation (it finishes what a cancelled one began).
bool InstallationComplete(bool card_services);
// The installation's failure message: message 5198 and the reason.
void ShowInstallFailure(const CString& reason);
int PromptRestart(CResourcesDlg& dlg);
int CreateEnablerService(CResourcesDlg& dlg, const char* modem_service);

// ---------------------------------------------------------------- device registration

int CreateModemDevice(CResourcesDlg& dlg);
int InstallModemClassKey(CResourcesDlg& dlg);
int InstallUnimodemDeviceSpecific(CResourcesDlg& dlg);
int InstallDriverService(CResourcesDlg& dlg);
// The modem INF of the mode on the medium (its file name).
CString InfName(bool card_services);
// The instances of the modem class that are this modem's, by name: made
// from the INF (their InfPath) and naming this model (Model or DriverDesc
// equal to MODEM_DESC or DEVICE_DESC, or DriverDesc equal to the ModemName
// of the driver's service). A sibling model's instance, from an INF of the
// same name, is not among them.
std::vector<CString> OwnModemInstances(const CString& inf_name);
// After the Modems control panel: when it added an instance of this modem,
// the modem's instances there before (earlier) hand it the values it lacks
// (what the driver stored there) and go; one instance is left.
void KeepOneModemInstance(const CString& inf_name, const std::vector<CString>& earlier);

// ---------------------------------------------------------------- file placement

enum CopyResult { kCopyNotNewer = 1, kCopyFailed = 2, kCopyAtRestart = 3, kCopied = 4, kCopySourceMissing = 5 };
int CopyFileIfNewer(const char* source, const char* target);
int GetSerialDriverTarget(CString* source, CString* target);
// False (with the failure message shown) when a file could not be placed.
bool CopySoftexDriverFiles(CResourcesDlg& dlg);
bool CopyEnablerDriver(CResourcesDlg& dlg);
// Every file and INF section the installation will need from the medium,
// looked at before anything is written; false with the failure message.
bool CheckMedium(CResourcesDlg& dlg, bool card_services);
// The file a service's ImagePath names, as a Windows path.
CString ServiceImageFile(const char* service);

// Every program-wide value back to its start (the test rig).
void reset();

}  // namespace kelmset
