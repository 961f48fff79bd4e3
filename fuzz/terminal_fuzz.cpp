// The dialogs' terminal front end: the input is what a person types at a
// terminal (any bytes: keys, escape sequences whole or cut short, text for
// the edit fields) during a whole run of kelmset on the bare machine or of
// Rinsero on the installed one, read through a pseudo-terminal as the
// terminal front end reads it. The first octet picks the program (odd:
// Rinsero) and the next two the terminal's rows and columns; the rest are
// the keys. When the keys run out the terminal reads its end, as when its
// input closes. What the front end draws is read and dropped.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/programs.h"
#include "platform/mfc/frontend.h"
#include "platform/win32/session.h"
#include "tools/config/kelmset.h"
#include "tools/uninstall/rinsero.h"

namespace {

// The pseudo-terminal: the program's side reads and writes without
// waiting (an empty input reads as its end, a full output drops the rest);
// the fuzzer's side writes the keys and drains the screen.
int controller = -1;
int terminal = -1;

// The pty's input queue takes about 4 KB.
constexpr std::size_t kMaxKeys = 2048;

void open_terminal() {
    controller = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) std::abort();
    const char* name = ::ptsname(controller);
    if (name == nullptr) std::abort();
    terminal = ::open(name, O_RDWR | O_NOCTTY);
    if (terminal < 0) std::abort();
    termios raw{};
    if (::tcgetattr(terminal, &raw) != 0) std::abort();
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal, TCSANOW, &raw);
    ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
    ::fcntl(controller, F_SETFL, ::fcntl(controller, F_GETFL) | O_NONBLOCK);
}

void drain() {
    char screen[4096];
    while (::read(controller, screen, sizeof screen) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::prepare_machine(true);
    open_terminal();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size - 3 > kMaxKeys) return -1;
    const bool rinsero = (data[0] & 1) != 0;
    winsize ws{};
    ws.ws_row = data[1];
    ws.ws_col = data[2];
    ::ioctl(terminal, TIOCSWINSZ, &ws);
    ::tcflush(terminal, TCIOFLUSH);
    drain();
    for (std::size_t at = 3; at < size;) {
        const ssize_t n = ::write(controller, data + at, size - at);
        if (n <= 0) std::abort();  // the queue holds every key
        at += static_cast<std::size_t>(n);
    }
    const fuzz::Setup setup = rinsero ? fuzz::Setup::Nt4Installed : fuzz::Setup::Bare;
    fuzz::restore_drive_c(setup);
    fuzz::begin_program(rinsero ? "D:\\RINSERO.EXE" : "D:\\KELMSET.EXE", true, setup);
    mfcsim::set_front_end(mfcsim::make_terminal_front_end(terminal, terminal));
    try {
        if (rinsero) {
            mfcsim::set_app_title("Rinsero");
            win32sim::set_control_panel([](const std::string&) { win32sim::modem_cpl_remove_modems("Brevon"); });
            rinsero::RegisterResources();
            rinsero::reset();
            rinsero::CRinseroApp app;
            mfcsim::run_app(app, "");
        } else {
            mfcsim::set_app_title("kelmset");
            kelmset::RegisterResources();
            kelmset::reset();
            kelmset::CKelmsetApp app;
            mfcsim::run_app(app, "");
        }
    } catch (const rinsero::ProgramExit&) {
    }
    mfcsim::set_front_end(nullptr);
    drain();
    return 0;
}
