// The kernel's registry calls over the shared store: a handle table of open
// keys with their granted access, the information records written into the
// caller's buffers, and the Rtl helpers built on the Zw calls.
#include "platform/nt/ntreg.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt/ke_internal.h"
#include "platform/nt/ntke.h"
#include "platform/nt/registry_store.h"

using ntsim::RegKey;
using ntsim::RegValue;

namespace {

// Turns key names into nodes of the shared store and hands out numbers that stand for them. A name
// goes through resolve, the open or create call walks the remaining components, and new_handle
// records the node with its access. Later calls on a key pass the number to lookup, which checks
// it and returns the node, and value reads then go through fill_value. The Rtl routines build an
// absolute path, open it through the Zw calls and hold the handle in a KeyHandle, so each return
// path closes it. The handle table is the state they all share, and an entry lasts until ZwClose
// erases it.
struct OpenKey {
    // Shared ownership keeps the node alive while the handle is open, so lookup can still read its
    // deleted mark.
    std::shared_ptr<RegKey> key;
    // Holds the result of map_access, so generic bits are already expanded and lookup can compare
    // specific rights directly.
    ACCESS_MASK access;
};

std::map<std::uintptr_t, OpenKey>& handle_table() {
    static std::map<std::uintptr_t, OpenKey> table;
    return table;
}

// Handles count up in steps of 4 (0x100, 0x104, ...) and a closed number is not given out again,
// so a stale handle fails in lookup instead of reaching another key.
std::uintptr_t g_next_handle = 0x100;

HANDLE new_handle(RegKey* key, ACCESS_MASK access) {
    std::uintptr_t h = g_next_handle;
    g_next_handle += 4;
    handle_table()[h] = OpenKey{ntsim::registry().share(key), access};
    return reinterpret_cast<HANDLE>(h);
}

// Expands generic rights into the key rights they stand for, then drops all bits outside
// KEY_ALL_ACCESS. GENERIC_READ alone therefore becomes KEY_READ, and a MAXIMUM_ALLOWED request is
// granted everything. The granted set depends on the request alone, since keys are not consulted
// here.
ACCESS_MASK map_access(ACCESS_MASK a) {
    if (a & (MAXIMUM_ALLOWED | GENERIC_ALL)) a |= KEY_ALL_ACCESS;
    if (a & (GENERIC_READ | GENERIC_EXECUTE)) a |= KEY_READ;
    if (a & GENERIC_WRITE) a |= KEY_WRITE;
    return a & KEY_ALL_ACCESS;
}

// The open key behind a handle, checked for the access the call needs.
NTSTATUS lookup(HANDLE h, ACCESS_MASK needed, RegKey** key) {
    // The checks run in a fixed order: unknown handle, missing access, deleted key. *key is
    // written only on success, and it is a plain pointer that relies on the table entry, so it
    // must not be used after the handle is closed.
    auto& table = handle_table();
    auto it = table.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == table.end() || !it->second.key) return STATUS_INVALID_HANDLE;
    // All needed bits must be present; a needed value of 0 accepts any open handle, which resolve
    // and ZwFlushKey use.
    if ((it->second.access & needed) != needed) return STATUS_ACCESS_DENIED;
    if (it->second.key->deleted) return STATUS_KEY_DELETED;
    *key = it->second.key.get();
    return STATUS_SUCCESS;
}

