// Small registry helpers of the NT 4.0 driver's start: values by path, the
// subkeys of a key, resource descriptors in a value. Every copy out of a
// value is bounded by the value's own size and by the room of the receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/nt/ntreg.h"

namespace nt4reg {

// A REG_DWORD value, or nullopt when the key or the value is absent or of
// another type.
std::optional<ULONG> dword(std::u16string_view key, std::u16string_view name);
// A REG_SZ value without its terminator, or nullopt.
std::optional<std::u16string> text(std::u16string_view key, std::u16string_view name);
// Any value's bytes and type, or nullopt.
struct Value {
    ULONG type;
    std::vector<std::uint8_t> data;
};
std::optional<Value> value(std::u16string_view key, std::u16string_view name);
// The names of the key's subkeys in enumeration order (empty when absent).
std::vector<std::u16string> subkeys(std::u16string_view key);
bool exists(std::u16string_view key);

NTSTATUS set_dword(std::u16string_view key, std::u16string_view name, ULONG v);
NTSTATUS set_text(std::u16string_view key, std::u16string_view name, std::u16string_view v);
NTSTATUS set_binary(std::u16string_view key, std::u16string_view name, const void* data, ULONG length);
// Deletes a key that has no subkeys.
NTSTATUS delete_key(std::u16string_view key);

// The port and interrupt of a full resource descriptor (count at byte 12,
// 16-byte partial descriptors from byte 16), as many descriptors as the data
// holds.
struct PortAndLevel {
    ULONG port = 0;
    ULONG level = 0;
};
PortAndLevel full_descriptor(const std::vector<std::uint8_t>& data);
// The same over every full descriptor of a resource list.
PortAndLevel resource_list(const std::vector<std::uint8_t>& data);

bool equal_nocase(std::u16string_view a, std::u16string_view b);

}  // namespace nt4reg
