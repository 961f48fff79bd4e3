// Measures what the real tarnsim costs while it waits: started as a user
// starts it, with two fresh machines in a temporary folder and its console
// input open but silent, first with no program on either terminal, then
// with a program holding each terminal open (raw, as a communications
// program holds it) and typing nothing. Over SECONDS of each case it reads,
// from /proc, the processor time and the wake-ups (voluntary context
// switches) of every thread of both processes, and prints their share of one
// core and the wake-ups a second, in total and second by second (the
// modems' timers run after the boot, and again after a program opens the
// port, until the controllers go to sleep; from then on the program only
// sleeps), and the request lines the kernel's trace (--trace) got in each
// case: requests a program's COM port costs while nothing happens.
//
//   tarnsim_idle_bench [SECONDS] [TARNSIM]
//
// SECONDS defaults to 30; TARNSIM to the tarnsim built beside this program.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Usage {
    std::uint64_t cpu_ns = 0;
    std::uint64_t wakeups = 0;
};

// Sums the processor time and the voluntary context switches of every
// thread of the process.
void add_usage(pid_t pid, Usage* usage) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + e->d_name;
        std::ifstream schedstat(task + "/schedstat");
        std::uint64_t ns = 0;
        if (schedstat >> ns) usage->cpu_ns += ns;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                usage->wakeups += std::strtoull(line.c_str() + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
        }
    }
    ::closedir(dir);
}

Usage usage_of(const std::vector<pid_t>& pids) {
    Usage u;
    for (pid_t p : pids) add_usage(p, &u);
    return u;
}

// The processes the program runs as: itself and its children.
std::vector<pid_t> family(pid_t pid) {
    std::vector<pid_t> out{pid};
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c; children >> c;) out.push_back(c);
    return out;
}

std::string beside_this(const char* name) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    path = path.substr(0, path.rfind('/') + 1);
    return path + "../apps/tarnsim/" + name;
}

// Reads lines from fd until count of them came or the time is up.
bool read_lines(int fd, int count, std::chrono::seconds limit, std::string* out) {
    const auto end = Clock::now() + limit;
    char buf[512];
    while (Clock::now() < end) {
        int lines = 0;
        for (char c : *out) lines += c == '\n';
        if (lines >= count) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        out->append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// The request lines ("irp") the trace file holds so far.
long request_lines(const std::string& trace) {
    std::ifstream in(trace);
    long n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(" irp ") != std::string::npos;
    return n;
}

// Measures both processes over seconds and prints what they cost, in total,
// once the controllers sleep and while the modem timers run.
void measure(const char* title, const std::vector<pid_t>& pids, int seconds, const std::string& trace) {
    std::printf("%s, %d s\n", title, seconds);
    std::vector<std::uint64_t> per_second;
    std::vector<double> cpu_per_second;
    const long requests_before = request_lines(trace);
    long requests_after_first_second = 0;
    const Usage first = usage_of(pids);
    Usage last = first;
    auto at = Clock::now();
    const auto start = at;
    for (int s = 0; s < seconds; ++s) {
        at += std::chrono::seconds(1);
        std::this_thread::sleep_until(at);
        const Usage now = usage_of(pids);
        if (s == 0) requests_after_first_second = request_lines(trace);
        per_second.push_back(now.wakeups - last.wakeups);
        cpu_per_second.push_back(static_cast<double>(now.cpu_ns - last.cpu_ns) / 1e7);
        last = now;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_ms = static_cast<double>(last.cpu_ns - first.cpu_ns) / 1e6;
    const long requests = request_lines(trace);
    std::printf("both processes: %.1f ms of processor time in %.1f s, %.3f %% of one core; %.1f wake-ups a second\n"
                "request lines in the trace: %ld, %ld of them after the first second\n",
                cpu_ms, wall, cpu_ms / (wall * 1000.0) * 100.0,
                static_cast<double>(last.wakeups - first.wakeups) / wall, requests - requests_before,
                requests - requests_after_first_second);
    // From the first quiet second on, both controllers sleep.
    std::size_t quiet = 0;
    while (quiet < per_second.size() && per_second[quiet] >= 10) ++quiet;
    if (quiet < per_second.size()) {
        double cpu = 0, wakeups = 0;
        for (std::size_t i = quiet; i < per_second.size(); ++i) {
            cpu += cpu_per_second[i];
            wakeups += static_cast<double>(per_second[i]);
        }
        const double n = static_cast<double>(per_second.size() - quiet);
        std::printf("asleep (from second %zu on): %.3f %% of one core; %.1f wake-ups a second\n", quiet + 1, cpu / n,
                    wakeups / n);
    }
    if (quiet > 0) {
        double cpu = 0, wakeups = 0;
        for (std::size_t i = 0; i < quiet; ++i) {
            cpu += cpu_per_second[i];
            wakeups += static_cast<double>(per_second[i]);
        }
        const double n = static_cast<double>(quiet);
        std::printf("while the modem timers run (the first %zu s): %.3f %% of one core; %.1f wake-ups a second\n",
                    quiet, cpu / n, wakeups / n);
    }
    std::printf("wake-ups, second by second:");
    for (std::uint64_t n : per_second) std::printf(" %llu", static_cast<unsigned long long>(n));
    std::printf("\n%% of one core, second by second:");
    for (double c : cpu_per_second) std::printf(" %.2f", c);
    std::printf("\n");
}

// Opens a terminal as a communications program does, raw; -1 on failure.
int hold_terminal(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::string tarnsim = argc > 2 ? argv[2] : beside_this("tarnsim");
    char folder[] = "/tmp/tarnsim-idle-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("tarnsim_idle_bench: mkdtemp");
        return 1;
    }
    const std::string m1 = std::string(folder) + "/m1", m2 = std::string(folder) + "/m2";
    const std::string trace = std::string(folder) + "/trace";
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        std::perror("tarnsim_idle_bench: pipe");
        return 1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("tarnsim_idle_bench: fork");
        return 1;
    }
    if (pid == 0) {
        // Standard input stays open and silent, as a console nobody types
        // into; standard error goes nowhere.
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        ::execl(tarnsim.c_str(), tarnsim.c_str(), "--machine", m1.c_str(), "--machine2", m2.c_str(), "--trace",
                trace.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    auto finish = [&](int status) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(in[1]);
        const std::string remove = std::string("rm -rf '") + folder + "'";
        if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "tarnsim_idle_bench: %s left behind\n", folder);
        return status;
    };
    std::string paths;
    if (!read_lines(out[0], 2, std::chrono::seconds(120), &paths)) {
        std::fprintf(stderr, "tarnsim_idle_bench: %s did not start\n", tarnsim.c_str());
        return finish(1);
    }
    const std::vector<pid_t> pids = family(pid);
    if (pids.size() < 2) {
        std::fprintf(stderr, "tarnsim_idle_bench: the second modem's process is missing\n");
        return finish(1);
    }

    measure("tarnsim idle: two modems, no program on either terminal, from the start", pids, seconds, trace);

    // A program on each terminal, holding it open and typing nothing.
    std::vector<int> held;
    for (std::size_t begin = 0, end; (end = paths.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const int fd = hold_terminal(paths.substr(begin, end - begin));
        if (fd < 0) {
            std::fprintf(stderr, "tarnsim_idle_bench: cannot open %s\n", paths.substr(begin, end - begin).c_str());
            return finish(1);
        }
        held.push_back(fd);
    }
    std::printf("\n");
    measure("tarnsim idle: a program holding each terminal open, from its opening", pids, seconds, trace);
    for (int fd : held) ::close(fd);
    return finish(0);
}
