// tarnsim: two modems on one simulated telephone line. Each is a simulated
// NT 4.0 machine with the modem card in its CardBus socket: the socket
// enabler kelmen and the modem driver tarnnt boot on it, and the driver's COM
// port is bridged to a Linux pseudo-terminal that any communications program
// can open, as a Windows terminal program would use the port.
//
//   tarnsim [--link PATH] [--link2 PATH2] [--machine DIR] [--machine2 DIR2]
//           [--rfc2217 PORT] [--rfc2217-2 PORT2] [--trace FILE [--trace-ports]]
//   tarnsim [--os nt4|nt4cs|w2k] --machine DIR [the options above]
//   tarnsim --machine DIR [--os nt4|nt4cs|w2k|win95|win98|win98se] --bare
//
// The first modem runs in this process together with the exchange, on line
// 1001; the second runs in a child process on line 1002, its line reaching
// the exchange over a socket (one controller per process: its state is
// global). Prints each terminal's path on a line of its own, the first
// modem's first, and which line and COM port each is on to standard error; --link and
// --link2 also make PATH and PATH2 symbolic links to them. A machine without
// the modem's COM port (its driver not installed) gets no terminal and no
// link: an empty line stands for its path and standard error says why; with
// neither machine able to serve, the program ends with status 1. Runs until
// SIGINT or SIGTERM, which end both processes (status 0 when both stopped
// cleanly). Closing a terminal side drops that modem's COM port, which drops
// DTR, and so does speed 0 (B0) on it until a speed is set again.
//
// --rfc2217 and --rfc2217-2 also serve the first and second modem's COM port
// over Telnet with RFC 2217's COM-PORT-OPTION on 127.0.0.1:PORT, with its
// modem lines (DTR, RTS, CD, RI, DSR, CTS), settings, break and purge; a
// client connecting opens the port and disconnecting closes it, one client
// at a time, and the port serves one side (terminal or client) at a time.
//
// --trace FILE writes what both modems do to FILE, one line per event with
// the machine's time and the modem's number: AT command lines, result codes,
// call states, DSP commands and the changes of the serial line, modem
// control and modem status registers; and from the kernel what the drivers
// print (DbgPrint: the modem driver's own trace of each request's way through
// it, queued, started, served by the interrupt logic and completed, of its
// start (the port, its interrupt and the modem's start), of the card's
// insertion and removal with card services and of the Plug-and-Play and
// power requests, all its trace flags on), each request the I/O manager
// hands a driver and its completion, and the Plug-and-Play and power
// transitions. --trace-ports adds every port access through the HAL (the
// DSP's host-port registers and the PCI configuration ports: many thousands
// a second while the DSP's firmware loads). Off by default.
//
// Each modem runs on an NT 4.0 machine kept in a folder (DIR for the first,
// DIR2 for the second; by default machine1 and machine2 under
// $XDG_STATE_HOME/tarnsim or ~/.local/state/tarnsim, printed at start): its
// registry is loaded at boot and saved a second after it changes, at every
// registry flush and at the end, each time whole (a new file renamed over the
// old), so the modem's stored settings survive a restart, and a kill. A folder that holds
// no machine is made a fresh machine with the modem installed, on Windows NT
// 4.0 standalone unless --os names another system (with card services the
// driver installed as the configuration program installs it; Windows 2000
// as its bare machine, which holds the driver); --os naming a system other
// than that of the machine DIR already holds is refused, as are the systems
// on which nothing boots (win95, win98, win98se). --bare makes
// DIR a machine with nothing of the modem installed (on Windows NT 4.0
// standalone unless --os names another system) and ends, for the
// configuration program to install on; a bare Windows 2000 machine holds the
// modem's driver installed by Plug and Play, as the configuration program
// does not install there. A boot runs what the machine's
// registry and file tree say: the file replacements scheduled for the
// restart first, then the drivers by start type and group whose image files
// exist (on Windows 2000 the Plug-and-Play manager finds the card and starts
// the driver the registry names for it; no socket enabler runs there);
// without the modem's driver the machine has no COM port of the
// modem, which is printed. At the end the machine's HARDWARE hive (its COM
// ports) is written to DIR/hardware.reg for the programs. The modem's
// messages and hook changes are printed on standard error, as its message and
// diagnostics programs would show them.
//
// A machine with card services (made with --os nt4cs) boots the PC Card
// manager and tarncs in place of kelmen and tarnnt; a Windows 2000 machine
// (--os w2k) boots tarnwdm through the Plug-and-Play manager. A modem
// controller and its driver are built for one system, so this program is
// built once per system (tarnsim, tarnsim_cs and tarnsim-w2k side by side),
// and each hands a machine of another system to that system's program: the
// first modem's by running it in its place, the second modem's by running it
// in the second process.
//
// Standard input takes console commands for the first modem's machine, one a
// line (help lists them): remove pulls the card from its socket and insert
// puts it back, on a machine with card services. The end of standard input
// changes nothing.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/console.h"
#include "apps/tarnsim/machine.h"
#include "apps/tarnsim/nt_modem.h"
#include "apps/tarnsim/nt_services.h"
#include "apps/tarnsim/pty_port.h"
#include "apps/tarnsim/rfc2217_port.h"
#include "apps/tarnsim/rfc2217_server.h"
#include "apps/tarnsim/runner.h"
#include "apps/tarnsim/trace_file.h"
#include "port/serial/serial_trace.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
// --trace-ports: the trace also holds every port access through the HAL.
bool g_trace_ports = false;
// Written when a signal ends the program: the loop sleeps until something
// happens, and the signal may be taken by another of its threads.
int g_stop_pipe[2] = {-1, -1};

