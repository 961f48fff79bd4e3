/*
 * Reads, writes and enumerates registry values, and decodes the hardware resource records kept in
 * them. Single reads, by handle or by path, end in query, which copies the data out, so a returned
 * Value stays valid after its key is closed; a read by path opens a Key just for the call. The
 * descriptor decoders differ: their partials point into the bytes the caller passed in. Service
 * values take two passes over the same array: read_service_values marks what is absent, then
 * write_back_absent_values acts on those marks.
 */
#include "port/serial/serial_registry.h"

#include <algorithm>
#include <cstring>

namespace serialreg {

namespace {

// A counted string over a view's characters (the view outlives it).
UNICODE_STRING counted(std::u16string_view text) {
    // UNICODE_STRING counts bytes in 16 bits, so the text may have at most 32,767 characters. It
    // needs no terminator.
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text.data())};
}

// With a null root the name must be a full registry path; otherwise it is taken relative to root.
NTSTATUS open(HANDLE* key, HANDLE root, std::u16string_view name, ACCESS_MASK access, ULONG attributes) {
    UNICODE_STRING n = counted(name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, attributes, root, nullptr);
    return ZwOpenKey(key, access, &oa);
}

NTSTATUS write_value(std::u16string_view key, std::u16string_view name, ULONG type, const void* data,
                     ULONG length) {
    // RtlWriteRegistryValue expects terminated strings, which a view does not promise, so both
    // names are copied first.
    std::u16string k(key), n(name);
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, k.c_str(), n.c_str(), type, const_cast<void*>(data),
                                 length);
}

// An enumeration of a key's entries (ZwEnumerateKey or ZwEnumerateValueKey
// with the information class asked for), one record of record_bytes each:
// a record too short for the entry is passed over, and the enumeration ends
// at the first other failure.
template <typename Enumerate, typename Class, typename Take>
void enumerate(HANDLE key, Enumerate call, Class information, ULONG record_bytes, Take take) {
    // ULONGLONG elements give the record the 8-byte alignment the kernel structures need. The size
    // rounds up, but the call is still told record_bytes.
    std::vector<ULONGLONG> record((record_bytes + 7) / 8);
    for (ULONG index = 0;; ++index) {
        ULONG needed = 0;
        const NTSTATUS s = call(key, index, information, record.data(), record_bytes, &needed);
        if (s == STATUS_BUFFER_OVERFLOW || s == STATUS_BUFFER_TOO_SMALL) continue;
        if (s != STATUS_SUCCESS) break;
        // The next entry overwrites the same buffer, so take must copy whatever it wants to keep.
        take(reinterpret_cast<const std::uint8_t*>(record.data()));
    }
}

}  // namespace

Key::Key(std::u16string_view path, ACCESS_MASK access, ULONG attributes) {
    // A failed open leaves a null handle, which callers test through get(); the status itself is
    // not kept.
    if (!NT_SUCCESS(open(&handle_, nullptr, path, access, attributes))) handle_ = nullptr;
}

Key::Key(HANDLE root, std::u16string_view name, ACCESS_MASK access) {
    if (!NT_SUCCESS(open(&handle_, root, name, access, OBJ_CASE_INSENSITIVE))) handle_ = nullptr;
}

Key::~Key() {
    if (handle_ != nullptr) ZwClose(handle_);
}

// ---------------------------------------------------- values of an open key

