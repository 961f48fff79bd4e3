// VERSION's calls: a file's version resource and the values in it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nt/registry_store.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/version_block.h"

namespace {

// A file that cannot be opened gives an empty vector, so callers see a missing file and a file
// without a version block the same way.
std::vector<std::uint8_t> read_file(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads byte by byte in little-endian order, so p needs no alignment.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

struct Node {
    std::size_t offset, length, value_offset, value_length;  // value length in bytes
    std::u16string key;
    std::size_t children;
};

// The node at offset within [0, limit); false when damaged.
bool parse_node(const std::uint8_t* block, std::size_t limit, std::size_t offset, Node* node) {
    if (offset + 6 > limit) return false;
    std::size_t length = get16(block + offset);
    std::size_t value_length = get16(block + offset + 2);
    std::uint16_t type = get16(block + offset + 4);
    // The minimum of 6 also keeps the sibling walk in VerQueryValue moving: a node of length 0
    // would leave it on the same offset.
    if (length < 6 || offset + length > limit) return false;
    std::size_t at = offset + 6;
    node->key.clear();
    while (at + 1 < offset + length && get16(block + at) != 0) {
        node->key.push_back(static_cast<char16_t>(get16(block + at)));
        at += 2;
    }
    at += 2;
    at = (at + 3) & ~static_cast<std::size_t>(3);
    node->offset = offset;
    node->length = length;
    node->value_offset = at;
    // Text nodes (type 1) count their value in UTF-16 units: "5.1" with its NUL is stored as 4 and
    // becomes 8 bytes here.
    node->value_length = type == 1 ? value_length * 2 : value_length;
    // A value that runs past its node counts as absent, so later reads stay inside the node.
    if (node->value_offset + node->value_length > offset + length) node->value_length = 0;
    node->children = (node->value_offset + node->value_length + 3) & ~static_cast<std::size_t>(3);
    return true;
}

}  // namespace

// Call this first to size the buffer for GetFileVersionInfo: a block of 600 bytes is reported as
// 1200.
DWORD GetFileVersionInfoSize(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    std::string host = lptstrFilename == nullptr ? std::string() : win32sim::host_path(lptstrFilename);
    std::size_t offset = 0, length = 0;
    if (host.empty() || !win32sim::find_version_block(read_file(host), &offset, &length)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return static_cast<DWORD>(length * 2);
}

BOOL GetFileVersionInfo(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    std::string host = lptstrFilename == nullptr ? std::string() : win32sim::host_path(lptstrFilename);
    std::vector<std::uint8_t> file = host.empty() ? std::vector<std::uint8_t>() : read_file(host);
    std::size_t offset = 0, length = 0;
    if (!win32sim::find_version_block(file, &offset, &length) || lpData == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Clears the whole buffer, since the block normally fills only its first half; the copy is cut
    // at dwLen.
    std::memset(lpData, 0, dwLen);
    std::memcpy(lpData, file.data() + offset, std::min<std::size_t>(length, dwLen));
    return TRUE;
}

BOOL VerQueryValue(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr) return FALSE;
    auto* block = static_cast<const std::uint8_t*>(pBlock);
    // The root's own length marks where the block ends and the area for ANSI copies begins.
    std::size_t limit = get16(block);
    Node node{};
    if (!parse_node(block, limit, 0, &node)) return FALSE;
    std::stringstream path(lpSubBlock);
    std::string part;
    bool text = false;
    while (std::getline(path, part, '\\')) {
        // The leading backslash yields an empty part; skipping it lets "\" alone stay on the root.
        if (part.empty()) continue;
        std::u16string want = ntsim::to_utf16(part);
        std::size_t at = node.children;
        bool found = false;
        Node child{};
        while (at + 6 <= node.offset + node.length) {
            if (!parse_node(block, node.offset + node.length, at, &child)) return FALSE;
            if (ntsim::reg_names_equal(child.key, want)) {
                found = true;
                break;
            }
            // A node's length leaves out the padding after it: a child at 92 of length 46 ends at
            // 138, and the next starts at 140.
            at = (at + child.length + 3) & ~static_cast<std::size_t>(3);
        }
        if (!found) return FALSE;
        node = child;
        text = true;
    }
    if (!text) {  // the root: the fixed part
        // Also catches a fixed part that parse_node dropped to length 0. The pointer handed out
        // lies inside the caller's block and lives only as long as it does.
        if (node.value_length < sizeof(VS_FIXEDFILEINFO)) return FALSE;
        *lplpBuffer = const_cast<std::uint8_t*>(block + node.value_offset);
        *puLen = static_cast<UINT>(node.value_length);
        return TRUE;
    }
    // A string: its ANSI copy goes into the second half of the caller's block.
    std::u16string value;
    // Stops at the first NUL or at the value's end, so a text without a terminator is still
    // bounded.
    for (std::size_t i = 0; i + 1 < node.value_length; i += 2) {
        char16_t c = get16(block + node.value_offset + i);
        if (c == 0) break;
        value.push_back(c);
    }
    std::string ansi = ntsim::to_utf8(value);
    // The copy keeps the value's offset, moved up by limit, so strings at different offsets get
    // different places. The size test runs before the write and counts the NUL.
    auto* out = const_cast<std::uint8_t*>(block) + limit + node.value_offset;
    if (node.value_offset + ansi.size() + 1 > limit) return FALSE;
    std::memcpy(out, ansi.c_str(), ansi.size() + 1);
    *lplpBuffer = out;
    *puLen = static_cast<UINT>(ansi.size() + 1);
    return TRUE;
}