void on_signal(int) {
    g_stop = 1;
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &one, 1);
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--link PATH] [--link2 PATH2] [--machine DIR] [--machine2 DIR2]\n"
                 "       [--rfc2217 PORT] [--rfc2217-2 PORT2] [--trace FILE [--trace-ports]]\n"
                 "       %s [--os nt4|nt4cs|w2k] --machine DIR [the options above]\n"
                 "       %s --machine DIR [--os nt4|nt4cs|w2k|win95|win98|win98se] --bare\n",
                 self, self, self);
    return 2;
}

// A modem controller and its driver are built for one system, so each
// system's machines run in a program of their own, beside this one.
#if defined(MODEM_BUILD_CS)
constexpr const char* kThisRunner = "tarnsim_cs";
#elif defined(TARNSIM_W2K)
constexpr const char* kThisRunner = "tarnsim-w2k";
#else
constexpr const char* kThisRunner = "tarnsim";
#endif

// The program that boots the machine in dir (a folder without a machine
// becomes an NT 4.0 machine; a machine that cannot be opened is reported by
// the boot here).
const char* runner_of(const std::string& dir) {
    if (!machine::Folder::exists(dir)) return "tarnsim";
    std::string error;
    std::unique_ptr<machine::Folder> folder = machine::Folder::open(dir, &error);
    if (!folder) return kThisRunner;
    switch (folder->system()) {
        case machine::System::Nt4CardServices: return "tarnsim_cs";
        case machine::System::Win2000: return "tarnsim-w2k";
        default: return "tarnsim";
    }
}

bool boots_here(const std::string& dir) { return std::strcmp(runner_of(dir), kThisRunner) == 0; }

// Runs the runner of the machine in dir, beside this program, in this
// process with the arguments; returns only when it cannot be run.
int run_other(const std::string& dir, const std::vector<std::string>& arguments) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    const std::size_t slash = program.rfind('/');
    program = (slash == std::string::npos ? std::string() : program.substr(0, slash + 1)) + runner_of(dir);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "tarnsim: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

// The second modem's end of the line and of the path pipe stay open in the
// other runner.
bool keep_open_across_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// How a modem's start went, as announce hears it.
struct Started {
    bool ok = false;   // false: the modem failed; the program ends
    std::string path;  // the terminal, or empty when the modem has no COM port
    std::string port;  // the COM port, or empty
};

