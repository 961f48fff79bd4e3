/*
 * Starts helper programs for the tests and collects what they print. spawn returns a process id
 * and the read end of a pipe; wait_child takes both, drains the pipe while it polls for the exit,
 * reaps the child and closes the descriptor. find_python goes through spawn too, but drops the
 * output and judges by exit status. free_port stands apart and only asks the kernel for a port
 * number.
 */
#include "tests/rfc2217/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace rfc2217test {

pid_t spawn(const std::vector<std::string>& args, int* out_fd) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so the child keeps the pipe only as descriptors 1
    // and 2.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    *out_fd = pipe_fds[0];
    return pid;
}

std::string find_python() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        int out = -1;
        const pid_t pid = spawn({python, "-c", "import serial.rfc2217"}, &out);
        if (out >= 0) ::close(out);
        if (pid < 0) continue;
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return python;
    }
    return {};
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 from the zeroed address makes bind choose a free port; getsockname then reads the
    // choice back into a.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : -1;
}

int wait_child(pid_t pid, int out_fd, std::chrono::steady_clock::time_point deadline, std::string* output) {
    int status = 0;
    for (;;) {
        pollfd p{out_fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        char buf[512];
        ssize_t n;
        while ((n = ::read(out_fd, buf, sizeof buf)) > 0) output->append(buf, static_cast<std::size_t>(n));
        // Checked after draining, so a child that prints a lot is not left blocked on a full pipe.
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(out_fd);
            return -1;
        }
    }
    // Output written between the last read and the exit is still in the pipe, hence a second
    // drain.
    char buf[512];
    ssize_t n;
    while ((n = ::read(out_fd, buf, sizeof buf)) > 0) output->append(buf, static_cast<std::size_t>(n));
    ::close(out_fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace rfc2217test
