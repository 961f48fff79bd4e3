// The front ends of the dialog framework.
#include "platform/mfc/frontend.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>

namespace mfcsim {

// Declared here by hand because reset() at the foot of the file calls it before it drops the front
// end and the title.
void reset_framework();

namespace {

// The one active front end, owned here. It stays null until set_front_end() stores one or
// front_end() makes the default, and it is null again after reset().
std::unique_ptr<FrontEnd> g_front_end;
// Stands in for an empty message box caption; set by set_app_title() and emptied by reset().
std::string g_title;

// The mask keeps the icon bits of a message box type and drops the button bits, so combined flags
// still match one case. A type with no icon, or one not listed, gives "none".
std::string icon_name(UINT type) {
    switch (type & 0xF0) {
        case MB_ICONSTOP: return "stop";
        case MB_ICONQUESTION: return "question";
        case MB_ICONEXCLAMATION: return "exclamation";
        case MB_ICONINFORMATION: return "information";
        default: return "none";
    }
}

// The order matters to the callers: the first button is the default answer in all the front ends,
// and the last is what Esc gives in the terminal when there are several. An unlisted type falls
// back to OK alone, so the list is not empty and front() and back() are valid on it.
std::vector<int> buttons_of(UINT type) {
    switch (type & 0xF) {
        case MB_OKCANCEL: return {IDOK, IDCANCEL};
        case MB_YESNO: return {IDYES, IDNO};
        default: return {IDOK};
    }
}

std::string caption_or_title(const std::string& caption) { return caption.empty() ? g_title : caption; }

// Writes one header line with caption, icon and buttons, then the text line by line behind a bar,
// so that message text cannot be mistaken for the header or for an action line starting with ">".
// An empty text leaves the header alone.
void print_message_box(std::ostream& out, const std::string& text, const std::string& caption, UINT type) {
    out << "== message box \"" << caption_or_title(caption) << "\" [" << icon_name(type) << "]";
    for (int b : buttons_of(type)) out << " " << button_name(b);
    out << "\n";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) out << "  | " << line << "\n";
}

// Prints the dialog as it stands at the call. Hidden controls are left out, so a listing changes
// when the program shows or hides something before the dialog runs.
void print_dialog(std::ostream& out, CDialog& dialog) {
    out << "== dialog " << dialog.template_id() << " \"" << dialog.text_ << "\"\n";
    for (const auto& control : dialog.controls())
        if (control->visible_) out << "  " << describe(*control) << "\n";
}

// Each dialog and message box printed and completed with its default button.
class DefaultFrontEnd : public FrontEnd {
public:
    // Keeps a reference to the stream and not a copy, so the stream must outlive the front end.
    explicit DefaultFrontEnd(std::ostream& out) : out_(out) {}
    void run_dialog(CDialog& dialog) override {
        print_dialog(out_, dialog);
        out_ << "> click " << dialog.default_button() << " (default)\n";
        dialog.click(dialog.default_button());
        // A click need not end the dialog, since its handler may refuse or just do some work.
        // Ending it with IDCANCEL here means that an unattended run gets past the dialog instead
        // of waiting for input that will not come.
        if (!dialog.ended()) dialog.EndDialog(IDCANCEL);
    }
    int message_box(const std::string& text, const std::string& caption, UINT type) override {
        print_message_box(out_, text, caption, type);
        // The first button counts as the default: OK for OK/Cancel, Yes for Yes/No.
        int answer = buttons_of(type).front();
        out_ << "> " << button_name(answer) << " (default)\n";
        return answer;
    }
    // The program ended the dialog while making it (a SILENT run): nothing
    // was shown and nothing was done with it, so nothing is printed.
    void dialog_ended_early(CDialog&, int) override {}

protected:
    std::ostream& out_;
};

// Plays a prepared list of actions against the dialogs and message boxes, echoing each one. All of
// them draw on one queue: lines starting with "answer " are for message boxes, the others for
// dialogs. When the next line is of the wrong kind or the queue is empty, the default button is
// used.
class ScriptFrontEnd : public DefaultFrontEnd {
public:
    ScriptFrontEnd(const std::string& script, std::ostream& out) : DefaultFrontEnd(out) {
        std::istringstream lines(script);
        std::string line;
        while (std::getline(lines, line)) {
            // A script saved with CRLF line ends would otherwise carry a '\r' into entry names and
            // typed text, and comparisons would fail.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::size_t a = line.find_first_not_of(" \t");
            if (a == std::string::npos || line[a] == '#') continue;
            // Leading blanks go, so that is_answer() can test the very start of the line. Trailing
            // blanks stay and count as part of an entry name, typed text or answer.
            lines_.push_back(line.substr(a));
        }
    }