// One modem: the machine under it with the socket enabler and the modem
// driver booted, its terminal, the COM port bridged to the terminal, the
// loop. A machine without the modem's COM port gets no terminal and no link
// (standard error says why) and runs on for its line. announce tells the
// world where the terminal is and which COM port it serves (false ends the
// modem); after_loop runs while the machine still stands (false fails the
// modem). Console commands are read from console_fd (-1: none); trace_fd:
// the trace file, or -1.
int run_modem(const std::string& link, const std::string& machine_dir, int rfc2217_port, int console_fd,
              int trace_fd, const char* number,
              const std::function<std::unique_ptr<tarnsim::Machine>()>& make_machine,
              const std::function<bool(const Started&)>& announce, const std::function<bool()>& after_loop) {
    std::string error;
    bool created = false;
    std::unique_ptr<machine::Folder> folder = tarnsim::boot_machine(machine_dir, &created, &error);
    if (!folder) {
        std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
        announce(Started{});
        return 1;
    }
    std::fprintf(stderr, "tarnsim: machine %s%s\n", machine_dir.c_str(), created ? " (new)" : "");
    const tarnsim::BootPlan plan = tarnsim::plan_boot(*folder);
    if (plan.renames > 0)
        std::fprintf(stderr, "tarnsim: %d file operation%s scheduled for the restart carried out\n", plan.renames,
                     plan.renames == 1 ? "" : "s");
    tarnsim::NtPrograms programs(*folder);

    // The controller and the kernel report to the trace from the boot on,
    // until the end; the modem driver prints its own trace with every flag,
    // as a kernel debugger attached from the boot on would set them.
    tarnsim::TraceFile trace(trace_fd, number);
    struct TraceOn {
        explicit TraceOn(tarnsim::TraceFile* file) {
            modem::set_trace_sink(file);
            ntsim::set_trace_sink(file, g_trace_ports ? ntsim::kAllTraceKinds
                                                      : ntsim::kAllTraceKinds & ~ntsim::trace_bit(ntsim::TraceKind::Port));
            if (file != nullptr) SerialDebugLevel = SERIAL_TRACE_ALL;
        }
        ~TraceOn() {
            modem::set_trace_sink(nullptr);
            ntsim::set_trace_sink(nullptr);
            SerialDebugLevel = 0;
        }
    } trace_on(trace_fd >= 0 ? &trace : nullptr);

    std::unique_ptr<tarnsim::Machine> machine = make_machine();
    std::vector<std::string> notes = plan.notes;
    if (!machine->boot(plan.services, &notes, &error)) {
        std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
        announce(Started{});
        return 1;
    }
    for (const std::string& note : notes) std::fprintf(stderr, "tarnsim: %s\n", note.c_str());
    const std::string com_name = machine->com_name();
    const std::string name = std::string("line ") + number + (com_name.empty() ? "" : " (" + com_name + ")");
    programs.set_name(name);
    programs.start();
    tarnsim::Console console(console_fd, *machine);
    console.on_card_removed([&] { programs.card_removed(); });
    auto after_due = [&](bool port_open) {
        machine->follow_port(port_open);
        programs.poll_events();
        if (console_fd >= 0) console.poll();
    };
    std::vector<std::function<int()>> wait_fds{[&] { return console.wait_fd(); }, [] { return g_stop_pipe[0]; }};
    std::vector<std::function<int()>> dues{[&] { return programs.due_ms(); }};

    bool ok = true;
    if (com_name.empty()) {
        // Nothing to serve: no terminal, no link, no RFC 2217 server; the
        // machine runs on for its line (and the other modem's calls).
        std::fprintf(stderr,
                     "tarnsim: %s: machine %s has no COM port of the modem (its driver is not installed): "
                     "no terminal\n",
                     name.c_str(), machine_dir.c_str());
        ok = announce(Started{true, "", ""}) &&
             tarnsim::run_without_port(*machine, g_stop, [&] { after_due(false); }, wait_fds, dues);
    } else {
        tarnsim::PtyPort pty;
        if (!pty.create(&error) || (!link.empty() && !pty.link(link, &error))) {
            std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
            announce(Started{});
            return 1;
        }
        tarnsim::ComBridge com(com_name);
        tarnsim::Runner runner(pty, com, machine.get());
        runner.set_name(name);
        runner.set_after_due([&] { after_due(com.is_open()); });
        for (auto& wait_fd : wait_fds) runner.add_wait_fd(wait_fd);
        for (auto& due : dues) runner.add_due(due);
        tarnsim::Rfc2217Port rfc_port(com);
        tarnsim::rfc2217::Server rfc_server(rfc_port, "tarnsim " + com.port());
        if (rfc2217_port > 0) {
            if (!rfc_server.listen(static_cast<std::uint16_t>(rfc2217_port), &error)) {
                std::fprintf(stderr, "tarnsim: RFC 2217: %s\n", error.c_str());
                announce(Started{});
                return 1;
            }
            std::fprintf(stderr, "tarnsim: %s served over RFC 2217 on 127.0.0.1:%d\n", name.c_str(), rfc2217_port);
            rfc_server.on_refusal([&](std::string_view text) {
                std::fprintf(stderr, "tarnsim: %s refused an RFC 2217 client with \"%.*s\"\n", name.c_str(),
                             static_cast<int>(text.size()), text.data());
            });
            runner.set_rfc2217(&rfc_server, &rfc_port);
        }
        ok = announce(Started{true, pty.path(), com.port()}) && runner.run(g_stop);
        ok = after_loop() && ok;
        rfc_server.disconnect();
        com.close();
    }
    if (com_name.empty()) ok = after_loop() && ok;
    if (!tarnsim::save_hardware(*folder, &error)) {
        std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
        ok = false;
    }
    programs.stop();
    machine->shut_down();
    programs.poll_events();
    ok = programs.finish() && ok;
    return ok ? 0 : 1;
}