NTSTATUS query(HANDLE key, std::u16string_view name, ULONG room, Value* out) {
    // The data is read in place behind this header of 12 bytes. For a fixed room the kernel is
    // told exactly header plus room, not the rounded buffer size, so a longer value fails instead
    // of slipping into the padding. On failure out is left untouched.
    constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    UNICODE_STRING n = counted(name);
    const bool any = room == kAnyLength;
    // With kAnyLength the first try has (12 + 500 + 7) / 8 = 64 elements, or 512 bytes, which
    // holds 500 bytes of data without a second call.
    std::vector<ULONGLONG> record((kHeader + (any ? 500 : room) + 7) / 8);
    ULONG needed = 0;
    NTSTATUS s = ZwQueryValueKey(key, &n, KeyValuePartialInformation, record.data(),
                                 static_cast<ULONG>(any ? record.size() * 8 : kHeader + room), &needed);
    if (any && (s == STATUS_BUFFER_OVERFLOW || s == STATUS_BUFFER_TOO_SMALL)) {
        // The division rounds down, so one element is added: 521 needed bytes give 66 elements,
        // 528 bytes. There is one retry; if the value has grown again in between, its failure
        // status is returned.
        record.resize(needed / 8 + 1);
        s = ZwQueryValueKey(key, &n, KeyValuePartialInformation, record.data(), static_cast<ULONG>(record.size() * 8),
                            &needed);
    }
    if (!NT_SUCCESS(s)) return s;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
    const ULONG held = static_cast<ULONG>(record.size() * 8 - kHeader);
    // The reported length is capped at what the buffer holds, so the copy below cannot run past
    // it.
    const ULONG length = std::min(le32(bytes + offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)), held);
    out->type = le32(bytes + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type));
    out->data.assign(bytes + kHeader, bytes + kHeader + length);
    return s;
}

std::optional<Value> value(HANDLE key, std::u16string_view name, ULONG room) {
    Value v;
    // The null test lets callers pass on the handle of a Key that failed to open.
    if (key == nullptr || query(key, name, room, &v) != STATUS_SUCCESS) return std::nullopt;
    return v;
}

std::optional<ULONG> dword(HANDLE key, std::u16string_view name) {
    auto v = value(key, name, sizeof(ULONG));
    // The room of 4 bytes already makes query fail for longer data; the size test turns away
    // shorter data.
    if (!v || v->type != REG_DWORD || v->data.size() != sizeof(ULONG)) return std::nullopt;
    return le32(v->data.data());
}

std::vector<std::u16string> subkeys(HANDLE key, ULONG record_bytes) {
    std::vector<std::u16string> out;
    enumerate(key, ZwEnumerateKey, KeyBasicInformation, record_bytes, [&out, record_bytes](const std::uint8_t* r) {
        constexpr ULONG kName = offsetof(KEY_BASIC_INFORMATION, Name);
        // NameLength is in bytes. record_bytes must be at least kName, or the unsigned subtraction
        // wraps.
        const ULONG length = std::min(le32(r + offsetof(KEY_BASIC_INFORMATION, NameLength)), record_bytes - kName);
        std::u16string name(length / 2, u'\0');
        std::memcpy(name.data(), r + kName, length / 2 * 2);
        out.push_back(std::move(name));
    });
    return out;
}

std::vector<NamedValue> values(HANDLE key, ULONG record_bytes) {
    std::vector<NamedValue> out;
    const auto take = [&out, record_bytes](const std::uint8_t* r) {
        const ULONG name_length = le32(r + offsetof(KEY_VALUE_FULL_INFORMATION, NameLength));
        const ULONG data_offset = le32(r + offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset));
        const ULONG data_length = le32(r + offsetof(KEY_VALUE_FULL_INFORMATION, DataLength));
        constexpr ULONG kName = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The order matters: data_offset is known to be within the record before it is subtracted,
        // so the unsigned difference cannot wrap. Adding offset and length instead could overflow
        // and pass the test.
        if (name_length > record_bytes - kName || data_offset > record_bytes ||
            data_length > record_bytes - data_offset) {
            return;  // not a record this size holds
        }
        out.push_back(NamedValue{stored_text(r + kName, name_length),
                                 le32(r + offsetof(KEY_VALUE_FULL_INFORMATION, Type)),
                                 std::vector<std::uint8_t>(r + data_offset, r + data_offset + data_length)});
    };
    enumerate(key, ZwEnumerateValueKey, KeyValueFullInformation, record_bytes, take);
    return out;
}

NTSTATUS set_value(HANDLE key, std::u16string_view name, ULONG type, const void* data, ULONG length) {
    UNICODE_STRING n = counted(name);
    return ZwSetValueKey(key, &n, 0, type, const_cast<void*>(data), length);
}

