// The host end of the COM port: a Linux pseudo-terminal whose other side any
// communications program can open.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnsim {

// The system's dialout group, the group of serial devices; false when there
// is none.
bool dialout_group(gid_t* gid);

class PtyPort {
public:
    PtyPort() = default;
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Opens the master side, raw and non-blocking, the terminal side with a
    // serial device's permissions (read and write for the dialout group when
    // there is one this process may give it to) and, as a serial port starts,
    // in local mode (CLOCAL). false and a reason on failure.
    bool create(std::string* error);
    // Hangs the terminal up as a serial port does on carrier loss: the
    // master side is closed, so the programs holding the terminal get a
    // hang-up and end of file, and a fresh terminal takes its place on the
    // same descriptor, the link moved to it. false and a reason when no
    // fresh terminal could be made (the old one stays).
    bool renew(std::string* error);
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    // Makes link_path a symbolic link to the terminal. An existing symbolic
    // link there is replaced; any other file is left alone and refused.
    bool link(const std::string& link_path, std::string* error);
    // Removes the link if it still points to this terminal.
    void remove_link();

    // true while a program holds the terminal side open.
    bool peer_present() const;
    // Polls readable after a program opened the terminal side, until
    // clear_opened() (-1 when the system cannot tell).
    int opened_fd() const { return opened_; }
    void clear_opened();

private:
    int fd_ = -1;
    int opened_ = -1;
    std::string path_;
    std::string link_;
};

}  // namespace tarnsim
