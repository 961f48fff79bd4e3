// Shared set-up of the fuzz targets that feed kelmset and Rinsero their
// outside input: Windows machines with a copy of the installation medium as
// drive D, made once per process in a temporary folder (removed at exit).
// Each input begins a fresh run of a program on one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The machines a run may begin on: a bare Windows NT 4.0 machine; NT 4.0
// standalone and NT 4.0 with card services, each with the package installed
// by kelmset (SILENT NOREBOOT, as it left them before any boot); Windows 95
// and 98 with the card installed through Plug and Play.
enum class Setup { Bare, Nt4Installed, CardServicesInstalled, Win95, Win98 };

// Makes the bare machine, and with installed the others too (from
// LLVMFuzzerInitialize: what it reaches is not counted as the coverage of
// the first input).
void prepare_machine(bool installed = false);
// Binds the stand-ins to the machine of the setup as the program
// module_path (its path on the medium, e.g. "D:\\KELMSET.EXE") run by the
// machine's administrator: the registry back to the machine's own (unless
// the run reads no registry), the dialogs answered with their default
// buttons and their transcripts dropped.
void begin_program(const char* module_path, bool registry = true, Setup setup = Setup::Bare);
// Drive C of the setup's machine back to its files (after a run that may
// install or remove).
void restore_drive_c(Setup setup = Setup::Bare);
// Replaces a file of the medium (drive D) with the bytes.
void write_medium_file(const std::string& name, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
