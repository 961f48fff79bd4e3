#include "apps/tarnsim/console.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace tarnsim {

namespace {

// A line longer than this is not a command: it is dropped.
constexpr std::size_t kMaxLine = 256;

struct Command {
    const char* name;
    const char* effect;
    bool (Machine::*action)(std::string* reason);
    const char* done;
};

const Command kCommands[] = {
    {"help", "lists the commands", nullptr, nullptr},
    {"remove", "pulls the modem card from its socket: the driver lets it go, a call ends, the COM port refuses "
               "requests that need the card until it is back (card services and Windows 2000)",
     &Machine::remove_card, "the card was pulled from its socket"},
    {"insert", "puts the modem card back into its socket: the driver configures and starts it again",
     &Machine::insert_card, "the card was put into its socket"},
    {"stop", "(Windows 2000) rebalance, first half: query-stop, then stop (the driver refuses while the port is "
             "open)",
     &Machine::stop_device, "the modem's device was stopped"},
    {"start", "(Windows 2000) rebalance, second half: start with the same resources",
     &Machine::start_device, "the modem's device was started again"},
    {"sleep", "(Windows 2000) standby (S3): the card loses power and a call ends; `wake`, or a ring when the "
              "driver armed wait-wake, brings the system back",
     &Machine::sleep, "the system went to standby (S3)"},
    {"wake", "(Windows 2000) the system returns from standby to S0", &Machine::wake,
     "the system is working again (S0)"},
};

std::string trimmed(const std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

void Console::poll() {
    while (open_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        char buf[256];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            open_ = false;  // the end of the input: nothing more to read
            return;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.size() <= kMaxLine) run(line);
        }
        if (pending_.size() > kMaxLine) pending_.clear();
    }
}

void Console::run(const std::string& line) {
    const std::string command = trimmed(line);
    if (command.empty()) return;
    for (const Command& c : kCommands) {
        if (command != c.name) continue;
        if (c.action == nullptr) {
            for (const Command& each : kCommands) std::fprintf(stderr, "tarnsim: %-7s %s\n", each.name, each.effect);
            return;
        }
        std::string reason;
        if ((machine_.*c.action)(&reason))
            std::fprintf(stderr, "tarnsim: %s\n", c.done);
        else
            std::fprintf(stderr, "tarnsim: %s: %s\n", c.name, reason.c_str());
        return;
    }
    std::fprintf(stderr, "tarnsim: unknown command \"%s\" (help lists the commands)\n", command.c_str());
}

}  // namespace tarnsim
