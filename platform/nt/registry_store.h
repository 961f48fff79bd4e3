// The registry of the simulated machine: one store of keys and values that the
// kernel calls (ntreg.h) work on and that a user-mode view can share. Names
// are compared without regard to case and keep the case they were created
// with; subkeys enumerate in the platform's order (by upper-cased name),
// values in the order they were created. Volatile keys vanish at a restart.
//
// The store loads and saves the standard registry export text ("Windows
// Registry Editor Version 5.00"), so that a machine's starting state, test
// fixtures and expected changes are readable files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ntsim {

struct RegValue {
    std::u16string name;  // empty: the key's default value
    std::uint32_t type;
    std::vector<std::uint8_t> data;
};

struct RegKey {
    std::u16string name;
    RegKey* parent = nullptr;  // null for the root and for a deleted key
    bool is_volatile = false;
    bool volatile_hive = false;  // in a hive kept only in memory: every key in it is volatile
    bool deleted = false;
    std::vector<std::shared_ptr<RegKey>> subkeys;  // kept in enumeration order
    std::vector<RegValue> values;                  // in creation order

    RegKey* find_subkey(std::u16string_view name) const;
    RegValue* find_value(std::u16string_view name);
    // Adds a subkey in its place in the order; the caller checks it is new
    // and that a volatile parent gets only volatile children. A key in a
    // volatile hive is volatile whatever is asked.
    RegKey* add_subkey(std::u16string_view name, bool is_volatile);
    // Creates or replaces a value; a new value goes last.
    void set_value(std::u16string_view name, std::uint32_t type, std::vector<std::uint8_t> data);
    bool delete_value(std::u16string_view name);
    // Unlinks a subkey that has no subkeys of its own and marks it deleted;
    // false when it has some.
    bool delete_subkey(RegKey* child);
    // Unlinks a subkey and everything below it.
    void delete_tree(RegKey* child);
};

// How many times a key that outlives a restart changed (a value set or
// deleted, a subkey added or deleted), in every store, since the program
// started: a writer of a machine's registry file saves when it moved.
std::uint64_t registry_change_count();

// Upper-cases one UTF-16 unit as the registry compares names.
char16_t reg_upcase(char16_t c);
bool reg_names_equal(std::u16string_view a, std::u16string_view b);
// Splits a path at its backslashes; false when a component is empty.
bool split_reg_path(std::u16string_view path, std::vector<std::u16string_view>* parts);

class RegistryStore {
public:
    RegistryStore();

    // The root, named "\Registry"; below it Machine (HKEY_LOCAL_MACHINE) and
    // User (HKEY_USERS).
    RegKey& root() { return *root_; }
    // A key by its kernel path ("\Registry\Machine\..."); null when absent.
    RegKey* find(std::u16string_view kernel_path);
    // Keeps a key alive while a handle refers to it.
    std::shared_ptr<RegKey> share(RegKey* key);

    // Back to the bare skeleton of a machine.
    void reset();
    // A restart: every volatile key goes.
    void discard_volatile();

    // Applies an export text: keys are created with their parents, values set,
    // "[-key]" removes a key and its subkeys, "name"=- a value. False with a
    // message naming the line when the text is not valid; what came before the
    // faulty line stays applied.
    bool import_text(std::string_view text, std::string* error);
    // The export text of a key and all below it ("\Registry\Machine\..."), or
    // of both roots when the path is empty; keep_volatile false leaves out
    // the volatile keys (what a restart would lose). Lines end with CR LF.
    std::string export_text(std::u16string_view kernel_path = {}, bool keep_volatile = true);

    bool import_file(const std::string& file, std::string* error);
    bool export_file(const std::string& file, std::u16string_view kernel_path = {});

private:
    std::shared_ptr<RegKey> root_;
};

// The store every stand-in shares.
RegistryStore& registry();

// UTF-8 and UTF-16 conversions used by the text format and by tests.
std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);

}  // namespace ntsim
