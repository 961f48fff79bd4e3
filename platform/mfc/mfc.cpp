// The dialog framework's objects.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/mfc/afxwin.h"
#include "platform/mfc/frontend.h"

namespace {

// Models dialogs, controls and strings as plain objects in memory and leaves showing them to the
// front end. Strings and dialog templates are registered first; DoModal then builds the controls
// from its template, lets OnInitDialog fill them and hands the dialog to the front end. User
// actions enter through click, select and spin, which check the control's state before they call
// the dialog's handlers. EndDialog records the result that DoModal finally returns. The two tables
// and the application pointer are shared by the whole program without locking.
std::map<UINT, std::string> g_strings;
std::map<UINT, DialogTemplate> g_templates;
CWinApp* g_app = nullptr;

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, and a plain char above 0x7F may be
    // negative, hence the cast.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

namespace mfcsim {
// g_app stays as it is, because the CWinApp constructor and destructor maintain it.
void reset_framework() {
    g_strings.clear();
    g_templates.clear();
}
}  // namespace mfcsim

// ---------------------------------------------------------------- CString

BOOL CString::LoadString(UINT id) {
    auto it = g_strings.find(id);
    if (it == g_strings.end()) {
        // An unknown id empties the string, so the previous text does not survive a failed load.
        s_.clear();
        return FALSE;
    }
    s_ = it->second;
    return TRUE;
}

// Formats in two passes: the first only measures, the second writes into a buffer of exactly that
// size. A formatting error gives an empty string.
void CString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // vsnprintf uses up the argument list it is given, so the measuring pass works on a copy and
    // args stays fresh for the writing pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n < 0 ? 0 : static_cast<std::size_t>(n), '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    // Assigned only after formatting, so an argument may point into this string's own old text.
    s_ = out;
}