// The second modem's terminal path, as its process reports it.
bool read_path(int fd, std::string* path) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    char buf[512];
    while (Clock::now() < deadline && !g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        path->append(buf, static_cast<std::size_t>(n));
        if (path->size() > 4096) return false;
        if (std::size_t end = path->find('\n'); end != std::string::npos) {
            path->resize(end);
            return true;
        }
    }
    return false;
}

// Ends the second modem's process: SIGTERM, and SIGKILL when it has not
// ended within 5 s. true when it ended cleanly.
bool stop_child(pid_t child) {
    ::kill(child, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) != child) {
        if (Clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        ::poll(nullptr, 0, 10);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The second modem, in the child process: its line to the exchange on
// line_fd; its terminal path and COM port reported on paths_fd.
int run_second(int line_fd, int paths_fd, const std::string& link2, const std::string& machine2, int rfc2217_2,
               int trace_fd) {
    return run_modem(
        link2, machine2, rfc2217_2, -1, trace_fd, tarnsim::kSecondNumber, [&] { return tarnsim::Machine::on_socket(line_fd); },
        [&](const Started& started) {
            // A failed start tells by the end of the pipe alone.
            std::string text = started.path + "\t" + started.port + "\n";
            const bool ok = started.ok && ::write(paths_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(paths_fd);
            return ok;
        },
        [] { return true; });
}

}  // namespace

int main(int argc, char** argv) {
    std::string link, link2, trace_path;
    int trace_fd = -1;  // the trace file: opened here, or handed over with the second modem
    int rfc2217_1 = 0, rfc2217_2 = 0;
    std::string machine1 = tarnsim::default_machine_dir(1);
    std::string machine2 = tarnsim::default_machine_dir(2);
    bool bare = false;
    bool os_given = false;
    int second_line = -1, second_paths = -1;  // run as the second modem (handed over by the other build)
    machine::System system = machine::System::Nt4;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) link = argv[++i];
        else if (std::strcmp(argv[i], "--link2") == 0 && i + 1 < argc) link2 = argv[++i];
        else if (std::strcmp(argv[i], "--machine") == 0 && i + 1 < argc) machine1 = argv[++i];
        else if (std::strcmp(argv[i], "--machine2") == 0 && i + 1 < argc) machine2 = argv[++i];
        else if (std::strcmp(argv[i], "--bare") == 0) bare = true;
        else if (std::strcmp(argv[i], "--second-modem") == 0 && i + 2 < argc) {
            second_line = std::atoi(argv[++i]);
            second_paths = std::atoi(argv[++i]);
        }
        else if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) trace_path = argv[++i];
        else if (std::strcmp(argv[i], "--trace-fd") == 0 && i + 1 < argc) trace_fd = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--trace-ports") == 0) g_trace_ports = true;
        else if ((std::strcmp(argv[i], "--rfc2217") == 0 || std::strcmp(argv[i], "--rfc2217-2") == 0) && i + 1 < argc) {
            char* end = nullptr;
            const long port = std::strtol(argv[i + 1], &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) return usage(argv[0]);
            (argv[i][9] == '\0' ? rfc2217_1 : rfc2217_2) = static_cast<int>(port);
            ++i;
        }
        else if (std::strcmp(argv[i], "--os") == 0 && i + 1 < argc && machine::parse_system(argv[i + 1], &system)) {
            os_given = true;
            ++i;
        } else return usage(argv[0]);
    }
    if (!bare && second_line < 0) {
        // Both machines are checked before either is made or booted: a start
        // that fails sets up nothing.
        std::string error;
        if (!tarnsim::check_start(machine1, os_given ? &system : nullptr, machine2, &error)) {
            std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
            return 1;
        }
    }
    if (os_given && !bare && second_line < 0) {
        // The first machine is of the system named: made fresh with the
        // modem installed when the folder holds none.
        std::string error;
        bool created = false;
        if (!tarnsim::prepare_machine(machine1, system, &created, &error)) {
            std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
            return 1;
        }
        if (created)
            std::fprintf(stderr, "tarnsim: new %s machine %s with the modem installed\n", machine::to_string(system),
                         machine1.c_str());
    }
    if (bare) {
        // Makes the machine and ends: the programs install on it while it is
        // not running, and the next run boots what they left.
        std::string error;
        if (!tarnsim::create_bare(machine1, system, &error)) {
            std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
            return 1;
        }
        const bool win9x = system == machine::System::Win95 || system == machine::System::Win98 ||
                           system == machine::System::Win98SE;
        std::fprintf(stderr, "tarnsim: bare %s machine %s made%s\n", machine::to_string(system), machine1.c_str(),
                     win9x ? "; it is a registry and a file tree only: nothing boots there" : "");
        return 0;
    }

    // The first modem's machine runs in the runner of its system.
    if (second_line < 0 && !boots_here(machine1)) {
        std::vector<std::string> arguments(argv + 1, argv + argc);
        return run_other(machine1, arguments);
    }

    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("tarnsim");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (second_line >= 0 && second_paths >= 0) {
        ::fcntl(second_line, F_SETFD, FD_CLOEXEC);
        ::fcntl(second_paths, F_SETFD, FD_CLOEXEC);
        if (trace_fd >= 0) ::fcntl(trace_fd, F_SETFD, FD_CLOEXEC);
        return run_second(second_line, second_paths, link2, machine2, rfc2217_2, trace_fd);
    }
    if (!trace_path.empty()) {
        std::string error;
        trace_fd = tarnsim::TraceFile::open(trace_path, &error);
        if (trace_fd < 0) {
            std::fprintf(stderr, "tarnsim: trace: %s\n", error.c_str());
            return 1;
        }
    }

    int line[2];
    int paths[2];
    if (!sim::make_line_sockets(line) || ::pipe2(paths, O_CLOEXEC) != 0) {
        std::perror("tarnsim");
        return 1;
    }
    pid_t parent = ::getpid();
    // The second modem's process has a stop pipe of its own: the signals
    // wait until it has.
    sigset_t ending, before;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(g_stop_pipe[0]);
        ::close(g_stop_pipe[1]);
        if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) _exit(1);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) {
        std::perror("tarnsim: fork");
        return 1;
    }

    if (child == 0) {
        // The second modem ends with the first, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) return 1;
        ::close(line[0]);
        ::close(paths[0]);
        if (!boots_here(machine2)) {
            // The second machine is of another system: its runner runs it
            // here, on the same line, pipe and trace file.
            if (!keep_open_across_exec(line[1]) || !keep_open_across_exec(paths[1])) return 1;
            std::vector<std::string> args{"--second-modem", std::to_string(line[1]), std::to_string(paths[1]),
                                          "--machine2", machine2};
            if (!link2.empty()) args.insert(args.end(), {"--link2", link2});
            if (rfc2217_2 > 0) args.insert(args.end(), {"--rfc2217-2", std::to_string(rfc2217_2)});
            if (trace_fd >= 0) {
                if (!keep_open_across_exec(trace_fd)) return 1;
                args.insert(args.end(), {"--trace-fd", std::to_string(trace_fd)});
                if (g_trace_ports) args.push_back("--trace-ports");
            }
            return run_other(machine2, args);
        }
        return run_second(line[1], paths[1], link2, machine2, rfc2217_2, trace_fd);
    }

    ::close(line[1]);
    ::close(paths[1]);
    int status = run_modem(
        link, machine1, rfc2217_1, STDIN_FILENO, trace_fd, tarnsim::kFirstNumber,
        [&] { return tarnsim::Machine::with_exchange(line[0]); },
        [&](const Started& started) {
            if (!started.ok) {
                stop_child(child);  // the second modem ends before the error is the last word
                return false;
            }
            std::string second, second_port;
            bool ok = read_path(paths[0], &second);
            if (std::size_t tab = second.find('\t'); ok && tab != std::string::npos) {
                second_port = second.substr(tab + 1);
                second.resize(tab);
            }
            ::close(paths[0]);
            if (!ok) {
                if (g_stop) return true;  // ended before it started: the loop ends at once
                std::fprintf(stderr, "tarnsim: the second modem did not start\n");
                return false;
            }
            if (started.path.empty() && second.empty()) {
                std::fprintf(stderr, "tarnsim: neither machine has a COM port of the modem: nothing to serve\n");
                return false;
            }
            // One line a modem, the first's first; an empty line for a modem
            // without a terminal.
            std::printf("%s\n%s\n", started.path.c_str(), second.c_str());
            std::fflush(stdout);
            if (!started.path.empty())
                std::fprintf(stderr, "tarnsim: line %s on %s (%s)\n", tarnsim::kFirstNumber, started.path.c_str(),
                             started.port.c_str());
            if (!second.empty())
                std::fprintf(stderr, "tarnsim: line %s on %s (%s)\n", tarnsim::kSecondNumber, second.c_str(),
                             second_port.c_str());
            return true;
        },
        [&] { return stop_child(child); });
    return status;
}
