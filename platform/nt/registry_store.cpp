/*
 * Holds a registry as a tree of keys under one root and converts it to and from the text of a .reg
 * file. A key owns its subkeys through shared pointers, in the order set by compare_names, and
 * lookups are binary searches that rely on it. Deletion detaches keys and marks them, so a holder
 * of a shared pointer can still see what happened. Export walks the tree parent first. Import
 * joins continued lines, then applies key and value lines in turn to the live tree, so the lines
 * before a failing one stay applied.
 */
#include "platform/nt/registry_store.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace ntsim {

namespace {

// These types have a text form of their own: a quoted string, plain hex: and dword:. Data of
// another type is written as hex(n): with the type number in hexadecimal.
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// The export names of the two roots below \Registry.
struct RootName {
    // The name the tree uses for the key just below the root.
    std::u16string_view kernel;
    // The name that stands for it at the start of a path in the text. Export maps kernel to text,
    // and import maps text back to kernel.
    std::string_view text;
};
constexpr RootName kRoots[] = {
    {u"MACHINE", "HKEY_LOCAL_MACHINE"},
    {u"USER", "HKEY_USERS"},
};

// Keys every machine has. HARDWARE is a hive kept in memory only.
constexpr std::u16string_view kSkeleton[] = {
    u"MACHINE\\HARDWARE\\DESCRIPTION\\System",
    u"MACHINE\\HARDWARE\\DEVICEMAP",
    u"MACHINE\\SAM",
    u"MACHINE\\SECURITY",
    u"MACHINE\\SOFTWARE",
    u"MACHINE\\SYSTEM",
    u"USER",
};

// Orders names by their upper-cased units, and a name that is a prefix of another comes first.
// This is the sort order of subkeys, so a change here or in reg_upcase must suit both insertion
// and lookup. Upper case matters to the order: "a" counts as 0x41 and so sorts before "_" (0x5F),
// although its own code is higher.
int compare_names(std::u16string_view a, std::u16string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = reg_upcase(a[i]);
        char16_t y = reg_upcase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Detaches a whole subtree, children before their parent. Key objects that someone still shares
// stay alive, but with deleted set, no parent and no subkeys, so none of them can lead back into
// the tree. Their values are left in place.
void mark_deleted(RegKey* key) {
    for (auto& sub : key->subkeys) mark_deleted(sub.get());
    key->subkeys.clear();
    key->deleted = true;
    key->parent = nullptr;
}

}  // namespace

// --------------------------------------------------------------- names

char16_t reg_upcase(char16_t c) {
    // Covers ASCII and Latin-1 only; other units come back unchanged and so compare by exact
    // value.
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    // Upper and lower case lie 0x20 apart here as well, so 0xE9 becomes 0xC9. 0xF7 is the division
    // sign, which has no case.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    // The capital of this letter lies outside Latin-1, so the fixed distance does not apply.
    if (c == 0xFF) return 0x178;
    return c;
}

bool reg_names_equal(std::u16string_view a, std::u16string_view b) {
    // The size test is a quick way out, as the mapping turns one unit into one unit and never
    // changes a length.
    return a.size() == b.size() && compare_names(a, b) == 0;
}

// Splits at backslashes without copying: the parts are views into path, which must outlive them.
// An empty path gives true and no parts. An empty part, from a leading, trailing or doubled
// backslash, gives false, and parts may then hold the pieces found so far.
bool split_reg_path(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    parts->clear();
    if (path.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(u'\\', start);
        std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty()) return false;
        parts->push_back(part);
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

// ----------------------------------------------------------------- keys

RegKey* RegKey::find_subkey(std::u16string_view key_name) const {
    // lower_bound gives the first subkey that does not sort before the name, which may be a
    // different, later name, so equality still has to be tested.
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), key_name,
                               [](const std::shared_ptr<RegKey>& k, std::u16string_view n) {
                                   return compare_names(k->name, n) < 0;
                               });
    if (it != subkeys.end() && compare_names((*it)->name, key_name) == 0) return it->get();
    return nullptr;
}