// Length counts bytes, so it is halved to get characters, and no terminator is looked for. The
// view borrows the caller's buffer; a null string or null buffer reads as an empty name.
std::u16string_view view(const UNICODE_STRING* s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

// The key a name starts from and the components that follow: an absolute
// name starts at \Registry, a relative one at the key of RootDirectory.
NTSTATUS resolve(POBJECT_ATTRIBUTES oa, RegKey** base, std::vector<std::u16string_view>* parts) {
    // On success the caller walks *parts down from *base. For \Registry\Machine\Hardware the base
    // is the store's root and the parts are Machine and Hardware; for \Registry alone the parts
    // are empty and the root itself is meant. The parts are views of the name, so ObjectName's
    // buffer must outlive them.
    if (oa == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string_view name = view(oa->ObjectName);
    if (oa->RootDirectory != nullptr) {
        NTSTATUS s = lookup(oa->RootDirectory, 0, base);
        if (!NT_SUCCESS(s)) return s;
        // A name given with a root directory must be relative, so a leading backslash is refused
        // rather than restarting at the root.
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        return ntsim::split_reg_path(name, parts) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
    }
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (!ntsim::split_reg_path(name.substr(1), parts) || parts->empty()) return STATUS_OBJECT_NAME_INVALID;
    if (!ntsim::reg_names_equal((*parts)[0], u"REGISTRY")) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The root node already stands for REGISTRY, so leaving that component in would make the
    // caller search for it below the root.
    parts->erase(parts->begin());
    *base = &ntsim::registry().root();
    return STATUS_SUCCESS;
}

// Copies with memcpy because the caller's buffer may have any alignment. There is no bounds check:
// callers first make sure that the buffer holds the fixed part of the record.
void put32(PVOID buf, std::size_t offset, ULONG v) { std::memcpy(static_cast<UCHAR*>(buf) + offset, &v, 4); }

// Copies as much as the buffer has room for. With length 16, offset 12 and n 10, only 4 bytes are
// written. The offset test comes first because length - offset is unsigned and would wrap for an
// offset past the end.
void put_bytes(PVOID buf, ULONG length, std::size_t offset, const void* src, std::size_t n) {
    if (offset >= length) return;
    if (n > length - offset) n = length - offset;
    if (n > 0) std::memcpy(static_cast<UCHAR*>(buf) + offset, src, n);
}

ULONG name_bytes(const std::u16string& name) { return static_cast<ULONG>(name.size() * sizeof(WCHAR)); }

// Fills a value record. A buffer shorter than the fixed part gets nothing
// (STATUS_BUFFER_TOO_SMALL); one that holds the fixed part but not the whole
// record gets what fits (STATUS_BUFFER_OVERFLOW). ResultLength is always the
// size of the whole record.
NTSTATUS fill_value(const RegValue& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buf, ULONG length,
                    PULONG result_length) {
    const auto data_len = static_cast<ULONG>(v.data.size());
    ULONG fixed;
    ULONG required;
    if (cls == KeyValuePartialInformation) {
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        required = fixed + data_len;
    } else if (cls == KeyValueFullInformation) {
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts at the next multiple of 4 after the name. With Name at offset 20, a
        // five-character name ends at 30, so the data starts at 32, and 4 bytes of data make the
        // whole record 36.
        ULONG data_offset = (fixed + name_bytes(v.name) + 3u) & ~3u;
        required = data_offset + data_len;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // Stored before the buffer is tested, so a call with a null buffer or zero length learns the
    // size to allocate. An unsupported class has returned by now and leaves it unwritten.
    if (result_length != nullptr) *result_length = required;
    if (buf == nullptr || length < fixed) return STATUS_BUFFER_TOO_SMALL;

    if (cls == KeyValuePartialInformation) {
        put32(buf, offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
        put32(buf, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), v.type);
        put32(buf, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), data_len);
        put_bytes(buf, length, fixed, v.data.data(), v.data.size());
    } else {
        // Subtracting the data size from the total gives back the aligned offset computed above,
        // so the two cannot disagree.
        ULONG data_offset = required - data_len;
        put32(buf, offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
        put32(buf, offsetof(KEY_VALUE_FULL_INFORMATION, Type), v.type);
        put32(buf, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), data_offset);
        // DataLength and NameLength give the full sizes even when the buffer cuts the bytes short;
        // STATUS_BUFFER_OVERFLOW is what tells the caller that the contents are partial.
        put32(buf, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), data_len);
        put32(buf, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), name_bytes(v.name));
        put_bytes(buf, length, fixed, v.name.data(), name_bytes(v.name));
        put_bytes(buf, length, data_offset, v.data.data(), v.data.size());
    }
    return length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

// Makes the descriptor point at the source text without copying it, so the text must outlive the
// descriptor. Length leaves out the terminator and MaximumLength includes it: "COM1" gives 8 and
// 10. A null source gives an empty string with no buffer.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == nullptr) {
        *DestinationString = UNICODE_STRING{0, 0, nullptr};
        return;
    }
    auto bytes = static_cast<USHORT>(std::char_traits<char16_t>::length(SourceString) * sizeof(WCHAR));
    DestinationString->Length = bytes;
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

// Walks one component at a time from the base that resolve found; with no components left, the
// base itself is opened. *KeyHandle is written only on success, which KeyHandle relies on to stay
// empty after a failed open.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    ntsim::require_passive("ZwOpenKey");
    RegKey* key = nullptr;
    std::vector<std::u16string_view> parts;
    NTSTATUS s = resolve(ObjectAttributes, &key, &parts);
    if (!NT_SUCCESS(s)) return s;
    for (std::u16string_view part : parts) {
        key = key->find_subkey(part);
        if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *KeyHandle = new_handle(key, map_access(DesiredAccess));
    return STATUS_SUCCESS;
}

