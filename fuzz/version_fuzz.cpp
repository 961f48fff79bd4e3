// A file's version resource, read as the programs read it: the input is the
// file (on the installation medium), GetFileVersionInfoSize finds its
// VS_VERSIONINFO block, GetFileVersionInfo copies it into a buffer of just
// the size asked for, and VerQueryValue walks the block for the fixed part
// and for strings by several paths. Every value handed out must lie within
// the buffer, and a string must end within it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/programs.h"
#include "platform/win32/winbase.h"

namespace {

constexpr const char* kPaths[] = {
    "\\",
    "\\StringFileInfo\\040904B0\\FileVersion",
    "\\StringFileInfo\\040904B0\\CompanyName",
    "\\StringFileInfo\\040904B0\\ProductVersion",
    "\\StringFileInfo\\040904E4\\FileDescription",
    "\\StringFileInfo\\040904B0",
    "\\StringFileInfo",
    "\\VarFileInfo\\Translation",
    "StringFileInfo\\\\040904b0\\fileversion\\",
    "\\StringFileInfo\\040904B0\\FileVersion\\Deeper",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::prepare_machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return -1;
    fuzz::write_medium_file("VERSION.BIN", data, size);
    fuzz::begin_program("D:\\KELMSET.EXE", false);
    DWORD handle = 0;
    const DWORD length = GetFileVersionInfoSize("D:\\VERSION.BIN", &handle);
    if (length == 0) return 0;
    std::vector<std::uint8_t> block(length);  // exact: a read or write past it is caught
    if (!GetFileVersionInfo("D:\\VERSION.BIN", handle, length, block.data())) __builtin_trap();
    for (const char* path : kPaths) {
        void* value = nullptr;
        UINT value_length = 0;
        if (!VerQueryValue(block.data(), path, &value, &value_length)) continue;
        auto* at = static_cast<const std::uint8_t*>(value);
        if (at < block.data() || at + value_length > block.data() + block.size()) {
            std::fprintf(stderr, "%s: %u bytes at %td of a block of %u\n", path, value_length, at - block.data(),
                         static_cast<unsigned>(length));
            __builtin_trap();
        }
        if (path[1] != '\0' && (value_length == 0 || at[value_length - 1] != '\0')) __builtin_trap();
    }
    return 0;
}
