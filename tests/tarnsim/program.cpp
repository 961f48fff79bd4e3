/*
 * Runs the simulator as a child process with its standard streams on pipes, so a test can type
 * commands to it, read what it prints and collect its exit status. A Program is started once;
 * start sets the pipes and process id that the other methods use, and the destructor kills and
 * reaps a child not yet waited for before it removes the folder. Reads and waits poll in short
 * slices against a caller's deadline, so a silent child cannot hang a test.
 */
#include "tests/tarnsim/program.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace tarnsimtest {

std::string read_until(int fd, std::initializer_list<std::string> endings, Clock::time_point deadline) {
    std::string got;
    while (Clock::now() < deadline) {
        for (const auto& e : endings) {
            // Only the tail of all the text so far is compared, so an ending followed by more
            // bytes in the same read does not stop the loop.
            if (got.size() >= e.size() && got.compare(got.size() - e.size(), e.size(), e) == 0) return got;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

Program::~Program() {
    // wait_exit sets pid_ to -1 once it has reaped the child, so a process id the system may have
    // reused is not killed here.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
    if (stdin_ >= 0) ::close(stdin_);
    if (!dir_.empty()) {
        // With an error code, remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool Program::start(const std::string& machines_dir, const std::vector<std::string>& more_arguments) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char dir[] = "/tmp/tarnsimXXXXXX";
    if (::mkdtemp(dir) == nullptr) return false;
    dir_ = dir;
    link_ = dir_ + "/com";
    link2_ = dir_ + "/com2";
    const std::string machines = machines_dir.empty() ? dir_ : machines_dir;
    const std::string machine1 = machines + "/machine1";
    const std::string machine2 = machines + "/machine2";
    int out[2];
    int err[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(in) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        std::vector<std::string> args{"tarnsim", "--link", link_, "--link2", link2_, "--machine", machine1,
                                      "--machine2", machine2};
        args.insert(args.end(), more_arguments.begin(), more_arguments.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which must not change from here to execv.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(TARNSIM_PATH, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    return true;
}

std::string Program::read_log(const std::string& text, Clock::time_point deadline) {
    // log_ keeps everything from earlier calls, so text that already came is found without
    // reading.
    while (log_.find(text) == std::string::npos && Clock::now() < deadline) {
        pollfd p{stderr_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(stderr_, buf, sizeof buf);
        if (n <= 0) break;
        log_.append(buf, static_cast<std::size_t>(n));
    }
    return log_;
}

bool Program::read_paths(Clock::time_point deadline) {
    std::string printed = read_until(stdout_, {"\n"}, deadline);
    std::size_t first_end = printed.find('\n');
    if (first_end == std::string::npos) return false;
    // Both lines may come in one read or in two; the second read shares the same deadline.
    if (printed.find('\n', first_end + 1) == std::string::npos) printed += read_until(stdout_, {"\n"}, deadline);
    std::size_t second_end = printed.find('\n', first_end + 1);
    if (second_end == std::string::npos) return false;
    path_ = printed.substr(0, first_end);
    // For "/dev/pts/3\n/dev/pts/4\n" the line ends are at 10 and 21, giving 10 characters from 11.
    path2_ = printed.substr(first_end + 1, second_end - first_end - 1);
    return true;
}

void Program::signal(int sig) { ::kill(pid_, sig); }

bool Program::command(const std::string& line) {
    const std::string text = line + "\n";
    // A partial write counts as failure.
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int Program::wait_exit(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A child killed by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(10000);
    }
    return -1;
}

int open_raw(const std::string& path, bool nonblocking) {
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | (nonblocking ? O_NONBLOCK : 0));
    if (fd < 0) return fd;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

int run_to_end(const std::vector<std::string>& args, std::string* output) {
    std::string command;
    for (const auto& a : args) command += "'" + a + "' ";
    command += "</dev/null 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    // Text is appended, so what output held before stays.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output->append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarnsimtest
