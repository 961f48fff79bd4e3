// The emulated 16550, in the variant of the controller build the test links
// (datalink_tests the NT 4.0 one, datalink_wdm_tests the Windows 2000 one).
#include <string>

#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "platform/nt/ntkern.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

class Uart : public datalink::DataLinkTest {
protected:
    void SetUp() override {
        DataLinkTest::SetUp();
        V16550_Read_MSR();  // the leads set at start are reported once
    }
    static constexpr bool nt4() { return v16550_variant == uart_variant::nt4; }
    // What the modem-status fold of the tick does in the NT 4.0 drivers.
    void fold() {
        if (nt4()) vxdUpdateLeads();
    }
    void program_divisor(std::uint8_t dll, std::uint8_t dlm) {
        V16550_Write_LCR(0x80);
        V16550_Write_THR(dll);
        V16550_Write_IER(dlm);
        V16550_Write_LCR(0x03);
    }
};

TEST_F(Uart, ResetState) {
    V16550_Init();
    EXPECT_EQ(V16550_Read_MSR(), 0x30);
    EXPECT_EQ(V16550_Read_LSR(), 0x60);
    EXPECT_EQ(V16550_Read_IIR(), 0x01);
    EXPECT_TRUE(io_uart_status & LEAD_DTR);
    EXPECT_TRUE(io_uart_status & LEAD_RTS);
}

TEST_F(Uart, EnablingThreReportsItOnce) {
    V16550_Write_IER(0x02);
    EXPECT_EQ(V16550_Read_IIR(), 0x02);
    EXPECT_EQ(V16550_Read_IIR(), 0x01);
    V16550_Write_FCR(0xC1);
    V16550_Write_THR('x');  // every write re-arms it
    EXPECT_EQ(V16550_Read_IIR(), 0xC2);
    EXPECT_EQ(V16550_Read_IIR(), 0xC1);
}

TEST_F(Uart, ReceivedDataAndTheFifoTrigger) {
    V16550_Write_FCR(0xC1);  // trigger level 14
    V16550_Write_IER(0x01);
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>("abc"), 3);
    EXPECT_EQ(V16550_Read_IIR(), nt4() ? 0xCC : 0xC4);  // time-out code in the NT 4.0 variant only
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>("defghijklmn"), 11);
    EXPECT_EQ(V16550_Read_IIR(), 0xC4);
    EXPECT_EQ(V16550_Read_LSR() & 0x01, 0x01);
    EXPECT_EQ(computer_reads(), "abcdefghijklmn");
    EXPECT_EQ(V16550_Read_LSR() & 0x01, 0);
    EXPECT_EQ(V16550_Read_RBR(), 0);  // empty ring
}

TEST_F(Uart, InterruptPriority) {
    V16550_Write_IER(0x0F);
    V16550_Read_IIR();           // THRE armed by the enable: consumed
    io_put_dte_tx_char('r');     // received data
    V16550_Write_THR('t');       // THRE armed
    UART_cd_on();                // modem status change
    UART_dce_break_on();         // line status
    fold();
    EXPECT_EQ(V16550_Read_IIR(), 0x06);
    V16550_Read_LSR();
    EXPECT_EQ(V16550_Read_IIR(), 0x04);
    computer_reads();
    EXPECT_EQ(V16550_Read_IIR(), 0x02);
    EXPECT_EQ(V16550_Read_IIR(), 0x00);
    EXPECT_EQ(V16550_Read_MSR() & 0x88, 0x88);  // DCD and delta DCD
    EXPECT_EQ(V16550_Read_IIR(), 0x01);
}

TEST_F(Uart, BreakFromTheLineShowsOnce) {
    V16550_Write_IER(0x04);
    UART_dce_break_on();
    fold();
    EXPECT_EQ(V16550_Read_IIR(), 0x06);
    EXPECT_EQ(V16550_Read_LSR() & 0x10, 0x10);
    EXPECT_EQ(V16550_Read_LSR() & 0x10, 0);
    EXPECT_EQ(V16550_Read_IIR(), 0x01);
}

TEST_F(Uart, DivisorSetsTheComputerRate) {
    const struct {
        std::uint16_t divisor;
        std::uint8_t s16;
    } cases[] = {{0, 12},  {1, 12},  {2, 11}, {3, 10}, {4, 9},  {6, 9},   {7, 7},    {8, 7},    {12, 7},
                 {13, 6},  {24, 6},  {25, 5}, {48, 5}, {49, 4}, {96, 4},  {97, 3},   {0xC0, 3}, {255, 3},
                 {0x100, 2}, {0x180, 2}};
    for (const auto& c : cases) {
        program_divisor(static_cast<std::uint8_t>(c.divisor), static_cast<std::uint8_t>(c.divisor >> 8));
        EXPECT_EQ(S[16], c.s16) << c.divisor;
    }
    EXPECT_EQ(S[13], 8);
    EXPECT_EQ(V16550_Read_IER(), 0);  // DLAB off again: the real IER
}