    void run_dialog(CDialog& dialog) override {
        print_dialog(out_, dialog);
        while (!dialog.ended()) {
            // An answer at the front means that the script has no more actions for this dialog. It
            // is left in the queue for the next message box, and the dialog is finished with its
            // default button.
            if (lines_.empty() || is_answer(lines_.front())) {
                out_ << "> click " << dialog.default_button() << " (end of script: default)\n";
                dialog.click(dialog.default_button());
                // As with the default front end, a click that leaves the dialog open is followed
                // by a forced cancel, so the loop cannot hang at the end of the script.
                if (!dialog.ended()) dialog.EndDialog(IDCANCEL);
                break;
            }
            std::string line = lines_.front();
            // The line is taken off before it is acted on. If the action makes the program open a
            // message box, that box looks at the front of the same queue and must find its own
            // answer there, not the click that opened it.
            lines_.pop_front();
            out_ << "> " << line << "\n";
            act(dialog, line);
        }
    }

    // Takes the front line only if it is an answer; any other line is left for the dialog it
    // belongs to. Without an answer the first button is returned.
    int message_box(const std::string& text, const std::string& caption, UINT type) override {
        print_message_box(out_, text, caption, type);
        std::vector<int> buttons = buttons_of(type);
        if (!lines_.empty() && is_answer(lines_.front())) {
            // Skips the 7 characters of "answer ", so "answer yes" leaves "yes", which matches the
            // button "Yes" because both sides are put in upper case.
            std::string want = lines_.front().substr(7);
            lines_.pop_front();
            for (int b : buttons) {
                if (upper(want) == upper(button_name(b))) {
                    out_ << "> " << button_name(b) << "\n";
                    return b;
                }
            }
            // The unmatched answer has already left the queue, so it cannot be applied to a later
            // box by mistake; this box falls through to its default.
            out_ << "! no button \"" << want << "\": default\n";
        }
        out_ << "> " << button_name(buttons.front()) << " (default)\n";
        return buttons.front();
    }

private:
    static std::string upper(std::string t) {
        // The cast to unsigned char is needed because toupper() is undefined for negative values
        // other than EOF, which a plain char can hold for bytes above 127.
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    }
    static bool is_answer(const std::string& line) { return line.rfind("answer ", 0) == 0; }

    // Splits a line into verb, number and the rest, then carries it out on the dialog. "select
    // 1003 Fast mode" gives the verb "select", the id 1003 and the rest "Fast mode". What cannot
    // be done is reported with a "!" line and the script goes on.
    void act(CDialog& dialog, const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        // If no number follows the verb, id ends up 0 and the failed stream leaves rest empty.
        int id = 0;
        in >> verb >> id;
        std::string rest;
        std::getline(in, rest);
        // Removes just the one blank that separates the number from the text; further blanks
        // belong to the text.
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        CWnd* control = dialog.GetDlgItem(id);
        if (verb == "click") {
            if (!dialog.click(id)) out_ << "! click refused\n";
        } else if (verb == "syscommand") {
            dialog.OnSysCommand(static_cast<UINT>(id), 0);
        } else if (verb == "spin") {
            if (!dialog.spin(id, std::atoi(rest.c_str()))) out_ << "! spin refused\n";
            // Printed even after a refusal, so the transcript shows the values as they now stand.
            show_changes(dialog);
        } else if (verb == "select") {
            auto* list = dynamic_cast<CComboBox*>(control);
            // A start of -1 searches from the first entry. An id that is no drop-down list gives
            // CB_ERR too, so a wrong id and an unknown entry end in the same message.
            int index = list == nullptr ? CB_ERR : list->FindStringExact(-1, rest.c_str());
            if (index == CB_ERR || !dialog.select(id, index)) out_ << "! no entry \"" << rest << "\"\n";
        } else if (verb == "type") {
            // The cast is tested first: it also yields null when the dialog has no such control,
            // which keeps the two member accesses after it from running on a null pointer.
            if (dynamic_cast<CEdit*>(control) == nullptr || !control->visible_ || control->disabled_)
                out_ << "! no edit field " << id << "\n";
            else
                control->SetWindowText(rest.c_str());
        } else {
            out_ << "! unknown action\n";
        }
    }

