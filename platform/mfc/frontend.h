// Dialog-framework stand-in: the front ends that show dialogs and message
// boxes and bring back what the user did.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "platform/mfc/afxwin.h"

namespace mfcsim {

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // Runs a modal dialog that has been initialised until it ends.
    virtual void run_dialog(CDialog& dialog) = 0;
    // Shows a message box; returns the button chosen (IDOK, IDYES, ...).
    virtual int message_box(const std::string& text, const std::string& caption, UINT type) = 0;
    // A dialog that ended while it was being initialised.
    virtual void dialog_ended_early(CDialog& dialog, int result) = 0;
};

// Each dialog and message box printed and completed with its default button.
std::unique_ptr<FrontEnd> make_default_front_end(std::ostream& out);
// Actions read from a script; a transcript of every dialog and message box
// and of each action goes to out. Script lines (blank lines and lines
// starting with '#' are skipped):
//   select ID TEXT     choose the drop-down list entry TEXT
//   type ID TEXT       set an edit field's text
//   spin ID DELTA      click a spin button (DELTA +1 up, -1 down)
//   click ID           press a button (1 OK, 2 Cancel)
//   syscommand ID      a system-menu command (16 About)
//   answer BUTTON      the answer to the next message box: OK, Cancel, Yes, No
// A message box takes the next line when it is an answer, else its default
// button; a dialog whose script has ended takes its default button.
std::unique_ptr<FrontEnd> make_script_front_end(const std::string& script, std::ostream& out);
// The terminal: draws the dialog one line per control, labelled with the
// dialog's own texts, a drop-down list as its selected entry, and a key
// line: Tab and Shift-Tab between controls, Up and Down to change a list or
// a spin button, Space (or F4) for a list's choices, typing in edit fields,
// Enter for the default or the focused button, Esc for Cancel, F1 for the
// system menu's command (the About box). Escape sequences are decoded whole:
// an arrow key is never Esc. Message boxes show their buttons and keys.
// in and out are the terminal's descriptors; the screen is 80 x 24 or
// larger (a shorter one scrolls to the focused control).
std::unique_ptr<FrontEnd> make_terminal_front_end(int in_fd, int out_fd);

// A program's front end: the script's when a script file is given, the
// terminal's when standard input and output are a terminal, else the
// default buttons (transcripts to standard output). False with a message
// when the script cannot be read.
bool use_program_front_end(const std::string& script_file, std::string* error);

void set_front_end(std::unique_ptr<FrontEnd> front_end);
FrontEnd& front_end();

// The application's title (message-box caption).
void set_app_title(const std::string& title);

// Runs the application: InitInstance with the command line. Returns the
// process exit code (0).
int run_app(CWinApp& app, const std::string& command_line);

// Forgets the string table, the templates, the front end and the title
// (the test rig, between tests).
void reset();

// How a control shows in a transcript: "[1036] list COM3 {COM3, COM4}".
std::string describe(const CWnd& control);
// "OK", "Cancel", "Yes", "No".
const char* button_name(int id);

}  // namespace mfcsim