TEST_F(Uart, LineControlSetsTheCharacterFormat) {
    const struct {
        std::uint8_t lcr;
        std::uint8_t bits, parity, stop;
    } cases[] = {{0x03, 8, 0, 0}, {0x02, 7, 0, 0}, {0x1A, 7, 2, 0}, {0x0A, 7, 1, 0}, {0x2B, 8, 3, 0},
                 {0x3B, 8, 4, 0}, {0x07, 8, 0, 1}, {0x30, 5, 0, 0}, {0x11, 6, 0, 0}};
    for (const auto& c : cases) {
        V16550_Write_LCR(c.lcr);
        EXPECT_EQ(S[13], c.bits) << int(c.lcr);
        EXPECT_EQ(S[19], c.parity) << int(c.lcr);
        EXPECT_EQ(S[15], c.stop) << int(c.lcr);
    }
}

TEST_F(Uart, BreakLeadFollowsTheLineControlRegister) {
    V16550_Write_LCR(0x43);
    EXPECT_TRUE(io_uart_status & LEAD_SENDING_BREAK);
    V16550_Write_LCR(0x03);
    EXPECT_FALSE(io_uart_status & LEAD_SENDING_BREAK);
}

TEST_F(Uart, FifoTriggerLevels) {
    const struct {
        std::uint8_t fcr;
        std::uint16_t level;
    } cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}, {0x07, 1}};
    for (const auto& c : cases) {
        V16550_Write_FCR(c.fcr);
        EXPECT_EQ(rcvFIFOlevel, c.level) << int(c.fcr);
    }
    V16550_Write_FCR(0x80);  // FIFOs off: the level stays
    EXPECT_EQ(rcvFIFOlevel, 1);
    EXPECT_EQ(V16550_Read_IIR(), 0x01);
}

TEST_F(Uart, Loopback) {
    V16550_Write_MCR(0x1B);
    EXPECT_EQ(V16550_Read_MSR() & 0xF0, 0xB0);  // DCD, DSR, CTS; no RI
    V16550_Write_THR('L');
    EXPECT_EQ(UART_CommWriteCount(), 0);
    EXPECT_EQ(V16550_Read_RBR(), 'L');
    EXPECT_TRUE(io_uart_status & LEAD_DTR);  // the computer's leads stay as they were
    V16550_Write_MCR(0x00);
    EXPECT_FALSE(io_uart_status & LEAD_DTR);
}

TEST_F(Uart, ThreIsPacedAt1982QueuedBytes) {
    int written = 0;
    while ((V16550_Read_LSR() & 0x20) && written < 5000) {
        V16550_Write_THR('w');
        ++written;
    }
    EXPECT_EQ(written, 1983);
    V16550_Write_IER(0x02);
    EXPECT_EQ(V16550_Read_IIR(), 0x01);  // armed, but the queue is too full
    tick(2);                             // the modem consumes it
    EXPECT_EQ(V16550_Read_IIR(), 0x02);
}

TEST_F(Uart, ReceivedDataHeldBackByTheComputersFlowControl) {
    x_modem_state = MODEM_ON_LINE;
    S[88] = 2;
    V16550_Write_IER(0x01);
    V16550_Write_MCR(0x01);  // RTS off
    io_put_dte_tx_char('r');
    EXPECT_EQ(V16550_Read_IIR(), 0x01);
    EXPECT_EQ(V16550_Read_LSR() & 0x01, 0);
    V16550_Write_MCR(0x03);
    EXPECT_EQ(V16550_Read_IIR(), 0x04);
}

TEST_F(Uart, ReceiveBurstLimit) {
    V16550_Write_IER(0x01);
    std::string data(300, 'b');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(data.data()), 300);
    int burst = 0;
    while ((V16550_Read_IIR() & 0x0F) == 0x04) {
        while (V16550_Read_LSR() & 0x01) {
            V16550_Read_RBR();
            ++burst;
        }
    }
    EXPECT_EQ(burst, nt4() ? 300 : 250);
    EXPECT_EQ(computer_reads().size(), nt4() ? 0u : 50u);
}

TEST_F(Uart, ModemStatusChangesAreReportedOnce) {
    V16550_Write_IER(0x08);
    UART_ri_on();
    fold();
    EXPECT_EQ(V16550_Read_IIR(), 0x00);
    EXPECT_EQ(V16550_Read_MSR(), 0x74);  // RI, DSR, CTS and the ring edge
    EXPECT_EQ(V16550_Read_IIR(), 0x01);
    EXPECT_EQ(V16550_Read_MSR(), 0x70);
}

}  // namespace
