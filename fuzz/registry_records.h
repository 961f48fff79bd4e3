// Registry values from a fuzz input, for the targets that start a driver on
// them: records of an octet for the key, one for the value name, one for the
// type (REG_NONE to REG_QWORD and beyond), a length octet n and n octets of
// data. A length octet 0xFF takes the next two octets as the length instead
// (up to 1 KB: an EEPROM image is 750 bytes). At most 32 values.
// The targets that start a driver on a card take the first octet of the
// input for the board (board_subsystem) and the records after it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/nt/registry_store.h"

namespace fuzz {

// Each value written: its key's path and its name (the driver may delete
// the key meanwhile).
using WrittenValues = std::vector<std::pair<std::u16string, std::u16string>>;

// The key at the kernel path (\Registry\Machine\...), made (with its
// parents) where it is missing; null for a path of another form.
inline ntsim::RegKey* make_key(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    if (path.empty() || path[0] != u'\\' || !ntsim::split_reg_path(path.substr(1), &parts) || parts.empty() ||
        !ntsim::reg_names_equal(parts[0], u"REGISTRY"))
        return nullptr;
    ntsim::RegKey* key = &ntsim::registry().root();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        ntsim::RegKey* next = key->find_subkey(parts[i]);
        key = next != nullptr ? next : key->add_subkey(parts[i], false);
        if (key == nullptr) return nullptr;
    }
    return key;
}

// Writes the input's records under keys[k % keys.size()] as
// names[n % names.size()]; answers where, for delete_values.
inline WrittenValues write_values(const std::uint8_t* data, std::size_t size,
                                  std::span<const char16_t* const> keys, std::span<const char16_t* const> names) {
    WrittenValues written;
    std::size_t at = 0;
    while (at + 4 <= size && written.size() < 32) {
        const char16_t* path = keys[data[at] % keys.size()];
        ntsim::RegKey* key = make_key(path);
        const std::u16string name = names[data[at + 1] % names.size()];
        const std::uint32_t type = data[at + 2];
        std::size_t n = data[at + 3];
        at += 4;
        if (n == 0xFF && at + 2 <= size) {
            n = std::min<std::size_t>(1024, data[at] | (data[at + 1] << 8));
            at += 2;
        }
        n = std::min(n, size - at);
        if (key == nullptr) __builtin_trap();  // the target's own key list is wrong
        key->set_value(name, type, std::vector<std::uint8_t>(data + at, data + at + n));
        written.emplace_back(path, name);
        at += n;
    }
    return written;
}

inline void delete_values(const WrittenValues& written) {
    for (const auto& [path, name] : written)
        if (ntsim::RegKey* key = ntsim::registry().find(path)) key->delete_value(name);
}

// The board a start fuzz target's input puts in the socket (its first
// octet, by octet % size): the card's subsystem identifier, which selects
// the controller's board profile. First the card's own; then the board whose
// profile reads the country list and the dialling location from the
// registry, and boards of other types, line interfaces, DSP revisions,
// countries and reported identifiers, and one of no known board.
inline constexpr std::uint16_t kBoardSubsystems[] = {0x0052, 12, 1, 23, 44, 60, 77, 195, 0x0131};

inline std::uint16_t board_subsystem(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? kBoardSubsystems[0] : kBoardSubsystems[data[0] % std::size(kBoardSubsystems)];
}

}  // namespace fuzz
