// The emulated 16550, in the variant of the controller build the test links
// (datalink_tests the NT 4.0 one, datalink_wdm_tests the Windows 2000 one).
#include <string>
#include <string_view>
#include <vector>

#include "controller/core/regs.h"
#include "controller/core/trace.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/uart16550.h"
#include "platform/nt/ntkern.h"
#include "tests/datalink/fixture.h"

using namespace modem;
using namespace modem::uart;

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
        V16550_Write_LCR(LCR_DLAB);
        V16550_Write_THR(dll);
        V16550_Write_IER(dlm);
        V16550_Write_LCR(LCR_DATA_8);
    }
};

TEST_F(Uart, ResetState) {
    V16550_Init();
    EXPECT_EQ(V16550_Read_MSR(), MSR_CTS | MSR_DSR);
    EXPECT_EQ(V16550_Read_LSR(), LSR_THRE | LSR_TEMT);
    EXPECT_EQ(V16550_Read_IIR(), IIR_NO_INTERRUPT);
    EXPECT_TRUE(io_uart_status & LEAD_DTR);
    EXPECT_TRUE(io_uart_status & LEAD_RTS);
}

TEST_F(Uart, EnablingThreReportsItOnce) {
    V16550_Write_IER(IER_THRE);
    EXPECT_EQ(V16550_Read_IIR(), IIR_THRE);
    EXPECT_EQ(V16550_Read_IIR(), IIR_NO_INTERRUPT);
    V16550_Write_FCR(FCR_TRIGGER_14 | FCR_ENABLE);
    V16550_Write_THR('x');  // every write re-arms it
    EXPECT_EQ(V16550_Read_IIR(), IIR_FIFOS_ENABLED | IIR_THRE);
    EXPECT_EQ(V16550_Read_IIR(), IIR_FIFOS_ENABLED | IIR_NO_INTERRUPT);
}

TEST_F(Uart, ReceivedDataAndTheFifoTrigger) {
    V16550_Write_FCR(FCR_TRIGGER_14 | FCR_ENABLE);
    V16550_Write_IER(IER_RX_DATA);
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>("abc"), 3);
    // The time-out code in the NT 4.0 variant only.
    EXPECT_EQ(V16550_Read_IIR(), IIR_FIFOS_ENABLED | (nt4() ? IIR_RX_TIMEOUT : IIR_RX_DATA));
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>("defghijklmn"), 11);
    EXPECT_EQ(V16550_Read_IIR(), IIR_FIFOS_ENABLED | IIR_RX_DATA);
    EXPECT_EQ(V16550_Read_LSR() & LSR_DR, LSR_DR);
    EXPECT_EQ(computer_reads(), "abcdefghijklmn");
    EXPECT_EQ(V16550_Read_LSR() & LSR_DR, 0);
    EXPECT_EQ(V16550_Read_RBR(), 0);  // empty ring
}

TEST_F(Uart, InterruptPriority) {
    V16550_Write_IER(IER_ALL);
    V16550_Read_IIR();           // THRE armed by the enable: consumed
    io_put_dte_tx_char('r');     // received data
    V16550_Write_THR('t');       // THRE armed
    UART_cd_on();                // modem status change
    UART_dce_break_on();         // line status
    fold();
    EXPECT_EQ(V16550_Read_IIR(), IIR_LINE_STATUS);
    V16550_Read_LSR();
    EXPECT_EQ(V16550_Read_IIR(), IIR_RX_DATA);
    computer_reads();
    EXPECT_EQ(V16550_Read_IIR(), IIR_THRE);
    EXPECT_EQ(V16550_Read_IIR(), IIR_MODEM_STATUS);
    EXPECT_EQ(V16550_Read_MSR() & (MSR_DCD | MSR_DDCD), MSR_DCD | MSR_DDCD);
    EXPECT_EQ(V16550_Read_IIR(), IIR_NO_INTERRUPT);
}