// Searches in insertion order, as values are not sorted. The pointer goes into the vector, so
// adding or deleting a value can invalidate it.
RegValue* RegKey::find_value(std::u16string_view value_name) {
    for (RegValue& v : values) {
        if (reg_names_equal(v.name, value_name)) return &v;
    }
    return nullptr;
}

namespace {

// Changes to keys that outlive a restart, in every store.
std::uint64_t g_lasting_changes = 0;

void note_change(const RegKey& key) {
    if (!key.is_volatile && !key.volatile_hive) ++g_lasting_changes;
}

}  // namespace

std::uint64_t registry_change_count() { return g_lasting_changes; }

// Adds a key without looking for an existing one of that name, so callers call find_subkey first.
// The returned pointer is owned by this key's subkeys.
RegKey* RegKey::add_subkey(std::u16string_view key_name, bool make_volatile) {
    auto key = std::make_shared<RegKey>();
    key->name = std::u16string(key_name);
    key->parent = this;
    // A key below a volatile hive is volatile whatever the caller asks for. Both flags must be set
    // before note_change reads them.
    key->volatile_hive = volatile_hive;
    key->is_volatile = make_volatile || volatile_hive;
    // Inserting at the lower bound keeps subkeys sorted, which find_subkey depends on.
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), key_name,
                               [](const std::shared_ptr<RegKey>& k, std::u16string_view n) {
                                   return compare_names(k->name, n) < 0;
                               });
    note_change(*key);
    return subkeys.insert(it, std::move(key))->get();
}

// Replaces type and data if the name exists in any letter case, keeping the old spelling and
// position; otherwise appends the value.
void RegKey::set_value(std::u16string_view value_name, std::uint32_t type, std::vector<std::uint8_t> data) {
    note_change(*this);
    if (RegValue* v = find_value(value_name)) {
        v->type = type;
        v->data = std::move(data);
        return;
    }
    values.push_back(RegValue{std::u16string(value_name), type, std::move(data)});
}

bool RegKey::delete_value(std::u16string_view value_name) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (reg_names_equal(it->name, value_name)) {
            values.erase(it);
            note_change(*this);
            // Returning at once matters, because erase has invalidated the iterator.
            return true;
        }
    }
    return false;
}

// Removes only a key without subkeys and returns false otherwise; delete_tree is the way to remove
// a key with its contents.
bool RegKey::delete_subkey(RegKey* child) {
    if (!child->subkeys.empty()) return false;
    delete_tree(child);
    return true;
}

// Looks for child by address among the direct subkeys and does nothing if it is not there.
void RegKey::delete_tree(RegKey* child) {
    for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
        if (it->get() == child) {
            // The erase below may drop the last other reference, and both note_change and
            // mark_deleted still need the object.
            std::shared_ptr<RegKey> keep = *it;  // live until marked
            subkeys.erase(it);
            note_change(*child);
            mark_deleted(keep.get());
            return;
        }
    }
}

// ---------------------------------------------------------------- store

RegistryStore::RegistryStore() { reset(); }

// One store for the whole process, built on the first call.
RegistryStore& registry() {
    static RegistryStore store;
    return store;
}

void RegistryStore::reset() {
    // The constructor also comes through here, when there is no root yet.
    if (root_) mark_deleted(root_.get());  // handles still open see deleted keys
    root_ = std::make_shared<RegKey>();
    root_->name = u"REGISTRY";
    // On the new, empty root this finds nothing to discard and only builds the skeleton keys.
    discard_volatile();
}

