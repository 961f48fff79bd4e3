// What kelmset and Rinsero do alike when run on a simulated machine:
//   PROGRAM --machine DIR [--script FILE] [--medium DIR] [--user NAME] [command line]
// The machine must not be running (its lock). The installation medium (the
// program's own directory, drive D) is the one the build made unless
// --medium names another. The logged-on user is the machine's first unless
// --user names one. With --script the dialogs follow the script and a
// transcript is printed; in a terminal they are drawn and take keys;
// otherwise each is printed and completed with its default button.
#pragma once

#include <memory>
#include <string>

#include "platform/machine/machine_folder.h"

namespace machine {

struct ProgramHost {
    std::string name;         // as the program names itself in messages and the title
    std::string module_path;  // the program's path on the machine, e.g. "D:\\KELMSET.EXE"
    std::string medium;       // the installation medium the build made
    std::unique_ptr<machine::Folder> folder;
    std::string arguments;    // the program's command line after its path
};

// Reads the options, opens the machine folder, loads its registry and
// hardware, begins the Win32 session of the program and chooses the dialogs'
// front end. On a fault prints the usage or the error and returns false.
bool host_program_begin(int argc, char** argv, ProgramHost& host);

// Saves the machine's registry; on a fault prints it and returns false.
bool host_program_end(ProgramHost& host);

}  // namespace machine
