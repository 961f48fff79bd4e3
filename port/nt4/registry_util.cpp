/*
 * Reads and writes registry values by absolute path, and picks a port and an interrupt level out
 * of stored resource descriptors. Reads open the key through Key, which closes it again, and dword
 * and text build on the query in value; writes go through write_value, which needs no open handle.
 * A failed read gives an empty result, while writes and deletion return the NTSTATUS. The resource
 * parsers take bytes already read: resource_list cuts out one full descriptor at a time and passes
 * it to full_descriptor.
 */
#include "port/nt4/registry_util.h"

#include <cstring>

#include "platform/nt/ntresource.h"

namespace nt4reg {

namespace {

// Owns one key handle for its lifetime. A failed open leaves it null, which callers test through
// get(). Copying is deleted because two owners would close the same handle twice.
class Key {
public:
    Key(std::u16string_view path, ACCESS_MASK access) {
        // The local copy gives the writable buffer that UNICODE_STRING points to and has to live
        // until ZwOpenKey returns. Lengths count bytes, so 10 characters give 20.
        std::u16string p(path);
        UNICODE_STRING name{static_cast<USHORT>(p.size() * 2), static_cast<USHORT>(p.size() * 2), p.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        if (!NT_SUCCESS(ZwOpenKey(&h_, access, &oa))) h_ = nullptr;
    }
    ~Key() {
        if (h_ != nullptr) ZwClose(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_ = nullptr;
};

// Lowest byte first and free of alignment needs: 78 56 34 12 gives 0x12345678. The top byte is
// widened before the shift, so it does not reach the sign bit of an int.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

// RtlWriteRegistryValue takes zero-terminated names, which a view does not promise, hence the
// copies.
NTSTATUS write_value(std::u16string_view key, std::u16string_view name, ULONG type, const void* data,
                     ULONG length) {
    std::u16string k(key), n(name);
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, k.c_str(), n.c_str(), type, const_cast<void*>(data),
                                 length);
}

}  // namespace

std::optional<Value> value(std::u16string_view key, std::u16string_view name) {
    Key k(key, KEY_READ);
    if (k.get() == nullptr) return std::nullopt;
    std::u16string n(name);
    UNICODE_STRING un{static_cast<USHORT>(n.size() * 2), static_cast<USHORT>(n.size() * 2), n.data()};
    ULONG needed = 0;
    // ULONG elements keep the buffer aligned for the information header; 128 of them make 512
    // bytes, and a longer value takes a second query.
    std::vector<ULONG> buffer(128);
    NTSTATUS s = ZwQueryValueKey(k.get(), &un, KeyValuePartialInformation, buffer.data(),
                                 static_cast<ULONG>(buffer.size() * 4), &needed);
    if (s == STATUS_BUFFER_OVERFLOW || s == STATUS_BUFFER_TOO_SMALL) {
        // The size needed is in bytes and the division rounds down, so one element is added: 602
        // gives 151 elements, or 604 bytes. There is one retry; a value that outgrows it meanwhile
        // reads as absent.
        buffer.resize(needed / 4 + 1);
        s = ZwQueryValueKey(k.get(), &un, KeyValuePartialInformation, buffer.data(),
                            static_cast<ULONG>(buffer.size() * 4), &needed);
    }
    if (!NT_SUCCESS(s)) return std::nullopt;
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    const ULONG room = static_cast<ULONG>(buffer.size() * 4 - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    // The stored length is cut to what the buffer can hold, so the copy below stays inside it.
    const ULONG length = info->DataLength < room ? info->DataLength : room;
    Value v{info->Type, std::vector<std::uint8_t>(info->Data, info->Data + length)};
    return v;
}

std::optional<ULONG> dword(std::u16string_view key, std::u16string_view name) {
    auto v = value(key, name);
    // A value of another type, or shorter than four bytes, counts as absent.
    if (!v || v->type != REG_DWORD || v->data.size() < 4) return std::nullopt;
    return le32(v->data.data());
}

std::optional<std::u16string> text(std::u16string_view key, std::u16string_view name) {
    auto v = value(key, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string out;
    // Takes two bytes per character, low byte first, and ends at the first zero or at the end of
    // the data, so a missing terminator does no harm: 41 00 42 00 00 00 gives "AB". An odd last
    // byte is ignored.
    for (std::size_t i = 0; i + 1 < v->data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(v->data[i] | v->data[i + 1] << 8);
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

std::vector<std::u16string> subkeys(std::u16string_view key) {
    std::vector<std::u16string> out;
    Key k(key, KEY_READ);
    if (k.get() == nullptr) return out;
    for (ULONG i = 0;; ++i) {
        ULONG buffer[134];  // 536 bytes
        ULONG needed = 0;
        const NTSTATUS s = ZwEnumerateKey(k.get(), i, KeyBasicInformation, buffer, sizeof buffer, &needed);
        if (s == STATUS_NO_MORE_ENTRIES) break;
        if (!NT_SUCCESS(s)) continue;  // a name too long for the buffer is passed over
        const auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(buffer);
        const ULONG room = static_cast<ULONG>(sizeof buffer - offsetof(KEY_BASIC_INFORMATION, Name));
        const ULONG bytes = info->NameLength < room ? info->NameLength : room;
        // The name has no terminator and its length is in bytes: 10 bytes make 5 characters.
        out.emplace_back(info->Name, bytes / 2);
    }
    return out;
}

// False means that the key could not be opened for reading, whatever the reason.
bool exists(std::u16string_view key) { return Key(key, KEY_READ).get() != nullptr; }

NTSTATUS set_dword(std::u16string_view key, std::u16string_view name, ULONG v) {
    return write_value(key, name, REG_DWORD, &v, sizeof v);
}

NTSTATUS set_text(std::u16string_view key, std::u16string_view name, std::u16string_view v) {
    std::u16string s(v);
    // The terminator is stored too: "COM3" is written as 10 bytes.
    return write_value(key, name, REG_SZ, s.c_str(), static_cast<ULONG>((s.size() + 1) * 2));
}

NTSTATUS set_binary(std::u16string_view key, std::u16string_view name, const void* data, ULONG length) {
    return write_value(key, name, REG_BINARY, data, length);
}

NTSTATUS delete_key(std::u16string_view key) {
    Key k(key, KEY_ALL_ACCESS);
    if (k.get() == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return ZwDeleteKey(k.get());
}

// When several entries of one kind are present the last one wins. Data too short for the header
// gives the default result.
PortAndLevel full_descriptor(const std::vector<std::uint8_t>& data) {
    PortAndLevel out;
    if (data.size() < CM_FULL_PARTIALS_OFFSET) return out;
    ULONG count = le32(data.data() + CM_FULL_COUNT_OFFSET);
    const ULONG room = static_cast<ULONG>((data.size() - CM_FULL_PARTIALS_OFFSET) / CM_PARTIAL_SIZE);
    if (count > room) count = room;  // the count of a stored value is not trusted
    for (ULONG i = 0; i < count; ++i) {
        const std::uint8_t* d = data.data() + CM_FULL_PARTIALS_OFFSET + i * CM_PARTIAL_SIZE;
        if (d[0] == CmResourceTypePort) out.port = le32(d + CM_PARTIAL_START_OFFSET);
        if (d[0] == CmResourceTypeInterrupt) out.level = le32(d + CM_PARTIAL_LEVEL_OFFSET);
    }
    return out;
}

// Walks a count followed by full descriptors of varying length, each starting where the partials
// of the one before end.
PortAndLevel resource_list(const std::vector<std::uint8_t>& data) {
    PortAndLevel out;
    if (data.size() < 4) return out;
    const ULONG fulls = le32(data.data());
    std::size_t at = 4;
    // The subtraction cannot wrap: at moves only by sizes already limited to the bytes present.
    for (ULONG f = 0; f < fulls && data.size() - at >= CM_FULL_PARTIALS_OFFSET; ++f) {
        ULONG count = le32(data.data() + at + CM_FULL_COUNT_OFFSET);
        const std::size_t room = (data.size() - at - CM_FULL_PARTIALS_OFFSET) / CM_PARTIAL_SIZE;
        if (count > room) count = static_cast<ULONG>(room);
        std::vector<std::uint8_t> one(data.begin() + static_cast<std::ptrdiff_t>(at),
                                      data.begin() + static_cast<std::ptrdiff_t>(at + CM_FULL_PARTIALS_OFFSET +
                                                                                 count * CM_PARTIAL_SIZE));
        const PortAndLevel p = full_descriptor(one);
        // Zero is taken as not found, so a later descriptor does not wipe an earlier result: port
        // 0x3E8 from the first and level 5 from the second are both returned.
        if (p.port != 0) out.port = p.port;
        if (p.level != 0) out.level = p.level;
        at += CM_FULL_PARTIALS_OFFSET + count * CM_PARTIAL_SIZE;
    }
    return out;
}

// Folds only a to z: "com3" equals "COM3", but accented letters must match exactly.
bool equal_nocase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

}  // namespace nt4reg