void CString::MakeUpper() { s_ = upper(s_); }
void CString::MakeLower() {
    for (char& c : s_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
// A negative start counts as 0. The npos result has to be turned into -1 explicitly for callers
// that test the int.
int CString::Find(const char* sub, int start) const {
    std::size_t at = s_.find(sub, static_cast<std::size_t>(std::max(start, 0)));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}
int CString::Find(char c, int start) const {
    std::size_t at = s_.find(c, static_cast<std::size_t>(std::max(start, 0)));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}
int CString::ReverseFind(char c) const {
    std::size_t at = s_.rfind(c);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}
CString CString::Left(int count) const { return CString(s_.substr(0, static_cast<std::size_t>(std::max(count, 0)))); }
CString CString::Mid(int first) const {
    // substr throws when it starts past the end, so such a start is answered with an empty string
    // here.
    if (first >= GetLength()) return CString();
    return CString(s_.substr(static_cast<std::size_t>(std::max(first, 0))));
}
// A negative first moves to 0 without shortening count: Mid(-2, 3) of "COM3" gives "COM".
CString CString::Mid(int first, int count) const {
    if (first >= GetLength()) return CString();
    return CString(s_.substr(static_cast<std::size_t>(std::max(first, 0)), static_cast<std::size_t>(std::max(count, 0))));
}
CString CString::Right(int count) const {
    // Capping at the length keeps the subtraction below from wrapping: Right(10) of "COM3" gives
    // the whole "COM3".
    std::size_t n = std::min(s_.size(), static_cast<std::size_t>(std::max(count, 0)));
    return CString(s_.substr(s_.size() - n));
}
int CString::CompareNoCase(const char* other) const { return upper(s_).compare(upper(other)); }

// Replaces the whole table, whereas registering a template adds one entry or replaces the one with
// the same id.
void AfxSetStringTable(const std::map<UINT, std::string>& table) { g_strings = table; }
void AfxRegisterDialogTemplate(const DialogTemplate& dialog_template) {
    g_templates[dialog_template.id] = dialog_template;
}

const char* to_string(ControlKind kind) {
    switch (kind) {
        case ControlKind::GroupBox: return "group";
        case ControlKind::Label: return "label";
        case ControlKind::Text: return "text";
        case ControlKind::Edit: return "edit";
        case ControlKind::Spin: return "spin";
        case ControlKind::DropList: return "list";
        case ControlKind::Button: return "button";
        case ControlKind::Icon: return "icon";
    }
    return "?";
}

// ---------------------------------------------------------------- windows

BOOL CMenu::AppendMenu(UINT flags, UINT id, const char* text) {
    items.push_back(Item{flags, id, text == nullptr ? "" : text});
    return TRUE;
}

void CWnd::GetWindowText(CString& text) const { text = text_.c_str(); }
// Truncates to fit and always terminates when there is a buffer; the result leaves out the
// terminator. With size 4, "COM10" is copied as "COM" and 3 is returned.
int CWnd::GetWindowText(char* buffer, int size) const {
    if (buffer == nullptr || size <= 0) return 0;
    std::size_t n = std::min(text_.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, text_.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}
BOOL CWnd::ShowWindow(int command) {
    BOOL was = visible_;
    visible_ = command != SW_HIDE;
    return was;
}
// Returns the earlier disabled state, not the earlier enabled one: TRUE means the window was
// disabled before the call.
BOOL CWnd::EnableWindow(BOOL enable) {
    BOOL was_disabled = disabled_;
    disabled_ = !enable;
    return was_disabled;
}
int CWnd::MessageBox(const char* text, const char* caption, UINT type) {
    return mfcsim::front_end().message_box(text == nullptr ? "" : text, caption == nullptr ? "Error" : caption, type);
}

namespace {

// Ignores case; an empty prefix matches any text.
bool prefix_no_case(const std::string& text, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return text.size() >= n && upper(text.substr(0, n)) == upper(prefix);
}

}  // namespace

int CComboBox::AddString(const char* text) {
    std::string t = text == nullptr ? "" : text;
    if (!sorted_) {
        items_.push_back(t);
        return static_cast<int>(items_.size() - 1);
    }
    // Ordering ignores case and goes by characters, not by number, so "COM10" comes before "COM2".
    // upper_bound puts an equal text after those already present.
    auto it = std::upper_bound(items_.begin(), items_.end(), t,
                               [](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
    int index = static_cast<int>(it - items_.begin());
    items_.insert(it, t);
    // Keeps the same entry selected when the new one lands at or before it. With COM1 and COM3 and
    // COM3 selected, adding COM2 returns 1 and moves cur_ from 1 to 2.
    if (cur_ >= index) ++cur_;
    return index;
}
int CComboBox::InsertString(int index, const char* text) {
    // An index out of range, negative ones included, means append. The sorted_ flag is not
    // consulted here.
    if (index < 0 || index > GetCount()) index = GetCount();
    items_.insert(items_.begin() + index, text == nullptr ? "" : text);
    if (cur_ >= index) ++cur_;
    return index;
}
// Deleting the selected entry leaves nothing selected; deleting an earlier one shifts cur_ down so
// that it still names the same entry.
int CComboBox::DeleteString(UINT index) {
    if (index >= items_.size()) return CB_ERR;
    items_.erase(items_.begin() + index);
    if (cur_ == static_cast<int>(index))
        cur_ = CB_ERR;
    else if (cur_ > static_cast<int>(index))
        --cur_;
    return GetCount();
}
// Searches from the entry after start_after, wraps round and tests start_after itself last: with
// three entries and start_after 1 the order is 2, 0, 1. A negative start_after searches from entry
// 0. An empty list never enters the loop, so there is no division by zero.
int CComboBox::FindString(int start_after, const char* prefix) const {
    int n = GetCount();
    for (int k = 1; k <= n; ++k) {
        int i = (start_after + k + n) % n;
        if (start_after < 0) i = k - 1;
        if (prefix_no_case(items_[static_cast<std::size_t>(i)], prefix)) return i;
    }
    return CB_ERR;
}
int CComboBox::FindStringExact(int start_after, const char* text) const {
    int n = GetCount();
    for (int k = 1; k <= n; ++k) {
        int i = start_after < 0 ? k - 1 : (start_after + k) % n;
        if (upper(items_[static_cast<std::size_t>(i)]) == upper(text)) return i;
    }
    return CB_ERR;
}
// A failed search keeps the current selection, unlike SetCurSel, which clears it for an index out
// of range. Neither calls OnSelChange; CDialog::select does that for user actions.
int CComboBox::SelectString(int start_after, const char* prefix) {
    int i = FindString(start_after, prefix);
    if (i != CB_ERR) cur_ = i;
    return i;
}
int CComboBox::SetCurSel(int index) {
    if (index < 0 || index >= GetCount()) {
        cur_ = CB_ERR;
        return CB_ERR;
    }
    cur_ = index;
    return index;
}
int CComboBox::GetLBText(int index, CString& text) const {
    if (index < 0 || index >= GetCount()) return CB_ERR;
    text = items_[static_cast<std::size_t>(index)].c_str();
    return text.GetLength();
}
void CComboBox::ResetContent() {
    items_.clear();
    cur_ = CB_ERR;
}

void CSpinButtonCtrl::SetRange(int lower, int upper) {
    lower_ = lower;
    upper_ = upper;
}
void CSpinButtonCtrl::GetRange(int& lower, int& upper) const {
    lower = lower_;
    upper = upper_;
}
// Clamps to the range in force, so SetRange has to come first. The bounds may be given in either
// order, hence min and max. Returns the previous position.
int CSpinButtonCtrl::SetPos(int pos) {
    int was = pos_;
    pos_ = std::clamp(pos, std::min(lower_, upper_), std::max(lower_, upper_));
    return was;
}

// ---------------------------------------------------------------- dialogs

CDialog::CDialog(UINT template_id, CWnd*) : template_id_(template_id) {}
CDialog::~CDialog() = default;

BOOL CDialog::OnInitDialog() { return TRUE; }

// Only records the outcome; control returns to the caller, and DoModal hands out result_ once the
// front end has finished.
void CDialog::EndDialog(int result) {
    ended_ = true;
    result_ = result;
}

// Returns the first match in template order, so later controls sharing an id are not reachable
// here. The pointer is owned by the dialog and lasts until the next DoModal rebuilds the controls.
CWnd* CDialog::GetDlgItem(int id) {
    for (auto& control : controls_)
        if (control->id_ == id) return control.get();
    return nullptr;
}

CMenu* CDialog::GetSystemMenu(BOOL) { return &system_menu_; }

// Returns -1 when no template has this id, otherwise the value given to EndDialog. The controls
// are kept afterwards, until the next run or the dialog's destruction.
int CDialog::DoModal() {
    auto it = g_templates.find(template_id_);
    if (it == g_templates.end()) return -1;
    const DialogTemplate& t = it->second;
    controls_.clear();
    ended_ = false;
    // Stands as the answer when the front end returns without EndDialog having been called.
    result_ = IDCANCEL;
    default_button_ = t.default_button;
    text_ = t.caption;
    for (const DialogItem& item : t.items) {
        std::unique_ptr<CWnd> control;
        switch (item.kind) {
            case ControlKind::DropList: {
                auto list = std::make_unique<CComboBox>();
                // Set before OnInitDialog runs, because AddString chooses the position of each
                // entry by this flag.
                list->sorted_ = item.sorted;
                control = std::move(list);
                break;
            }
            case ControlKind::Spin: control = std::make_unique<CSpinButtonCtrl>(); break;
            case ControlKind::Edit: control = std::make_unique<CEdit>(); break;
            case ControlKind::Button: control = std::make_unique<CButton>(); break;
            // Group boxes, labels, texts and icons share one class; kind_ below still tells them
            // apart.
            default: control = std::make_unique<CStatic>(); break;
        }
        control->id_ = item.id;
        control->kind_ = item.kind;
        control->text_ = item.text;
        control->visible_ = item.visible;
        control->disabled_ = item.disabled;
        controls_.push_back(std::move(control));
    }
    // Runs after all controls exist, so GetDlgItem works inside it. If it calls EndDialog, the
    // dialog is reported to the front end but never run.
    OnInitDialog();
    if (ended_) {
        mfcsim::front_end().dialog_ended_early(*this, result_);
        return result_;
    }
    mfcsim::front_end().run_dialog(*this);
    return result_;
}

// True means a handler was called, not that the dialog has ended.
bool CDialog::click(int id) {
    // A hidden or disabled button cannot be pressed, nor a control that is
    // no button; OK and Cancel without a button of their own are still the
    // Enter and Esc keys.
    if (CWnd* control = GetDlgItem(id)) {
        if (control->kind_ != ControlKind::Button || !control->visible_ || control->disabled_) return false;
    } else if (id != IDOK && id != IDCANCEL) {
        return false;
    }
    if (id == IDOK)
        OnOK();
    else if (id == IDCANCEL)
        OnCancel();
    else
        OnButton(id);
    return true;
}

bool CDialog::select(int id, int index) {
    // The cast gives null both for an unknown id and for a control that is not a list, so one test
    // covers both.
    auto* list = dynamic_cast<CComboBox*>(GetDlgItem(id));
    if (list == nullptr || !list->visible_ || list->disabled_ || index < 0 || index >= list->GetCount()) return false;
    const bool changed = list->GetCurSel() != index;
    list->SetCurSel(index);
    // Choosing the entry already selected succeeds without a notification. The new selection is
    // set first, so the handler sees it.
    if (changed) OnSelChange(id);
    return true;
}

// Asks the dialog first, through UDN_DELTAPOS with the old position and the proposed step; a
// non-zero result refuses the step. The handler therefore runs even when the range then blocks the
// move: at 9 in a range of 1 to 9, a delta of 1 notifies, returns false and leaves 9.
bool CDialog::spin(int id, int delta) {
    auto* spin_button = dynamic_cast<CSpinButtonCtrl*>(GetDlgItem(id));
    if (spin_button == nullptr || spin_button->disabled_ || !spin_button->visible_) return false;
    NM_UPDOWN notify{};
    notify.hdr.idFrom = static_cast<UINT>(id);
    notify.hdr.code = UDN_DELTAPOS;
    notify.iPos = spin_button->pos_;
    notify.iDelta = delta;
    LRESULT result = 0;
    // notify is a local, so the pointer passed here is valid only during the call.
    OnNotify(static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&notify), &result);
    if (result != 0) return false;  // refused by the dialog
    int lo = std::min(spin_button->lower_, spin_button->upper_), hi = std::max(spin_button->lower_, spin_button->upper_);
    // pos_ is read again, so a position set by the handler is the one the step starts from.
    int pos = spin_button->pos_ + delta;
    if (pos < lo || pos > hi) return false;
    spin_button->pos_ = pos;
    return true;
}

// ---------------------------------------------------------------- application

CWinApp::CWinApp() { g_app = this; }
CWinApp::~CWinApp() {
    // A later CWinApp may have taken over g_app; only the current one may clear it.
    if (g_app == this) g_app = nullptr;
}
CWinApp* AfxGetApp() { return g_app; }

int AfxMessageBox(const char* text, UINT type, UINT) {
    return mfcsim::front_end().message_box(text == nullptr ? "" : text, "", type);
}

// An id without a string still shows a box, with empty text.
int AfxMessageBox(UINT id, UINT type, UINT) {
    CString text;
    text.LoadString(id);
    return AfxMessageBox(text, type);
}
