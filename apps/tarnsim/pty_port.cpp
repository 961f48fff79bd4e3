#include "apps/tarnsim/pty_port.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tarnsim {

namespace {

std::string reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string read_link(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

bool dialout_group(gid_t* gid) {
    group g{};
    group* found = nullptr;
    char buffer[4096];
    if (::getgrnam_r("dialout", &g, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
    *gid = found->gr_gid;
    return true;
}

PtyPort::~PtyPort() {
    remove_link();
    if (fd_ >= 0) ::close(fd_);
    if (opened_ >= 0) ::close(opened_);
}

bool PtyPort::create(std::string* error) {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        *error = reason("posix_openpt");
        return false;
    }
    if (::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) {
        *error = reason("grantpt/unlockpt");
        return false;
    }
    char name[PATH_MAX];
    if (::ptsname_r(fd_, name, sizeof name) != 0) {
        *error = reason("ptsname_r");
        return false;
    }
    path_ = name;
    // A serial device's permissions: read and write for the dialout group
    // when the system has one (and this process may give the terminal to
    // it); else the owner only, as the system made it.
    if (gid_t dialout = 0; dialout_group(&dialout) && ::chown(name, static_cast<uid_t>(-1), dialout) == 0 &&
                           ::chmod(name, 0660) != 0) {
        *error = reason("chmod");
        return false;
    }
    // Raw: bytes pass unchanged in both directions, no echo by the terminal.
    // Local mode until a program clears it, as a serial port starts: only a
    // program that asked for it is hung up when the carrier goes.
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        *error = reason("tcgetattr");
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL;
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        *error = reason("tcsetattr");
        return false;
    }
    // Until the terminal side has been opened once the master does not
    // report a hang-up; open and close it here so that "nobody holds the
    // terminal" reads the same before the first program and after the last.
    int peer = ::open(name, O_RDWR | O_NOCTTY);
    if (peer < 0) {
        *error = reason("open");
        return false;
    }
    ::close(peer);
    // The next opening is reported, so that a loop need not look for it.
    opened_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (opened_ >= 0 && ::inotify_add_watch(opened_, name, IN_OPEN) < 0) {
        ::close(opened_);
        opened_ = -1;
    }
    return true;
}

bool PtyPort::renew(std::string* error) {
    PtyPort fresh;
    if (!fresh.create(error)) return false;
    if (!link_.empty()) {
        // The link moves in one step: it is never missing.
        const std::string moving = link_ + ".new";
        ::unlink(moving.c_str());
        if (::symlink(fresh.path_.c_str(), moving.c_str()) != 0 || ::rename(moving.c_str(), link_.c_str()) != 0) {
            *error = reason("symlink");
            ::unlink(moving.c_str());
            return false;
        }
    }
    // Closes the old master: the kernel hangs up its terminal.
    if (::dup2(fresh.fd_, fd_) < 0) {
        *error = reason("dup2");
        return false;
    }
    path_ = fresh.path_;
    return true;
}

bool PtyPort::link(const std::string& link_path, std::string* error) {
    struct stat st {};
    if (::lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = link_path + " exists and is not a symbolic link";
            return false;
        }
        if (::unlink(link_path.c_str()) != 0) {
            *error = reason("unlink");
            return false;
        }
    }
    if (::symlink(path_.c_str(), link_path.c_str()) != 0) {
        *error = reason("symlink");
        return false;
    }
    link_ = link_path;
    return true;
}

void PtyPort::remove_link() {
    if (link_.empty()) return;
    if (read_link(link_) == path_) ::unlink(link_.c_str());
    link_.clear();
}

void PtyPort::clear_opened() {
    char buf[sizeof(inotify_event) + 256];
    while (opened_ >= 0 && ::read(opened_, buf, sizeof buf) > 0) {
    }
}

bool PtyPort::peer_present() const {
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & POLLHUP) == 0;
}

}  // namespace tarnsim
