// A simulated machine kept in a folder of the host:
//
//   DIR/system        one line: the system the machine runs (nt4, nt4cs,
//                     w2k, win95, win98, win98se)
//   DIR/registry.reg  its registry as registry export text; volatile keys
//                     are not kept
//   DIR/users         its user accounts, one a line: "name admin" or
//                     "name user"
//   DIR/c/            its drive C
//   DIR/lock          held (an advisory lock on the open file) by the one
//                     process that runs or changes the machine; the lock
//                     goes with the process, however it ends
//
// The kernel stand-in, the Win32 stand-in and the host programs all reach a
// machine through this one module.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/registry_store.h"

namespace machine {

enum class System { Nt4, Nt4CardServices, Win2000, Win95, Win98, Win98SE };

// "nt4", "nt4cs", "w2k", "win95", "win98", "win98se".
const char* to_string(System system);
bool parse_system(std::string_view text, System* system);

struct User {
    std::string name;
    bool administrator = false;
};

class Folder {
public:
    // Opens an existing machine folder and takes its lock. Null with a
    // message when the folder is not a machine, is damaged, or another
    // process holds it.
    static std::unique_ptr<Folder> open(const std::string& dir, std::string* error);
    // Makes a new machine in dir (absent or empty) with the given system,
    // registry text and users, then opens it. Null with a message when dir
    // holds anything or cannot be written.
    static std::unique_ptr<Folder> create(const std::string& dir, System system, std::string_view registry_text,
                                          const std::vector<User>& users, std::string* error);
    // true when dir holds a machine (its system file).
    static bool exists(const std::string& dir);

    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& dir() const { return dir_; }
    System system() const { return system_; }
    const std::vector<User>& users() const { return users_; }
    std::string registry_file() const { return dir_ + "/registry.reg"; }
    // The host folder that is the machine's drive C.
    std::string drive_c() const { return dir_ + "/c"; }

    // Replaces the store's contents with the registry file. A damaged file
    // is reported with its line number; the store is then left bare.
    bool load_registry(ntsim::RegistryStore& store, std::string* error) const;
    // Writes the store (volatile keys left out) to a new file beside the
    // registry file and renames it over it, so that the file is whole at
    // every moment.
    bool save_registry(ntsim::RegistryStore& store, std::string* error) const;

private:
    Folder() = default;

    std::string dir_;
    System system_ = System::Nt4;
    std::vector<User> users_;
    int lock_fd_ = -1;
};

}  // namespace machine
