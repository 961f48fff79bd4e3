// A Windows 2000 machine with the modem's driver installed boots tarnwdm
// through the Plug-and-Play manager over the card in its socket: the card's
// hardware ids come from its PCI identifiers, the COM port is named from the
// device key, and a program's AT on the COM port gets OK.
#include <gtest/gtest.h>

#include <string>

#include "apps/tarnsim/card_slot.h"
#include "apps/tarnsim/w2k_boot.h"
#include "controller/datapump/dsp.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/trace.h"
#include "platform/win32/comm.h"
#include "platform/win32/handles.h"
#include "tests/w2k_machine/installed_machine.h"

namespace {

// A program's session on the port: open, AT, OK expected, close.
void at_session(const char* name) {
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};  // reads answer at once
    ASSERT_TRUE(SetCommTimeouts(port, &t)) << GetLastError();
    EscapeCommFunction(port, SETDTR);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, "AT\r", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    std::string answer;
    for (int ms = 0; ms < 2000 && answer.find("OK\r\n") == std::string::npos; ms += 10) {
        ntsim::clock_advance_ms(10);
        char buffer[64];
        DWORD read = 0;
        if (ReadFile(port, buffer, sizeof buffer, &read, nullptr)) answer.append(buffer, read);
    }
    EXPECT_NE(answer.find("OK\r\n"), std::string::npos) << answer;
    CloseHandle(port);
}

class W2kMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fresh_installed_w2k_kernel());
        boot_ = std::make_unique<tarnsim::W2kBoot>();
    }
    void TearDown() override {
        boot_.reset();
        ntsim::io_reset();
    }

    std::unique_ptr<tarnsim::W2kBoot> boot_;
};

TEST_F(W2kMachine, TheCardIsEnumeratedWithTheHardwareIdsOfItsPciIdentifiers) {
    const ntsim::PnpDeviceSpec spec = boot_->card_spec();
    EXPECT_EQ(spec.hardware_ids,
              (std::vector<std::u16string>{u"PCI\\VEN_115D&DEV_0104&SUBSYS_0052115D&REV_21",
                                           u"PCI\\VEN_115D&DEV_0104&SUBSYS_0052115D"}));
    EXPECT_EQ(spec.legacy_bus_type, PCIBus);
}

TEST_F(W2kMachine, BootsTheDriverAndTheComPortAnswersAt) {
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(boot_->boot({"Serial", "kelmen", "tarnwdm"}, &notes, &error)) << error;
    EXPECT_EQ(notes, std::vector<std::string>{"kelmen: not a Windows 2000 driver; not started"});
    EXPECT_EQ(boot_->com_name(), "COM3");
    EXPECT_EQ(modem::BaseAddress, tarnsim::kDspBase) << "the DSP at the card's third base-address register";

    at_session("\\\\.\\COM3");
    boot_->shut_down();
}

// The close puts the modem to sleep and switches the card's host interface
// off; the next open switches it on again, and the DSP's replies must reach
// the interrupt routine once more.
TEST_F(W2kMachine, AProgramThatOpensThePortAgainGetsOk) {
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(boot_->boot({"Serial", "kelmen", "tarnwdm"}, &notes, &error)) << error;

    // A program opens the port, gets OK, closes it; the next program does
    // the same (the close puts the modem to sleep, the open wakes it).
    for (int program = 0; program < 3; ++program) {
        SCOPED_TRACE("program " + std::to_string(program));
        at_session("\\\\.\\COM3");
        ntsim::clock_advance_ms(500);
    }
    boot_->shut_down();
}