    // Lists only visible edit fields and spin buttons, the kinds whose values a spin step is
    // expected to change.
    void show_changes(CDialog& dialog) {
        for (const auto& control : dialog.controls())
            if (control->visible_ && (control->kind_ == ControlKind::Edit || control->kind_ == ControlKind::Spin))
                out_ << "  " << describe(*control) << "\n";
    }

    // Actions not yet played, oldest first. The queue lives as long as the front end, so one
    // script runs across several dialogs and message boxes.
    std::deque<std::string> lines_;
};

// ---------------------------------------------------------------- terminal

// The terminal: one line per control, labelled with the dialog's own texts;
// a drop-down list shows its selected entry and opens its choices on
// demand; a key line says what the keys do. Fits 80 x 24 and scrolls the
// dialog when the terminal is shorter.
class TerminalFrontEnd : public FrontEnd {
public:
    // The descriptors are only borrowed: nothing here closes them.
    TerminalFrontEnd(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}

    // Each round lays the dialog out afresh, draws it, reads one key and acts on it. Handlers may
    // show, hide or disable controls, so no row is kept from one round to the next. Keys are
    // tested from general to particular: the branch that types into an edit field comes last and
    // sees only what the others left.
    void run_dialog(CDialog& dialog) override {
        // Restores the terminal when it goes out of scope. If a box opens while this dialog runs,
        // the inner guard saves and restores the raw settings, and the outer one brings back the
        // user's own.
        RawMode raw(in_);
        std::size_t focus = 0;
        while (!dialog.ended()) {
            std::vector<Row> rows = layout(dialog);
            // Indexes into rows of the lines that can take the focus. focus counts in this list,
            // not in rows, so Tab steps over texts, titles and disabled controls.
            std::vector<std::size_t> stops;
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i].focusable) stops.push_back(i);
            if (stops.empty()) break;
            // The last action may have left fewer stops; the remainder brings focus back into
            // range before it is used as an index.
            focus %= stops.size();
            const Row& row = rows[stops[focus]];
            draw(dialog, rows, stops[focus]);
            const int key = read_key();
            CWnd* c = row.control;
            auto* list = dynamic_cast<CComboBox*>(c);
            if (key == kEof || key == kEsc) {
                dialog.click(IDCANCEL);
            } else if (key == '\t' || (key == kRight && c->kind_ == ControlKind::Button)) {
                focus = (focus + 1) % stops.size();
            } else if (key == kBackTab || (key == kLeft && c->kind_ == ControlKind::Button)) {
                // Adding the size before subtracting 1 keeps the unsigned value from going below
                // zero: with 4 stops, focus 0 goes to (0 + 4 - 1) % 4 = 3.
                focus = (focus + stops.size() - 1) % stops.size();
            } else if (key == kF1) {
                // F1 runs the first entry of the system menu that is no separator, the same one
                // that draw() names in the key line.
                if (CMenu* menu = dialog.GetSystemMenu(FALSE))
                    for (const CMenu::Item& item : menu->items)
                        if ((item.flags & MF_SEPARATOR) == 0) {
                            dialog.OnSysCommand(item.id, 0);
                            break;
                        }
            } else if (key == '\r' || key == '\n') {
                // On a button Enter presses that button; on any other control it presses the
                // dialog's default one.
                dialog.click(c->kind_ == ControlKind::Button ? c->id_ : dialog.default_button());
            } else if (key == ' ' && c->kind_ == ControlKind::Button) {
                dialog.click(c->id_);
            } else if (list != nullptr && (key == ' ' || key == kF4 || key == kAltDown)) {
                choose(dialog, *list, row.label);
            } else if (list != nullptr && (key == kUp || key == kDown || key == kLeft || key == kRight)) {
                // Steps from the current entry without checking the ends; whether the new index is
                // accepted is up to select().
                dialog.select(list->id_, list->GetCurSel() + (key == kUp || key == kLeft ? -1 : 1));
            } else if (row.spin != nullptr && (key == kUp || key == kDown)) {
                dialog.spin(row.spin->id_, key == kUp ? 1 : -1);  // Up raises the value
            } else if (c->kind_ == ControlKind::Edit) {
                if (key == 127 || key == 8) {
                    if (!c->text_.empty()) c->text_.pop_back();
                } else if (key >= 32 && key < 127) {
                    c->text_ += static_cast<char>(key);
                }
            }
        }
        // Resets the colours, clears the screen and puts the cursor at the top, so that output
        // after the dialog starts on an empty screen.
        write("\x1b[0m\x1b[2J\x1b[H");
    }

    int message_box(const std::string& text, const std::string& caption, UINT type) override {
        RawMode raw(in_);
        const std::vector<int> buttons = buttons_of(type);
        // With a single button Esc can only mean OK. Otherwise it gives the last button, Cancel or
        // No.
        const int escape = buttons.size() == 1 ? IDOK : buttons.back();
        std::size_t focus = 0;
        for (;;) {
            const std::size_t width = columns() - 1;
            std::vector<std::string> lines;
            lines.push_back(bar(caption_or_title(caption), width));
            lines.emplace_back();
            for (const std::string& line : wrap(text, width - 2)) lines.push_back("  " + line);
            lines.emplace_back();
            std::string keys = "  ";
            for (std::size_t i = 0; i < buttons.size(); ++i)
                keys += (i == focus ? "[<" : "[ ") + std::string(button_name(buttons[i])) + (i == focus ? ">]  " : " ]  ");
            lines.push_back(keys);
            std::string help = "Enter: " + std::string(button_name(buttons[focus])) + "  Esc: " + button_name(escape);
            if (buttons.size() > 1) help = "Tab or Left/Right: choose  " + help;
            // The button line is the last one pushed, so it is named as the line to keep in view
            // when a long text does not fit.
            show(lines, help, lines.size() - 1);
            const int key = read_key();
            if (key == '\t' || key == kRight || key == kDown) focus = (focus + 1) % buttons.size();
            if (key == kBackTab || key == kLeft || key == kUp) focus = (focus + buttons.size() - 1) % buttons.size();
            if (key == '\r' || key == '\n' || key == ' ') return buttons[focus];
            if (key == kEsc || key == kEof) return escape;
        }
    }

    // The dialog's work ended it before it was shown (a SILENT run): the
    // user has nothing to see of it.
    void dialog_ended_early(CDialog&, int) override {}

