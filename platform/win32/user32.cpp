// USER32's window lookup and the restart of Windows.
#include "platform/win32/stand_in.h"

// The control panel stand-in runs to its end inside WinExec: no window of it
// is left to find afterwards.
HWND FindWindow(LPCSTR, LPCSTR) { return nullptr; }

BOOL ExitWindowsEx(UINT uFlags, DWORD) {
    win32sim::record_exit_windows(uFlags | 0x80000000u);
    return TRUE;
}
