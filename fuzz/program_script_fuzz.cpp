// kelmset's and Rinsero's --script files: the input is a script of the
// dialog framework's scripted front end (select, type, spin, click,
// syscommand and answer lines) that drives a whole run of the program on a
// bare machine, as "PROGRAM --machine DIR --script FILE" does. A script whose
// first line is "#rinsero" runs Rinsero, any other kelmset. Each run begins
// on the bare machine again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/programs.h"
#include "platform/mfc/frontend.h"
#include "platform/win32/session.h"
#include "tools/config/kelmset.h"
#include "tools/uninstall/rinsero.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::prepare_machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);
    const bool rinsero = script.rfind("#rinsero", 0) == 0;
    fuzz::restore_drive_c();
    fuzz::begin_program(rinsero ? "D:\\RINSERO.EXE" : "D:\\KELMSET.EXE");
    std::ostringstream transcript;
    mfcsim::set_front_end(mfcsim::make_script_front_end(script, transcript));
    if (rinsero) {
        mfcsim::set_app_title("Rinsero");
        win32sim::set_control_panel([](const std::string&) { win32sim::modem_cpl_remove_modems("Brevon"); });
        rinsero::RegisterResources();
        rinsero::reset();
        try {
            rinsero::CRinseroApp app;
            mfcsim::run_app(app, "");
        } catch (const rinsero::ProgramExit&) {
        }
    } else {
        mfcsim::set_app_title("kelmset");
        kelmset::RegisterResources();
        kelmset::reset();
        kelmset::CKelmsetApp app;
        mfcsim::run_app(app, "");
    }
    return 0;
}