// ------------------------------------------------------------ by key path

std::optional<Value> value(std::u16string_view key, std::u16string_view name) {
    Key k(key, KEY_READ);
    return value(k.get(), name, kAnyLength);
}

std::optional<ULONG> dword(std::u16string_view key, std::u16string_view name) {
    auto v = value(key, name);
    // Looser than the handle version: data longer than 4 bytes is accepted and its first four
    // bytes are used.
    if (!v || v->type != REG_DWORD || v->data.size() < 4) return std::nullopt;
    return le32(v->data.data());
}

std::optional<std::u16string> text(std::u16string_view key, std::u16string_view name) {
    auto v = value(key, name);
    // Variables in a REG_EXPAND_SZ value are returned unexpanded. A value with no data gives an
    // empty string, not nullopt.
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    return stored_text(v->data.data(), v->data.size());
}

std::vector<std::u16string> subkeys(std::u16string_view key) {
    Key k(key, KEY_READ);
    if (k.get() == nullptr) return {};
    // Of the 536 bytes the fixed part takes 16, leaving 520 for the name, or 260 characters. A
    // missing key and a key without subkeys both give an empty list.
    return subkeys(k.get(), 536);
}

// True means the key could be opened for reading, so one that exists but refuses KEY_READ counts
// as missing.
bool exists(std::u16string_view key) { return Key(key, KEY_READ).get() != nullptr; }

NTSTATUS set_dword(std::u16string_view key, std::u16string_view name, ULONG v) {
    return write_value(key, name, REG_DWORD, &v, sizeof v);
}

NTSTATUS set_text(std::u16string_view key, std::u16string_view name, std::u16string_view v) {
    std::u16string s(v);
    // The stored length includes the terminator: four characters are written as (4 + 1) * 2 = 10
    // bytes.
    return write_value(key, name, REG_SZ, s.c_str(), static_cast<ULONG>((s.size() + 1) * 2));
}

NTSTATUS set_binary(std::u16string_view key, std::u16string_view name, const void* data, ULONG length) {
    return write_value(key, name, REG_BINARY, data, length);
}

