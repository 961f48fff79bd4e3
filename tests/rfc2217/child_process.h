// Programs a test starts beside it: a child with its output in a pipe, the
// python3 that has pyserial's RFC 2217 client, and a loopback port to serve
// on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace rfc2217test {

// Starts args with standard output and error into a pipe (*out_fd,
// non-blocking); -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& args, int* out_fd);

// The first python3 that has pyserial's RFC 2217 client: Debian's, then the
// one on the path; "" when none has.
std::string find_python();

// A loopback TCP port nobody listens on now; -1 when none was found.
int free_port();

// Reads the child's output until it ends or the deadline passes (the child
// is then killed); its exit status (-1 when killed), with what it wrote.
int wait_child(pid_t pid, int out_fd, std::chrono::steady_clock::time_point deadline, std::string* output);

}  // namespace rfc2217test
