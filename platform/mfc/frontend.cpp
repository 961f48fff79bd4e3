// The front ends of the dialog framework.
#include "platform/mfc/frontend.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <deque>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>

namespace mfcsim {

void reset_framework();

namespace {

std::unique_ptr<FrontEnd> g_front_end;
std::string g_title;

std::string icon_name(UINT type) {
    switch (type & 0xF0) {
        case MB_ICONSTOP: return "stop";
        case MB_ICONQUESTION: return "question";
        case MB_ICONEXCLAMATION: return "exclamation";
        case MB_ICONINFORMATION: return "information";
        default: return "none";
    }
}

std::vector<int> buttons_of(UINT type) {
    switch (type & 0xF) {
        case MB_OKCANCEL: return {IDOK, IDCANCEL};
        case MB_YESNO: return {IDYES, IDNO};
        default: return {IDOK};
    }
}

std::string caption_or_title(const std::string& caption) { return caption.empty() ? g_title : caption; }

void print_message_box(std::ostream& out, const std::string& text, const std::string& caption, UINT type) {
    out << "== message box \"" << caption_or_title(caption) << "\" [" << icon_name(type) << "]";
    for (int b : buttons_of(type)) out << " " << button_name(b);
    out << "\n";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) out << "  | " << line << "\n";
}

void print_dialog(std::ostream& out, CDialog& dialog) {
    out << "== dialog " << dialog.template_id() << " \"" << dialog.text_ << "\"\n";
    for (const auto& control : dialog.controls())
        if (control->visible_) out << "  " << describe(*control) << "\n";
}

// Each dialog and message box printed and completed with its default button.
class DefaultFrontEnd : public FrontEnd {
public:
    explicit DefaultFrontEnd(std::ostream& out) : out_(out) {}
    void run_dialog(CDialog& dialog) override {
        print_dialog(out_, dialog);
        out_ << "> click " << dialog.default_button() << " (default)\n";
        dialog.click(dialog.default_button());
        if (!dialog.ended()) dialog.EndDialog(IDCANCEL);
    }
    int message_box(const std::string& text, const std::string& caption, UINT type) override {
        print_message_box(out_, text, caption, type);
        int answer = buttons_of(type).front();
        out_ << "> " << button_name(answer) << " (default)\n";
        return answer;
    }
    void dialog_ended_early(CDialog& dialog, int result) override {
        out_ << "== dialog " << dialog.template_id() << " ended during initialisation (" << result << ")\n";
    }

protected:
    std::ostream& out_;
};

class ScriptFrontEnd : public DefaultFrontEnd {
public:
    ScriptFrontEnd(const std::string& script, std::ostream& out) : DefaultFrontEnd(out) {
        std::istringstream lines(script);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::size_t a = line.find_first_not_of(" \t");
            if (a == std::string::npos || line[a] == '#') continue;
            lines_.push_back(line.substr(a));
        }
    }

    void run_dialog(CDialog& dialog) override {
        print_dialog(out_, dialog);
        while (!dialog.ended()) {
            if (lines_.empty() || is_answer(lines_.front())) {
                out_ << "> click " << dialog.default_button() << " (end of script: default)\n";
                dialog.click(dialog.default_button());
                if (!dialog.ended()) dialog.EndDialog(IDCANCEL);
                break;
            }
            std::string line = lines_.front();
            lines_.pop_front();
            out_ << "> " << line << "\n";
            act(dialog, line);
        }
    }

    int message_box(const std::string& text, const std::string& caption, UINT type) override {
        print_message_box(out_, text, caption, type);
        std::vector<int> buttons = buttons_of(type);
        if (!lines_.empty() && is_answer(lines_.front())) {
            std::string want = lines_.front().substr(7);
            lines_.pop_front();
            for (int b : buttons) {
                if (upper(want) == upper(button_name(b))) {
                    out_ << "> " << button_name(b) << "\n";
                    return b;
                }
            }
            out_ << "! no button \"" << want << "\": default\n";
        }
        out_ << "> " << button_name(buttons.front()) << " (default)\n";
        return buttons.front();
    }

private:
    static std::string upper(std::string t) {
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    }
    static bool is_answer(const std::string& line) { return line.rfind("answer ", 0) == 0; }

    void act(CDialog& dialog, const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        int id = 0;
        in >> verb >> id;
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        CWnd* control = dialog.GetDlgItem(id);
        if (verb == "click") {
            dialog.click(id);
        } else if (verb == "syscommand") {
            dialog.OnSysCommand(static_cast<UINT>(id), 0);
        } else if (verb == "spin") {
            if (!dialog.spin(id, std::atoi(rest.c_str()))) out_ << "! spin refused\n";
            show_changes(dialog);
        } else if (verb == "select") {
            auto* list = dynamic_cast<CComboBox*>(control);
            int index = list == nullptr ? CB_ERR : list->FindStringExact(-1, rest.c_str());
            if (index == CB_ERR || !dialog.select(id, index)) out_ << "! no entry \"" << rest << "\"\n";
        } else if (verb == "type") {
            if (dynamic_cast<CEdit*>(control) == nullptr || !control->visible_ || control->disabled_)
                out_ << "! no edit field " << id << "\n";
            else
                control->SetWindowText(rest.c_str());
        } else {
            out_ << "! unknown action\n";
        }
    }

    void show_changes(CDialog& dialog) {
        for (const auto& control : dialog.controls())
            if (control->visible_ && (control->kind_ == ControlKind::Edit || control->kind_ == ControlKind::Spin))
                out_ << "  " << describe(*control) << "\n";
    }

    std::deque<std::string> lines_;
};

// ---------------------------------------------------------------- terminal

class TerminalFrontEnd : public FrontEnd {
public:
    TerminalFrontEnd(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}

