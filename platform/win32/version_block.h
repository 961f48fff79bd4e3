// The standard VS_VERSIONINFO layout: building one (for the files of an
// installation medium and of a machine's system) and finding it in a file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace win32sim {

struct VersionStrings {
    std::uint32_t file_version_ms = 0;     // major << 16 | minor
    std::uint32_t file_version_ls = 0;     // build << 16 | revision
    std::string table = "040904B0";        // language and code page of the strings
    std::vector<std::pair<std::string, std::string>> strings;  // name, text
};

// VS_VERSIONINFO with the fixed part, one StringFileInfo table and the
// VarFileInfo translation, little-endian, 32-bit aligned.
std::vector<std::uint8_t> build_version_block(const VersionStrings& version);

// Offset and length of the VS_VERSIONINFO block in a file's bytes; false when
// there is none or it is damaged.
bool find_version_block(const std::vector<std::uint8_t>& file, std::size_t* offset, std::size_t* length);

}  // namespace win32sim
