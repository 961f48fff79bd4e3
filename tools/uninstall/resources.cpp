// Rinsero's string table, models and dialog templates.
#include "tools/uninstall/rinsero.h"

namespace rinsero {

const std::vector<Model>& models() {
    static const std::vector<Model> table = {
        {147, "HALVEN3", 152, 157}, {148, "HALVEN2", 153, 158}, {149, "HALVEN1", 154, 159},
        {151, "TORVA1", 155, 160},  {124, "TORVA2", 161, 0},
    };
    return table;
}

void RegisterResources() {
    AfxSetStringTable({
        {102, "zol44180.INF"},
        {103,
         "The Modem Properties applet has been launched.  Do the following in the Modem Properties window:\n1. Select "
         "the modem that you want to remove.\n2. Click on the Remove button.\n3. Click on the Close button.\n\n Now "
         "click on the '&Next >' button in this window."},
        {104, "Remove modem from the system ?"},
        {105, "Removing Drivers ..."},
        {107, "Device removal complete."},
        {108, "Device removal has been aborted.  No changes were made."},
        {109, "Unable to detect Operating System Version.  Unable to remove card."},
        {110, "Unable to remove drivers."},
        {111, "Unable to update registry."},
        {112, "Unable to completely remove adapter."},
        {113, "zolm4418.sys"},
        {114, "zolm4418.vxd"},
        {115, "zolp4418.vxd"},
        {116, "zolc4418.vxd"},
        {117, "zol44180.inf"},
        {118, "zolk4418.sys"},
        {119, "zol4418a.inf"},
        {122, "Brevon"},
        {123, "PCI&VEN_11C1&DEV_0420&SUBSYS_0027115D"},
        {124, "Brevon CardBus Modem 56OR"},
        {125, "PCI\\VEN_11C1&DEV_0420&SUBSYS_0027115D"},
        {126, "Launched Modem Properties application"},
        {127, "Click the Dalvoran button to uninstall the modem."},
        {128, "ZOL4418S.INF"},
        {129, "ZOLS4418.SYS"},
        {130, "Deleting drivers ..."},
        {131, "KELMEN.SYS"},
        {132, "Brevon Modem Uninstaller"},
        {133,
         "This program uninstalls the software for Brevon modem.  In order to use the Brevon modem once removal is "
         "complete, you will have to reboot, then re-install the modem software.\n\nTo remove, please select a "
         "Brevon modem from the drop down box below, then click on Dalvoran.\n\nTo exit now, click Exit."},
        {134, "This application cannot run on Windows 2000."},
        {135, "Unable to determine what level of privileges the current user has."},
        {136,
         "Your current logon account does not have Administrative privileges. \n You need to logon with "
         "Administrative rights to run this program and remove the adapter."},
        {137,
         "There is no modem installed in the system.\nAny existing incomplete Modem Installation has also been "
         "removed.\n"},
        {141, "KELMEN"},
        {142, "zol551bb.inf"},
        {143, "zol551bc.inf"},
        {144, "tarnwdm3.sys"},
        {146,
         "Configuration file RINSERO.INI is missing from current directory.  The modem cannot be uninstalled.   "
         "Please locate the file and try again."},
        {147, "Brevon Nimbrel2 CardBus Modem 56 Win-Paldrix"},
        {148, "Brevon Nimbrel2 CardBus Modem 56 Orsalo"},
        {149, "Brevon Nimbrel2 CardBus Modem 56 Vantuo"},
        {151, "Brevon CardBus Modem 56 Vantuo"},
        {152, "tarnnt3"},
        {153, "tarnnt2"},
        {154, "tarnnt"},
        {155, "tarnnt4"},
        {157, "tarncs3"},
        {158, "tarncs2"},
        {159, "tarncs"},
        {160, "tarncs4"},
        {161, "zols4418"},
        {162, "zolm4418"},
        {163, "SYSTEM\\CurrentControlSet\\Services\\Serial"},
        {164, "SYSTEM\\CurrentControlSet\\Services"},
        {165, "Error Getting Program Dir"},
    });
    using K = ControlKind;
    AfxRegisterDialogTemplate(DialogTemplate{
        IDD_RINSERO,
        "Brevon Modem Uninstaller",
        {
            {IDC_TITLE, K::Text, ""},
            {IDC_VERSION, K::Text, "Version 1.09"},
            {IDC_INSTRUCTIONS, K::Text, ""},
            {IDC_MODEM_LABEL, K::Label, "&Modem:"},
            {IDC_MODEM_COMBO, K::DropList, "", false},
            {IDC_REMOVE, K::Button, "&Dalvoran"},
            {IDCANCEL, K::Button, "E&xit"},
            {IDC_STATUS, K::Text, "", false, false},
        },
        IDC_REMOVE,
    });
    AfxRegisterDialogTemplate(DialogTemplate{
        IDD_INSTRUCTIONS,
        "Modem Control Panel Instructions",
        {
            {IDC_APPLET_TEXT, K::Text, ""},
            {IDC_NEXT, K::Button, "&Next >"},
        },
        IDC_NEXT,
    });
}

}  // namespace rinsero