private:
    // Keys share one int with plain bytes: bytes are 0 to 255, special keys start at 1000, and the
    // negative values mean no input (kEof) and a sequence to ignore (kNone).
    static constexpr int kEof = -1, kNone = -2, kEsc = 27, kUp = 1000, kDown = 1001, kLeft = 1002, kRight = 1003,
                         kBackTab = 1004, kHome = 1005, kEnd = 1006, kPageUp = 1007, kPageDown = 1008, kF1 = 1009,
                         kF4 = 1010, kAltDown = 1011;

    // One line of the dialog: a control with its label, or a text.
    struct Row {
        std::string label;
        CWnd* control = nullptr;            // the line's control; null for a group title
        CSpinButtonCtrl* spin = nullptr;    // the spin button beside an edit field
        bool focusable = false;
    };

    // Switches a terminal to reading key by key for the lifetime of the object. If the descriptor
    // is no terminal, ok_ stays false and neither constructor nor destructor changes anything.
    struct RawMode {
        explicit RawMode(int fd) : fd_(fd) {
            ok_ = tcgetattr(fd_, &saved_) == 0;
            if (!ok_) return;
            termios raw = saved_;
            // Without ICANON bytes arrive before Enter is pressed, without ECHO keys do not spoil
            // the drawn screen, and without ISIG Ctrl-C arrives as a byte instead of a signal that
            // could leave the terminal raw.
            raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
            // Enter now arrives as '\r', and Ctrl-S and Ctrl-Q no longer stop and resume the
            // output.
            raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));
            // A read waits for at least one byte, with no time limit; read_byte_soon() changes
            // this pair for a moment.
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            tcsetattr(fd_, TCSANOW, &raw);
        }
        ~RawMode() {
            if (ok_) tcsetattr(fd_, TCSANOW, &saved_);
        }
        int fd_;
        bool ok_ = false;
        termios saved_{};
    };

    static std::string plain(const std::string& text) {  // "&Memory:" -> "Memory:"
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Drops the mark before an access key. Of a doubled "&&" the first is kept and the
            // second dropped, so "R&&D" becomes "R&D"; a single "&" at the very end stays.
            if (text[i] == '&' && i + 1 < text.size() && text[i + 1] != '&') continue;
            out += text[i];
        }
        return out;
    }

    // Lines of at most width characters: '\n' breaks, long lines wrap at a blank.
    static std::vector<std::string> wrap(const std::string& text, std::size_t width) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            while (!line.empty() && line.back() == '\r') line.pop_back();
            while (line.size() > width) {
                // The search starts at index width, so a piece may fill the width exactly. "one
                // two three" at width 8 finds the blank at 7 and gives "one two" and "three". A
                // word longer than the width is cut hard.
                std::size_t cut = line.rfind(' ', width);
                if (cut == std::string::npos || cut == 0) cut = width;
                lines.push_back(line.substr(0, cut));
                line = line.substr(cut);
                if (!line.empty() && line.front() == ' ') line.erase(0, 1);
            }
            lines.push_back(line);
        }
        while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
        return lines;
    }

    // For a width of 20 and the title "Setup", "== Setup " takes 9 characters and 11 "=" fill the
    // rest; a longer title is cut at the width.
    static std::string bar(const std::string& title, std::size_t width) {
        std::string line = "== " + title + " ";
        if (line.size() < width) line += std::string(width - line.size(), '=');
        return line.substr(0, width);
    }

    std::size_t columns() const {
        winsize ws{};
        // A failed query or a width under 40 is answered with 80, so callers can subtract small
        // margins without the unsigned result wrapping round. It is asked anew for every drawing,
        // which picks up a resized window.
        if (ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
        return 80;
    }
    std::size_t rows() const {
        winsize ws{};
        // The same for the height: at 10 rows or more, show() and choose() can take 2 and 4 lines
        // off and still have room.
        if (ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_row >= 10) return ws.ws_row;
        return 24;
    }

    // The dialog's lines in template order: a label goes with the visible
    // control after it (an edit field takes its spin button along); the
    // buttons share the last line.
    static std::vector<Row> layout(CDialog& dialog) {
        std::vector<Row> out;
        std::string label;
        const auto& controls = dialog.controls();
        for (std::size_t i = 0; i < controls.size(); ++i) {
            CWnd* c = controls[i].get();
            if (!c->visible_) continue;
            switch (c->kind_) {
                case ControlKind::Label:
                    if (!label.empty()) out.push_back(Row{"  " + label, nullptr, nullptr, false});
                    label = plain(c->text_);
                    break;
                case ControlKind::GroupBox:
                    if (!label.empty()) out.push_back(Row{"  " + label, nullptr, nullptr, false});
                    label.clear();
                    out.push_back(Row{"-- " + plain(c->text_) + " --", nullptr, nullptr, false});
                    break;
                case ControlKind::Spin:
                    // A spin button joins the edit field of the row just before it, unless that
                    // row already has one; Up and Down on the field then work it. Any other spin
                    // button gets its own row.
                    if (!out.empty() && out.back().control != nullptr && out.back().control->kind_ == ControlKind::Edit &&
                        out.back().spin == nullptr) {
                        out.back().spin = dynamic_cast<CSpinButtonCtrl*>(c);
                        break;
                    }
                    out.push_back(Row{label, c, dynamic_cast<CSpinButtonCtrl*>(c), !c->disabled_});
                    label.clear();
                    break;
                case ControlKind::Icon: break;
                case ControlKind::Button: out.push_back(Row{"", c, nullptr, !c->disabled_}); break;
                default:
                    out.push_back(Row{label, c, nullptr,
                                      !c->disabled_ && (c->kind_ == ControlKind::Edit ||
                                                        c->kind_ == ControlKind::DropList)});
                    label.clear();
                    break;
            }
        }
        if (!label.empty()) out.push_back(Row{"  " + label, nullptr, nullptr, false});
        return out;
    }

    // The value part of a row; the row must have a control, since the pointer is used without a
    // check.
    std::string value_of(const Row& row, bool focused) const {
        CWnd* c = row.control;
        if (auto* list = dynamic_cast<CComboBox*>(c)) {
            std::string v = list->GetCurSel() >= 0 ? list->items_[static_cast<std::size_t>(list->GetCurSel())] : "";
            // Pads short entries to 14 characters so the "v" marks line up: "Fast" gets 10 blanks.
            // Longer entries push the mark to the right.
            return "[" + v + std::string(v.size() < 14 ? 14 - v.size() : 0, ' ') + " v]" +
                   (focused ? "  " + std::to_string(list->GetCount()) + (list->GetCount() == 1 ? " choice" : " choices") +
                                  ": Space"
                            : "");
        }
        if (c->kind_ == ControlKind::Edit) {
            std::string v = "[" + c->text_ + (focused ? "_" : "") + "]";
            if (row.spin != nullptr && !row.spin->disabled_) v += " ^v";
            return v + (c->disabled_ ? " (unavailable)" : "");
        }
        return c->text_;
    }

    // Builds the whole screen as a list of lines, remembers which one holds the focus, and leaves
    // cutting and scrolling to show(). Buttons are gathered on the way and written as one line at
    // the end.
    void draw(CDialog& dialog, const std::vector<Row>& rows, std::size_t focus) {
        const std::size_t width = columns() - 1;
        std::vector<std::string> lines;
        lines.push_back(bar(dialog.text_, width));
        std::size_t focus_line = 0;
        std::string buttons;
        std::size_t label_width = 0;
        for (const Row& row : rows)
            if (row.control != nullptr && !row.label.empty()) label_width = std::max(label_width, row.label.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            const bool focused = i == focus;
            if (row.control != nullptr && row.control->kind_ == ControlKind::Button) {
                const std::string name = plain(row.control->text_);
                buttons += focused ? "[<" + name + ">]  " : "[ " + name + " ]  ";
                // The button line has no index yet, so the largest size_t marks the focus as being
                // there; it is replaced once that line has been added.
                if (focused) focus_line = static_cast<std::size_t>(-1);
                continue;
            }
            if (row.control == nullptr) {
                lines.push_back(row.label);
                continue;
            }
            // Brings all the heads to one length so the values line up: with label_width 8,
            // "Memory:" gets 10 - 7 = 3 blanks, which makes 2 + 7 + 3 = 12 characters.
            const std::string head = (focused ? "> " : "  ") + row.label +
                                     std::string(label_width + 2 - std::min(label_width + 2, row.label.size()), ' ');
            std::vector<std::string> value = row.control->kind_ == ControlKind::Text && row.label.empty()
                                                 ? wrap(row.control->text_, width - 2)
                                                 : wrap(value_of(row, focused), width - head.size());
            if (focused) focus_line = lines.size();
            if (row.label.empty() && row.control->kind_ == ControlKind::Text) {
                for (const std::string& v : value) lines.push_back("  " + v);
            } else {
                // Runs at least once, so that a label whose value wraps to nothing still gets its
                // line. Further lines are indented by the length of the head.
                for (std::size_t k = 0; k < value.size() || k == 0; ++k)
                    lines.push_back((k == 0 ? head : std::string(head.size(), ' ')) + (k < value.size() ? value[k] : ""));
            }
        }
        lines.emplace_back();
        lines.push_back("  " + buttons);
        if (focus_line == static_cast<std::size_t>(-1)) focus_line = lines.size() - 1;
        std::string help = "Tab: next  Up/Down: change  Space: choices  Enter: " + button_text(dialog, dialog.default_button()) +
                           "  Esc: " + button_text(dialog, IDCANCEL);
        if (CMenu* menu = dialog.GetSystemMenu(FALSE)) {
            for (const CMenu::Item& item : menu->items)
                if ((item.flags & MF_SEPARATOR) == 0) {
                    help += "  F1: " + plain(item.text);
                    break;
                }
        }
        show(lines, help, focus_line);
    }

    static std::string button_text(CDialog& dialog, int id) {
        CWnd* button = dialog.GetDlgItem(id);
        // Falls back to the standard name if the dialog has no such button, as with a dialog that
        // can be cancelled by Esc but shows no Cancel.
        return button != nullptr && button->kind_ == ControlKind::Button ? plain(button->text_) : button_name(id);
    }

    // The lines below each other with the key line at the foot; a window of
    // them when the terminal is shorter, so that the focused line shows.
    void show(const std::vector<std::string>& lines, const std::string& help, std::size_t focus_line) {
        const std::size_t width = columns() - 1;
        // One line is for the key line and one for the line break after the last row shown.
        const std::size_t room = rows() - 2;
        std::size_t first = 0;
        if (lines.size() > room && focus_line >= room) first = std::min(focus_line + 1 - room, lines.size() - room);
        std::string screen = "\x1b[0m\x1b[H\x1b[2J";
        for (std::size_t i = first; i < lines.size() && i < first + room; ++i)
            screen += lines[i].substr(0, width) + "\r\n";
        // Lines are one column short of the terminal, so writing the foot line in reverse video
        // does not run over the edge and scroll the screen.
        screen += "\x1b[" + std::to_string(rows()) + ";1H\x1b[7m" + help.substr(0, width) + "\x1b[0m";
        write(screen);
    }

    // The list's choices on a screen of their own: Up/Down, Page Up/Down,
    // Home/End, Enter takes the entry, Esc keeps the one selected.
    void choose(CDialog& dialog, CComboBox& list, const std::string& label) {
        if (list.GetCount() == 0) return;
        // A list with nothing selected opens at its first entry.
        std::size_t at = list.GetCurSel() < 0 ? 0 : static_cast<std::size_t>(list.GetCurSel());
        for (;;) {
            // The title, the position line and the two lines that show() keeps back make 4, so the
            // list scrolls here and show() need not scroll again.
            const std::size_t room = rows() - 4;
            const std::size_t count = list.items_.size();
            // Puts the chosen entry at the foot once it passes the first page: with room 20 and at
            // 25, first is 6 and entries 6 to 25 show.
            std::size_t first = at >= room ? at + 1 - room : 0;
            std::vector<std::string> lines;
            std::string name = label;
            while (!name.empty() && (name.back() == ':' || name.back() == ' ')) name.pop_back();
            lines.push_back(bar(name.empty() ? dialog.text_ : "Choose " + name, columns() - 1));
            for (std::size_t i = first; i < count && i < first + room; ++i)
                lines.push_back((i == at ? "> " : "  ") + list.items_[i]);
            lines.push_back("  (" + std::to_string(at + 1) + " of " + std::to_string(count) + ")");
            show(lines, "Up/Down, PgUp/PgDn: move  Enter: take  Esc: back", at - first + 1);
            const int key = read_key();
            if (key == kUp && at > 0) --at;
            if (key == kDown && at + 1 < count) ++at;
            if (key == kPageUp) at = at > room ? at - room : 0;
            // The clamp uses count - 1, which is valid because an empty list returned at the top.
            if (key == kPageDown) at = std::min(count - 1, at + room);
            if (key == kHome) at = 0;
            if (key == kEnd) at = count - 1;
            if (key == '\r' || key == '\n' || key == ' ') {
                dialog.select(list.id_, static_cast<int>(at));
                return;
            }
            if (key == kEsc || key == kEof) return;
        }
    }

    void write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // write() may accept only part of the text, so the loop goes on from what was taken.
            // An error gives up on the rest of this drawing.
            ssize_t n = ::write(out_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    int read_byte() {
        unsigned char c = 0;
        // End of input, an error and a timeout set by read_byte_soon() all come back as kEof; the
        // caller tells them apart by how it asked.
        return ::read(in_, &c, 1) == 1 ? c : kEof;
    }

    // A byte that follows within a tenth of a second, or kEof.
    int read_byte_soon() {
        termios t{};
        // Without terminal settings no time limit can be set, so an escape byte from such an input
        // counts as plain Esc.
        if (tcgetattr(in_, &t) != 0) return kEof;
        termios quick = t;
        quick.c_cc[VMIN] = 0;
        quick.c_cc[VTIME] = 1;
        // TCSANOW leaves waiting input alone; a flushing change would throw away the rest of the
        // very sequence being read.
        tcsetattr(in_, TCSANOW, &quick);
        int c = read_byte();
        tcsetattr(in_, TCSANOW, &t);
        return c;
    }

    // A key: a byte, or a whole escape sequence decoded (CSI with its
    // parameters, SS3); an unknown sequence is no key, never Esc. Esc is
    // an escape byte with nothing after it.
    int read_key() {
        int c = read_byte();
        if (c != kEsc) return c;
        int next = read_byte_soon();
        // Arrow and function keys also begin with an escape byte, and only the pause after it
        // tells the Esc key from them.
        if (next == kEof) return kEsc;
        if (next == 'O') {
            switch (read_byte_soon()) {
                case 'A': return kUp;
                case 'B': return kDown;
                case 'C': return kRight;
                case 'D': return kLeft;
                case 'H': return kHome;
                case 'F': return kEnd;
                case 'P': return kF1;
                case 'S': return kF4;
                default: return kNone;
            }
        }
        if (next != '[') return kNone;  // Alt with a key
        std::string parameters;
        int final_byte = kEof;
        // At most 16 bytes are read, so a stream without a final byte cannot hold the loop; it
        // then ends as kNone.
        for (int i = 0; i < 16; ++i) {
            int b = read_byte_soon();
            if (b == kEof) return kNone;
            // In a CSI sequence a byte from 0x40 to 0x7E ends it, and the bytes before it are the
            // parameters.
            if (b >= 0x40 && b <= 0x7E) {
                final_byte = b;
                break;
            }
            parameters += static_cast<char>(b);
        }
        const int number = std::atoi(parameters.c_str());
        // In "ESC [ 1 ; 3 B" the parameters are "1;3", where 3 stands for Alt, so the key is
        // Alt+Down, which opens a list. The number before it is read by atoi(), which stops at the
        // semicolon.
        const bool alt = parameters.find(";3") != std::string::npos;
        switch (final_byte) {
            case 'A': return kUp;
            case 'B': return alt ? kAltDown : kDown;
            case 'C': return kRight;
            case 'D': return kLeft;
            case 'H': return kHome;
            case 'F': return kEnd;
            case 'Z': return kBackTab;
            case '~':
                switch (number) {
                    case 1:
                    case 7: return kHome;
                    case 4:
                    case 8: return kEnd;
                    case 5: return kPageUp;
                    case 6: return kPageDown;
                    case 11: return kF1;
                    case 14: return kF4;
                    default: return kNone;
                }
            default: return kNone;
        }
    }

    int in_;
    int out_;
};

}  // namespace