// The card is pulled while a program keeps its handle of the port and put
// back before the program closes it: the new card's device has the next
// number, and the machine still names the modem's COM port, on which the
// next program gets OK. The stale handle only fails.
TEST_F(W2kMachine, TheComPortIsNamedAfterAnInsertionWhileAStaleHandleKeepsTheOldDevice) {
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(boot_->boot({"tarnwdm"}, &notes, &error)) << error;
    HANDLE stale = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(stale, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(boot_->surprise_remove(&error)) << error;
    EXPECT_EQ(boot_->com_name(), "") << "no port while the card is out";
    ASSERT_TRUE(boot_->enumerate_again(&error)) << error;
    EXPECT_NE(ntsim::find_device(u"\\Device\\zolk44080"), nullptr) << "the old device is still held";
    EXPECT_EQ(boot_->com_name(), "COM3");
    at_session("\\\\.\\COM3");
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(stale, "AT\r", 3, &written, nullptr)) << "the stale handle reaches no card";
    CloseHandle(stale);
    boot_->shut_down();
}

// Wake-on-ring asked for while the port is closed is armed at the next
// standby; when the user, not a ring, wakes the system the wait-wake request
// stays with the bus, counted as a request inside the driver. A rebalance
// then stops the device: the stop waits for the driver's requests to drain
// and must not wait for that one. The device starts again, the next standby
// arms wake-on-ring again, and the port answers AT.
TEST_F(W2kMachine, AWaitWakeLeftArmedAfterAWakeByTheUserDoesNotHoldUpAStop) {
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(boot_->boot({"tarnwdm"}, &notes, &error)) << error;
    at_session("\\\\.\\COM3");
    ASSERT_TRUE(boot_->sleep(&error)) << error;
    ASSERT_TRUE(boot_->wake(&error)) << error;
    boot_->wake_on_ring();
    ASSERT_TRUE(boot_->sleep(&error)) << error;
    ASSERT_TRUE(boot_->wake(&error)) << error;

    ASSERT_TRUE(boot_->stop_device(&error)) << error;
    ASSERT_TRUE(boot_->start_device(&error)) << error;
    ASSERT_TRUE(boot_->sleep(&error)) << error;
    EXPECT_TRUE(boot_->ring_wakes()) << "wake-on-ring armed again at the next standby";
    EXPECT_FALSE(boot_->asleep());
    at_session("\\\\.\\COM3");
    boot_->shut_down();
}

// tarnsim --trace on this machine: the Plug-and-Play manager's start and
// removal of the card's device and the system's standby and return are lines
// of the kernel's trace, each with the driver's answer.
TEST_F(W2kMachine, ThePnpAndPowerTransitionsAreTraced) {
    struct Recorder : ntsim::TraceSink {
        void event(ntsim::TraceKind kind, std::string_view text) override {
            if (kind == ntsim::TraceKind::Pnp || kind == ntsim::TraceKind::Power) lines.push_back(std::string(text));
        }
        std::vector<std::string> lines;
    } trace;
    struct Off {
        ~Off() { ntsim::set_trace_sink(nullptr); }
    } off;
    ntsim::set_trace_sink(&trace);
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(boot_->boot({"tarnwdm"}, &notes, &error)) << error;
    ASSERT_TRUE(boot_->sleep(&error)) << error;
    ASSERT_TRUE(boot_->wake(&error)) << error;
    boot_->shut_down();
    const std::string device = "PCI\\VEN_115D&DEV_0104&SUBSYS_0052115D&REV_21\\4&1A2B3C4D&0&0000";
    const std::vector<std::string> expected = {
        "driver \\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm loaded: 0x00000000",
        "AddDevice " + device + ": 0x00000000",
        "START_DEVICE " + device + ": 0x00000000",
        "system S0 -> S3",
        "system S3 -> S0",
        "SURPRISE_REMOVAL " + device + ": 0x00000000",
        "REMOVE_DEVICE " + device + ": 0x00000000",
        "driver \\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm unloaded after its last device"};
    std::size_t next = 0;
    for (const std::string& line : trace.lines)
        if (next < expected.size() && line == expected[next]) ++next;
    EXPECT_EQ(next, expected.size()) << "missing in order: " << (next < expected.size() ? expected[next] : "")
                                     << "\n" << ::testing::PrintToString(trace.lines);
}

}  // namespace
