// kelmset's resources: dialog templates, control ids, string ids.
#pragma once

#include "platform/mfc/afxwin.h"

namespace kelmset {

// Gives the numbers that tie kelmset's dialog templates and string table to the code that looks
// them up. Dialogs, controls and strings are separate number spaces, so 102 can be both
// IDD_RESOURCES and IDS_RESTART_QUESTION. RegisterResources binds the numbers to their texts and
// controls, and has to run before a dialog is opened or a string is loaded.
inline constexpr UINT IDD_ABOUTBOX = 100;
inline constexpr UINT IDD_RESOURCES = 102;
inline constexpr UINT IDR_MAINFRAME = 128;
// Windows keeps the low four bits of a system-menu command for itself, so this id has to be a
// multiple of 16 and below 0xF000.
inline constexpr UINT IDM_ABOUTBOX = 16;

inline constexpr int IDC_RESOURCES_GROUP = 1004;
// Memory, controller I/O, modem I/O and interrupt each get the same set of label, drop list, edit
// box and spin button; the COM port has only a label and a list.
inline constexpr int IDC_MEMORY_LABEL = 1005, IDC_MEMORY_LIST = 1029, IDC_MEMORY_EDIT = 1015, IDC_MEMORY_SPIN = 1016;
inline constexpr int IDC_CTRL_LABEL = 1008, IDC_CTRL_LIST = 1030, IDC_CTRL_EDIT = 1021, IDC_CTRL_SPIN = 1022;
inline constexpr int IDC_MODEM_LABEL = 1006, IDC_MODEM_LIST = 1031, IDC_MODEM_EDIT = 1019, IDC_MODEM_SPIN = 1020;
inline constexpr int IDC_IRQ_LABEL = 1007, IDC_IRQ_LIST = 1032, IDC_IRQ_EDIT = 1017, IDC_IRQ_SPIN = 1018;
inline constexpr int IDC_COM_LABEL = 1014, IDC_COM_LIST = 1036;
inline constexpr int IDC_CS_GROUP = 1009, IDC_CS_NAME_LABEL = 1010, IDC_CS_NAME = 1011;
inline constexpr int IDC_CS_VERSION_LABEL = 1012, IDC_CS_VERSION = 1013;
inline constexpr int IDC_STATUS = 1033;
// 1013 is also IDC_CS_VERSION. The two do not clash because they sit in different dialogs and a
// control id is looked up within its own dialog.
inline constexpr int IDC_ABOUT_PRODUCT = 1003, IDC_ABOUT_VERSION = 1013, IDC_ABOUT_LEGAL = 1002;

// Strings.
inline constexpr UINT IDS_ABOUTBOX = 101;
inline constexpr UINT IDS_RESTART_QUESTION = 102;
inline constexpr UINT IDS_RESOURCES_NEXT_START = 103;
inline constexpr UINT IDS_CONFIG_REMOVED = 104;
inline constexpr UINT IDS_RESTART_FAILED = 105;
inline constexpr UINT IDS_NT4_ONLY = 106;
inline constexpr UINT IDS_AUTO = 107;
inline constexpr UINT IDS_SHORT_PROD = 108;
inline constexpr UINT IDS_MODEM_DRIVER = 109;
inline constexpr UINT IDS_CONFIG_NOT_REMOVED = 110;
inline constexpr UINT IDS_PROGRAM_DIR_ERROR = 111;
// Limits are kept as text, like the INI values they can stand in for, so they must be parsed
// before use. Memory has no such triple.
inline constexpr UINT IDS_MODEM_IO_MIN = 5004, IDS_MODEM_IO_MAX = 5005, IDS_MODEM_IO_STEP = 5006;
inline constexpr UINT IDS_IRQ_MIN = 5008, IDS_IRQ_MAX = 5009, IDS_IRQ_STEP = 5010;
inline constexpr UINT IDS_CBMODEM_SYS = 5012;
inline constexpr UINT IDS_CTRL_IO_MIN = 5013, IDS_CTRL_IO_MAX = 5014, IDS_CTRL_IO_STEP = 5015;
// This key is the parent of the Parameters and Enum keys below, each spelled out in full, so a new
// service name must be entered in all of them and in the event-log key.
inline constexpr UINT IDS_REG_CBMODEM = 5050;
inline constexpr UINT IDS_REG_CBMODEM_PARAMS = 5100;
inline constexpr UINT IDS_REG_EVENTLOG_CBMODEM = 5150;
inline constexpr UINT IDS_UNINST = 5155;
inline constexpr UINT IDS_REG_CBMODEM_ENUM = 5156;
// Switches are looked for in upper-cased arguments, so these words must stay in upper case to
// match.
inline constexpr UINT IDS_SILENT = 5159;
inline constexpr UINT IDS_NOREBOOT = 5160;
inline constexpr UINT IDS_CIS_TORVA2 = 5161;
inline constexpr UINT IDS_MODEM_DESC = 5162;
inline constexpr UINT IDS_MFG = 5163;
inline constexpr UINT IDS_TITLE = 5164;
inline constexpr UINT IDS_INF_NAME = 5166;
inline constexpr UINT IDS_DEVICESPECIFIC = 5167;
inline constexpr UINT IDS_SETTINGS = 5168;
inline constexpr UINT IDS_MODEM_GUID = 5169;
inline constexpr UINT IDS_INF_SERVICE = 5170;
inline constexpr UINT IDS_SERIAL_KEY = 5171;
inline constexpr UINT IDS_SERIAL_DRIVER_FILE = 5172;
inline constexpr UINT IDS_NOT_ADMIN = 5173;
inline constexpr UINT IDS_PRIV_UNKNOWN = 5174;
inline constexpr UINT IDS_ZOLM4418_PARAMS = 5178;
inline constexpr UINT IDS_REGISTRY_ERROR = 5179;
inline constexpr UINT IDS_INSTRUCTIONS = 5180;
inline constexpr UINT IDS_INSTRUCTIONS_CAPTION = 5181;
inline constexpr UINT IDS_DEFAULT_MODEM_IO = 5183;
inline constexpr UINT IDS_DEFAULT_IRQ = 5184;
inline constexpr UINT IDS_DEFAULT_CTRL_IO = 5185;
inline constexpr UINT IDS_DEFAULT_MEMORY = 5186;
inline constexpr UINT IDS_DETECT_STATUS = 5187;
inline constexpr UINT IDS_INSTALL_NEW_MODEM = 5188;
inline constexpr UINT IDS_MODEMS_PROPERTIES = 5189;
inline constexpr UINT IDS_CURRENT_SETTINGS = 5190;
inline constexpr UINT IDS_SOFTEX_MODEM_DRIVER = 5191;
inline constexpr UINT IDS_DRIVER_NOT_FOUND = 5192;
inline constexpr UINT IDS_SOFTEX_INF_MISSING = 5193;
inline constexpr UINT IDS_SOFTEX_INF_NAME = 5194;
// The number 5198 is also quoted in the comment on ShowInstallFailure, which puts the reason after
// this text.
inline constexpr UINT IDS_INSTALL_ERROR = 5198;
inline constexpr UINT IDS_SAME_MODEM = 5199;
inline constexpr UINT IDS_CHANGE_PORT_FAILED = 5200;
inline constexpr UINT IDS_SERVICES_KEY = 5202;
// Failures of an installation, each shown after IDS_INSTALL_ERROR.
inline constexpr UINT IDS_MEDIUM_FILE_MISSING = 5210;
inline constexpr UINT IDS_MEDIUM_INF_DAMAGED = 5211;
// Takes the file first and the section second; IDS_SERVICE_INCOMPLETE takes them the other way
// round.
inline constexpr UINT IDS_MEDIUM_INF_SECTION = 5212;
inline constexpr UINT IDS_COPY_FAILED = 5213;
inline constexpr UINT IDS_NO_FREE_RESOURCE = 5214;
inline constexpr UINT IDS_MODEM_NOT_ADDED = 5215;
inline constexpr UINT IDS_SERVICE_INCOMPLETE = 5216;
// A typed resource value the dialog does not offer (shown alone).
inline constexpr UINT IDS_RESOURCE_NOT_OFFERED = 5217;

// Registers the string table and the two dialog templates.
void RegisterResources();

}  // namespace kelmset