// The one-line form of a control used in the printed transcripts. Lists show the selected entry
// and then all entries, spin buttons their position and range, and other kinds their text.
std::string describe(const CWnd& control) {
    std::ostringstream s;
    s << "[" << control.id_ << "] " << to_string(control.kind_);
    if (auto* list = dynamic_cast<const CComboBox*>(&control)) {
        s << " \"" << (list->GetCurSel() >= 0 ? list->items_[static_cast<std::size_t>(list->GetCurSel())] : "") << "\" {";
        for (std::size_t i = 0; i < list->items_.size(); ++i) s << (i ? ", " : "") << list->items_[i];
        s << "}";
    } else if (auto* spin = dynamic_cast<const CSpinButtonCtrl*>(&control)) {
        s << " " << spin->pos_ << " (" << spin->lower_ << ".." << spin->upper_ << ")";
    } else {
        std::string text = control.text_;
        // Keeps the description on one line by writing each line break as a backslash and an "n".
        // The search resumes 2 characters on, past the pair just put in.
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
            text.replace(at, 1, "\\n");
        s << " \"" << text << "\"";
    }
    if (control.disabled_) s << " (disabled)";
    return s.str();
}

// These names are printed, drawn on the terminal's buttons and compared with the answers in a
// script, so changing one also changes which scripts match.
const char* button_name(int id) {
    switch (id) {
        case IDOK: return "OK";
        case IDCANCEL: return "Cancel";
        case IDYES: return "Yes";
        case IDNO: return "No";
        default: return "?";
    }
}