NTSTATUS delete_key(std::u16string_view key) {
    Key k(key, KEY_ALL_ACCESS);
    // Every failure to open is reported as not found, whatever its cause. ZwDeleteKey itself
    // refuses a key that still has subkeys.
    if (k.get() == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return ZwDeleteKey(k.get());
}

std::u16string stored_text(const std::uint8_t* data, std::size_t length) {
    std::u16string out;
    // Characters are put together from little-endian byte pairs, so data needs no alignment. An
    // odd last byte is dropped: 41 00 42 00 43 gives "AB". Text ends at the first zero character
    // or at length, so a missing terminator does no harm.
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        const auto c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

bool equal_nocase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    // Folds ASCII letters alone; any other character must match exactly.
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

// ------------------------------------------------- resource descriptors

FullDescriptor full_descriptor(const std::uint8_t* data, std::size_t size) {
    // The partials keep pointers into data, so the caller's bytes must outlive the result. Data
    // too short for the fixed part gives a descriptor without partials.
    FullDescriptor out;
    if (size < CM_FULL_PARTIALS_OFFSET) return out;
    out.interface_type = static_cast<INTERFACE_TYPE>(static_cast<LONG>(le32(data)));
    out.bus = le32(data + 4);
    ULONG count = le32(data + CM_FULL_COUNT_OFFSET);
    const auto room = static_cast<ULONG>((size - CM_FULL_PARTIALS_OFFSET) / CM_PARTIAL_SIZE);
    // A count of 5 with room for 3 whole descriptors becomes 3; a partly stored last one is
    // ignored.
    if (count > room) count = room;  // the count of a stored value is not trusted
    for (ULONG i = 0; i < count; ++i) {
        const std::uint8_t* d = data + CM_FULL_PARTIALS_OFFSET + i * CM_PARTIAL_SIZE;
        out.partials.push_back(
            PartialDescriptor{d[0], static_cast<USHORT>(le16(d + 2)), d + CM_PARTIAL_START_OFFSET});
    }
    return out;
}

FullDescriptor first_full_descriptor(const CM_RESOURCE_LIST* list) {
    if (list == nullptr) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(list);
    if (le32(bytes) == 0) return {};
    const std::uint8_t* full = bytes + offsetof(CM_RESOURCE_LIST, List);
    // The size comes from the list's own count, so the limit in full_descriptor has no effect
    // here: the list must really hold that many descriptors, and must outlive the result.
    const std::size_t count = le32(full + CM_FULL_COUNT_OFFSET);
    return full_descriptor(full, CM_FULL_PARTIALS_OFFSET + count * CM_PARTIAL_SIZE);
}

PortAndLevel port_and_level(const std::vector<std::uint8_t>& data) {
    PortAndLevel out;
    for (const PartialDescriptor& d : full_descriptor(data.data(), data.size()).partials) {
        const std::uint8_t* start = d.body - CM_PARTIAL_START_OFFSET;
        // Takes the low 32 bits of the port's start address. If there are several descriptors of a
        // type, the last one wins.
        if (d.type == CmResourceTypePort) out.port = le32(start + CM_PARTIAL_START_OFFSET);
        if (d.type == CmResourceTypeInterrupt) out.level = le32(start + CM_PARTIAL_LEVEL_OFFSET);
    }
    return out;
}

PortAndLevel resource_list(const std::vector<std::uint8_t>& data) {
    PortAndLevel out;
    if (data.size() < 4) return out;
    const ULONG fulls = le32(data.data());
    std::size_t at = 4;
    // Each step is cut to the bytes that remain, so at never passes the end and the subtraction
    // cannot wrap. An oversized fulls count ends the loop as soon as no whole header is left.
    for (ULONG f = 0; f < fulls && data.size() - at >= CM_FULL_PARTIALS_OFFSET; ++f) {
        ULONG count = le32(data.data() + at + CM_FULL_COUNT_OFFSET);
        const std::size_t room = (data.size() - at - CM_FULL_PARTIALS_OFFSET) / CM_PARTIAL_SIZE;
        if (count > room) count = static_cast<ULONG>(room);
        const std::size_t size = CM_FULL_PARTIALS_OFFSET + count * std::size_t{CM_PARTIAL_SIZE};
        const auto first = data.begin() + static_cast<std::ptrdiff_t>(at);
        const std::vector<std::uint8_t> one(first, first + static_cast<std::ptrdiff_t>(size));
        const PortAndLevel p = port_and_level(one);
        // Zero means the descriptor had none, so a value found in an earlier one is kept.
        if (p.port != 0) out.port = p.port;
        if (p.level != 0) out.level = p.level;
        at += size;
    }
    return out;
}

NTSTATUS dword_routine(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID entry) {
    // A value of another type or length leaves the entry as the caller preset it. Success is
    // returned even then, because a failure would stop RtlQueryRegistryValues before the remaining
    // entries.
    if (type == REG_DWORD && length == sizeof(ULONG)) std::memcpy(entry, data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// ------------------------------------------------------- service values

NTSTATUS read_service_values(PCWSTR path, std::span<const ServiceValue> values) {
    static ULONG zero = 0;
    static ULONG absent = kServiceValueAbsent;
    std::vector<RTL_QUERY_REGISTRY_TABLE> table(values.size() + 1);  // ends with an empty entry
    for (std::size_t i = 0; i < values.size(); ++i) {
        const ServiceValue& v = values[i];
        *v.value = v.debug ? 0 : kServiceValueAbsent;  // as when absent
        table[i].QueryRoutine = dword_routine;
        table[i].Name = const_cast<PWSTR>(v.name);
        table[i].EntryContext = v.value;
        table[i].DefaultType = REG_DWORD;
        // For a missing value RtlQueryRegistryValues passes this default to dword_routine, giving
        // 0 for a debug value and the absent mark for the others.
        table[i].DefaultData = v.debug ? &zero : &absent;
        table[i].DefaultLength = sizeof(ULONG);
    }
    const NTSTATUS status =
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table.data(), nullptr, nullptr);
    // The query may have stored some values before it failed. Debug values go back to 0, while the
    // others keep what was read or the absent mark.
    if (!NT_SUCCESS(status)) {
        for (const ServiceValue& v : values)
            if (v.debug) *v.value = 0;
    }
    return status;
}

void write_back_absent_values(PCWSTR path, std::span<const ServiceValue> values) {
    for (const ServiceValue& v : values) {
        // Needs read_service_values to have run on the same array. A value of the wrong type also
        // still carries the mark, so it is replaced in the registry too. Debug values are never
        // written back.
        if (v.debug || *v.value != kServiceValueAbsent) continue;
        *v.value = v.stored;
        // The caller's variable holds the stored number just for this write, then takes the used
        // one, which may differ. The result of the write is ignored.
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, v.name, REG_DWORD, v.value, sizeof(ULONG));
        *v.value = v.used;
    }
}

// ------------------------------------------------ device-key settings

ULONG setting(HANDLE key, std::u16string_view name, ULONG absent) {
    // Preset because SerialGetRegistryKeyValue can succeed without copying anything, when the data
    // is a little longer than asked for.
    ULONG value = absent;
    const std::u16string n(name);
    if (key == nullptr || !NT_SUCCESS(SerialGetRegistryKeyValue(key, n.c_str(), static_cast<ULONG>(n.size() * 2),
                                                                &value, sizeof value))) {
        return absent;
    }
    return value;
}

std::u16string setting_text(HANDLE key, std::u16string_view name, ULONG bytes) {
    // Starts zeroed, so text stored without a terminator ends where its data does if it is shorter
    // than the buffer.
    std::vector<std::uint8_t> buffer(bytes);
    const std::u16string n(name);
    if (key == nullptr || !NT_SUCCESS(SerialGetRegistryKeyValue(key, n.c_str(), static_cast<ULONG>(n.size() * 2),
                                                                buffer.data(), bytes))) {
        return {};
    }
    return stored_text(buffer.data(), buffer.size());
}

}  // namespace serialreg

// ------------------------------------------- the Windows 2000 driver's pair

NTSTATUS SerialGetRegistryKeyValue(HANDLE Handle, PCWSTR KeyNameString, ULONG KeyNameStringLength, PVOID Data,
                                   ULONG DataLength) {
    // The room a full-information record of the name and DataLength bytes
    // leaves for the data once the name is in it (the data starts on a
    // 4-byte boundary).
    constexpr ULONG kName = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    // For an 8-byte name and DataLength 4 the record is 24 + 8 + 4 = 36 bytes and the data starts
    // at 28, leaving room for 8.
    const ULONG record = sizeof(KEY_VALUE_FULL_INFORMATION) + KeyNameStringLength + DataLength;
    const ULONG data_offset = (kName + KeyNameStringLength + 3u) & ~3u;
    serialreg::Value v;
    const NTSTATUS status = serialreg::query(
        Handle, std::u16string_view(KeyNameString, KeyNameStringLength / sizeof(WCHAR)), record - data_offset, &v);
    // The room can exceed DataLength, so the size is checked again before the copy. In the example
    // above, data of 5 to 8 bytes returns success with Data unchanged, and longer data fails in
    // query. Neither the type nor the copied length is reported.
    if (NT_SUCCESS(status) && v.data.size() <= DataLength) std::memcpy(Data, v.data.data(), v.data.size());
    return status;
}

NTSTATUS SerialPutRegistryKeyValue(HANDLE Handle, PCWSTR PKeyNameString, ULONG KeyNameStringLength, ULONG Dtype,
                                   PVOID PData, ULONG DataLength) {
    // KeyNameStringLength is in bytes, without a terminator: 8 means four characters.
    return serialreg::set_value(Handle, std::u16string_view(PKeyNameString, KeyNameStringLength / sizeof(WCHAR)), Dtype,
                                PData, DataLength);
}
