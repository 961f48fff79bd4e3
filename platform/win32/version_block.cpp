/*
 * Builds a version resource as one growing byte vector and finds such a block in a file's raw
 * bytes. Each node opens with three 16-bit fields (length, value length, type) and a UTF-16 key,
 * followed by its value and its children. The length is unknown at the start, so begin_node writes
 * 0 and end_node patches it once everything inside has been appended. Nodes must therefore be
 * closed from the innermost outwards.
 */
#include "platform/win32/version_block.h"

#include <cstring>

#include "platform/nt/registry_store.h"

namespace win32sim {

namespace {

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void add16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void add32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    add16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    add16(out, static_cast<std::uint16_t>(v >> 16));
}
void add_text(std::vector<std::uint8_t>& out, const std::string& text) {
    for (char16_t c : ntsim::to_utf16(text)) add16(out, c);
    add16(out, 0);
}
void align(std::vector<std::uint8_t>& out, std::size_t base) {
    while ((out.size() - base) % 4 != 0) out.push_back(0);
}

// Starts a node (wLength filled in by end_node); returns its offset.
std::size_t begin_node(std::vector<std::uint8_t>& out, std::uint16_t value_length, std::uint16_t type,
                       const std::string& key) {
    std::size_t start = out.size();
    add16(out, 0);
    add16(out, value_length);
    add16(out, type);
    add_text(out, key);
    align(out, 0);
    return start;
}
void end_node(std::vector<std::uint8_t>& out, std::size_t start) {
    put16(out, start, static_cast<std::uint16_t>(out.size() - start));
}

}  // namespace

std::vector<std::uint8_t> build_version_block(const VersionStrings& version) {
    std::vector<std::uint8_t> out;
    // The header and key take 38 bytes, padded to 40; the 13 fields below fill the promised 52, so
    // the children start at 92.
    std::size_t root = begin_node(out, 52, 0, "VS_VERSION_INFO");
    add32(out, 0xFEEF04BD);
    add32(out, 0x00010000);
    add32(out, version.file_version_ms);
    add32(out, version.file_version_ls);
    add32(out, version.file_version_ms);
    add32(out, version.file_version_ls);
    add32(out, 0x3F);
    add32(out, 0);
    add32(out, 0x40004);  // VOS_NT_WINDOWS32
    add32(out, 3);        // VFT_DRV
    add32(out, 0);
    add32(out, 0);
    add32(out, 0);
    align(out, 0);
    std::size_t sfi = begin_node(out, 0, 1, "StringFileInfo");
    std::size_t table = begin_node(out, 0, 1, version.table);
    for (const auto& [name, text] : version.strings) {
        // Padding goes in before a string rather than after it, so it counts towards the table's
        // length but not the previous string's.
        align(out, 0);
        std::size_t str = out.size();
        add16(out, 0);
        // Counts UTF-16 units with the NUL, not bytes of the input text.
        add16(out, static_cast<std::uint16_t>(ntsim::to_utf16(text).size() + 1));
        add16(out, 1);
        add_text(out, name);
        align(out, 0);
        add_text(out, text);
        end_node(out, str);
    }
    end_node(out, table);
    end_node(out, sfi);
    align(out, 0);
    std::size_t vfi = begin_node(out, 0, 1, "VarFileInfo");
    std::size_t var = begin_node(out, 4, 0, "Translation");
    // The same language and code page pair as the default table name, "040904B0".
    add16(out, 0x0409);
    add16(out, 0x04B0);
    end_node(out, var);
    end_node(out, vfi);
    end_node(out, root);
    return out;
}

bool find_version_block(const std::vector<std::uint8_t>& file, std::size_t* offset, std::size_t* length) {
    static const std::u16string key = u"VS_VERSION_INFO";
    std::vector<std::uint8_t> pattern;
    for (char16_t c : key) {
        pattern.push_back(static_cast<std::uint8_t>(c & 0xFF));
        pattern.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    // The key sits 6 bytes into its node, so the search starts there. It moves one byte at a time,
    // assuming no alignment of the block in the file.
    for (std::size_t at = 6; at + pattern.size() <= file.size(); ++at) {
        if (std::memcmp(file.data() + at, pattern.data(), pattern.size()) != 0) continue;
        std::size_t start = at - 6;
        std::size_t len = static_cast<std::size_t>(file[start] | (file[start + 1] << 8));
        // A match whose length cannot hold header and key (36 bytes), or runs past the file, is
        // passed over and the search goes on.
        if (len < 6 + pattern.size() || start + len > file.size()) continue;
        *offset = start;
        *length = len;
        return true;
    }
    return false;
}

}  // namespace win32sim