    void run_dialog(CDialog& dialog) override {
        RawMode raw(in_);
        std::vector<CWnd*> stops = tab_stops(dialog);
        std::size_t focus = 0;
        while (!dialog.ended()) {
            stops = tab_stops(dialog);
            if (stops.empty()) break;
            focus %= stops.size();
            draw(dialog, stops[focus]);
            int key = read_key();
            CWnd* c = stops[focus];
            if (key == kEof) {
                dialog.click(IDCANCEL);
            } else if (key == '\t') {
                focus = (focus + 1) % stops.size();
            } else if (key == kBackTab) {
                focus = (focus + stops.size() - 1) % stops.size();
            } else if (key == 27) {
                dialog.click(IDCANCEL);
            } else if (key == '\r' || key == '\n') {
                dialog.click(c->kind_ == ControlKind::Button ? c->id_ : dialog.default_button());
            } else if (key == kUp || key == kDown) {
                int delta = key == kUp ? -1 : 1;
                if (auto* list = dynamic_cast<CComboBox*>(c)) {
                    dialog.select(list->id_, list->GetCurSel() + delta);
                } else if (c->kind_ == ControlKind::Spin) {
                    dialog.spin(c->id_, -delta);  // Up raises the value
                }
            } else if (c->kind_ == ControlKind::Edit) {
                if (key == 127 || key == 8) {
                    if (!c->text_.empty()) c->text_.pop_back();
                } else if (key >= 32 && key < 127) {
                    c->text_ += static_cast<char>(key);
                }
            }
        }
        write("\x1b[2J\x1b[H");
    }

    int message_box(const std::string& text, const std::string& caption, UINT type) override {
        RawMode raw(in_);
        std::vector<int> buttons = buttons_of(type);
        std::size_t focus = 0;
        for (;;) {
            std::ostringstream s;
            s << "\x1b[2J\x1b[H";
            print_message_box(s, text, caption, type);
            s << "\n ";
            for (std::size_t i = 0; i < buttons.size(); ++i)
                s << (i == focus ? " [<" : " [ ") << button_name(buttons[i]) << (i == focus ? ">]" : " ]");
            s << "\r\n";
            write(crlf(s.str()));
            int key = read_key();
            if (key == '\t' || key == kDown || key == kUp) focus = (focus + 1) % buttons.size();
            if (key == '\r' || key == '\n') return buttons[focus];
            if (key == 27 || key == kEof) return buttons.back() == IDOK ? IDOK : buttons.back();
        }
    }

    void dialog_ended_early(CDialog&, int) override {}

private:
    static constexpr int kUp = 1000, kDown = 1001, kBackTab = 1002, kEof = -1;

    struct RawMode {
        explicit RawMode(int fd) : fd_(fd) {
            ok_ = tcgetattr(fd_, &saved_) == 0;
            if (!ok_) return;
            termios raw = saved_;
            raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL));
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

    static std::string crlf(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    }

    void write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(out_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    int read_byte() {
        unsigned char c = 0;
        return ::read(in_, &c, 1) == 1 ? c : kEof;
    }

    int read_key() {
        int c = read_byte();
        if (c != 27) return c;
        // An escape sequence follows at once, a lone Esc does not.
        termios t{};
        tcgetattr(in_, &t);
        termios quick = t;
        quick.c_cc[VMIN] = 0;
        quick.c_cc[VTIME] = 1;
        tcsetattr(in_, TCSANOW, &quick);
        int next = read_byte();
        int key = 27;
        if (next == '[') {
            int code = read_byte();
            if (code == 'A') key = kUp;
            if (code == 'B') key = kDown;
            if (code == 'Z') key = kBackTab;
        }
        tcsetattr(in_, TCSANOW, &t);
        return key;
    }

    static std::vector<CWnd*> tab_stops(CDialog& dialog) {
        std::vector<CWnd*> stops;
        for (const auto& c : dialog.controls()) {
            if (!c->visible_ || c->disabled_) continue;
            if (c->kind_ == ControlKind::DropList || c->kind_ == ControlKind::Edit || c->kind_ == ControlKind::Spin ||
                c->kind_ == ControlKind::Button)
                stops.push_back(c.get());
        }
        return stops;
    }

    void draw(CDialog& dialog, CWnd* focus) {
        std::ostringstream s;
        s << "\x1b[2J\x1b[H+-- " << dialog.text_ << " --\n";
        for (const auto& c : dialog.controls()) {
            if (!c->visible_) continue;
            s << (c.get() == focus ? " > " : "   ") << describe(*c) << "\n";
        }
        s << "\nTab: next  Up/Down: choose  Enter: OK  Esc: Cancel\n";
        write(crlf(s.str()));
    }

    int in_;
    int out_;
};

}  // namespace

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
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
            text.replace(at, 1, "\\n");
        s << " \"" << text << "\"";
    }
    if (control.disabled_) s << " (disabled)";
    return s.str();
}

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

bool use_program_front_end(const std::string& script_file, std::string* error) {
    if (!script_file.empty()) {
        std::ifstream in(script_file);
        if (!in) {
            if (error) *error = "cannot read " + script_file;
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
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

void set_front_end(std::unique_ptr<FrontEnd> front_end) { g_front_end = std::move(front_end); }

FrontEnd& front_end() {
    if (!g_front_end) g_front_end = make_default_front_end(std::cout);
    return *g_front_end;
}

void set_app_title(const std::string& title) { g_title = title; }

int run_app(CWinApp& app, const std::string& command_line) {
    app.m_lpCmdLine = command_line.c_str();
    app.InitInstance();
    return 0;
}

void reset() {
    reset_framework();
    g_front_end.reset();
    g_title.clear();
}

}  // namespace mfcsim
