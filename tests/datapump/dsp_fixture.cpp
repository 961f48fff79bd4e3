/*
 * Brings the simulated DSP card and the controller's globals to a known state before each test and
 * checks the host's conduct afterwards. SetUp starts the virtual clock, resets the controller
 * state, then builds a card through use_rom and connects the interrupt. Tests drive the controller
 * code and read the card's trace through writes(), while mark_time and elapsed_ms measure virtual
 * time. TearDown fails the test if the card recorded a protocol error.
 */
#include "tests/datapump/dsp_fixture.h"

#include <cstring>

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"
#include "platform/nt/ntkern.h"
#include "port/serial/dsp_interrupt.h"
#include "sim/bus.h"

namespace dsptest {

void DspTest::SetUp() {
    using namespace modem;
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(1000);
    ntsim::clock_set_read_quantum(1);
    std::memset(S, 0, S_SIZE);

    // Index port at 0x300 and data port at 0x301, the same pair that use_rom writes directly when
    // it routes the interrupt.
    BaseAddress = kBase;
    BaseAddressData = kBase + 1;
    BaseAddress2 = kBase + 2;
    BaseAddressIndex = kBase;
    BaseValue = 0;
    dp_byte_c = dp_byte_d = dp_byte_e = dp_byte_f = 0;
    dp_bamil_rd7 = 0xFF;
    dp_dsp_data_in_progress = 0;
    dp_activity_detect = 0;
    dp_readram_failcnt = 0;
    dp_readram_failed = 0;
    x_chip_version = 0;
    dp_ring_int_count = 0;
    dp_ring_int = 0;
    dp_polarity_int = 0;
    dp_sleep = 0;
    dp_timer = 0;
    dp_timer1 = 0;
    dp_dc_offset_flag = 0;
    x_modem_state = MODEM_IDLE;
    V34Mode = 0;  // a test that left a V.34 connection behind must not make others 56K

    x_dsp_vorn = 0;
    x_dsp_vorn3 = 0;
    brevon_BrevonBoardType = 0xE1;
    brevon_data_fax_only = 0;
    brevon_use_pme_for_NT4 = 0;
    brevon_pme_bios_actions = 0;
    brevon_pme_use_d3cold = 0;
    VlmFlag = 0;
    ArdeskFlag = 0;
    D3Flag = 0;
    ComAddress = 0x3F8;
    Irq = kLine;
    V16550_IRQ_Number = kLine;

    // Comes after the port addresses and board flags are set, and before the interrupt body is
    // connected to the line.
    use_rom(sim::kRomNewerLater);
    port_nt4::connect_dsp_interrupt(kLine);
    mark_time();
}

void DspTest::TearDown() {
    // The host kept to the DSP's protocol throughout.
    if (card) {
        EXPECT_TRUE(card->protocol_errors().empty()) << card->protocol_errors().front();
    }
    port_nt4::disconnect_dsp_interrupt();
    card.reset();
    sim::io_log_enable(false);
    sim::io_log().clear();
    sim::io_fault_clear();
}

void DspTest::use_rom(sim::DspRom rom, bool routed) {
    // Destroys the old card first; make_unique alone would build the new one while the old still
    // existed at the same address.
    card.reset();
    card = std::make_unique<sim::DspCard>(kBase, kLine, rom);
    if (!routed) {
        card->trace_enable(true);
        return;
    }
    // The interrupt routed onto line 10 as the host interface's enable
    // leaves it on this board (the modem's port on the same line).
    auto route = [](std::uint8_t reg, std::uint8_t value) {
        modem::dp_outp(kBase, reg);
        modem::dp_outp(kBase + 1, value);
    };
    if (rom.newer_family) {
        route(modem::HPR_IRQ_SELECT, 0x01);
    } else {
        route(modem::HPR_IRQ_SELECT, 0x08);
        route(modem::HPR_IRQ_CONFIG, 0x0B);
    }
    // Tracing goes on after the routing writes, so that they precede the trace a test reads.
    card->trace_enable(true);
}

void DspTest::unmask_normal() {
    modem::dp_bamil_rd7 = 0xF3;
    modem::dp_regwrite(modem::HPR_INT, 0xF3);
}

std::vector<std::string> DspTest::writes() const {
    std::vector<std::string> out;
    for (const std::string& line : card->trace()) {
        // Register digits sit at positions 2 and 3 and value digits at 7 and 8, so register B7
        // written with 01 gives "B7=01". Lines of another length or kind are skipped.
        if (line.size() == 9 && line[0] == 'w' && line[1] == ' ') out.push_back(line.substr(2, 2) + "=" + line.substr(7, 2));
    }
    return out;
}

void DspTest::mark_time() { mark_ = modem::x_current_time(); }

// Unsigned subtraction, so the difference stays right even if the clock value wraps between mark
// and reading.
std::uint32_t DspTest::elapsed_ms() const { return modem::x_current_time() - mark_; }

}  // namespace dsptest