// Leaves the tree as a restart would: volatile keys go with all they contain, other keys stay, and
// missing skeleton keys are added. HARDWARE is volatile, so it is removed and comes back without
// its earlier contents.
void RegistryStore::discard_volatile() {
    struct Walk {
        static void run(RegKey* key) {
            // Counts down because delete_tree erases from this same vector; the entries that move
            // have already been visited.
            for (std::size_t i = key->subkeys.size(); i-- > 0;) {
                RegKey* sub = key->subkeys[i].get();
                if (sub->is_volatile) key->delete_tree(sub);
                else run(sub);
            }
        }
    };
    Walk::run(root_.get());

    std::vector<std::u16string_view> parts;
    for (std::u16string_view path : kSkeleton) {
        split_reg_path(path, &parts);
        RegKey* key = root_.get();
        for (std::u16string_view part : parts) {
            RegKey* next = key->find_subkey(part);
            if (next == nullptr) {
                next = key->add_subkey(part, false);
                // The test picks HARDWARE directly below a first-level key. The flags must be set
                // before the loop goes deeper, so that DESCRIPTION, System and DEVICEMAP inherit
                // them in add_subkey.
                if (key->parent == root_.get() && reg_names_equal(part, u"HARDWARE")) {
                    next->is_volatile = true;
                    next->volatile_hive = true;
                }
            }
            key = next;
        }
    }
}

// Takes an absolute path such as \Registry\Machine\Software, in any letter case. \Registry alone
// gives the root; a malformed path or a missing key gives null.
RegKey* RegistryStore::find(std::u16string_view kernel_path) {
    std::vector<std::u16string_view> parts;
    if (kernel_path.empty() || kernel_path[0] != u'\\') return nullptr;
    if (!split_reg_path(kernel_path.substr(1), &parts) || parts.empty()) return nullptr;
    if (!reg_names_equal(parts[0], u"REGISTRY")) return nullptr;
    RegKey* key = root_.get();
    for (std::size_t i = 1; i < parts.size() && key != nullptr; ++i) key = key->find_subkey(parts[i]);
    return key;
}

// Turns a plain pointer into shared ownership by finding the entry its parent holds. The root has
// no parent and is tested first; a deleted key has lost its parent and gives null.
std::shared_ptr<RegKey> RegistryStore::share(RegKey* key) {
    if (key == root_.get()) return root_;
    if (key == nullptr || key->parent == nullptr) return nullptr;
    for (auto& sub : key->parent->subkeys) {
        if (sub.get() == key) return sub;
    }
    return nullptr;
}

// ------------------------------------------------------------ UTF-8/16

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<std::uint8_t>(s[i]);
        std::uint32_t cp;
        int extra;
        if (b < 0x80) { cp = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
        else { cp = 0xFFFD; extra = 0; }
        ++i;
        for (int k = 0; k < extra; ++k, ++i) {
            if (i >= s.size() || (static_cast<std::uint8_t>(s[i]) & 0xC0) != 0x80) {
                // The offending byte is not consumed, so the outer loop reads it as the start of
                // the next character: C3 41 gives U+FFFD and then "A".
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (static_cast<std::uint8_t>(s[i]) & 0x3F);
        }
        // Characters above 0xFFFF become a surrogate pair. F0 9F 98 80 decodes to 0x1F600; less
        // 0x10000 that is 0xF600, which gives D83D and DE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
        }
    }
    return out;
}

