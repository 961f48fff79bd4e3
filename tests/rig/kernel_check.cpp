// Every test starts on a controller that never ran (every global of it back
// to its value at program start) and on a kernel at rest, and must leave the
// kernel so: no timer set, no DPC queued, no system thread running, no
// interrupt connected, no spin lock held, the processor at passive level, no
// handle open and no reference on a thread or an event left taken, no bug
// check, and no pool block left allocated. The NT 4.0 port layer
// starts as a driver never loaded. A bug check fails the test that caused it
// instead of stopping the process.
#include <gtest/gtest.h>

#include "controller/core/reset.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntmm.h"
#include "port/serial/dudad.h"

namespace {

void record_bug_check(const std::string& text) { ADD_FAILURE() << "bug check: " << text; }

class KernelCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        modem::controller_reset();
        ntsim::kernel_reset();
        nt4::port_reset();
        ntsim::pool_reset();
        ntsim::set_bug_check_handler(&record_bug_check);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const std::string& left : ntsim::kernel_leftovers()) ADD_FAILURE() << "the test left the kernel with " << left;
        if (ntsim::pool_outstanding() != 0) {
            ADD_FAILURE() << "the test left " << ntsim::pool_outstanding() << " pool block(s) allocated";
        }
        ntsim::kernel_reset();
    }
};

const bool g_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new KernelCheck);
    return true;
}();

}  // namespace
