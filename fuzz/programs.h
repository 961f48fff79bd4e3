// Shared set-up of the fuzz targets that feed kelmset and Rinsero their
// outside input: a bare Windows NT 4.0 machine with a copy of the
// installation medium as drive D, made once per process in a temporary
// folder (removed at exit). Each input begins a fresh run of a program on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Makes the machine (from LLVMFuzzerInitialize: what it reaches is not
// counted as the coverage of the first input).
void prepare_machine();
// Binds the stand-ins to the machine as the program module_path (its path on
// the medium, e.g. "D:\\KELMSET.EXE") run by the administrator: the registry
// back to the bare machine's (unless the run reads no registry), the dialogs
// answered with their default buttons and their transcripts dropped.
void begin_program(const char* module_path, bool registry = true);
// Drive C back to the bare machine's files (after a run that may install).
void restore_drive_c();
// Replaces a file of the medium (drive D) with the bytes.
void write_medium_file(const std::string& name, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