std::string to_utf8(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t cp = s[i];
        // Only a high surrogate followed by a low one is joined. A lone surrogate is written as
        // three bytes, and to_utf16 turns those back into the same unit, so unpaired units in
        // names survive export and import.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// --------------------------------------------------------------- export

namespace {

// Escapes backslash and quote, the two escapes parse_quoted accepts. Going byte by byte works
// because UTF-8 never uses these values inside a longer sequence.
std::string quote(std::u16string_view text) {
    std::string out = "\"";
    for (char c : to_utf8(text)) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// REG_SZ data that reads back as the same text: whole UTF-16 units, one
// terminator at the end and none before it.
bool plain_string(const std::vector<std::uint8_t>& d, std::u16string* text) {
    if (d.size() < 2 || d.size() % 2 != 0) return false;
    text->clear();
    // The bound leaves out the last two bytes, which are tested as the terminator at the end.
    for (std::size_t i = 0; i + 2 < d.size(); i += 2) {
        char16_t c = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
        if (c == 0) return false;
        text->push_back(c);
    }
    return d[d.size() - 2] == 0 && d[d.size() - 1] == 0;
}

// Hexadecimal data as the export writes it: lines broken after the comma
// that brings a line to 77 characters, continuation lines indented by two.
void put_hex(std::string& out, std::size_t line_len, const std::vector<std::uint8_t>& data) {
    constexpr std::size_t kMaxHexChars = 77;
    char byte[3];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
        if (i + 1 == data.size()) break;
        out.push_back(',');
        line_len += 3;
        if (line_len >= kMaxHexChars) {
            out += "\\\r\n  ";
            line_len = 2;
        }
    }
}

// Uses the quoted or dword: form only if import would rebuild the same bytes. A string without a
// terminator becomes hex(1): and a dword that is not four bytes long becomes hex(4):, so no data
// is lost.
void export_value(std::string& out, const RegValue& v) {
    std::string lead = v.name.empty() ? std::string("@=") : quote(v.name) + "=";
    // The line length counts UTF-16 units, as the platform's export does.
    std::size_t line_len = v.name.empty() ? 2 : to_utf16(lead).size();
    out += lead;
    std::u16string text;
    if (v.type == kRegSz && plain_string(v.data, &text)) {
        out += quote(text);
    } else if (v.type == kRegDword && v.data.size() == 4) {
        char buf[16];
        // Bytes are stored low first: 2a 00 00 00 gives dword:0000002a. The top byte is widened to
        // unsigned before its shift, as a set high bit would not fit a signed int.
        std::uint32_t d = static_cast<std::uint32_t>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16)) |
                          (static_cast<std::uint32_t>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += buf;
    } else {
        char kind[24];
        if (v.type == kRegBinary) std::snprintf(kind, sizeof kind, "hex:");
        else std::snprintf(kind, sizeof kind, "hex(%x):", v.type);
        out += kind;
        put_hex(out, line_len + std::string_view(kind).size(), v.data);
    }
    out += "\r\n";
}

// Climbs to the root, which is left out, then writes the names from the top down with the first
// replaced by its export name. MACHINE, SOFTWARE gives HKEY_LOCAL_MACHINE\SOFTWARE.
std::string text_path(const RegKey* key) {
    std::vector<const RegKey*> chain;
    for (const RegKey* k = key; k != nullptr && k->parent != nullptr; k = k->parent) chain.push_back(k);
    std::reverse(chain.begin(), chain.end());
    std::string out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i == 0) {
            for (const RootName& r : kRoots) {
                if (reg_names_equal(chain[0]->name, r.kernel)) out = r.text;
            }
        } else {
            out += "\\" + to_utf8(chain[i]->name);
        }
    }
    return out;
}

void export_key(std::string& out, const RegKey* key, bool keep_volatile) {
    // Skipping a volatile key skips everything below it too.
    if (key->is_volatile && !keep_volatile) return;
    out += "\r\n[" + text_path(key) + "]\r\n";
    for (const RegValue& v : key->values) export_value(out, v);
    for (const auto& sub : key->subkeys) export_key(out, sub.get(), keep_volatile);
}

}  // namespace

// An empty path exports both roots. A path that is not found, or that names the root itself, gives
// just the header and blank line, with no sign of an error.
std::string RegistryStore::export_text(std::u16string_view kernel_path, bool keep_volatile) {
    std::string out(kHeader);
    out += "\r\n";
    if (kernel_path.empty()) {
        for (const RootName& r : kRoots) {
            if (RegKey* k = root_->find_subkey(r.kernel)) export_key(out, k, keep_volatile);
        }
    } else if (RegKey* k = find(kernel_path); k != nullptr && k != root_.get()) {
        export_key(out, k, keep_volatile);
    }
    out += "\r\n";
    return out;
}

