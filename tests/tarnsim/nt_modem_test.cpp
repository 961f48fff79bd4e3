// The modem port of an NT 4.0 machine kept in a folder, on the virtual
// clock: booted from a fresh machine, the controller started through its
// DSP interrupt, running from the modem timer, its stored profile written to
// the machine's registry file at the end.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "apps/tarnsim/machine.h"
#include "apps/tarnsim/nt_modem.h"
#include "tests/tarnsim/serial_side.h"
#include "controller/core/board.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/registry_store.h"
#include "port/nt4/dudad.h"
#include "tests/rig/rig.h"

namespace {

// Each test gets its own temporary folder and builds its machine inside it, so a registry file
// saved by one test can't be found by the next.
class NtMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::clock_set_read_quantum(1);
        // mkdtemp fills in the X's in place, so this must be a writable array; root keeps a copy
        // because the array ends with SetUp.
        char dir[] = "/tmp/nt-machineXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
    }
    void TearDown() override {
        // With an error_code the removal reports failure without throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        ntsim::registry().reset();
    }

    // ms of machine time, the hardware stepped every millisecond.
    void run_ms(tarnsim::Machine& machine, tarnsim::NtModem& port, int ms) {
        // Time moves first, so the card and then the port's events are handled at the new
        // millisecond.
        for (int i = 0; i < ms; ++i) {
            ntsim::clock_advance_ms(1);
            machine.step();
            port.poll_events();
        }
    }

    // Returns what arrived up to the round that brought OK or ERROR; after 200 rounds of 10 ms, 2
    // s of machine time, it returns whatever there is, perhaps nothing.
    std::string at(tarnsim::Machine& machine, tarnsim::NtModem& port, tarnsim::SerialSide& serial,
                   const std::string& line) {
        serial.write(line + "\r");
        // run_ms never calls the serial side's isr, so it is called here once the line is written.
        serial.isr();
        std::string got;
        for (int i = 0; i < 200 && got.find("OK\r\n") == std::string::npos && got.find("ERROR\r\n") == std::string::npos;
             ++i) {
            run_ms(machine, port, 10);
            got += serial.take_received();
        }
        return got;
    }

    std::string root;
};

TEST_F(NtMachine, ModemRunsFromItsTimerAndInterruptAndKeepsItsProfileInTheRegistryFile) {
    int fds[2];
    ASSERT_TRUE(sim::make_line_sockets(fds));
    std::string error;
    bool created = false;
    auto folder = tarnsim::boot_machine(root + "/machine1", &created, &error);
    ASSERT_TRUE(folder) << error;
    EXPECT_TRUE(created);
    {
        // The inner scope destroys port, serial and machine, in that order, before the registry
        // file is read; folder outlives them because port refers to it.
        auto machine = tarnsim::Machine::with_exchange(fds[0]);
        modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
        tarnsim::SerialSide serial;
        serial.open();
        tarnsim::NtModem port(*folder);
        ASSERT_TRUE(port.start(serial)) << "the DSP started, answering through its interrupt";
        run_ms(*machine, port, 100);
        // The answer begins with the echoed command and its own \r, then OK framed by \r\n.
        EXPECT_EQ(rig::escape(at(*machine, port, serial, "ATS7=45&W")), rig::escape("ATS7=45&W\r\r\nOK\r\n"));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_TRUE(port.stop()) << "unload leaves the kernel at rest";
        EXPECT_EQ(ntsim::pool_outstanding(), 0u);
    }
    ::close(fds[1]);
    std::ifstream saved(folder->registry_file(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    // Only the value's name and its hex type are checked, not the stored bytes.
    EXPECT_NE(text.find("\"ModemEEPROM\"=hex:"), std::string::npos);
}

}  // namespace
