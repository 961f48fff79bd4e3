// Rinsero's string table, models and dialog templates.
#include "tools/uninstall/resource.h"
#include "tools/uninstall/rinsero.h"

namespace rinsero {

// Supplies the uninstaller's built-in data: the card models, the string table and the two dialogs.
// The model table holds string ids, not texts, so an id turns into a product or service name only
// when it is loaded from the table that RegisterResources installs. The same strings are the
// defaults that IniOrString and IniNameOrString fall back on, which is why main calls
// RegisterResources before it creates the application.
const std::vector<Model>& models() {
    // Built at the first call and kept until the program ends, so references to it stay valid. The
    // section names are also the keys of the defaults in softex_driver: a model added here needs a
    // line there, or it falls back to "tarncs3". TORVA2 has zols4418 as its first service and 0 as
    // its second, so code that reads the last field must allow for an id without a string.
    static const std::vector<Model> table = {
        {IDS_PRODUCT_HALVEN3, "HALVEN3", IDS_SERVICE_TARNNT3, IDS_SERVICE_TARNCS3},
        {IDS_PRODUCT_HALVEN2, "HALVEN2", IDS_SERVICE_TARNNT2, IDS_SERVICE_TARNCS2},
        {IDS_PRODUCT_HALVEN1, "HALVEN1", IDS_SERVICE_TARNNT, IDS_SERVICE_TARNCS},
        {IDS_PRODUCT_TORVA1, "TORVA1", IDS_SERVICE_TARNNT4, IDS_SERVICE_TARNCS4},
        {IDS_PRODUCT_TORVA2, "TORVA2", IDS_SERVICE_ZOLS4418, 0},
    };
    return table;
}

void RegisterResources() {
    // Some texts are bound to the code that uses them. IDS_SOFTEX_PORTS_KEPT needs exactly three
    // %s, which UpdateRegistry fills with the entry names and twice with the service name.
    // IDS_CIS_STRING must begin with four characters that can be cut off, as UpdateRegistry9x
    // does. IDS_ZOLS4418 has no line of its own because it shares the number 157 with
    // IDS_SERVICE_TARNCS3, so both load "tarncs3".
    AfxSetStringTable({
        {IDS_INF_NAME, "zol44180.INF"},
        {IDS_APPLET_INSTRUCTIONS,
         "The Modem Properties applet has been launched.  Do the following in the Modem Properties window:\n1. Select "
         "the modem that you want to remove.\n2. Click on the Remove button.\n3. Click on the Close button.\n\n Now "
         "click on the '&Next >' button in this window."},
        {IDS_CONFIRM_REMOVE, "Remove modem from the system ?"},
        {IDS_REMOVING, "Removing Drivers ..."},
        {IDS_REMOVAL_COMPLETE, "Device removal complete."},
        {IDS_REMOVAL_ABORTED, "Device removal has been aborted.  No changes were made."},
        {IDS_OS_UNKNOWN, "Unable to detect Operating System Version.  Unable to remove card."},
        {IDS_DRIVERS_NOT_REMOVED, "Unable to remove drivers."},
        {IDS_REGISTRY_NOT_UPDATED, "Unable to update registry."},
        {IDS_REMOVAL_INCOMPLETE, "Unable to completely remove adapter."},
        {IDS_ZOLM4418_SYS, "zolm4418.sys"},
        {IDS_ZOLM4418_VXD, "zolm4418.vxd"},
        {IDS_ZOLP4418_VXD, "zolp4418.vxd"},
        {IDS_ZOLC4418_VXD, "zolc4418.vxd"},
        {IDS_ZOL44180_INF, "zol44180.inf"},
        {IDS_ZOLK4418_SYS, "zolk4418.sys"},
        {IDS_ZOL4418A_INF, "zol4418a.inf"},
        {IDS_SHORT_MANUFACTURER, "Brevon"},
        {IDS_CIS_STRING, "PCI&VEN_11C1&DEV_0420&SUBSYS_0027115D"},
        {IDS_PRODUCT_TORVA2, "Brevon CardBus Modem 56OR"},
        {IDS_CIS_STRING_SLASH, "PCI\\VEN_11C1&DEV_0420&SUBSYS_0027115D"},
        {IDS_APPLET_LAUNCHED, "Launched Modem Properties application"},
        {IDS_CLICK_REMOVE, "Click the Dalvoran button to uninstall the modem."},
        {IDS_ZOL44180_SOFTEX_INF, "ZOL4418S.INF"},
        {IDS_SOFTEX_SYS, "ZOLS4418.SYS"},
        {IDS_DELETING_DRIVERS, "Deleting drivers ..."},
        {IDS_ENABLER_SYS, "KELMEN.SYS"},
        {IDS_TITLE, "Brevon Modem Uninstaller"},
        {IDS_INSTRUCTIONS,
         "This program uninstalls the software for Brevon modem.  In order to use the Brevon modem once removal is "
         "complete, you will have to reboot, then re-install the modem software.\n\nTo remove, please select a "
         "Brevon modem from the drop down box below, then click on Dalvoran.\n\nTo exit now, click Exit."},
        {IDS_NO_WINDOWS_2000, "This application cannot run on Windows 2000."},
        {IDS_PRIV_UNKNOWN, "Unable to determine what level of privileges the current user has."},
        {IDS_NOT_ADMIN,
         "Your current logon account does not have Administrative privileges. \n You need to logon with "
         "Administrative rights to run this program and remove the adapter."},
        {IDS_NO_MODEM_INSTALLED,
         "There is no modem installed in the system.\nAny existing incomplete Modem Installation has also been "
         "removed.\n"},
        {IDS_KELMEN, "KELMEN"},
        {IDS_98SE_PARENT_INF, "zol551bb.inf"},
        {IDS_98SE_CHILD_INF, "zol551bc.inf"},
        {IDS_98SE_SYS, "tarnwdm3.sys"},
        {IDS_INI_MISSING,
         "Configuration file RINSERO.INI is missing from current directory.  The modem cannot be uninstalled.   "
         "Please locate the file and try again."},
        {IDS_PRODUCT_HALVEN3, "Brevon Nimbrel2 CardBus Modem 56 Win-Paldrix"},
        {IDS_PRODUCT_HALVEN2, "Brevon Nimbrel2 CardBus Modem 56 Orsalo"},
        {IDS_PRODUCT_HALVEN1, "Brevon Nimbrel2 CardBus Modem 56 Vantuo"},
        {IDS_PRODUCT_TORVA1, "Brevon CardBus Modem 56 Vantuo"},
        {IDS_SERVICE_TARNNT3, "tarnnt3"},
        {IDS_SERVICE_TARNNT2, "tarnnt2"},
        {IDS_SERVICE_TARNNT, "tarnnt"},
        {IDS_SERVICE_TARNNT4, "tarnnt4"},
        {IDS_SERVICE_TARNCS3, "tarncs3"},
        {IDS_SERVICE_TARNCS2, "tarncs2"},
        {IDS_SERVICE_TARNCS, "tarncs"},
        {IDS_SERVICE_TARNCS4, "tarncs4"},
        {IDS_SERVICE_ZOLS4418, "zols4418"},
        {IDS_ZOLM4418_KEY, "zolm4418"},
        {IDS_SERIAL_KEY, "SYSTEM\\CurrentControlSet\\Services\\Serial"},
        {IDS_SERVICES_KEY, "SYSTEM\\CurrentControlSet\\Services"},
        {IDS_SOFTEX_PORTS_KEPT,
         "The Softex port entries%s could not be moved back whole under the serial service. They stay under "
         "SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters, and the %s service is kept with them.\nMove them to "
         "SYSTEM\\CurrentControlSet\\Services\\Serial\\Parameters, then run this program again."},
        {IDS_PROGRAM_DIR_ERROR, "Error Getting Program Dir"},
    });
    using K = ControlKind;
    // The label of the remove button is quoted in IDS_CLICK_REMOVE and IDS_INSTRUCTIONS, which
    // tell the user to click "Dalvoran"; a new label has to be changed in all three places. The
    // window caption likewise repeats the text of IDS_TITLE.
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
    // IDS_APPLET_INSTRUCTIONS tells the user to click "Next >" in this window once the modem is
    // removed in the applet, so the label and that text belong together.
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