std::unique_ptr<FrontEnd> make_default_front_end(std::ostream& out) { return std::make_unique<DefaultFrontEnd>(out); }

// Chooses the front end: a script if a file is named, the terminal if both input and output are
// terminals, otherwise the printing default. On a file that cannot be opened it returns false and
// leaves the current front end in place; error may be null.
bool use_program_front_end(const std::string& script_file, std::string* error) {
    if (!script_file.empty()) {
        std::ifstream in(script_file);
        if (!in) {
            if (error) *error = "cannot read " + script_file;
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        // An empty file is accepted and gives an empty script, so every dialog and box then takes
        // its default.
        set_front_end(make_script_front_end(text.str(), std::cout));
    } else if (isatty(0) && isatty(1)) {
        set_front_end(make_terminal_front_end(0, 1));
    } else {
        set_front_end(make_default_front_end(std::cout));
    }
    return true;
}
std::unique_ptr<FrontEnd> make_script_front_end(const std::string& script, std::ostream& out) {
    return std::make_unique<ScriptFrontEnd>(script, out);
}
std::unique_ptr<FrontEnd> make_terminal_front_end(int in_fd, int out_fd) {
    return std::make_unique<TerminalFrontEnd>(in_fd, out_fd);
}

// Takes ownership and destroys the former front end, so references obtained earlier from
// front_end() no longer hold.
void set_front_end(std::unique_ptr<FrontEnd> front_end) { g_front_end = std::move(front_end); }

// Makes the default on first use, so a program that set none still gets its dialogs printed to
// standard output. The reference is good until the next set_front_end() or reset().
FrontEnd& front_end() {
    if (!g_front_end) g_front_end = make_default_front_end(std::cout);
    return *g_front_end;
}

void set_app_title(const std::string& title) { g_title = title; }

// The command line is set first because InitInstance() is where an MFC program reads it. The
// return value is 0 whatever InitInstance() reports.
int run_app(CWinApp& app, const std::string& command_line) {
    app.m_lpCmdLine = command_line.c_str();
    app.InitInstance();
    return 0;
}

// Returns to the starting state, so that one run leaves no front end or title to the next;
// unplayed script lines go with the front end.
void reset() {
    reset_framework();
    g_front_end.reset();
    g_title.clear();
}

}  // namespace mfcsim
