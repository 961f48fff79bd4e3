// kelmset's and Rinsero's --script files: the input is a script of the
// dialog framework's scripted front end (select, type, spin, click,
// syscommand and answer lines) that drives a whole run of the program, as
// "PROGRAM --machine DIR --script FILE" does. A script whose first line
// begins with "#rinsero" runs Rinsero, any other kelmset. The first line
// also picks the machine the run begins on, by a word after the program's
// ("#rinsero nt4", "#kelmset cs"): "nt4" NT 4.0 with the package installed,
// "cs" NT 4.0 with card services and the package installed, "win95" and
// "win98" the Windows 95 and 98 machines with the card installed, and
// anything else the bare NT 4.0 machine. Each run begins on its machine
// afresh.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/programs.h"
#include "platform/mfc/frontend.h"
#include "platform/win32/session.h"
#include "tools/config/kelmset.h"
#include "tools/uninstall/rinsero.h"

namespace {

fuzz::Setup setup_of(const std::string& first_line) {
    const std::size_t space = first_line.find(' ');
    const std::string word = space == std::string::npos ? "" : first_line.substr(space + 1);
    if (word.rfind("nt4", 0) == 0) return fuzz::Setup::Nt4Installed;
    if (word.rfind("cs", 0) == 0) return fuzz::Setup::CardServicesInstalled;
    if (word.rfind("win95", 0) == 0) return fuzz::Setup::Win95;
    if (word.rfind("win98", 0) == 0) return fuzz::Setup::Win98;
    return fuzz::Setup::Bare;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::prepare_machine(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);
    const bool rinsero = script.rfind("#rinsero", 0) == 0;
    const fuzz::Setup setup =
        script.rfind('#', 0) == 0 ? setup_of(script.substr(0, script.find('\n'))) : fuzz::Setup::Bare;
    fuzz::restore_drive_c(setup);
    fuzz::begin_program(rinsero ? "D:\\RINSERO.EXE" : "D:\\KELMSET.EXE", true, setup);
    std::ostringstream transcript;
    mfcsim::set_front_end(mfcsim::make_script_front_end(script, transcript));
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
    return 0;
}
