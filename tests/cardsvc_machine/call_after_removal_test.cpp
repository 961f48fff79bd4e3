// NT 4.0 with card services, on the virtual clock: a program on the COM port
// (through tarnsim's bridge) calls tarnsim's V.90 server; the card pulled
// from its socket in the call ends it, and once the card is back and the
// bridge has opened the port again, the modem answers AT, calls again and
// connects, and the server's greeting arrives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/machine.h"
#include "apps/tarnsim/nt_modem.h"
#include "platform/nt/registry_store.h"
#include "tests/rig/rig.h"

namespace {

TEST(CsCardInACall, PulledInACallAndPutBackTheModemCallsAgainAndConnects) {
    ntsim::clock_use_virtual(true);
    ntsim::io_reset();
    ntsim::registry().reset();
    char dir[] = "/tmp/cardsvc-callXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string machine_dir = std::string(dir) + "/machine1";
    std::string error;
    ASSERT_TRUE(tarnsim::create_fresh(machine_dir, machine::System::Nt4CardServices, &error)) << error;
    bool created = false;
    {
        std::unique_ptr<machine::Folder> folder = tarnsim::boot_machine(machine_dir, &created, &error);
        ASSERT_NE(folder, nullptr) << error;
        int fds[2] = {-1, -1};
        ASSERT_TRUE(sim::make_line_sockets(fds));
        std::unique_ptr<tarnsim::Machine> machine = tarnsim::Machine::with_exchange(fds[0]);
        std::unique_ptr<sim::LineLink> other = sim::make_socket_link(fds[1]);
        std::vector<std::string> notes;
        ASSERT_TRUE(machine->boot({"CardS", "Serial", "tarncs"}, &notes, &error)) << error;
        {
            tarnsim::ComBridge com(machine->com_name());
            ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, true})) << machine->com_name();
            std::string read;
            // Runs the machine 5 ms at a time, the program reading, until
            // done() or limit_ms of machine time.
            auto run_until = [&](const std::function<bool()>& done, int limit_ms) {
                for (int ms = 0; ms < limit_ms; ms += 5) {
                    ntsim::clock_advance_ms(5);
                    machine->step();
                    com.pump();
                    read += com.read(4096);
                    if (done()) return true;
                }
                return false;
            };
            auto greeted_after = [&](std::size_t from) {
                return [&read, from] { return read.find(tarnsim::kServerBanner, from) != std::string::npos; };
            };

            com.write("ATDT2000\r");
            ASSERT_TRUE(run_until(greeted_after(0), 60'000)) << rig::escape(read);

            ASSERT_TRUE(machine->remove_card(&error)) << error;
            run_until([] { return false; }, 500);
            ASSERT_TRUE(machine->insert_card(&error)) << error;
            // The bridge opens the port again once the card is back; the
            // program types AT until it is answered.
            std::size_t from = read.size();
            int typed = 0;
            ASSERT_TRUE(run_until(
                [&] {
                    if (++typed % 20 == 0 && com.room() >= 3) com.write("AT\r");
                    return read.find("OK\r\n", from) != std::string::npos;
                },
                5'000))
                << rig::escape(read.substr(from));

            from = read.size();
            com.write("ATDT2000\r");
            ASSERT_TRUE(run_until(greeted_after(from), 60'000)) << rig::escape(read.substr(from));
            EXPECT_TRUE(std::regex_search(read.substr(from), std::regex("CONNECT \\d+ V42bis\r\n")))
                << rig::escape(read.substr(from));
            com.close();
        }
        machine->shut_down();
        other.reset();
        machine.reset();
    }
    ntsim::io_reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
