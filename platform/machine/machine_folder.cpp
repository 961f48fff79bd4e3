/*
 * Parses a host directory's text files into a Folder and writes them back, while the Folder holds
 * the directory's lock from open until it is destroyed. create writes the files and then finishes
 * through open, so a new machine passes the same parsing and locking as an existing one. Registry
 * text only passes between registry.reg and the caller's RegistryStore; the Folder keeps no copy.
 * Text files are replaced through write_whole, so a reader meets either the old or the new
 * content. A null error pointer is accepted throughout and just drops the message.
 */
#include "platform/machine/machine_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace machine {

namespace {

struct SystemName {
    System system;
    const char* name;
};

// to_string and parse_system both read this table; a System value without a row would be written
// as "?", which open then refuses.
constexpr SystemName kSystems[] = {
    {System::Nt4, "nt4"},     {System::Nt4CardServices, "nt4cs"}, {System::Win2000, "w2k"},
    {System::Win95, "win95"}, {System::Win98, "win98"},           {System::Win98SE, "win98se"},
};

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// An empty file counts as read, because inserting zero characters marks s as failed and not f.
// When the file cannot be opened, *text keeps its former value.
bool read_file(const std::string& path, std::string* text) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *text = s.str();
    return static_cast<bool>(f) || f.eof();
}

// Writes a new file beside path and renames it over path.
bool write_whole(const std::string& path, std::string_view text, std::string* error) {
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // write may take only part of the text, so done advances by what was taken. An interrupted
    // call is repeated; a return of 0 counts as failure.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    ok = ok && ::fsync(fd) == 0;
    // close stands to the left of && so that the descriptor is closed even after a failed write.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // The message is built before unlink, which can change errno.
        if (error) *error = path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
    }
    return ok;
}

// The first blank ends the name, so names cannot contain one: "night guard admin" gives the kind
// "guard admin" and is refused. n also counts blank and # lines, so it matches the line an editor
// shows.
bool parse_users(std::string_view text, std::vector<User>* users, std::string* error) {
    std::istringstream lines{std::string(text)};
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find_first_of(" \t");
        const std::string kind = space == std::string::npos ? "" : trim(std::string_view(line).substr(space));
        if (kind != "admin" && kind != "user") {
            if (error) *error = "users line " + std::to_string(n) + ": expected \"name admin\" or \"name user\"";
            return false;
        }
        users->push_back(User{line.substr(0, space), kind == "admin"});
    }
    return true;
}

}  // namespace

const char* to_string(System system) {
    for (const SystemName& s : kSystems) {
        if (s.system == system) return s.name;
    }
    return "?";
}

bool parse_system(std::string_view text, System* system) {
    for (const SystemName& s : kSystems) {
        if (text == s.name) {
            *system = s.system;
            return true;
        }
    }
    return false;
}

bool Folder::exists(const std::string& dir) { return std::filesystem::is_regular_file(dir + "/system"); }

std::unique_ptr<Folder> Folder::open(const std::string& dir, std::string* error) {
    std::unique_ptr<Folder> folder(new Folder());
    folder->dir_ = dir;

    std::string text;
    if (!read_file(dir + "/system", &text)) {
        if (error) *error = dir + ": not a machine folder (no system file)";
        return nullptr;
    }
    if (!parse_system(trim(text), &folder->system_)) {
        if (error) *error = dir + "/system: unknown system \"" + trim(text) + "\"";
        return nullptr;
    }
    // A missing users file is no error and leaves the list empty.
    if (read_file(dir + "/users", &text) && !parse_users(text, &folder->users_, error)) {
        if (error) *error = dir + "/" + *error;
        return nullptr;
    }

    const std::string lock = dir + "/lock";
    // O_CLOEXEC keeps the descriptor out of programs started by exec, which would otherwise go on
    // holding the lock.
    folder->lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (folder->lock_fd_ < 0) {
        if (error) *error = lock + ": " + std::strerror(errno);
        return nullptr;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. The early return destroys folder,
    // whose destructor closes the descriptor.
    if (::flock(folder->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (error) *error = dir + ": the machine is in use by another process";
        return nullptr;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder->drive_c(), ec);
    return folder;
}

std::unique_ptr<Folder> Folder::create(const std::string& dir, System system, std::string_view registry_text,
                                       const std::vector<User>& users, std::string* error) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec)) {
        if (error) *error = dir + ": exists and is not empty";
        return nullptr;
    }
    std::filesystem::create_directories(dir + "/c", ec);
    if (ec) {
        if (error) *error = dir + ": " + ec.message();
        return nullptr;
    }
    std::string user_text;
    for (const User& u : users) user_text += u.name + (u.administrator ? " admin\n" : " user\n");
    // The system file goes last because exists and open recognise a machine by it; a create that
    // stops earlier leaves no folder that passes for one.
    if (!write_whole(dir + "/registry.reg", registry_text, error) || !write_whole(dir + "/users", user_text, error) ||
        !write_whole(dir + "/system", std::string(to_string(system)) + "\n", error)) {
        return nullptr;
    }
    return open(dir, error);
}

Folder::~Folder() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing the file releases the lock
}

bool Folder::load_registry(ntsim::RegistryStore& store, std::string* error) const {
    store.reset();
    std::string text;
    if (!read_file(registry_file(), &text)) {
        if (error) *error = registry_file() + ": cannot be read";
        return false;
    }
    std::string why;
    if (!store.import_text(text, &why)) {
        // Drops whatever the import added before it failed, so the caller never works on half a
        // registry.
        store.reset();
        if (error) *error = registry_file() + ": " + why;
        return false;
    }
    store.discard_volatile();
    return true;
}

bool Folder::save_registry(ntsim::RegistryStore& store, std::string* error) const {
    // If the write fails, the previous registry.reg stays in place, since the rename is the last
    // step.
    return write_whole(registry_file(), store.export_text({}, /*keep_volatile=*/false), error);
}

}  // namespace machine
