// A bare NT 4.0 machine in a temporary folder, with the Win32 and dialog
// stand-ins bound to it and a copy of the installation medium, for the
// tests of the programs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine_folder.h"
#include "platform/nt/registry_store.h"

namespace programs_test {

// The registry changes between two export texts, as export text: new and
// changed keys with their new and changed values ("name"=- for a value that
// went), "[-key]" for a key that went. Keys in order of the after text.
std::string registry_changes(const std::string& before, const std::string& after);
// The blocks of export text whose key (below HKEY_LOCAL_MACHINE) is key or
// lies below it.
std::string registry_subtree(const std::string& text, const std::string& key);

class ProgramMachine : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh bare machine of the system (the default one is made by SetUp
    // as Nt4); the stand-ins see it.
    void make_machine(machine::System system);
    // A Windows 95 or 98 machine with the card of the product installed.
    void make_win9x_machine(machine::System system, const std::string& product);
    // The machine's registry as export text (volatile keys left out).
    std::string registry_text();
    // Applies export text to the running store (fixtures of a test).
    void apply(const std::string& text);
    // Writes (or replaces) key=value in TORVA.INI of the medium; an empty
    // value removes the key.
    void set_ini(const std::string& key, const std::string& value);
    void remove_ini();
    // Runs kelmset with the command line and the script; the transcript.
    // The exit code of a program that ended with one is in exit_code_.
    std::string run_kelmset(const std::string& command_line, const std::string& script = "");
    // Files of drive C, relative, sorted.
    std::vector<std::string> drive_c_files() const;
    // The host path of a file on the machine's drive C.
    std::string host_c(const std::string& relative) const;

    std::string root_;
    std::string medium_;
    std::unique_ptr<machine::Folder> folder_;
    std::string baseline_;  // registry text of the fresh machine
    int exit_code_ = 0;     // of the last program run

private:
    void bind(machine::System system);
};

}  // namespace programs_test