TEST_F(Uart, BreakFromTheLineShowsOnce) {
    V16550_Write_IER(IER_LINE_STATUS);
    UART_dce_break_on();
    fold();
    EXPECT_EQ(V16550_Read_IIR(), IIR_LINE_STATUS);
    EXPECT_EQ(V16550_Read_LSR() & LSR_BI, LSR_BI);
    EXPECT_EQ(V16550_Read_LSR() & LSR_BI, 0);
    EXPECT_EQ(V16550_Read_IIR(), IIR_NO_INTERRUPT);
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
    } cases[] = {
        {LCR_DATA_8, 8, 0, 0},
        {LCR_DATA_7, 7, 0, 0},
        {LCR_DATA_7 | LCR_PARITY_EVEN, 7, 2, 0},
        {LCR_DATA_7 | LCR_PARITY_ODD, 7, 1, 0},
        {LCR_DATA_8 | LCR_PARITY_MARK, 8, 3, 0},
        {LCR_DATA_8 | LCR_PARITY_SPACE, 8, 4, 0},
        {LCR_DATA_8 | LCR_STOP_2, 8, 0, 1},
        {LCR_DATA_5 | 0x30, 5, 0, 0},  // parity bits without the enable bit: none
        {LCR_DATA_6 | 0x10, 6, 0, 0},
    };
    for (const auto& c : cases) {
        V16550_Write_LCR(c.lcr);
        EXPECT_EQ(S[13], c.bits) << int(c.lcr);
        EXPECT_EQ(S[19], c.parity) << int(c.lcr);
        EXPECT_EQ(S[15], c.stop) << int(c.lcr);
    }
}

TEST_F(Uart, BreakLeadFollowsTheLineControlRegister) {
    V16550_Write_LCR(LCR_BREAK | LCR_DATA_8);
    EXPECT_TRUE(io_uart_status & LEAD_SENDING_BREAK);
    V16550_Write_LCR(LCR_DATA_8);
    EXPECT_FALSE(io_uart_status & LEAD_SENDING_BREAK);
}

TEST_F(Uart, FifoTriggerLevels) {
    const struct {
        std::uint8_t fcr;
        std::uint16_t level;
    } cases[] = {{FCR_TRIGGER_1 | FCR_ENABLE, 1},
                 {FCR_TRIGGER_4 | FCR_ENABLE, 4},
                 {FCR_TRIGGER_8 | FCR_ENABLE, 8},
                 {FCR_TRIGGER_14 | FCR_ENABLE, 14},
                 {FCR_TX_RESET | FCR_RX_RESET | FCR_ENABLE, 1}};
    for (const auto& c : cases) {
        V16550_Write_FCR(c.fcr);
        EXPECT_EQ(rcvFIFOlevel, c.level) << int(c.fcr);
    }
    V16550_Write_FCR(FCR_TRIGGER_8);  // FIFOs off: the level stays
    EXPECT_EQ(rcvFIFOlevel, 1);
    EXPECT_EQ(V16550_Read_IIR(), IIR_NO_INTERRUPT);
}

TEST_F(Uart, Loopback) {
    V16550_Write_MCR(MCR_LOOP | MCR_OUT2 | MCR_RTS | MCR_DTR);
    EXPECT_EQ(V16550_Read_MSR() & MSR_LEADS, MSR_DCD | MSR_DSR | MSR_CTS);  // no RI
    V16550_Write_THR('L');
    EXPECT_EQ(UART_CommWriteCount(), 0);
    EXPECT_EQ(V16550_Read_RBR(), 'L');
    EXPECT_TRUE(io_uart_status & LEAD_DTR);  // the computer's leads stay as they were
    V16550_Write_MCR(0);
    EXPECT_FALSE(io_uart_status & LEAD_DTR);
}

