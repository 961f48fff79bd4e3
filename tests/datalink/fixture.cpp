/*
 * Brings the controller to a known start on a simulated clock and then plays both its neighbours:
 * the computer through the UART calls and registers, the DSP through the DCE rings. SetUp may run
 * again inside one test to start a table row afresh, so it first drops the recorders left from the
 * row before.
 */
#include "tests/datalink/fixture.h"

#include <cstring>

#include "controller/core/at_task.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "platform/nt/ntkern.h"
#include "port/serial/dudad.h"

using namespace modem;

namespace datalink {

void DataLinkTest::SetUp() {
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(1000);
    ntsim::clock_set_read_quantum(1);
    std::memset(S, 0, S_SIZE);
    io_dte_tx_lost = 0;
    io_dce_tx_lost = 0;
    io_dce_rx_lost = 0;
    at.reset();
    dp.reset();
    x_restore_task_table();
    VMODEM_Timer_Active = 1;
    dp = std::make_unique<rig::MailRecorder>(TASK_DP);
    UART_init();
    // Mail from the start-up itself is dropped, so that counts begin at zero.
    dp->clear();
}

void DataLinkTest::TearDown() {
    at.reset();
    dp.reset();
    x_restore_task_table();
}

void DataLinkTest::tick(int n, int ms) {
    for (int i = 0; i < n; ++i) {
        ntsim::clock_advance_ms(static_cast<std::uint64_t>(ms));
        // Asked again in each round: once a tick stops the controller, the clock still moves on
        // but no further pass runs.
        if (VMODEM_Timer_Active) UART_background();
    }
}

void DataLinkTest::computer_writes(std::string_view bytes) {
    UART_CommWriteString(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         static_cast<std::uint16_t>(bytes.size()));
}

std::string DataLinkTest::computer_reads() {
    std::string out;
    while (io_dte_tx_rptr != io_dte_tx_wptr) out.push_back(static_cast<char>(V16550_Read_RBR()));
    return out;
}

void DataLinkTest::go_on_line() {
    at = std::make_unique<rig::MailRecorder>(TASK_AT);
    x_modem_state = MODEM_ON_LINE;
    x_line_rate = 8;
    S[56] = 0;
    x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
    ASSERT_EQ(io_state, IO_ASYNC_DATA);
    at->clear();
}

std::vector<std::uint16_t> DataLinkTest::line_takes() {
    std::vector<std::uint16_t> out;
    auto ring = io_dce_tx_ring();
    ring_get(ring, ring.used(), [&out](std::uint32_t, std::uint16_t e) { out.push_back(e); });
    // The entries are taken through a local view of the ring; storing its read index is what frees
    // their room.
    io_dce_tx_rptr.store(ring.r);
    return out;
}

void DataLinkTest::line_gives(const std::vector<std::uint16_t>& entries) {
    io_dce_rx_write(entries.data(), static_cast<std::uint32_t>(entries.size()));
}

}  // namespace datalink