bool RegistryStore::export_file(const std::string& file, std::u16string_view kernel_path) {
    // Binary mode keeps the \r\n line ends of the text as they are.
    std::ofstream f(file, std::ios::binary);
    f << export_text(kernel_path);
    return static_cast<bool>(f);
}

// --------------------------------------------------------------- import

namespace {

class Importer {
public:
    Importer(RegKey* root, std::string* error) : root_(root), error_(error) {}

    bool run(std::string_view text);

private:
    // Always returns false, so that callers can report and leave in one statement. The caller may
    // pass no error string.
    bool fail(const std::string& why) {
        if (error_) *error_ = "line " + std::to_string(line_no_) + ": " + why;
        return false;
    }
    bool key_line(std::string_view line);
    bool value_line(std::string_view line);
    bool parse_quoted(std::string_view& s, std::u16string* out);
    bool parse_hex(std::string_view s, std::vector<std::uint8_t>* out);
    RegKey* walk(std::string_view path, bool create, RegKey** parent);
    void set_value(std::u16string_view name, std::uint32_t type, std::vector<std::uint8_t> data);

    RegKey* root_;
    // The current key's values by upper-cased name, so that a key with many
    // values imports in linear time; built when first needed, dropped when a
    // value goes or the key changes.
    std::unordered_map<std::u16string, std::size_t> value_index_;
    // The key value_index_ describes, or null when the index must be rebuilt before use.
    RegKey* indexed_ = nullptr;
    std::string* error_;
    RegKey* current_ = nullptr;  // null after a removed key: its values are skipped
    // Set by the first key line, even one that removes a key. It tells values under a removed key,
    // which are skipped, from values before any key, which are an error.
    bool in_key_ = false;
    std::size_t line_no_ = 0;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// With at most eight digits the value fits 32 bits, so callers must not pass a larger max_digits.
// On failure the output is left untouched.
bool parse_hex_number(std::string_view s, std::uint32_t* out, std::size_t max_digits) {
    if (s.empty() || s.size() > max_digits) return false;
    std::uint32_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    *out = v;
    return true;
}

// Low byte first, the layout plain_string reads. With terminate, empty text still gives two zero
// bytes.
std::vector<std::uint8_t> utf16_bytes(std::u16string_view text, bool terminate) {
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminate) out.insert(out.end(), {0, 0});
    return out;
}

// The text of the file as UTF-8: a UTF-16LE file (with its byte-order mark)
// is converted, a UTF-8 byte-order mark dropped.
std::string decode_file_text(std::string_view raw) {
    if (raw.size() >= 2 && static_cast<std::uint8_t>(raw[0]) == 0xFF && static_cast<std::uint8_t>(raw[1]) == 0xFE) {
        std::u16string u;
        // An odd byte at the end is dropped.
        for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
            u.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(raw[i]) |
                                              (static_cast<std::uint8_t>(raw[i + 1]) << 8)));
        }
        return to_utf8(u);
    }
    if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    return std::string(raw);
}

bool Importer::run(std::string_view text) {
    std::string decoded = decode_file_text(text);
    // This and the views taken from it point into decoded, which has to live as long as the loop.
    std::string_view rest = decoded;
    bool header_seen = false;
    std::string logical;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // Counts physical lines, so an error in a continued value names its last line.
        ++line_no_;
        std::string_view line = trim(raw);
        // A value's data may go on over lines that end with a backslash.
        if (!logical.empty()) {
            logical += line;
        } else {
            logical = line;
        }
        // Key lines are exempt, so a bracketed line that ends with a backslash is judged by
        // key_line at once instead of swallowing the next line.
        if (!logical.empty() && logical.back() == '\\' && logical[0] != '[') {
            logical.pop_back();
            continue;
        }
        std::string_view l = logical;
        bool ok = true;
        // Blank lines and comments are passed over before the header test, so they may stand above
        // the header.
        if (l.empty() || l[0] == ';') {
        } else if (!header_seen) {
            if (l != kHeader) ok = fail("not a registry export: the first line must be \"" + std::string(kHeader) + "\"");
            header_seen = true;
        } else if (l[0] == '[') {
            ok = key_line(l);
        } else {
            ok = value_line(l);
        }
        logical.clear();
        if (!ok) return false;
    }
    // Reached when the last line ended with a backslash and nothing followed.
    if (!logical.empty()) return fail("the data ends inside a continued line");
    if (!header_seen) return fail("empty text");
    return true;
}

