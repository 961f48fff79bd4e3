// A transcript table for AT commands: each row is one command line typed on
// a freshly started controller, with the bytes the computer receives, the
// register-file changes and the mail the line sends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controller/core/regs.h"
#include "tests/rig/rig.h"

namespace cmdtest {

inline const std::string OK = "\r\nOK\r\n";
inline const std::string ERR = "\r\nERROR\r\n";
inline const std::string NO_CARRIER = "\r\nNO CARRIER\r\n";

// A mail as the rig's mail log names it.
std::string to_dp(std::uint32_t message);
std::string to_io(std::uint32_t message);

// A data call is up.
inline void on_line() { modem::x_modem_state = modem::MODEM_ON_LINE; }

struct Case {
    std::string line;               // typed between "AT" and CR
    std::function<void()> before;   // state and options before the line (may be empty)
    std::string reply;              // what follows the echo
    std::vector<std::string> s;     // SSnapshot diff
    std::vector<std::string> mail;  // mail sent, texts for the computer left out
    std::function<void()> after;    // further checks (may be empty)
    bool any_s = false;             // the line re-applies the defaults: the diff is not compared
};

// The controller starts idle in data mode, with the country bytes that gate
// commands (S161, S168-S173, S195) at 0.
class CommandTest : public rig::ControllerTest {
protected:
    void fresh();
    void run(const Case& c);
    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) run(c);
    }
    // Mail sent since the last fresh(), without the texts for the computer.
    static std::vector<std::string> mail_sent();
};

}  // namespace cmdtest
