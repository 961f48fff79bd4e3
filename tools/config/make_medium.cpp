// Makes the installation medium: the files kelmset copies (each with its
// version resource), the modem INFs, the INI file, and the program's own
// image for its About box.
//   kelmset_medium OUTDIR SOURCEDIR
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/win32/version_block.h"

namespace fs = std::filesystem;

namespace {

// Builds an installation folder from two kinds of file: program and driver images generated here,
// and INF and INI files copied from SOURCEDIR. image() writes a line of text followed by a version
// block, so that each image carries version data. main() makes the folders first, then the images,
// then the copies, and gathers the results of the last two in ok, which decides the exit code.
bool image(const fs::path& path, const std::string& description, const std::string& name) {
    win32sim::VersionStrings v;
    // High word 1 and low word 2 give version 1.2, which the FileVersion string spells 1.02;
    // change both together.
    v.file_version_ms = 0x00010002;
    v.file_version_ls = 0x00000000;
    v.strings = {{"CompanyName", "Brevon"},
                 {"FileDescription", description},
                 {"FileVersion", "1.02"},
                 {"InternalName", name},
                 {"LegalCopyright", "Copyright (C) Brevon. All rights reserved."},
                 {"OriginalFilename", name},
                 {"ProductName", "Brevon CardBus Modem 56"},
                 {"ProductVersion", "1.02"}};
    std::vector<std::uint8_t> block = win32sim::build_version_block(v);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Zero bytes after the text bring the version block to a multiple of 4. For KELMEN.SYS the
    // line is 53 bytes long, so 3 zeros follow and the block starts at offset 56.
    out << "stand-in image of " << name << ": " << description << "\n";
    while (out.tellp() % 4 != 0) out.put('\0');
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kelmset_medium OUTDIR SOURCEDIR\n";
        return 2;
    }
    const fs::path out = argv[1], source = argv[2];
    std::error_code ec;
    // Makes OUTDIR as well, and has to come first because an ofstream creates no folders.
    fs::create_directories(out / "NT4", ec);
    bool ok = image(out / "KELMSET.EXE", "Brevon CardBus Modem Configuration for NT", "KELMSET.EXE") &&
              image(out / "KELMEN.SYS", "CardBus socket enabler", "KELMEN.SYS") &&
              image(out / "QUARNEL.SYS", "Serial port driver", "QUARNEL.SYS") &&
              image(out / "tarncs.SYS", "Modem driver for Softex Card Services", "tarncs.SYS") &&
              image(out / "NT4" / "tarnnt.sys", "Modem driver", "tarnnt.sys");
    for (const char* file : {"TORVA.INI", "zol4418s.inf", "tarnis3.inf"}) {
        fs::copy_file(source / file, out / file, fs::copy_options::overwrite_existing, ec);
        // The next copy overwrites ec, so each result is folded into ok at once.
        ok = ok && !ec;
    }
    // NT4 needs its own INF beside tarnnt.sys: the instructions send the user's "Have Disk" to
    // that folder.
    fs::copy_file(source / "zol4418s.inf", out / "NT4" / "zol4418s.inf", fs::copy_options::overwrite_existing, ec);
    ok = ok && !ec;
    if (!ok) {
        std::cerr << "kelmset_medium: cannot write " << out << "\n";
        return 1;
    }
    return 0;
}