// Follows a path that starts with an export root name. With create, missing keys below the root
// are added as lasting ones, and those added before a failure remain. parent receives the key
// above the last one looked up, and stays null if the path is only a root.
RegKey* Importer::walk(std::string_view path, bool create, RegKey** parent) {
    std::u16string upath = to_utf16(path);
    std::vector<std::u16string_view> parts;
    *parent = nullptr;
    if (!split_reg_path(upath, &parts) || parts.empty()) return nullptr;
    RegKey* key = nullptr;
    for (const RootName& r : kRoots) {
        if (reg_names_equal(to_utf16(r.text), parts[0])) key = root_->find_subkey(r.kernel);
    }
    for (std::size_t i = 1; i < parts.size() && key != nullptr; ++i) {
        RegKey* next = key->find_subkey(parts[i]);
        if (next == nullptr && create) {
            // A lasting key cannot stand below a volatile one, except in a volatile hive, where
            // add_subkey makes the child volatile by itself.
            if (key->is_volatile && !key->volatile_hive) return nullptr;  // needs a volatile child
            next = key->add_subkey(parts[i], false);
        }
        *parent = key;
        key = next;
    }
    return key;
}

void Importer::set_value(std::u16string_view name, std::uint32_t type, std::vector<std::uint8_t> data) {
    auto upper = [](std::u16string_view n) {
        std::u16string u(n);
        for (char16_t& c : u) c = reg_upcase(c);
        return u;
    };
    std::vector<RegValue>& values = current_->values;
    if (indexed_ != current_) {
        value_index_.clear();
        // emplace keeps the first of equal names, the one find_value would return.
        for (std::size_t i = 0; i < values.size(); ++i) value_index_.emplace(upper(values[i].name), i);
        indexed_ = current_;
    }
    // The size is taken before the push, so for a new name it is the position the value is about
    // to get. Positions, unlike pointers, stay valid when the vector grows.
    auto [it, added] = value_index_.try_emplace(upper(name), values.size());
    if (added) {
        values.push_back(RegValue{std::u16string(name), type, std::move(data)});
    } else {
        values[it->second].type = type;
        values[it->second].data = std::move(data);
    }
}

bool Importer::key_line(std::string_view l) {
    // Needed even if the key looks unchanged: a removed key's memory can be reused for a new key
    // at the same address, and the old index would then seem to match.
    indexed_ = nullptr;
    // The least size of 3 rules out "[]", so path[0] below exists.
    if (l.back() != ']' || l.size() < 3) return fail("a key line must be [path]");
    std::string_view path = l.substr(1, l.size() - 2);
    RegKey* parent = nullptr;
    if (path[0] == '-') {
        RegKey* key = walk(path.substr(1), false, &parent);
        // Removing a key that does not exist is no error. A root has no parent here, so a line
        // that names only a root removes nothing.
        if (key != nullptr && parent != nullptr) parent->delete_tree(key);
        current_ = nullptr;
        in_key_ = true;
        return true;
    }
    current_ = walk(path, true, &parent);
    in_key_ = true;
    if (current_ == nullptr) return fail("cannot create the key " + std::string(path));
    return true;
}

// Reads one quoted text at the front of s and moves s past the closing quote, so the caller goes
// on from there. On failure s and out are unchanged.
bool Importer::parse_quoted(std::string_view& s, std::u16string* out) {
    if (s.empty() || s[0] != '"') return false;
    std::string text;
    std::size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
            ++i;
        }
        text.push_back(s[i]);
    }
    if (i >= s.size()) return false;
    s.remove_prefix(i + 1);
    *out = to_utf16(text);
    return true;
}

