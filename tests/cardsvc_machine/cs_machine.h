// An NT 4.0 machine with card services of tarnsim in this process, on the
// virtual clock: a fresh machine folder with the modem installed, booted
// (card services, the serial driver, tarncs), with the exchange and the
// other modem's end of the line; the test runs programs on its COM port.
#pragma once

#include <string>

#include "tests/tarnsim/nt_machine.h"

namespace tarnsimtest {

class CsMachine : public NtMachine {
protected:
    CsMachine() { fresh_system = machine::System::Nt4CardServices; }
    void SetUp() override {
        NtMachine::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(boot({"CardS", "Serial", "tarncs"}, &error)) << error;
    }
};

}  // namespace tarnsimtest