// In loopback MSR shows each modem-control output on its own input, as a
// real 16550 does (DSR from DTR, not from RTS), with a change bit for each
// level that moved; the modem's own leads stay as they are and show again,
// with their changes, when loopback ends. A computer that uses CTS flow
// control is not left blocked.
TEST_F(Uart, LoopbackShowsTheOutputsAndLeavesTheModemsLeads) {
    UART_cd_on();
    fold();
    EXPECT_EQ(V16550_Read_MSR(), MSR_DCD | MSR_DSR | MSR_CTS | MSR_DDCD);
    V16550_Write_IER(IER_MODEM_STATUS);
    V16550_Write_MCR(MCR_LOOP);
    EXPECT_EQ(V16550_Read_IIR() & IIR_ID_MASK, IIR_MODEM_STATUS);
    EXPECT_EQ(V16550_Read_MSR(), MSR_DDCD | MSR_DDSR | MSR_DCTS);
    EXPECT_EQ(V16550_Read_IIR(), IIR_NO_INTERRUPT);
    const struct {
        std::uint8_t mcr;
        std::uint8_t msr;
    } rows[] = {
        {MCR_DTR, MSR_DSR}, {MCR_RTS, MSR_CTS}, {MCR_OUT1, MSR_RI}, {MCR_OUT2, MSR_DCD}, {0, 0},
    };
    std::uint8_t shown = 0;
    for (const auto& r : rows) {
        V16550_Write_MCR(static_cast<std::uint8_t>(MCR_LOOP | r.mcr));
        std::uint8_t msr = V16550_Read_MSR();
        EXPECT_EQ(msr & MSR_LEADS, r.msr) << int(r.mcr);
        EXPECT_EQ(msr & MSR_DELTAS, (shown ^ r.msr) >> 4) << int(r.mcr);
        shown = r.msr;
    }
    // The modem's leads did not move; a change of theirs meanwhile does not
    // show in the loop.
    EXPECT_EQ(io_uart_status & (LEAD_CTS | LEAD_DSR | LEAD_DCD), LEAD_CTS | LEAD_DSR | LEAD_DCD);
    UART_ri_on();
    fold();
    EXPECT_EQ(V16550_Read_MSR(), 0);
    V16550_Write_MCR(MCR_DTR | MCR_RTS);
    EXPECT_EQ(V16550_Read_IIR() & IIR_ID_MASK, IIR_MODEM_STATUS);
    EXPECT_EQ(V16550_Read_MSR(), MSR_DCD | MSR_RI | MSR_DSR | MSR_CTS | MSR_DDCD | MSR_TERI | MSR_DDSR | MSR_DCTS);
    EXPECT_EQ(V16550_Read_MSR(), MSR_DCD | MSR_RI | MSR_DSR | MSR_CTS);
    EXPECT_TRUE(io_uart_status & LEAD_DTR);
}

TEST_F(Uart, ThreIsPacedAt1982QueuedBytes) {
    int written = 0;
    while ((V16550_Read_LSR() & LSR_THRE) && written < 5000) {
        V16550_Write_THR('w');
        ++written;
    }
    EXPECT_EQ(written, 1983);
    V16550_Write_IER(IER_THRE);
    EXPECT_EQ(V16550_Read_IIR(), IIR_NO_INTERRUPT);  // armed, but the queue is too full
    tick(2);                                         // the modem consumes it
    EXPECT_EQ(V16550_Read_IIR(), IIR_THRE);
}

TEST_F(Uart, ReceivedDataHeldBackByTheComputersFlowControl) {
    x_modem_state = MODEM_ON_LINE;
    S[88] = 2;
    V16550_Write_IER(IER_RX_DATA);
    V16550_Write_MCR(MCR_DTR);  // RTS off
    io_put_dte_tx_char('r');
    EXPECT_EQ(V16550_Read_IIR(), IIR_NO_INTERRUPT);
    EXPECT_EQ(V16550_Read_LSR() & LSR_DR, 0);
    V16550_Write_MCR(MCR_DTR | MCR_RTS);
    EXPECT_EQ(V16550_Read_IIR(), IIR_RX_DATA);
}

TEST_F(Uart, ReceiveBurstLimit) {
    V16550_Write_IER(IER_RX_DATA);
    std::string data(300, 'b');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(data.data()), 300);
    int burst = 0;
    while ((V16550_Read_IIR() & (IIR_ID_MASK | IIR_NO_INTERRUPT)) == IIR_RX_DATA) {
        while (V16550_Read_LSR() & LSR_DR) {
            V16550_Read_RBR();
            ++burst;
        }
    }
    EXPECT_EQ(burst, nt4() ? 300 : 250);
    EXPECT_EQ(computer_reads().size(), nt4() ? 0u : 50u);
}

TEST_F(Uart, ModemStatusChangesAreReportedOnce) {
    V16550_Write_IER(IER_MODEM_STATUS);
    UART_ri_on();
    fold();
    EXPECT_EQ(V16550_Read_IIR(), IIR_MODEM_STATUS);
    EXPECT_EQ(V16550_Read_MSR(), MSR_RI | MSR_DSR | MSR_CTS | MSR_TERI);
    EXPECT_EQ(V16550_Read_IIR(), IIR_NO_INTERRUPT);
    EXPECT_EQ(V16550_Read_MSR(), MSR_RI | MSR_DSR | MSR_CTS);
}