bool Importer::parse_hex(std::string_view s, std::vector<std::uint8_t>* out) {
    out->clear();
    s = trim(s);
    // No bytes at all is valid and gives a value of zero length, as export writes for empty data.
    if (s.empty()) return true;
    while (true) {
        std::size_t comma = s.find(',');
        std::string_view item = trim(s.substr(0, comma));
        std::uint32_t b;
        // One or two digits per byte, so "1,ff," gives 01 ff. An empty item between two commas
        // fails.
        if (!parse_hex_number(item, &b, 2)) return false;
        out->push_back(static_cast<std::uint8_t>(b));
        if (comma == std::string_view::npos) return true;
        s.remove_prefix(comma + 1);
        if (trim(s).empty()) return true;  // a trailing comma
    }
}

bool Importer::value_line(std::string_view l) {
    if (!in_key_) return fail("a value before any key");
    std::u16string name;
    // A bare @ leaves the name empty, which is how the key's default value is stored.
    if (l[0] == '@') {
        l.remove_prefix(1);
    } else if (!parse_quoted(l, &name)) {
        return fail("a value name must be quoted, with only \\\\ and \\\" escaped");
    }
    l = trim(l);
    if (l.empty() || l[0] != '=') return fail("'=' expected after the value name");
    l = trim(l.substr(1));
    // The name and the equals sign have been checked by now, but the data of a skipped value is
    // not.
    if (current_ == nullptr) return true;  // inside a removed key

    if (l == "-") {
        current_->delete_value(name);
        // Erasing moved the later values down, so the stored positions no longer hold.
        indexed_ = nullptr;
        return true;
    }
    if (!l.empty() && l[0] == '"') {
        std::u16string text;
        if (!parse_quoted(l, &text) || !trim(l).empty()) return fail("bad string data");
        set_value(name, kRegSz, utf16_bytes(text, true));
        return true;
    }
    if (l.substr(0, 6) == "dword:") {
        std::uint32_t d;
        // Short forms are accepted: dword:1 gives the bytes 01 00 00 00.
        if (!parse_hex_number(l.substr(6), &d, 8)) return fail("dword: takes up to eight hexadecimal digits");
        set_value(name, kRegDword,
                  {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
                   static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 24)});
        return true;
    }
    std::uint32_t type = kRegBinary;
    std::string_view data;
    if (l.substr(0, 4) == "hex:") {
        data = l.substr(4);
    } else if (l.substr(0, 4) == "hex(") {
        std::size_t close = l.find("):");
        // The type number is hexadecimal, so hex(10): means type 16. The bytes are then stored as
        // given, with no terminator added for a string type.
        if (close == std::string_view::npos || !parse_hex_number(l.substr(4, close - 4), &type, 8)) {
            return fail("hex(type): expected");
        }
        data = l.substr(close + 2);
    } else {
        return fail("unknown value data");
    }
    std::vector<std::uint8_t> bytes;
    if (!parse_hex(data, &bytes)) return fail("hexadecimal bytes separated by commas expected");
    set_value(name, type, std::move(bytes));
    return true;
}

}  // namespace

// Merges into the present tree: keys and values that the text does not mention stay.
bool RegistryStore::import_text(std::string_view text, std::string* error) {
    Importer importer(root_.get(), error);
    return importer.run(text);
}

bool RegistryStore::import_file(const std::string& file, std::string* error) {
    // Binary mode is needed because the file may be UTF-16, which decode_file_text recognises by
    // its first two bytes.
    std::ifstream f(file, std::ios::binary);
    if (!f) {
        if (error) *error = "cannot read " + file;
        return false;
    }
    std::ostringstream text;
    text << f.rdbuf();
    return import_text(text.str(), error);
}

}  // namespace ntsim
