// The emulated UART driven the way the serial layer's interrupt logic does:
// IIR read until nothing is pending, received data and THRE served.
#include <string>
#include <vector>

#include "testkit/serial_side.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "platform/nt/ntkern.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

class SerialPath : public datalink::DataLinkTest {
protected:
    void SetUp() override {
        DataLinkTest::SetUp();
        serial.open();
    }
    void pass(int n = 1) {
        for (int i = 0; i < n; ++i) {
            ntsim::clock_advance_ms(10);
            tarnsim::modem_pass(serial);
        }
    }
    tarnsim::SerialSide serial{1u << 20};
};

TEST_F(SerialPath, AtCommandByteByByte) {
    for (char c : std::string("AT\r")) {
        serial.write(std::string(1, c));
        serial.isr();
        pass();
    }
    pass(3);
    EXPECT_EQ(rig::escape(serial.take_received()), rig::escape("AT\r\r\nOK\r\n"));
}

TEST_F(SerialPath, TenKilobytesEachWayWithoutLoss) {
    go_on_line();
    std::string up, down;
    for (int i = 0; i < 10240; ++i) {
        up.push_back(static_cast<char>(i * 7 + 1));
        down.push_back(static_cast<char>(i * 13 + 5));
    }
    serial.write(up);
    std::string line_got;
    std::size_t fed = 0;
    std::uint16_t most_queued = 0;
    for (int t = 0; t < 2000 && (line_got.size() < up.size() || serial.rx_size() < down.size()); ++t) {
        // The DSP side: takes up to 96 entries a tick and delivers up to 96.
        auto ring = io_dce_tx_ring();
        ring_get(ring, 96, [&line_got](std::uint32_t, std::uint16_t e) { line_got.push_back(static_cast<char>(e)); });
        io_dce_tx_rptr.store(ring.r);
        std::vector<std::uint16_t> entries;
        for (int k = 0; k < 96 && fed < down.size(); ++k) entries.push_back(static_cast<std::uint8_t>(down[fed++]));
        ASSERT_EQ(io_dce_rx_write(entries.data(), static_cast<std::uint32_t>(entries.size())), entries.size());
        pass();
        if (UART_CommWriteCount() > most_queued) most_queued = UART_CommWriteCount();
    }
    EXPECT_EQ(line_got, up);
    EXPECT_EQ(serial.take_received(), down);
    // The serial layer stops at the 1982 mark, plus at most one FIFO load.
    EXPECT_GT(most_queued, V16550_THRE_LIMIT);
    EXPECT_LE(most_queued, V16550_THRE_LIMIT + 16);
}

}  // namespace
