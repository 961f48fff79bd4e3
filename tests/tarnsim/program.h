// The real tarnsim program, started by a test with --link and --link2 in a
// folder of its own, as a person starts it, on two machine folders (in that
// folder, or in a folder the test keeps across runs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

namespace tarnsimtest {

using Clock = std::chrono::steady_clock;

// Reads from fd until the text read ends with one of the endings or the
// deadline passes; returns what was read.
std::string read_until(int fd, std::initializer_list<std::string> endings, Clock::time_point deadline);

// Opens a terminal in raw mode as a program using the port would
// (nonblocking unless told otherwise); -1 when it cannot be opened.
int open_raw(const std::string& path, bool nonblocking = true);

// Runs a program to its end with no input (each argument quoted for the
// shell); its exit status, with its output and error text in output.
int run_to_end(const std::vector<std::string>& args, std::string* output);

class Program {
public:
    Program() = default;
    // Kills a program still running and removes the links and the folder.
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts the program; false when it could not be started. The machines
    // are machine1 and machine2 in machines_dir (empty: the program's own
    // folder, removed with it).
    bool start(const std::string& machines_dir = {}, const std::vector<std::string>& more_arguments = {});
    // What the program wrote on standard error so far, read until it holds
    // text or the deadline passes.
    std::string read_log(const std::string& text, Clock::time_point deadline);
    // Reads the two terminal paths the program prints; false when they did
    // not come before the deadline.
    bool read_paths(Clock::time_point deadline);
    void signal(int sig);
    // Types a console command on the program's standard input.
    bool command(const std::string& line);
    // The exit status once the program ended (128 + the signal when a
    // signal ended it), or -1 after the deadline.
    int wait_exit(Clock::time_point deadline);

    const std::string& link() const { return link_; }
    const std::string& link2() const { return link2_; }
    const std::string& path() const { return path_; }
    const std::string& path2() const { return path2_; }

private:
    std::string dir_, link_, link2_;
    std::string path_, path2_;
    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    int stdin_ = -1;
    std::string log_;
};

}  // namespace tarnsimtest
