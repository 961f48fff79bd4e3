// Dialog-framework stand-in: the application object, modal dialogs built
// from templates (controls with ids, kinds and texts), drop-down lists, edit
// fields, spin buttons, static texts, buttons, the system menu and message
// boxes with string-table texts, under the framework's names. What the user
// sees and does goes through a front end (frontend.h): a terminal, a script,
// or the default button of every dialog and message box.
#pragma once

#include <cstdarg>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/windef.h"

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HICON = void*;

// ---------------------------------------------------------------- strings

class CString {
public:
    CString() = default;
    CString(const char* text) : s_(text == nullptr ? "" : text) {}
    CString(const std::string& text) : s_(text) {}

    operator const char*() const { return s_.c_str(); }
    const std::string& str() const { return s_; }
    int GetLength() const { return static_cast<int>(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    // Loads a string-table text; FALSE (and empty) when the id has none.
    BOOL LoadString(UINT id);
    void Format(const char* format, ...);
    void MakeUpper();
    void MakeLower();
    int Find(const char* sub, int start = 0) const;
    int Find(char c, int start = 0) const;
    int ReverseFind(char c) const;
    CString Left(int count) const;
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Right(int count) const;
    char GetAt(int index) const { return s_[static_cast<std::size_t>(index)]; }
    int Compare(const char* other) const { return s_.compare(other); }
    int CompareNoCase(const char* other) const;

    CString& operator=(const char* text) {
        s_ = text == nullptr ? "" : text;
        return *this;
    }
    CString& operator+=(const char* text) {
        s_ += text;
        return *this;
    }
    CString& operator+=(const CString& text) {
        s_ += text.s_;
        return *this;
    }
    CString& operator+=(char c) {
        s_ += c;
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
    friend CString operator+(const CString& a, const char* b) { return CString(a.s_ + b); }
    friend CString operator+(const char* a, const CString& b) { return CString(a + b.s_); }
    friend bool operator==(const CString& a, const char* b) { return a.s_ == b; }
    friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }

private:
    std::string s_;
};

// The program's string table (id -> text), set once at start.
void AfxSetStringTable(const std::map<UINT, std::string>& table);

// ---------------------------------------------------------------- templates

enum class ControlKind { GroupBox, Label, Text, Edit, Spin, DropList, Button, Icon };
const char* to_string(ControlKind kind);

struct DialogItem {
    int id;
    ControlKind kind;
    std::string text;
    bool sorted = false;    // drop-down list with the sort style
    bool visible = true;
    bool disabled = false;
};

struct DialogTemplate {
    UINT id;
    std::string caption;
    std::vector<DialogItem> items;  // in tab order
    int default_button = 1;         // IDOK
};

// The program's dialog templates, registered once at start.
void AfxRegisterDialogTemplate(const DialogTemplate& dialog_template);

// ---------------------------------------------------------------- windows

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int CB_ERR = -1;
inline constexpr UINT MF_STRING = 0;
inline constexpr UINT MF_SEPARATOR = 0x800;
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_ICONSTOP = 0x10;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT UDN_DELTAPOS = static_cast<UINT>(-722);

struct NMHDR {
    HWND hwndFrom;
    UINT idFrom;
    UINT code;
};
struct NM_UPDOWN {
    NMHDR hdr;
    int iPos;
    int iDelta;
};

class CDialog;

class CMenu {
public:
    BOOL AppendMenu(UINT flags, UINT id = 0, const char* text = nullptr);
    struct Item {
        UINT flags;
        UINT id;
        std::string text;
    };
    std::vector<Item> items;
};

class CWnd {
public:
    virtual ~CWnd() = default;

    void SetWindowText(const char* text) { text_ = text == nullptr ? "" : text; }
    void GetWindowText(CString& text) const;
    int GetWindowText(char* buffer, int size) const;
    BOOL ShowWindow(int command);
    BOOL EnableWindow(BOOL enable);
    BOOL IsWindowVisible() const { return visible_; }
    BOOL IsWindowEnabled() const { return !disabled_; }
    int GetDlgCtrlID() const { return id_; }
    int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK);

    // Framework internals.
    int id_ = 0;
    ControlKind kind_ = ControlKind::Text;
    std::string text_;
    bool visible_ = true;
    bool disabled_ = false;
};

class CStatic : public CWnd {};
class CButton : public CWnd {};
class CEdit : public CWnd {};

class CComboBox : public CWnd {
public:
    int AddString(const char* text);
    int InsertString(int index, const char* text);
    int DeleteString(UINT index);
    int FindString(int start_after, const char* prefix) const;
    int FindStringExact(int start_after, const char* text) const;
    int SelectString(int start_after, const char* prefix);
    int SetCurSel(int index);
    int GetCurSel() const { return cur_; }
    int GetCount() const { return static_cast<int>(items_.size()); }
    int GetLBText(int index, CString& text) const;
    void ResetContent();

    bool sorted_ = false;
    std::vector<std::string> items_;
    int cur_ = CB_ERR;
};

class CSpinButtonCtrl : public CWnd {
public:
    void SetRange(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int pos);
    int GetPos() const { return pos_; }

    int lower_ = 0;
    int upper_ = 100;
    int pos_ = 0;
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT template_id, CWnd* parent = nullptr);
    ~CDialog() override;

    virtual int DoModal();
    virtual BOOL OnInitDialog();
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // System-menu commands (the About entry among them).
    virtual void OnSysCommand(UINT id, LPARAM) { (void)id; }
    // Notifications from controls; spin buttons send UDN_DELTAPOS.
    virtual BOOL OnNotify(WPARAM, LPARAM, LRESULT*) { return FALSE; }
    // A button other than OK and Cancel was pressed.
    virtual void OnButton(int id) { (void)id; }
    // The user chose another entry of a drop-down list (CBN_SELCHANGE).
    virtual void OnSelChange(int id) { (void)id; }
    void EndDialog(int result);

    CWnd* GetDlgItem(int id);
    CMenu* GetSystemMenu(BOOL revert);
    HICON SetIcon(HICON icon, BOOL big) {
        (void)big;
        return icon;
    }

    // Framework internals, used by the front ends.
    UINT template_id() const { return template_id_; }
    int default_button() const { return default_button_; }
    const std::vector<std::unique_ptr<CWnd>>& controls() const { return controls_; }
    bool ended() const { return ended_; }
    // Runs a click (button id), a list selection (list id, index), a spin
    // (spin id, delta); false when the user could not have done it (a
    // hidden or disabled control, or no such control).
    bool click(int id);
    bool select(int id, int index);
    bool spin(int id, int delta);

private:
    UINT template_id_;
    int default_button_ = IDOK;
    std::vector<std::unique_ptr<CWnd>> controls_;
    CMenu system_menu_;
    bool ended_ = false;
    int result_ = IDCANCEL;
};

// The control of a dialog as the kind asked for; null when absent or of
// another kind.
template <class T>
T* dialog_control(CDialog& dialog, int id) {
    return dynamic_cast<T*>(dialog.GetDlgItem(id));
}

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    virtual BOOL InitInstance() { return FALSE; }
    BOOL Enable3dControls() { return TRUE; }
    HICON LoadIcon(UINT id) const { return reinterpret_cast<HICON>(static_cast<std::uintptr_t>(id)); }

    CWnd* m_pMainWnd = nullptr;
    const char* m_lpCmdLine = "";
    const char* m_pszExeName = "";
};

CWinApp* AfxGetApp();
// Message boxes of the application: the caption is the application's title.
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT help = 0);
int AfxMessageBox(UINT id, UINT type = MB_OK, UINT help = (UINT)-1);
