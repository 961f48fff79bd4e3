/*
 * Turns bytes from a file descriptor into command lines and runs each against the machine through
 * a table of names and member functions. poll gathers input until a newline completes a line, and
 * run trims it, splits off the seconds given to sleep, and looks the name up. Results and refusals
 * go to standard error. Once the input ends or a read fails, poll does nothing more, but run can
 * still be called directly.
 */
#include "apps/tarnsim/console.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

// A null action marks help, which run answers itself by printing this table. The other actions
// return false and fill in the reason when they refuse; done is printed only on success.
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
    {"sleep", "[SECONDS] (Windows 2000) standby (S3): the card loses power and a call ends; `wake`, a ring "
              "while a program holds the port open, or the time given brings the system back",
     &Machine::sleep, "the system went to standby (S3)"},
    {"wake", "(Windows 2000) the system returns from standby to S0", &Machine::wake,
     "the system is working again (S0)"},
};

// The longest timed standby: a day.
constexpr std::uint64_t kMaxSleepSeconds = 24 * 60 * 60;

std::string trimmed(const std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    // The last search cannot fail, since first already found a character to keep. For " wake\r",
    // first is 1 and the last is 4, so 4 characters are taken.
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

void Console::poll() {
    while (open_) {
        pollfd p{fd_, POLLIN, 0};
        // A zero timeout keeps the machine's loop from blocking here; the read below runs only
        // when poll reported something.
        if (::poll(&p, 1, 0) <= 0) return;
        char buf[256];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            open_ = false;  // the end of the input: nothing more to read
            return;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one; what follows the last newline stays in
        // pending_ for the next read.
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.size() <= kMaxLine) run(line);
        }
        if (pending_.size() > kMaxLine) pending_.clear();
    }
}

// A whole number of seconds from 1 to kMaxSleepSeconds, or 0.
std::uint64_t seconds_of(const std::string& text) {
    // Five digits are enough for the limit of 86400 and keep stoull from overflowing. Signs and
    // inner blanks are refused, and 0 doubles as the answer for bad input, so "0" is refused too.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const std::uint64_t n = std::stoull(text);
    return n <= kMaxSleepSeconds ? n : 0;
}

void Console::run(const std::string& line) {
    std::string command = trimmed(line);
    if (command.empty()) return;
    // Only `sleep` takes an argument: the seconds until the system wakes.
    std::uint64_t wake_after = 0;
    const std::size_t blank = command.find_first_of(" \t");
    // "sleep 90" has its blank at 5, so the name matches and " 90" trims to 90. A bare "sleep" has
    // no blank left after trimming and sets no wake time. Other names keep their argument and so
    // match nothing in the table.
    if (blank != std::string::npos && command.compare(0, blank, "sleep") == 0) {
        wake_after = seconds_of(trimmed(command.substr(blank)));
        if (wake_after == 0) {
            std::fprintf(stderr, "tarnsim: sleep: the time to wake is a whole number of seconds from 1 to %llu\n",
                         static_cast<unsigned long long>(kMaxSleepSeconds));
            return;
        }
        command = "sleep";
    }
    for (const Command& c : kCommands) {
        if (command != c.name) continue;
        if (c.action == nullptr) {
            for (const Command& each : kCommands) std::fprintf(stderr, "tarnsim: %-7s %s\n", each.name, each.effect);
            return;
        }
        std::string reason;
        if (!(machine_.*c.action)(&reason)) {
            std::fprintf(stderr, "tarnsim: %s: %s\n", c.name, reason.c_str());
        } else if (wake_after != 0) {
            // The timer is set only after standby succeeded, so a refused sleep leaves no wake-up
            // behind.
            machine_.wake_after(wake_after);
            std::fprintf(stderr, "tarnsim: %s; it wakes in %llu s\n", c.done,
                         static_cast<unsigned long long>(wake_after));
        } else {
            std::fprintf(stderr, "tarnsim: %s\n", c.done);
        }
        if (c.action == &Machine::remove_card && card_removed_) card_removed_();
        return;
    }
    std::fprintf(stderr, "tarnsim: unknown command \"%s\" (help lists the commands)\n", command.c_str());
}

}  // namespace tarnsim
