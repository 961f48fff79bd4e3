// The programs' INI files: the input is the text of TORVA.INI (kelmset's,
// section [kelmset]) and of RINSERO.INI (Rinsero's, a section per card
// model) on the installation medium, read through the profile calls of the
// Win32 stand-in as the programs read them (values into short and long
// buffers, a file name refused when it holds a path, a number), whole
// sections read into buffers too small and large enough, and a [Rename]
// section written as Rinsero keeps WININIT.INI. No value may come back
// longer than its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/programs.h"
#include "platform/win32/session.h"
#include "platform/win32/winbase.h"
#include "tools/config/kelmset.h"
#include "tools/uninstall/rinsero.h"

namespace {

void check_length(const CString& value, unsigned size, const char* key) {
    if (static_cast<unsigned>(value.GetLength()) >= size && value != "NONE") {
        std::fprintf(stderr, "%s: a value of %d characters from a buffer of %u\n", key, value.GetLength(), size);
        __builtin_trap();
    }
}

void check_name(const CString& name, const char* key) {
    if (name.Find('\\') >= 0 || name.Find('/') >= 0 || name.Find(':') >= 0) {
        std::fprintf(stderr, "%s: the name \"%s\" holds a path\n", key, static_cast<const char*>(name));
        __builtin_trap();
    }
}

void read_section(const char* file, const char* section, DWORD size) {
    std::vector<char> buffer(size);  // exact: a write past it is caught
    DWORD n = GetPrivateProfileSection(section, buffer.data(), size, file);
    // The entries, each ending in a NUL, and one more NUL; cut short to
    // size - 2 characters and two NULs when they do not fit.
    const bool whole = n < size && buffer[n] == '\0' && (n == 0 || buffer[n - 1] == '\0');
    const bool cut = n + 2 == size && buffer[n] == '\0' && buffer[n + 1] == '\0';
    if (!whole && !cut) {
        std::fprintf(stderr, "[%s]: %u characters from a buffer of %u\n", section, n, size);
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::prepare_machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_medium_file("TORVA.INI", data, size);
    fuzz::write_medium_file("RINSERO.INI", data, size);

    fuzz::begin_program("D:\\KELMSET.EXE", false);
    kelmset::RegisterResources();
    kelmset::reset();
    check_length(kelmset::IniRead("MODEM_DESC", 8), 8, "MODEM_DESC");
    check_length(kelmset::IniRead("DEVICE_DESC", 128), 128, "DEVICE_DESC");
    check_name(kelmset::IniReadName("CBMODEM_SYS", 32), "CBMODEM_SYS");
    check_name(kelmset::InfName(true), "SOFTEX_INF_NAME");
    CString driver;
    kelmset::ReadDriverName(false, &driver);
    GetPrivateProfileInt("kelmset", "SHORT_PROD", -1, "D:\\TORVA.INI");
    read_section("D:\\TORVA.INI", "kelmset", 2);
    read_section("D:\\TORVA.INI", "kelmset", 4096);

    win32sim::session().module_path = "D:\\RINSERO.EXE";
    rinsero::RegisterResources();
    rinsero::reset();
    check_length(rinsero::IniRead("HALVEN1", "TITLE", 32), 32, "TITLE");
    check_name(rinsero::IniNameOrString("TORVA1", "ZOL44180_INF", 32, 117), "ZOL44180_INF");
    rinsero::IniOrString("HALVEN3", "PRODUCT_NAME", 128, 124);
    // Rinsero on Windows 95 and 98 adds to WININIT.INI's [Rename] section.
    static const char kEntries[] = "NUL=C:\\WINDOWS\\SYSTEM\\TARNNT.SYS\0NUL=C:\\WINDOWS\\INF\\ZOL4418S.INF\0";
    read_section("D:\\RINSERO.INI", "Rename", 17);
    WritePrivateProfileSection("Rename", kEntries, "D:\\RINSERO.INI");
    WritePrivateProfileString("HALVEN1", "TITLE", "Brevon", "D:\\RINSERO.INI");
    read_section("D:\\RINSERO.INI", "Rename", 4096);
    return 0;
}
