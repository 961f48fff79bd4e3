// What kelmset and Rinsero do alike: the program's directory and its INI
// file, the string table, the administrator check, the end of the program
// with an exit code, and the registry walks both make (subkeys, the modem
// class, SERIALCOMM, a port entry moved between services).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/mfc/afxwin.h"
#include "platform/win32/winreg.h"

namespace programs {

// ---------------------------------------------------------------- directory, INI file, strings

// The program directory: the running executable's path cut before its last
// backslash; false (and empty) when the path does not fit the platform's
// path limit.
bool GetModuleDirectory(CString* directory);

// "NONE": the marker of an absent key (a value that reads "NONE" is absent).
bool IsAbsent(const CString& value);
// A value used as a file or key name: not empty, and no path separator or
// drive that would lead it out of its folder or key.
bool IsPlainName(const CString& value);
// The string-table text.
CString LoadText(UINT id);

// One section of the INI file beside the program, read with the
// private-profile calls each time a value is needed.
struct IniSection {
    const char* file;  // e.g. "TORVA.INI"
    CString section;

    // The value, or marker when the key is absent or reads "NONE"; at most
    // size - 1 characters.
    CString Read(const char* key, DWORD size, const char* marker = "NONE") const;
    // The value, or the string-table default when absent or empty.
    CString OrString(const char* key, DWORD size, UINT default_id) const;
    // As OrString, for a file or key name: one that is not plain counts as
    // absent.
    CString NameOrString(const char* key, DWORD size, UINT default_id) const;
};

// ---------------------------------------------------------------- the user's rights

enum class Privilege { kAdministrator, kNotAdministrator, kUnknown };
// The logged-on user's level, asked of NETAPI32 on Windows NT 4.0: not an
// administrator on another system or when the name cannot be converted;
// unknown when NETAPI32 cannot be asked or gives no answer (the program
// says so and ends).
Privilege UserPrivilege();

// ---------------------------------------------------------------- the end of the program

// Ends the program with an exit code: throws ProgramExit, which the host
// (or a test) catches at the top, saves the machine and ends. Dialogs and
// the terminal unwind on the way.
struct ProgramExit {
    int code;
};
[[noreturn]] void ExitProgram(int code);
// Runs the application with its command line (the arguments after the
// program's path); the code it ended with (ExitProgram), or 0 when it ended
// as a dialog program does. With a name, an ended program is said on
// standard output ("== NAME ends with exit code N").
int RunProgram(CWinApp& app, const std::string& arguments, const char* name = nullptr);

// ---------------------------------------------------------------- registry walks

// Each subkey name (up to 255 characters) of key, in order, until visit
// returns false. A visit that deletes a subkey returns false.
void ForEachSubkey(HKEY key, const std::function<bool(const char* name)>& visit);

// Each instance of the modem class at class_path (below
// HKEY_LOCAL_MACHINE), opened with access; the class key (opened with the
// same access) is there for a visit that deletes an instance and returns
// false. False when the class key cannot be opened.
using ModemInstanceVisit = std::function<bool(HKEY cls, const char* name, HKEY instance)>;
bool ForEachModemInstance(const char* class_path, REGSAM access, const ModemInstanceVisit& visit);
// The Windows NT modem class key (Control\Class\{4D36E96D-...}).
extern const char* const kModemClassNt;

// Each text value of HARDWARE\DEVICEMAP\SERIALCOMM (name up to 255
// characters, data up to 511 bytes), opened with access, until visit
// returns false; a visit that deletes the value returns false. False when
// the key cannot be opened.
using SerialCommVisit = std::function<bool(HKEY key, const char* name, const char* port)>;
bool ForEachSerialComm(REGSAM access, const SerialCommVisit& visit);

// A REG_SZ value read into size bytes; false when absent, of another type
// or longer.
bool ReadText(HKEY key, const char* name, std::size_t size, std::string* text);

// Moves the subkey name of from, with its values (names up to 127
// characters, data up to 512 bytes), to a subkey of the same name under to.
// An entry that cannot go whole (a subkey, or a value beyond those limits)
// or whose copy or deletion fails stays where it was, and nothing of it is
// left under to (a key of that name already under to keeps its own values);
// false then.
bool MoveKey(HKEY from, HKEY to, const char* name);

// Moves each Softex port entry (a subkey whose name begins with "ZZZ") of
// from that chosen picks (given the entry opened for reading) to to, with
// MoveKey. The enumeration starts again after each move. Without kept, a
// move that fails ends it with false; with kept, an entry that cannot be
// moved stays, is named in kept, and the others still go (false when any
// stayed).
bool MovePortEntries(HKEY from, HKEY to, const std::function<bool(HKEY entry)>& chosen,
                     std::vector<std::string>* kept = nullptr);

}  // namespace programs
