// Dialling tarnsim's V.90 server as a person does from a terminal program:
// ATDT2000 connects in V.90 with V.42 error control and V.42bis, the
// server's greeting arrives, and what is typed comes back unchanged (every
// octet value, the V.42bis escape characters among them). The machine runs
// in this process on the virtual clock: the other process's line is a
// socket nobody answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>

#include "apps/tarnsim/machine.h"
#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "platform/nt/ntkern.h"
#include "port/serial/eeprom_image.h"
#include "tests/rig/rig.h"
#include "testkit/serial_side.h"

namespace {

class V90Server : public rig::ControllerTest {
protected:
    void SetUp() override {
        rig::ControllerTest::SetUp();
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::clock_set_read_quantum(1);
        nt4::eeprom_image_reset();
        modem::x_restore_task_table();
        ASSERT_TRUE(sim::make_line_sockets(fds_));
        machine_ = tarnsim::Machine::with_exchange(fds_[0]);
        other_ = sim::make_socket_link(fds_[1]);
        machine_->slot().configure(tarnsim::kDspBase, tarnsim::kDspLine);  // as the enabler would
        tarnsim::controller_on_card(tarnsim::kDspBase, tarnsim::kDspLine);
        modem::ll_set_pci_id(0x0104, 0x115D, 0x0052, 0x115D);
        modem::UART_init();
        serial_.open();
    }
    void TearDown() override {
        modem::UART_reset();
        tarnsim::controller_off_card();
        other_.reset();
        machine_.reset();
    }

    // Runs the machine and the modem tick, the computer writing what it has
    // and reading everything, until done() or limit_ms of virtual time.
    bool run_until(const std::function<bool()>& done, int limit_ms) {
        for (int ms = 0; ms < limit_ms; ms += 10) {
            for (int i = 0; i < 10; i += 5) {
                ntsim::clock_advance_ms(5);
                machine_->step();
            }
            if (sent_ < out_.size() && serial_.tx_pending() < 1024) {
                const std::size_t n = std::min<std::size_t>(out_.size() - sent_, 1024);
                serial_.write(std::string_view(out_).substr(sent_, n));
                serial_.isr();
                sent_ += n;
            }
            tarnsim::modem_pass(serial_);
            read_ += serial_.take_received();
            if (done()) return true;
        }
        return false;
    }
    bool read_has(const std::string& text, std::size_t from = 0) const { return read_.find(text, from) != std::string::npos; }
    void type(const std::string& text) { out_ += text; }

    int fds_[2] = {-1, -1};
    std::unique_ptr<tarnsim::Machine> machine_;
    std::unique_ptr<sim::LineLink> other_;
    tarnsim::SerialSide serial_;
    std::string out_;
    std::size_t sent_ = 0;
    std::string read_;
};

TEST_F(V90Server, Atdt2000ConnectsWithErrorControlGreetsAndEchoes) {
    type("ATDT2000\r");
    ASSERT_TRUE(run_until([&] { return std::regex_search(read_, std::regex("CONNECT [^\r]*\r\n")); }, 60000))
        << rig::escape(read_);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(read_, m, std::regex("CONNECT (\\d+) ([^\r]*)\r\n")));
    EXPECT_GE(std::stoi(m[1].str()), 40000) << "a V.90 rate on the clean 0 dB mu-law path";
    EXPECT_EQ(m[2], "V42bis");
    const std::size_t connected = static_cast<std::size_t>(m.position(0) + m.length(0));

    ASSERT_TRUE(run_until([&] { return read_has(tarnsim::kServerBanner, connected); }, 5000)) << rig::escape(read_);
    const std::size_t echo_from = read_.find(tarnsim::kServerBanner, connected) + std::string(tarnsim::kServerBanner).size();

    // Every octet value several times over, in a varying order: the server's
    // V.42bis transparent mode must escape whichever value is its escape
    // character at that moment.
    std::string typed = "hello, server\r\n";
    for (int round = 0; round < 8; ++round)
        for (int v = 0; v < 256; ++v) typed.push_back(static_cast<char>((v * (2 * round + 1) + round) & 0xFF));
    type(typed);
    ASSERT_TRUE(run_until([&] { return read_.size() >= echo_from + typed.size(); }, 30000))
        << read_.size() - echo_from << " of " << typed.size() << " octets came back";
    EXPECT_TRUE(read_.compare(echo_from, typed.size(), typed) == 0) << "the echo arrives unchanged";
    EXPECT_EQ(modem::x_modem_ec, 2) << "LAPM with V.42bis";

    // Back to command mode and hang up.
    run_until([] { return false; }, 1200);
    type("+++");
    ASSERT_TRUE(run_until([&] { return read_has("OK\r\n", echo_from + typed.size()); }, 5000)) << rig::escape(read_);
    const std::size_t ok_at = read_.size();
    type("ATH\r");
    EXPECT_TRUE(run_until([&] { return read_has("OK\r\n", ok_at); }, 5000)) << rig::escape(read_);
}

}  // namespace
