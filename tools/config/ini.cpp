// The program's INI file (TORVA.INI beside the program) and its directory.
#include <cstring>
#include <vector>

#include "platform/win32/winbase.h"
#include "tools/common/driver_name.h"
#include "tools/config/kelmset.h"

namespace kelmset {

// Reads a modem driver's name from the INI section, under a key chosen by card_services, and sorts
// it into absent, refused or given, so that callers can stop, report or fall back.
const programs::IniSection& Ini() {
    static const programs::IniSection section{"TORVA.INI", "kelmset"};
    return section;
}

namespace {

const char* driver_key(bool card_services) { return card_services ? "SOFTEX_MODEM_DRIVER" : "MODEM_DRIVER"; }

}  // namespace

// Writes name only for kGiven; otherwise the caller's string stays as it was.
DriverNameRead ReadDriverName(bool card_services, CString* name) {
    CString value = IniRead(driver_key(card_services), programs::kDriverNameBuffer);
    // A key with an empty value counts as absent, not refused.
    if (IsAbsent(value) || value.IsEmpty()) return DriverNameRead::kAbsent;
    if (!programs::IsDriverName(value)) return DriverNameRead::kRefused;
    *name = value;
    return DriverNameRead::kGiven;
}

// A refused name also gives the resource string, without a message, so InstallModem tests for
// kRefused beforehand.
CString DriverNameOrDefault(bool card_services) {
    CString name;
    if (ReadDriverName(card_services, &name) == DriverNameRead::kGiven) return name;
    return LoadText(card_services ? IDS_SOFTEX_MODEM_DRIVER : IDS_MODEM_DRIVER);
}

void ShowDriverNameRefused(bool card_services) {
    CString text;
    text.Format("Ini Error\n\n%s in TORVA.INI is not a driver name of 1 to %u letters, digits, '_', '-' or '.'.",
                driver_key(card_services), static_cast<unsigned>(programs::kMaxDriverName));
    AfxMessageBox(text, MB_ICONSTOP);
}

}  // namespace kelmset
