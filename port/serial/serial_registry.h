// The modem drivers' registry and resource-descriptor helper: keys opened by
// path or below an open key, values read into a bounded record, subkeys and
// values enumerated, values written, and the descriptors of resource lists
// parsed byte by byte. Every copy out of a value is bounded by the value's
// own size and by the room the caller gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/ntreg.h"
#include "platform/nt/ntresource.h"

// The Windows 2000 driver's reader and writer of a device key's values.
// Reads a value's data into Data when it fits DataLength bytes; answers the
// query's status either way (the query is sized as a full-information
// record with the name and DataLength bytes of data).
NTSTATUS SerialGetRegistryKeyValue(HANDLE Handle, PCWSTR KeyNameString, ULONG KeyNameStringLength, PVOID Data,
                                   ULONG DataLength);
NTSTATUS SerialPutRegistryKeyValue(HANDLE Handle, PCWSTR PKeyNameString, ULONG KeyNameStringLength, ULONG Dtype,
                                   PVOID PData, ULONG DataLength);

namespace serialreg {

// Settings of a device key read as the Windows 2000 driver reads them
// (SerialGetRegistryKeyValue): the bytes of a value of at most four bytes,
// whatever its type, over `absent`; absent when the key or the value is
// missing or the value longer.
ULONG setting(HANDLE key, std::u16string_view name, ULONG absent);
// The text of a value of at most `bytes` bytes, up to its terminator; empty
// when the key or the value is missing or the value longer.
std::u16string setting_text(HANDLE key, std::u16string_view name, ULONG bytes);

// A query routine of RtlQueryRegistryValues: a REG_DWORD of four bytes into
// the ULONG the entry's context points at. A value of another type or length
// counts as absent: copied the platform's way (a string as a UNICODE_STRING,
// longer data behind a size) it would land beyond the ULONG.
NTSTATUS dword_routine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                       PVOID EntryContext);

// ------------------------------------------------------- service values

// The value a driver's service key holds in place of one that is absent.
inline constexpr ULONG kServiceValueAbsent = 1234567;
// One REG_DWORD of a driver's service values, read at its entry. A debug
// value ("BreakOnEntry", "DebugLevel") is 0 when absent and never written
// back; any other value that is absent (or holds kServiceValueAbsent) is
// written back as `stored` and used as `used` for this start.
struct ServiceValue {
    const WCHAR* name;
    ULONG* value;
    bool debug;
    ULONG stored;
    ULONG used;
};
// Reads the values with one query of the key at path (absolute, the key
// optional, each value through dword_routine). When the query fails, the
// debug values are 0 and a value it did not answer counts as absent. The
// query's status.
NTSTATUS read_service_values(PCWSTR path, std::span<const ServiceValue> values);
// Then, once the driver has stopped at its entry if asked to: the absent
// ones are written back in their order and take the value used.
void write_back_absent_values(PCWSTR path, std::span<const ServiceValue> values);

// ------------------------------------------------------------------ keys

// An open key, closed with the object; get() is null when it could not be
// opened.
class Key {
public:
    // By its absolute path.
    Key(std::u16string_view path, ACCESS_MASK access, ULONG attributes = OBJ_CASE_INSENSITIVE);
    // A subkey of an open key.
    Key(HANDLE root, std::u16string_view name, ACCESS_MASK access);
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// ---------------------------------------------------- values of an open key

struct Value {
    ULONG type;
    std::vector<std::uint8_t> data;
};
// Room for a value of any length.
inline constexpr ULONG kAnyLength = 0xFFFFFFFF;

// A value's type and data, read into room for at most `room` bytes of data.
// STATUS_SUCCESS, or the query's failure (STATUS_BUFFER_OVERFLOW: the value
// has more than room bytes).
NTSTATUS query(HANDLE key, std::u16string_view name, ULONG room, Value* out);
std::optional<Value> value(HANDLE key, std::u16string_view name, ULONG room = kAnyLength);
// A REG_DWORD of exactly four bytes; nullopt for anything else.
std::optional<ULONG> dword(HANDLE key, std::u16string_view name);
// The names of the key's subkeys, each enumerated into an information record
// of record_bytes; a name too long for the record is passed over.
std::vector<std::u16string> subkeys(HANDLE key, ULONG record_bytes);
// The key's values, each enumerated as full information into a record of
// record_bytes; a value too long for the record is passed over.
struct NamedValue {
    std::u16string name;
    ULONG type;
    std::vector<std::uint8_t> data;
};
std::vector<NamedValue> values(HANDLE key, ULONG record_bytes);
NTSTATUS set_value(HANDLE key, std::u16string_view name, ULONG type, const void* data, ULONG length);

// ------------------------------------------------------------ by key path

// Any value's bytes and type, or nullopt when the key or value is absent.
std::optional<Value> value(std::u16string_view key, std::u16string_view name);
// A REG_DWORD value (its first four bytes), or nullopt when the key or the
// value is absent or of another type.
std::optional<ULONG> dword(std::u16string_view key, std::u16string_view name);
// A REG_SZ or REG_EXPAND_SZ value without its terminator, or nullopt.
std::optional<std::u16string> text(std::u16string_view key, std::u16string_view name);
// The names of the key's subkeys in enumeration order (empty when absent).
std::vector<std::u16string> subkeys(std::u16string_view key);
bool exists(std::u16string_view key);

NTSTATUS set_dword(std::u16string_view key, std::u16string_view name, ULONG v);
NTSTATUS set_text(std::u16string_view key, std::u16string_view name, std::u16string_view v);
NTSTATUS set_binary(std::u16string_view key, std::u16string_view name, const void* data, ULONG length);
// Deletes a key that has no subkeys.
NTSTATUS delete_key(std::u16string_view key);

// The UTF-16 text of stored bytes, up to its terminator.
std::u16string stored_text(const std::uint8_t* data, std::size_t length);
bool equal_nocase(std::u16string_view a, std::u16string_view b);

// ------------------------------------------------- resource descriptors

inline ULONG le16(const std::uint8_t* p) { return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8; }
inline ULONG le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
inline LONGLONG le64(const std::uint8_t* p) {
    return static_cast<LONGLONG>(static_cast<ULONGLONG>(le32(p)) | static_cast<ULONGLONG>(le32(p + 4)) << 32);
}

// One partial descriptor of a full resource descriptor.
struct PartialDescriptor {
    UCHAR type;
    USHORT flags;
    const std::uint8_t* body;  // the 12-byte union
};
struct FullDescriptor {
    INTERFACE_TYPE interface_type = Isa;
    ULONG bus = 0;
    std::vector<PartialDescriptor> partials;
};
// The full descriptor at data: as many partial descriptors (16 bytes each
// from byte 16) as its count at byte 12 says and the size bytes hold.
FullDescriptor full_descriptor(const std::uint8_t* data, std::size_t size);
// The first full descriptor of a resource list (an empty one when the list
// is null or has none).
FullDescriptor first_full_descriptor(const CM_RESOURCE_LIST* list);

// The port and interrupt of a full resource descriptor.
struct PortAndLevel {
    ULONG port = 0;
    ULONG level = 0;
};
PortAndLevel port_and_level(const std::vector<std::uint8_t>& data);
// The same over every full descriptor of a resource list.
PortAndLevel resource_list(const std::vector<std::uint8_t>& data);

}  // namespace serialreg
