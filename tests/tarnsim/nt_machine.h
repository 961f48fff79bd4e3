// An NT 4.0 machine of tarnsim in this process, on the virtual clock: a
// fresh machine folder with the modem installed, its registry loaded, the
// machine with the exchange and the other modem's end of the line; the test
// boots what it wants and runs programs on the COM port.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/machine.h"
#include "apps/tarnsim/nt_modem.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/registry_store.h"

namespace tarnsimtest {

class NtMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::io_reset();
        ntsim::registry().reset();
        ASSERT_NE(::mkdtemp(dir_), nullptr);
        std::string error;
        if (fresh_system) {
            ASSERT_TRUE(tarnsim::create_fresh(std::string(dir_) + "/m", *fresh_system, &error)) << error;
        }
        bool created = false;
        folder = tarnsim::boot_machine(std::string(dir_) + "/m", &created, &error);
        ASSERT_NE(folder, nullptr) << error;
        int fds[2] = {-1, -1};
        ASSERT_TRUE(sim::make_line_sockets(fds));
        machine = tarnsim::Machine::with_exchange(fds[0]);
        other_ = sim::make_socket_link(fds[1]);
    }
    void TearDown() override {
        if (machine) machine->shut_down();
        machine.reset();
        folder.reset();
        ntsim::io_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Starts the services (see NtBoot::boot); false with the reason.
    bool boot(const std::vector<std::string>& services, std::string* error) {
        std::vector<std::string> notes;
        return machine->boot(services, &notes, error);
    }
    // Runs the machine ms milliseconds in steps of 5 ms, the program on com
    // reading into *read and each_step called after every step.
    void run(tarnsim::ComBridge& com, int ms, std::string* read, const std::function<void()>& each_step = {}) {
        for (int t = 0; t < ms; t += 5) {
            ntsim::clock_advance_ms(5);
            machine->step();
            com.pump();
            *read += com.read(4096);
            if (each_step) each_step();
        }
    }
    // A program's session on the COM port: open, AT, up to 2 s for OK,
    // close. What it read (empty when the port did not open).
    std::string at_session() {
        std::string answer;
        tarnsim::ComBridge com(machine->com_name());
        if (machine->com_name().empty() || !com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) return answer;
        com.write("AT\r");
        for (int ms = 0; ms < 2000 && answer.find("OK\r\n") == std::string::npos; ms += 5) run(com, 5, &answer);
        com.close();
        return answer;
    }

    // The other line of the exchange (1002) goes off hook and dials number.
    void dial_from_the_other_line(const std::string& number) {
        sim::LineMessage m;
        m.kind = sim::LineKind::hook;
        m.a = 1;
        other_->send(m);
        for (char d : number) {
            m.kind = sim::LineKind::digit;
            m.a = static_cast<std::uint8_t>(d);
            other_->send(m);
        }
    }

    // The system of the machine folder made fresh before the boot (none:
    // the program's default machine).
    std::optional<machine::System> fresh_system;
    std::unique_ptr<machine::Folder> folder;
    std::unique_ptr<tarnsim::Machine> machine;

private:
    char dir_[32] = "/tmp/tarnsim-ntXXXXXX";
    std::unique_ptr<sim::LineLink> other_;
};

}  // namespace tarnsimtest