// The register entry the drivers reach the UART through: each offset reaches
// its register (the divisor latch at 0 and 1 while DLAB is set), the status
// registers take no write and offsets past them read 0, a block for THR
// enters the queue in one piece and a block for another register is written
// byte by byte.
TEST_F(Uart, TheRegisterEntryReachesEachRegister) {
    V16550_WriteReg(LCR, LCR_DLAB | LCR_DATA_8);
    V16550_WriteReg(DLL, 0x0C);
    V16550_WriteReg(DLM, 0x00);
    EXPECT_EQ(V16550_ReadReg(DLL), 0x0C);
    EXPECT_EQ(V16550_ReadReg(DLM), 0x00);
    EXPECT_EQ(UART_CommWriteCount(), 0);  // the latch, not the queue
    V16550_WriteReg(LCR, LCR_DATA_8);
    EXPECT_EQ(V16550_ReadReg(LCR), LCR_DATA_8);
    EXPECT_EQ(S[16], 7);

    V16550_WriteReg(FCR, FCR_TRIGGER_4 | FCR_ENABLE);
    EXPECT_EQ(rcvFIFOlevel, 4);
    V16550_WriteReg(MCR, MCR_DTR | MCR_OUT2);
    EXPECT_EQ(V16550_ReadReg(MCR), MCR_DTR | MCR_OUT2);
    EXPECT_FALSE(io_uart_status & LEAD_RTS);
    V16550_WriteReg(LSR, 0);
    V16550_WriteReg(MSR, 0);
    EXPECT_EQ(V16550_ReadReg(LSR), LSR_THRE | LSR_TEMT);
    EXPECT_EQ(V16550_ReadReg(MSR), MSR_DSR | MSR_CTS);
    EXPECT_EQ(V16550_ReadReg(7), 0);

    const std::uint8_t enables[] = {IER_ALL, IER_THRE};
    V16550_WriteReg(IER, enables, 2);
    EXPECT_EQ(V16550_ReadReg(IER), IER_THRE);
    V16550_ReadReg(IIR);  // THRE armed by the enable: consumed
    const std::uint8_t command[] = {'A', 'T', '\r'};
    V16550_WriteReg(THR, command, 3);
    EXPECT_EQ(UART_CommWriteCount(), 3);
    EXPECT_EQ(V16550_ReadReg(IIR), IIR_FIFOS_ENABLED | IIR_THRE);  // armed once by the block
    EXPECT_EQ(V16550_ReadReg(IIR), IIR_FIFOS_ENABLED | IIR_NO_INTERRUPT);
    V16550_WriteReg(RBR, command, 0);
    EXPECT_EQ(UART_CommWriteCount(), 3);
}

// What the computer changes through the entry is traced there, once per
// change: the line format, the divisor when the latch closes on a new one,
// the modem control; data, interrupt enables and unchanged values are not.
TEST_F(Uart, TheEntryTracesWhatTheComputerChanges) {
    struct Recorder : TraceSink {
        void event(TraceKind kind, std::string_view text) override {
            if (kind == TraceKind::uart) lines.push_back(std::string(text));
        }
        std::vector<std::string> lines;
    } trace;
    struct Off {
        ~Off() { set_trace_sink(nullptr); }
    } off;
    set_trace_sink(&trace);
    V16550_WriteReg(LCR, LCR_DATA_8);
    for (int speed = 0; speed < 2; ++speed) {  // the speed set twice, as a driver does: latch open, divisor, closed
        V16550_WriteReg(LCR, LCR_DLAB | LCR_DATA_8);
        V16550_WriteReg(DLL, 12);
        V16550_WriteReg(DLM, 0);
        V16550_WriteReg(LCR, LCR_DATA_8);
    }
    V16550_WriteReg(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    V16550_WriteReg(MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    V16550_WriteReg(IER, IER_ALL);
    const std::uint8_t command[] = {'A', 'T', '\r'};
    V16550_WriteReg(THR, command, 3);
    V16550_WriteReg(LCR, LCR_BREAK | LCR_PARITY_EVEN | LCR_DATA_7);
    V16550_WriteReg(MCR, 0);
    EXPECT_EQ(trace.lines, (std::vector<std::string>{"LCR 0x03 8N1", "divisor 12", "MCR 0x0B DTR on RTS on",
                                                     "LCR 0x5A 7E1 break", "MCR 0x00 DTR off RTS off"}));
}

}  // namespace