// Opens the key if it exists, otherwise creates it. CreateOptions counts only for a new key; an
// existing one keeps its kind, and the disposition tells the caller which case happened.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG /*TitleIndex*/, PUNICODE_STRING /*Class*/, ULONG CreateOptions, PULONG Disposition) {
    ntsim::require_passive("ZwCreateKey");
    RegKey* key = nullptr;
    std::vector<std::u16string_view> parts;
    NTSTATUS s = resolve(ObjectAttributes, &key, &parts);
    if (!NT_SUCCESS(s)) return s;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        RegKey* next = key->find_subkey(parts[i]);
        if (next == nullptr) {
            // Only the last component is created.
            if (i + 1 < parts.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
            bool make_volatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
            // A key that outlives a restart cannot sit below one that does not, so a volatile
            // parent accepts only volatile children. A parent marked as a volatile hive is exempt.
            if (key->is_volatile && !key->volatile_hive && !make_volatile) return STATUS_CHILD_MUST_BE_VOLATILE;
            next = key->add_subkey(parts[i], make_volatile);
            disposition = REG_CREATED_NEW_KEY;
        }
        key = next;
    }
    *KeyHandle = new_handle(key, map_access(DesiredAccess));
    if (Disposition != nullptr) *Disposition = disposition;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    ntsim::require_passive("ZwQueryValueKey");
    RegKey* key = nullptr;
    NTSTATUS s = lookup(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(s)) return s;
    const RegValue* v = key->find_value(view(ValueName));
    if (v == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return fill_value(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// Index is a position in the key's current value list, so adding or removing values between calls
// can change which value an index names. Callers count up from 0 until STATUS_NO_MORE_ENTRIES.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    ntsim::require_passive("ZwEnumerateValueKey");
    RegKey* key = nullptr;
    NTSTATUS s = lookup(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(s)) return s;
    if (Index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
    return fill_value(key->values[Index], KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG /*TitleIndex*/, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    ntsim::require_passive("ZwSetValueKey");
    RegKey* key = nullptr;
    NTSTATUS s = lookup(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(s)) return s;
    // Null data is accepted only with a size of 0, where the empty pointer range below yields an
    // empty value. Other data is copied into a new vector, so the caller may reuse its buffer
    // after the call.
    if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
    const auto* bytes = static_cast<const UCHAR*>(Data);
    key->set_value(view(ValueName), Type, std::vector<std::uint8_t>(bytes, bytes + DataSize));
    return STATUS_SUCCESS;
}

// Follows the same buffer rules as fill_value. With Name at offset 16, a seven-character subkey
// name needs 30 bytes; a 20-byte buffer gets the fixed part and two characters, with
// STATUS_BUFFER_OVERFLOW. The name is not terminated, so readers must use NameLength.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    ntsim::require_passive("ZwEnumerateKey");
    RegKey* key = nullptr;
    NTSTATUS s = lookup(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
    if (!NT_SUCCESS(s)) return s;
    if (KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    if (Index >= key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    const std::u16string& name = key->subkeys[Index]->name;
    const ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    const ULONG required = fixed + name_bytes(name);
    if (ResultLength != nullptr) *ResultLength = required;
    if (KeyInformation == nullptr || Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    // The 64-bit time is cleared as two 32-bit halves, so callers always read a last-write time of
    // zero.
    put32(KeyInformation, offsetof(KEY_BASIC_INFORMATION, LastWriteTime), 0);
    put32(KeyInformation, offsetof(KEY_BASIC_INFORMATION, LastWriteTime) + 4, 0);
    put32(KeyInformation, offsetof(KEY_BASIC_INFORMATION, TitleIndex), 0);
    put32(KeyInformation, offsetof(KEY_BASIC_INFORMATION, NameLength), name_bytes(name));
    put_bytes(KeyInformation, Length, fixed, name.data(), name_bytes(name));
    return Length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    ntsim::require_passive("ZwDeleteKey");
    RegKey* key = nullptr;
    NTSTATUS s = lookup(KeyHandle, DELETE, &key);
    if (!NT_SUCCESS(s)) return s;
    // \Registry, its two roots and the hives below them stay.
    RegKey* parent = key->parent;
    // Three parent links must exist above the key. \Registry\Machine\Hardware has only two, so it
    // is refused, while \Registry\Machine\Hardware\DeviceMap has three and goes on to
    // delete_subkey. The tests run from the nearest parent outwards, so no null link is followed.
    if (parent == nullptr || parent->parent == nullptr || parent->parent->parent == nullptr) {
        return STATUS_CANNOT_DELETE;
    }
    return parent->delete_subkey(key) ? STATUS_SUCCESS : STATUS_CANNOT_DELETE;
}

// Handles of other object kinds are offered to close_object_handle first, and when it takes one,
// its status is the answer. Otherwise erasing the entry drops this handle's share of the key. No
// lookup is made, so a handle to a deleted key can still be closed, and a second close gives
// STATUS_INVALID_HANDLE.
NTSTATUS ZwClose(HANDLE Handle) {
    ntsim::require_passive("ZwClose");
    NTSTATUS status;
    if (ntsim::detail::close_object_handle(Handle, &status)) return status;
    return handle_table().erase(reinterpret_cast<std::uintptr_t>(Handle)) == 1 ? STATUS_SUCCESS
                                                                             : STATUS_INVALID_HANDLE;
}

namespace {
// Null until set, in which case ZwFlushKey only checks the handle and succeeds.
void (*g_flush_handler)() = nullptr;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    ntsim::require_passive("ZwFlushKey");
    RegKey* key = nullptr;
    NTSTATUS s = lookup(KeyHandle, 0, &key);
    if (!NT_SUCCESS(s)) return s;
    if (g_flush_handler != nullptr) g_flush_handler();
    return STATUS_SUCCESS;
}

// There is one handler for the whole registry: a new one replaces the last, and null turns the
// callback off. It is not told which key was flushed.
void ntsim::set_registry_flush_handler(void (*handler)()) { g_flush_handler = handler; }

// ------------------------------------------------------------------ Rtl

namespace {

// The absolute path of a key given to an Rtl routine.
NTSTATUS rtl_path(ULONG relative_to, PCWSTR path, std::u16string* out) {
    std::u16string_view tail = path == nullptr ? std::u16string_view{} : std::u16string_view(path);
    // The optional bit is masked off so that it can accompany either base without affecting the
    // choice. The device-map base with the path SERIALCOMM gives
    // \Registry\Machine\Hardware\DeviceMap\SERIALCOMM; with no path it gives the DeviceMap key
    // itself.
    switch (relative_to & ~RTL_REGISTRY_OPTIONAL) {
        case RTL_REGISTRY_ABSOLUTE:
            *out = std::u16string(tail);
            return STATUS_SUCCESS;
        case RTL_REGISTRY_DEVICEMAP:
            *out = u"\\Registry\\Machine\\Hardware\\DeviceMap";
            if (!tail.empty()) *out += u"\\" + std::u16string(tail);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// Owns one registry handle and closes it when it goes out of scope. Copying is disabled because
// two owners would close the same handle twice. Closing goes through ZwClose, so the object must
// also be destroyed at passive level.
class KeyHandle {
public:
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() { close(); }
    void close() {
        if (h_ != nullptr) ZwClose(h_);
        h_ = nullptr;
    }
    // Closes what is held before exposing the slot, since the open call would otherwise overwrite
    // the old handle and leave its table entry behind. If that open fails, the slot stays null and
    // the destructor does nothing.
    HANDLE* out() {
        close();
        return &h_;
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

NTSTATUS rtl_open(ULONG relative_to, PCWSTR path, ACCESS_MASK access, bool create, KeyHandle* key) {
    // The UNICODE_STRING and the parsed components point into this string, so it must stay alive
    // and unchanged until the Zw call returns.
    std::u16string absolute;
    NTSTATUS s = rtl_path(relative_to, path, &absolute);
    if (!NT_SUCCESS(s)) return s;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, absolute.c_str());
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // Creation covers only the last component, so missing parents still give
    // STATUS_OBJECT_NAME_NOT_FOUND. The new key is non-volatile, which ZwCreateKey refuses under a
    // volatile parent that is not a volatile hive.
    if (create) return ZwCreateKey(key->out(), access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    return ZwOpenKey(key->out(), access, &oa);
}

bool is_string_type(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A direct entry: the value goes to EntryContext by its kind.
NTSTATUS store_direct(ULONG type, const void* data, ULONG length, PVOID entry) {
    if (entry == nullptr) return STATUS_INVALID_PARAMETER;
    if (is_string_type(type)) {
        // For string types the entry is a UNICODE_STRING whose Buffer and MaximumLength the caller
        // has set up beforehand.
        auto* out = static_cast<UNICODE_STRING*>(entry);
        if (out->Buffer == nullptr) return STATUS_NOT_IMPLEMENTED;  // no pool to allocate one from
        if (length > out->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
        if (length > 0) std::memcpy(out->Buffer, data, length);
        USHORT used = static_cast<USHORT>(length);
        const auto* bytes = static_cast<const UCHAR*>(data);
        // Length must not count the terminator, so one trailing zero character is dropped: "COM1"
        // stored in 10 bytes gives Length 8. A multi-string loses only the last of its closing
        // zeros, and text stored without a terminator keeps its full length.
        if (used >= 2 && bytes[used - 1] == 0 && bytes[used - 2] == 0) used = static_cast<USHORT>(used - 2);
        out->Length = used;
        return STATUS_SUCCESS;
    }
    // Values of up to 4 bytes go straight into the entry without a size check, so it must have
    // room for a ULONG. Only the bytes present are written; a 2-byte value leaves the other two as
    // they were.
    if (length <= sizeof(ULONG)) {
        if (length > 0) std::memcpy(entry, data, length);
        return STATUS_SUCCESS;
    }
    // For longer values the caller puts the buffer size in the entry's first LONG, and its sign
    // picks the layout. It must be read before the copy, which overwrites it.
    LONG size;
    std::memcpy(&size, entry, sizeof size);
    if (size < 0) {
        // A negative size means bare data: -16 accepts up to 16 bytes. Widening before the
        // negation keeps the lowest LONG from overflowing.
        if (length > static_cast<ULONG>(-static_cast<std::int64_t>(size))) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(entry, data, length);
        return STATUS_SUCCESS;
    }
    // A positive size covers the whole buffer, including the length and type stored ahead of the
    // data: 24 leaves room for 16 bytes. The sum is 64-bit so that a huge length cannot wrap, and
    // a size of zero fails here.
    if (static_cast<std::uint64_t>(length) + 2 * sizeof(ULONG) > static_cast<std::uint64_t>(size)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(entry, &length, sizeof(ULONG));
    std::memcpy(static_cast<UCHAR*>(entry) + sizeof(ULONG), &type, sizeof(ULONG));
    std::memcpy(static_cast<UCHAR*>(entry) + 2 * sizeof(ULONG), data, length);
    return STATUS_SUCCESS;
}

// An entry without the direct flag must have a routine. The table loop ensures this, as it admits
// a null routine only for direct or subkey entries and handles the latter itself.
NTSTATUS deliver(const RTL_QUERY_REGISTRY_TABLE& e, PWSTR name, ULONG type, PVOID data, ULONG length,
                 PVOID context) {
    if (e.Flags & RTL_QUERY_REGISTRY_DIRECT) return store_direct(type, data, length, e.EntryContext);
    return e.QueryRoutine(name, type, data, length, context, e.EntryContext);
}

// Calls the entry's routine for every value of the key.
NTSTATUS deliver_all(const RTL_QUERY_REGISTRY_TABLE& e, RegKey* key, PVOID context) {
    // The list size is read again on each pass, so the index stays within the list when the
    // routine removes values.
    for (std::size_t i = 0; i < key->values.size(); ++i) {
        RegValue v = key->values[i];  // the routine may change the key
        std::u16string name = v.name;
        NTSTATUS s = e.QueryRoutine(name.data(), v.type, v.data.data(), static_cast<ULONG>(v.data.size()),
                                    context, e.EntryContext);
        if (!NT_SUCCESS(s)) return s;
    }
    return STATUS_SUCCESS;
}

// The order of the tests sets the precedence: a no-value entry never looks at the key, and an
// entry without a name takes every value. A named value that is missing fails if required, is
// skipped silently if its default type is REG_NONE, and otherwise has its default delivered as if
// it had been read.
NTSTATUS query_entry(const RTL_QUERY_REGISTRY_TABLE& e, RegKey* key, PVOID context) {
    if (e.Flags & RTL_QUERY_REGISTRY_NOVALUE) {
        return e.QueryRoutine ? e.QueryRoutine(e.Name, REG_NONE, nullptr, 0, context, e.EntryContext)
                              : STATUS_SUCCESS;
    }
    if (e.Name == nullptr) {
        if (e.Flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
        return deliver_all(e, key, context);
    }
    if (RegValue* found = key->find_value(std::u16string_view(e.Name))) {
        // Copied because find_value points into the key, and the routine may change that key while
        // it still uses the data.
        RegValue v = *found;
        return deliver(e, e.Name, v.type, v.data.data(), static_cast<ULONG>(v.data.size()), context);
    }
    if (e.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (e.DefaultType == REG_NONE) return STATUS_SUCCESS;
    ULONG length = e.DefaultLength;
    // A string default may leave its length at 0 and have it measured, terminator included: "COM1"
    // gives (4 + 1) * 2 = 10 bytes. Measuring stops at the first terminator, so a multi-string
    // default with several entries must state its length.
    if (length == 0 && is_string_type(e.DefaultType) && e.DefaultData != nullptr) {
        length = static_cast<ULONG>((std::char_traits<char16_t>::length(static_cast<PCWSTR>(e.DefaultData)) + 1) *
                                    sizeof(WCHAR));
    }
    return deliver(e, e.Name, e.DefaultType, e.DefaultData, length, context);
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID /*Environment*/) {
    ntsim::require_passive("RtlQueryRegistryValues");
    KeyHandle top;
    NTSTATUS s = rtl_open(RelativeTo, Path, KEY_READ, false, &top);
    if (!NT_SUCCESS(s)) return s;
    KeyHandle sub;
    HANDLE current = top.get();
    // The walk stops at the first entry with no routine and neither the direct nor the subkey
    // flag, so the table must end with such an entry, usually a zeroed one.
    for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable;
         e->QueryRoutine != nullptr || (e->Flags & (RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_SUBKEY)); ++e) {
        if (e->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY)) {
            // Every switch starts again from the top key, so a subkey name is relative to the path
            // given, not to the previous subkey. current is reset along with the close because it
            // may hold the handle just closed. The entries that follow read from the new current
            // key.
            sub.close();
            current = top.get();
            if ((e->Flags & RTL_QUERY_REGISTRY_SUBKEY) && e->Name != nullptr) {
                UNICODE_STRING name;
                RtlInitUnicodeString(&name, e->Name);
                OBJECT_ATTRIBUTES oa;
                InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, top.get(), nullptr);
                s = ZwOpenKey(sub.out(), KEY_READ, &oa);
                if (!NT_SUCCESS(s)) return s;
                current = sub.get();
            }
            // Without a routine, the entry only selects the key for later entries; with one, the
            // routine also receives every value of that key.
            if (e->QueryRoutine == nullptr) continue;
            RegKey* key = nullptr;
            s = lookup(current, KEY_QUERY_VALUE, &key);
            if (NT_SUCCESS(s)) s = deliver_all(*e, key, Context);
        } else {
            RegKey* key = nullptr;
            s = lookup(current, KEY_QUERY_VALUE, &key);
            if (NT_SUCCESS(s)) s = query_entry(*e, key, Context);
        }
        // The first failure, including one returned by a routine, ends the walk and becomes the
        // result. Values delivered by earlier entries stay delivered.
        if (!NT_SUCCESS(s)) return s;
    }
    return STATUS_SUCCESS;
}

// Creates the key when only its last component is missing, then sets the value. A null ValueName
// becomes an empty name.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
    ntsim::require_passive("RtlWriteRegistryValue");
    KeyHandle key;
    NTSTATUS s = rtl_open(RelativeTo, Path, KEY_SET_VALUE, true, &key);
    if (!NT_SUCCESS(s)) return s;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    return ZwSetValueKey(key.get(), &name, 0, ValueType, ValueData, ValueLength);
}

// Opens without creating, so a missing key is reported rather than made. It then uses lookup to
// reach the node and removes the value there directly, still under the handle's KEY_SET_VALUE
// check.
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    ntsim::require_passive("RtlDeleteRegistryValue");
    KeyHandle handle;
    NTSTATUS s = rtl_open(RelativeTo, Path, KEY_SET_VALUE, false, &handle);
    if (!NT_SUCCESS(s)) return s;
    RegKey* key = nullptr;
    s = lookup(handle.get(), KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(s)) return s;
    return key->delete_value(ValueName == nullptr ? std::u16string_view{} : std::u16string_view(ValueName))
               ? STATUS_SUCCESS
               : STATUS_OBJECT_NAME_NOT_FOUND;
}

// The status of a read open is the answer; the handle is closed again as the function returns.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PCWSTR Path) {
    ntsim::require_passive("RtlCheckRegistryKey");
    KeyHandle handle;
    return rtl_open(RelativeTo, Path, KEY_READ, false, &handle);
}
