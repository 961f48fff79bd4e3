// The message and diagnostics programs tarnsim plays, on a Windows 2000
// machine kept in a folder, on the virtual clock: the card is pulled and
// put back three times while a program holds the COM port; each removal
// stops the driver, which tells the message program, and after each
// insertion the programs find the diagnostics device again and it answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/machine.h"
#include "apps/tarnsim/nt_modem.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "sim/line.h"

namespace {

namespace fs = std::filesystem;

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class W2kPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tarnsim-w2kprogXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        ntsim::clock_use_virtual(true);
        ntsim::io_reset();
        ntsim::registry().reset();
        std::string error;
        ASSERT_TRUE(tarnsim::create_bare(root_ + "/m", machine::System::Win2000, &error)) << error;
        folder_ = machine::Folder::open(root_ + "/m", &error);
        ASSERT_TRUE(folder_) << error;
        ASSERT_TRUE(folder_->load_registry(ntsim::registry(), &error)) << error;
        int fds[2] = {-1, -1};
        ASSERT_TRUE(sim::make_line_sockets(fds));
        machine_ = tarnsim::Machine::with_exchange(fds[0]);
        other_ = sim::make_socket_link(fds[1]);
    }
    void TearDown() override {
        machine_.reset();
        other_.reset();
        folder_.reset();
        ntsim::io_reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string root_;
    std::unique_ptr<machine::Folder> folder_;
    std::unique_ptr<tarnsim::Machine> machine_;
    std::unique_ptr<sim::LineLink> other_;
};

TEST_F(W2kPrograms, EachRemovalStopsTheDriverAndTheDiagnosticsDeviceAnswersAfterEachInsertion) {
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(machine_->boot({"tarnwdm"}, &notes, &error)) << error;
    tarnsim::NtPrograms programs(*folder_);
    programs.start();
    tarnsim::ComBridge com(machine_->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false}));
    std::string answer;
    // The machine's loop: 5 ms a turn, the programs polled, the program on
    // the port typing AT every 100 ms.
    auto run = [&](int ms, bool until_ok) {
        const std::size_t from = answer.size();
        for (int t = 0; t < ms; t += 5) {
            ntsim::clock_advance_ms(5);
            machine_->step();
            if (t % 100 == 0 && com.room() >= 3) com.write("AT\r");
            com.pump();
            answer += com.read(4096);
            programs.poll_events();
            if (until_ok && answer.find("OK\r\n", from) != std::string::npos) return true;
        }
        return !until_ok;
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run(2000, true));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_TRUE(machine_->remove_card(&error)) << error;
        run(1000, false);
        ASSERT_TRUE(machine_->insert_card(&error)) << error;
        ASSERT_TRUE(run(5000, true)) << "cycle " << cycle;
    }
    com.close();
    programs.stop();
    machine_->shut_down();
    programs.poll_events();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Three removals and the shutdown.
    EXPECT_EQ(count(printed, "tarnsim: the modem: modem message 0: the modem driver is stopping\n"), 4) << printed;
    EXPECT_EQ(count(printed, "tarnsim: the modem: the diagnostics device answers again (driver version 186)\n"), 3)
        << printed;
    EXPECT_TRUE(programs.finish()) << printed;
}

}  // namespace
