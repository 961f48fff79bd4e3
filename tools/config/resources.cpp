// kelmset's string table and dialog templates.
#include "tools/config/resource.h"

namespace kelmset {

// Supplies the texts and dialog layouts that kelmset would otherwise take from a compiled resource
// script. One call hands over the string table, then the Resources and About templates, all keyed
// by the ids of resource.h. main() calls it before the application object exists, because dialogs
// name their template by id alone and the INI readers fall back on a string id when a key is
// absent. Besides messages, the table therefore holds working values such as registry paths, file
// names and resource limits, and editing one of those changes what the program does.
void RegisterResources() {
    // Numeric entries are text: I/O and memory values carry 0x, interrupts are decimal. Each
    // default should stay on its own grid of minimum plus whole steps: modem I/O 0x2E8 is 0x200
    // plus 29 steps of 0x08, controller I/O 0xD000 is 0xA000 plus 48 steps of 0x100, and interrupt
    // 11 lies within 3 to 15. The modem I/O grid has 64 values, from 0x200 to 0x3F8 inclusive. In
    // messages with %s, the number and order of the markers must match the arguments of the code
    // that formats them; IDS_RESOURCE_NOT_OFFERED takes five: resource, typed value, minimum,
    // maximum and step.
    AfxSetStringTable({
        {IDS_ABOUTBOX, "&About..."},
        {IDS_RESTART_QUESTION, "Windows NT needs to be restarted. Do you want to restart now?"},
        {IDS_RESOURCES_NEXT_START,
         "The Modem resources will be changed to the new settings next time your system is started."},
        {IDS_CONFIG_REMOVED, "The modem configuration was removed from the registry."},
        {IDS_RESTART_FAILED,
         "Unable to restart Windows NT.  You will need to restart Windows NT to change the Modem resources."},
        {IDS_NT4_ONLY, "This program is for Windows NT 4.0 only."},
        {IDS_AUTO, "AUTO"},
        {IDS_SHORT_PROD, "KELMEN"},
        {IDS_MODEM_DRIVER, "zols4418"},
        {IDS_CONFIG_NOT_REMOVED, "The modem configuration could not be removed from the registry completely."},
        {IDS_PROGRAM_DIR_ERROR, "Error Getting Program Dir"},
        {IDS_MODEM_IO_MIN, "0x200"},
        {IDS_MODEM_IO_MAX, "0x3F8"},
        {IDS_MODEM_IO_STEP, "0x08"},
        {IDS_IRQ_MIN, "3"},
        {IDS_IRQ_MAX, "15"},
        {IDS_IRQ_STEP, "1"},
        {IDS_CBMODEM_SYS, "KELMEN.SYS"},
        {IDS_CTRL_IO_MIN, "0xA000"},
        {IDS_CTRL_IO_MAX, "0xF000"},
        {IDS_CTRL_IO_STEP, "0x100"},
        {IDS_REG_CBMODEM, "SYSTEM\\CurrentControlSet\\Services\\kelmen"},
        {IDS_REG_CBMODEM_PARAMS, "SYSTEM\\CurrentControlSet\\Services\\kelmen\\Parameters"},
        {IDS_REG_EVENTLOG_CBMODEM, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\kelmen"},
        {IDS_UNINST, "UNINST"},
        {IDS_REG_CBMODEM_ENUM, "SYSTEM\\CurrentControlSet\\Services\\kelmen\\Enum"},
        {IDS_SILENT, "SILENT"},
        {IDS_NOREBOOT, "NOREBOOT"},
        {IDS_CIS_TORVA2, "PCI&VEN_11C1&DEV_0420&SUBSYS_0027115D"},
        {IDS_MODEM_DESC, "Brevon CardBus Modem 56"},
        {IDS_MFG, "Brevon"},
        {IDS_TITLE, "Brevon CardBus Modem Configuration for NT"},
        {IDS_INF_NAME, "zol4418s.inf"},
        {IDS_DEVICESPECIFIC, "devicespecific"},
        {IDS_SETTINGS, "settings"},
        {IDS_MODEM_GUID, "{4D36E96D-E325-11CE-BFC1-08002BE10318}"},
        {IDS_INF_SERVICE, "zols4418_service"},
        {IDS_SERIAL_KEY, "SYSTEM\\CurrentControlSet\\Services\\Serial"},
        {IDS_SERIAL_DRIVER_FILE, "QUARNEL.SYS"},
        {IDS_NOT_ADMIN,
         "Your current logon account does not have Administrative privileges. \n You need to logon with "
         "Administrative rights to run this program and remove the adapter."},
        {IDS_PRIV_UNKNOWN, "Unable to determine what level of privileges the current user has."},
        {IDS_ZOLM4418_PARAMS, "SYSTEM\\CurrentControlSet\\Services\\zolm4418\\Parameters"},
        {IDS_REGISTRY_ERROR, "An error has occured while updating the registry"},
        {IDS_INSTRUCTIONS,
         "After reading these instructions, click OK to proceed with Adding a Modem.  \n(Be sure to 'Check' the "
         "Don't Detect my modem check box.)  \n\nWhen prompted to choose a Modem, select the \"Have Disk\" button,  "
         "\nand browse to the 'NT4' subdirectory of the Brevon Disk or CD.  \n\nWhen prompted for the COM port, "
         "select the COM port currently displayed\nin the Brevon Configuration utility.  \n\nSelect Finish to "
         "complete Modem installation."},
        {IDS_INSTRUCTIONS_CAPTION, "IMPORTANT INSTRUCTIONS - PLEASE READ"},
        {IDS_DEFAULT_MODEM_IO, "0x2E8"},
        {IDS_DEFAULT_IRQ, "11"},
        {IDS_DEFAULT_CTRL_IO, "0xD000"},
        {IDS_DEFAULT_MEMORY, "0xD4000"},
        {IDS_DETECT_STATUS,
         "Resource Detect has determined that\n according to Windows NT, the above resources are free of hardware "
         "conflicts and may be used to successfully install the\n "},
        {IDS_INSTALL_NEW_MODEM, "Install New Modem"},
        {IDS_MODEMS_PROPERTIES, "Modems Properties"},
        {IDS_CURRENT_SETTINGS, "Current resource settings assigned to the\n"},
        {IDS_SOFTEX_MODEM_DRIVER, "tarncs3"},
        {IDS_DRIVER_NOT_FOUND,
         "The modem driver for softex was not found in the expected location.\n The setup process will continue.\n "
         "Before restarting the machine, the correct driver must be copied to the system driver directory."},
        {IDS_SOFTEX_INF_MISSING,
         "Setup failed to locate the Softex information (inf) file.\n\nPlease run RINSERO.EXE to clean the "
         "system.\n\nPlease reinstall using the latest Brevon Software.\n"},
        {IDS_SOFTEX_INF_NAME, "tarnis3.inf"},
        {IDS_INSTALL_ERROR, "Installation Error - Please be sure you are using the correct software (inf)."},
        {IDS_SAME_MODEM,
         "Setup has detected another Modem with the same properties as the Brevon Modem\n\nThis modem will have to "
         "be removed to install the Nimbrel2 Modem"},
        {IDS_CHANGE_PORT_FAILED, "Could Not Change Com Port Settings"},
        {IDS_SERVICES_KEY, "SYSTEM\\CurrentControlSet\\Services"},
        {IDS_MEDIUM_FILE_MISSING, "%s is missing from the installation disk."},
        {IDS_MEDIUM_INF_DAMAGED, "%s on the installation disk is not a readable information (inf) file."},
        {IDS_MEDIUM_INF_SECTION, "%s on the installation disk has no section [%s]."},
        {IDS_COPY_FAILED, "%s could not be copied to %s."},
        {IDS_NO_FREE_RESOURCE,
         "Resource Detect found no free %s for the modem.\nFree one in the settings of another device, then run "
         "this program again."},
        {IDS_MODEM_NOT_ADDED,
         "The modem was not added in the Modems control panel: its driver %s is not in place.\nRun this program "
         "again to finish the installation."},
        {IDS_SERVICE_INCOMPLETE, "Section [%s] of %s on the installation disk gives the driver no Type or ImagePath."},
        {IDS_RESOURCE_NOT_OFFERED,
         "The %s \"%s\" is not a value the modem can use: choose one from %s to %s in steps of %s.\nNothing was "
         "changed."},
    });

    using K = ControlKind;
    // One template serves both modes, so it holds the resource controls as well as the Card
    // Services group, and ShowResourceControls is told which mode applies. Each label stands
    // directly before its list because in a Windows dialog the letter after & moves the focus to
    // the next control that can take it; a control put between them would catch the key instead.
    // The caption and the status text are empty here, while "None" and "1.00" are only the texts
    // the Card Services fields start with. Code reaches the controls by id, so a control dropped
    // from this list makes its lookup by list() or spin_button() fail.
    AfxRegisterDialogTemplate(DialogTemplate{
        IDD_RESOURCES,
        "",
        {
            {IDC_RESOURCES_GROUP, K::GroupBox, "Resources"},
            {IDC_MEMORY_LABEL, K::Label, "&Memory:"},
            {IDC_MEMORY_LIST, K::DropList, "", true},
            {IDC_MEMORY_EDIT, K::Edit, ""},
            {IDC_MEMORY_SPIN, K::Spin, ""},
            {IDC_CTRL_LABEL, K::Label, "&Ctrlr Input/Output:"},
            {IDC_CTRL_LIST, K::DropList, "", true},
            {IDC_CTRL_EDIT, K::Edit, ""},
            {IDC_CTRL_SPIN, K::Spin, ""},
            {IDC_MODEM_LABEL, K::Label, "Mdm Input/&Output:"},
            {IDC_MODEM_LIST, K::DropList, "", true},
            {IDC_MODEM_EDIT, K::Edit, ""},
            {IDC_MODEM_SPIN, K::Spin, ""},
            {IDC_IRQ_LABEL, K::Label, "I&nterrupt:"},
            {IDC_IRQ_LIST, K::DropList, "", false},
            {IDC_IRQ_EDIT, K::Edit, ""},
            {IDC_IRQ_SPIN, K::Spin, ""},
            {IDC_COM_LABEL, K::Label, "&Com Port"},
            {IDC_COM_LIST, K::DropList, "", true},
            {IDC_CS_GROUP, K::GroupBox, "Card Services"},
            {IDC_CS_NAME_LABEL, K::Label, "Name:"},
            {IDC_CS_NAME, K::Text, "None"},
            {IDC_CS_VERSION_LABEL, K::Label, "Version:"},
            {IDC_CS_VERSION, K::Text, "1.00"},
            {IDC_STATUS, K::Text, ""},
            {IDOK, K::Button, "OK"},
            {IDCANCEL, K::Button, "Cancel"},
        },
        IDOK,
    });
    // CAboutDlg names this template in its constructor. The product, version and legal texts are
    // empty here and have ids of their own, so that they can be set once the dialog exists; the
    // KELMSET.EXE image made for the medium carries strings of these kinds in its version block.
    // "Release" has id 0 because it is fixed text that no code needs to find. IDR_MAINFRAME serves
    // here as the id of the icon control, so it must stay different from the other control ids of
    // this dialog.
    AfxRegisterDialogTemplate(DialogTemplate{
        IDD_ABOUTBOX,
        "About kelmset",
        {
            {IDR_MAINFRAME, K::Icon, ""},
            {IDC_ABOUT_PRODUCT, K::Text, ""},
            {IDC_ABOUT_VERSION, K::Text, ""},
            {IDC_ABOUT_LEGAL, K::Text, ""},
            {0, K::Label, "Release"},
            {IDOK, K::Button, "OK"},
        },
        IDOK,
    });
}

}  // namespace kelmset
