// Rinsero's resources: dialog templates, control ids, string ids.
#pragma once

#include "platform/mfc/afxwin.h"

namespace rinsero {

inline constexpr UINT IDD_RINSERO = 103;
inline constexpr UINT IDD_INSTRUCTIONS = 136;
inline constexpr UINT IDI_RINSERO = 135;  // the program's icon
inline constexpr int IDC_TITLE = 1007, IDC_VERSION = 1008, IDC_INSTRUCTIONS = 1009, IDC_MODEM_LABEL = 1011,
                     IDC_MODEM_COMBO = 1010, IDC_REMOVE = 3, IDC_STATUS = 1002, IDC_APPLET_TEXT = 1006,
                     IDC_NEXT = 1005;

// Strings: texts shown.
inline constexpr UINT IDS_APPLET_INSTRUCTIONS = 103;
inline constexpr UINT IDS_CONFIRM_REMOVE = 104;
inline constexpr UINT IDS_REMOVING = 105;
inline constexpr UINT IDS_REMOVAL_COMPLETE = 107;
inline constexpr UINT IDS_REMOVAL_ABORTED = 108;
inline constexpr UINT IDS_OS_UNKNOWN = 109;
inline constexpr UINT IDS_DRIVERS_NOT_REMOVED = 110;
inline constexpr UINT IDS_REGISTRY_NOT_UPDATED = 111;
inline constexpr UINT IDS_REMOVAL_INCOMPLETE = 112;
inline constexpr UINT IDS_APPLET_LAUNCHED = 126;
inline constexpr UINT IDS_CLICK_REMOVE = 127;
inline constexpr UINT IDS_DELETING_DRIVERS = 130;
inline constexpr UINT IDS_TITLE = 132;
inline constexpr UINT IDS_INSTRUCTIONS = 133;
inline constexpr UINT IDS_NO_WINDOWS_2000 = 134;
inline constexpr UINT IDS_PRIV_UNKNOWN = 135;
inline constexpr UINT IDS_NOT_ADMIN = 136;
inline constexpr UINT IDS_NO_MODEM_INSTALLED = 137;
inline constexpr UINT IDS_INI_MISSING = 146;
inline constexpr UINT IDS_PROGRAM_DIR_ERROR = 165;

// Strings: the defaults of RINSERO.INI's keys (the key's name after IDS_).
inline constexpr UINT IDS_INF_NAME = 102;
inline constexpr UINT IDS_ZOLM4418_SYS = 113;
inline constexpr UINT IDS_ZOLM4418_VXD = 114;
inline constexpr UINT IDS_ZOLP4418_VXD = 115;
inline constexpr UINT IDS_ZOLC4418_VXD = 116;
inline constexpr UINT IDS_ZOL44180_INF = 117;
inline constexpr UINT IDS_ZOLK4418_SYS = 118;
inline constexpr UINT IDS_ZOL4418A_INF = 119;
inline constexpr UINT IDS_SHORT_MANUFACTURER = 122;
inline constexpr UINT IDS_CIS_STRING = 123;
inline constexpr UINT IDS_CIS_STRING_SLASH = 125;
inline constexpr UINT IDS_ZOL44180_SOFTEX_INF = 128;
inline constexpr UINT IDS_SOFTEX_SYS = 129;  // ZOLM4418_SOFTEX_SYS and ZOL44180_SOFTEX_SYS
inline constexpr UINT IDS_ENABLER_SYS = 131;
inline constexpr UINT IDS_KELMEN = 141;
inline constexpr UINT IDS_98SE_PARENT_INF = 142;
inline constexpr UINT IDS_98SE_CHILD_INF = 143;
inline constexpr UINT IDS_98SE_SYS = 144;
inline constexpr UINT IDS_ZOLS4418 = 157;  // also the card-services service of HALVEN3
inline constexpr UINT IDS_ZOLM4418_KEY = 162;

// Strings: the card models' product names (PRODUCT_NAME's default is TORVA2's).
inline constexpr UINT IDS_PRODUCT_HALVEN3 = 147;
inline constexpr UINT IDS_PRODUCT_HALVEN2 = 148;
inline constexpr UINT IDS_PRODUCT_HALVEN1 = 149;
inline constexpr UINT IDS_PRODUCT_TORVA1 = 151;
inline constexpr UINT IDS_PRODUCT_TORVA2 = 124;

// Strings: the services that mark a model installed on Windows NT 4.0.
inline constexpr UINT IDS_SERVICE_TARNNT3 = 152;
inline constexpr UINT IDS_SERVICE_TARNNT2 = 153;
inline constexpr UINT IDS_SERVICE_TARNNT = 154;
inline constexpr UINT IDS_SERVICE_TARNNT4 = 155;
inline constexpr UINT IDS_SERVICE_TARNCS3 = 157;
inline constexpr UINT IDS_SERVICE_TARNCS2 = 158;
inline constexpr UINT IDS_SERVICE_TARNCS = 159;
inline constexpr UINT IDS_SERVICE_TARNCS4 = 160;
inline constexpr UINT IDS_SERVICE_ZOLS4418 = 161;

// Strings: registry paths.
inline constexpr UINT IDS_SERIAL_KEY = 163;
inline constexpr UINT IDS_SERVICES_KEY = 164;

// Strings: the Softex port entries that could not be restored.
inline constexpr UINT IDS_SOFTEX_PORTS_KEPT = 166;

// Registers the string table and the two dialog templates.
void RegisterResources();

}  // namespace rinsero
