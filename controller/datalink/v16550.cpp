#include "controller/datalink/v16550.h"
#include "controller/core/reset.h"

#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/core/trace.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/uart16550.h"

namespace modem {

std::uint8_t registers[9];
std::uint32_t v16550_thre_irq;
std::uint16_t rcvFIFOlevel = 1;
std::uint8_t DLAB_latch;
std::uint8_t bMSRShadow;
std::uint16_t vxd_line_status;
std::uint8_t v16550_rx_burst;
std::uint8_t V16550_IRQ_Number;

namespace {

using namespace uart;

constexpr std::uint16_t LINE_BREAK = 0x0040;  // vxd_line_status

// The modem-status levels (CTS, DSR, RI, CD) and the divisor last traced.
std::uint8_t traced_msr_levels;
unsigned traced_divisor;

// In loopback the modem-status register shows the modem-control outputs
// looped back, as a real 16550 does, with their own change bits; the modem's
// own leads are left as they are and show again when loopback ends.
std::uint8_t loop_msr;

const char* on_off(bool on) { return on ? "on" : "off"; }

// The modem's status lines as the trace shows them, once per change of their
// levels.
void trace_msr_levels(std::uint8_t msr) {
    if (!tracing() || (msr & 0xF0) == traced_msr_levels) return;
    traced_msr_levels = static_cast<std::uint8_t>(msr & 0xF0);
    trace_event(TraceKind::uart, "MSR CD %s DSR %s CTS %s RI %s", on_off(msr & 0x80), on_off(msr & 0x20),
                on_off(msr & 0x10), on_off(msr & 0x40));
}

// What a write the computer is about to make changes, before it takes
// effect: the line format it sets (opening the divisor latch to set the
// speed is not shown), the divisor when closing the latch brings a new one,
// the modem control it sets.
void trace_write(unsigned reg, std::uint8_t byte) {
    if (reg == LCR) {
        if (byte & LCR_DLAB) return;
        if (byte != (registers[UART_LCR] & ~LCR_DLAB)) {
            static constexpr char kParity[8] = {'N', 'O', 'N', 'E', 'N', 'M', 'N', 'S'};
            trace_event(TraceKind::uart, "LCR 0x%02X %d%c%d%s", byte, (byte & 0x03) + 5, kParity[(byte >> 3) & 7],
                        (byte & 0x04) ? 2 : 1, (byte & LCR_BREAK) ? " break" : "");
        }
        const unsigned divisor = registers[UART_DLM] * 256u + registers[UART_DLL];
        if (DLAB_latch == 1 && divisor != traced_divisor) {
            traced_divisor = divisor;
            trace_event(TraceKind::uart, "divisor %u", divisor);
        }
    } else if (reg == MCR && byte != registers[UART_MCR]) {
        trace_event(TraceKind::uart, "MCR 0x%02X DTR %s RTS %s%s", byte, on_off(byte & MCR_DTR), on_off(byte & MCR_RTS),
                    (byte & MCR_LOOP) ? " loop" : "");
    }
}

constexpr bool w2k() { return v16550_variant == uart_variant::w2k; }
bool dlab() { return (registers[UART_LCR] & LCR_DLAB) != 0; }
bool loopback() { return (registers[UART_MCR] & MCR_LOOP) != 0; }

// The levels the modem-control outputs give in loopback: DTR to DSR, RTS to
// CTS, OUT1 to RI, OUT2 to DCD.
std::uint8_t looped_levels(std::uint8_t mcr) {
    std::uint8_t levels = 0;
    if (mcr & MCR_DTR) levels |= MSR_DSR;
    if (mcr & MCR_RTS) levels |= MSR_CTS;
    if (mcr & MCR_OUT1) levels |= MSR_RI;
    if (mcr & MCR_OUT2) levels |= MSR_DCD;
    return levels;
}

// The change bits of the levels that differ: each level bit (4-7) has its
// change bit four places below.
std::uint8_t deltas_of(std::uint8_t changed) { return static_cast<std::uint8_t>((changed & MSR_LEADS) >> 4); }

// The modem's own leads as the modem-status register shows them.
std::uint8_t own_levels() {
    if (w2k()) return static_cast<std::uint8_t>(io_uart_msr & MSR_LEADS);
    vxdUpdateLeads();
    return static_cast<std::uint8_t>(bMSRShadow & MSR_LEADS);
}

// Change bits waiting to be read in what the modem-status register shows.
std::uint8_t msr_deltas() {
    if (loopback()) return static_cast<std::uint8_t>(loop_msr & MSR_DELTAS);
    if (w2k()) return static_cast<std::uint8_t>(io_uart_msr & MSR_DELTAS);
    return static_cast<std::uint8_t>(vxdGetMSR(0) & MSR_DELTAS);
}
bool thr_empty() { return UART_CommWriteCount() <= V16550_THRE_LIMIT; }

// Bytes the computer may read now. The Windows 2000 variant also stops at
// the end of a burst.
bool rx_ready() {
    if (UART_CommReadCount() == 0) return false;
    return !w2k() || v16550_rx_burst < V16550_RX_BURST;
}

// A byte written while the UART loops back returns to the computer.
std::uint32_t transmit(const std::uint8_t* bytes, std::uint16_t length) {
    if (loopback()) {
        io_dte_tx_write(bytes, length);
        return 1;
    }
    UART_CommWriteString(bytes, length);
    x_wakeup();
    v16550_thre_irq = 1;
    return 0;
}

std::uint8_t iir_code_nt4() {
    std::uint8_t ier = registers[UART_IER];
    if ((ier & IER_LINE_STATUS) && (vxd_line_status & LINE_BREAK)) return IIR_LINE_STATUS;
    if ((ier & IER_RX_DATA) && UART_CommReadCount() != 0) {
        if ((registers[UART_FCR] & FCR_ENABLE) && UART_CommReadCount() < rcvFIFOlevel) return IIR_RX_TIMEOUT;
        return IIR_RX_DATA;
    }
    if ((ier & IER_THRE) && (v16550_thre_irq == 2 || (v16550_thre_irq == 1 && thr_empty()))) {
        v16550_thre_irq = 2;
        return IIR_THRE;
    }
    if ((ier & IER_MODEM_STATUS) && msr_deltas() != 0) return IIR_MODEM_STATUS;
    return IIR_NO_INTERRUPT;
}

std::uint8_t iir_code_w2k() {
    std::uint8_t ier = registers[UART_IER];
    if ((ier & IER_LINE_STATUS) && (io_uart_status & LEAD_BREAK_RECEIVED)) return IIR_LINE_STATUS;
    if ((ier & IER_RX_DATA) && rx_ready()) return IIR_RX_DATA;
    if ((ier & IER_THRE) && thr_empty() && v16550_thre_irq == 1) {
        v16550_thre_irq = 0;
        return IIR_THRE;
    }
    if ((ier & IER_MODEM_STATUS) && msr_deltas() != 0) return IIR_MODEM_STATUS;
    v16550_rx_burst = 0;
    return IIR_NO_INTERRUPT;
}

}  // namespace

std::uint8_t V16550_ReadReg(unsigned reg) {
    switch (reg) {
        case RBR: return V16550_Read_RBR();
        case IER: return V16550_Read_IER();
        case IIR: return V16550_Read_IIR();
        case LCR: return V16550_Read_LCR();
        case MCR: return V16550_Read_MCR();
        case LSR: return V16550_Read_LSR();
        case MSR: return V16550_Read_MSR();
        default: return 0;
    }
}

void V16550_WriteReg(unsigned reg, const std::uint8_t* bytes, std::uint16_t length) {
    if (reg == THR && length > 1) {
        V16550_Write_THR_buffer(bytes, length);
        return;
    }
    for (std::uint16_t i = 0; i < length; ++i) {
        const std::uint8_t byte = bytes[i];
        if (tracing()) trace_write(reg, byte);
        switch (reg) {
            case THR: V16550_Write_THR(byte); break;
            case IER: V16550_Write_IER(byte); break;
            case FCR: V16550_Write_FCR(byte); break;
            case LCR: V16550_Write_LCR(byte); break;
            case MCR: V16550_Write_MCR(byte); break;
            default: break;  // the status registers cannot be written
        }
    }
}

void V16550_Init() {
    registers[UART_IER] = registers[UART_FCR] = registers[UART_LCR] = registers[UART_MCR] = 0;
    registers[UART_IIR] = IIR_NO_INTERRUPT;
    registers[UART_LSR] = LSR_THRE | LSR_TEMT;
    registers[UART_MSR] = MSR_CTS | MSR_DSR;
    rcvFIFOlevel = 1;
    v16550_thre_irq = 0;
    loop_msr = 0;
    if (w2k()) {
        v16550_rx_burst = 0;
    } else {
        vxd_line_status = 0;
    }
    UART_rts_on();
    UART_dtr_on();
    if (!w2k()) bMSRShadow = MSR_CTS | MSR_DSR;
}

std::uint8_t V16550_Read_RBR() {
    if (dlab()) return registers[UART_DLL];
    std::uint8_t byte = 0;
    auto ring = io_dte_tx_ring();
    if (ring.pop(byte)) {
        io_dte_tx_rptr = ring.r;
        if (w2k()) ++v16550_rx_burst;
    }
    return byte;
}

std::uint32_t V16550_Write_THR(std::uint8_t byte) {
    if (dlab()) {
        registers[UART_DLL] = byte;
        return 1;
    }
    return transmit(&byte, 1);
}

std::uint32_t V16550_Write_THR_buffer(const std::uint8_t* bytes, std::uint16_t length) {
    return transmit(bytes, length);
}

std::uint8_t V16550_Read_IER() { return dlab() ? registers[UART_DLM] : registers[UART_IER]; }

std::uint32_t V16550_Write_IER(std::uint8_t byte) {
    if (dlab()) {
        registers[UART_DLM] = byte;
        return 1;
    }
    if ((byte & IER_THRE) && !(registers[UART_IER] & IER_THRE)) v16550_thre_irq = 1;
    if (w2k() && (byte & IER_THRE)) x_wakeup();
    registers[UART_IER] = byte;
    return 1;
}

void V16550checkIIR() {
    std::uint8_t code = w2k() ? iir_code_w2k() : iir_code_nt4();
    if (code == IIR_THRE) v16550_thre_irq = 0;
    if (registers[UART_FCR] & FCR_ENABLE) code |= IIR_FIFOS_ENABLED;
    registers[UART_IIR] = code;
}

std::uint8_t V16550_Read_IIR() {
    V16550checkIIR();
    return registers[UART_IIR];
}

void V16550_Write_FCR(std::uint8_t byte) {
    registers[UART_FCR] = byte;
    if (byte & FCR_ENABLE) {
        static constexpr std::uint16_t kLevels[4] = {1, 4, 8, 14};
        rcvFIFOlevel = kLevels[(byte & FCR_TRIGGER_MASK) >> FCR_TRIGGER_SHIFT];
    }
}

std::uint8_t V16550_Read_LCR() { return registers[UART_LCR]; }

std::uint32_t V16550_Write_LCR(std::uint8_t byte) {
    registers[UART_LCR] = byte;
    if (byte & LCR_DLAB) {
        DLAB_latch = 1;
        return 1;
    }
    if (DLAB_latch == 1) {
        DLAB_latch = 0;
        V16550_baudrate_update();
    }
    UART_data_bits(static_cast<std::uint8_t>((byte & LCR_DATA_MASK) + 5));
    std::uint8_t parity;
    switch (byte & LCR_PARITY_MASK) {
        case LCR_PARITY_ODD: parity = 1; break;
        case LCR_PARITY_EVEN: parity = 2; break;
        case LCR_PARITY_MARK: parity = 3; break;
        case LCR_PARITY_SPACE: parity = 4; break;
        default: parity = 0; break;
    }
    UART_parity(parity);
    UART_stop_bits(static_cast<std::uint8_t>((byte & LCR_STOP_2) >> LCR_STOP_SHIFT));
    if (byte & LCR_BREAK) UART_start_break();
    else UART_stop_break();
    return 1;
}

void V16550_baudrate_update() {
    unsigned divisor = registers[UART_DLM] * 256u + registers[UART_DLL];
    std::uint8_t code;
    if (divisor >= 256) code = 2;
    else if (divisor <= 1) code = 12;
    else if (divisor == 2) code = 11;
    else if (divisor == 3) code = 10;
    else if (divisor <= 6) code = 9;
    else if (divisor <= 12) code = 7;
    else if (divisor <= 24) code = 6;
    else if (divisor <= 48) code = 5;
    else if (divisor <= 96) code = 4;
    else code = 3;
    S[16] = code;
}

std::uint8_t V16550_Read_MCR() { return registers[UART_MCR]; }

std::uint32_t V16550_Write_MCR(std::uint8_t byte) {
    if (byte & MCR_LOOP) {
        // The register shows the looped outputs from here on; a level that
        // differs from what it showed before is a change.
        const bool was_looped = loopback();
        const std::uint8_t shown = was_looped ? static_cast<std::uint8_t>(loop_msr & MSR_LEADS) : own_levels();
        const std::uint8_t levels = looped_levels(byte);
        const std::uint8_t pending = was_looped ? static_cast<std::uint8_t>(loop_msr & MSR_DELTAS) : 0;
        loop_msr = static_cast<std::uint8_t>(levels | pending | deltas_of(shown ^ levels));
    } else {
        if (loopback()) {
            // The modem's own leads show again: what differs from the looped
            // levels, and changes of the loop not yet read, are changes.
            const std::uint8_t deltas =
                static_cast<std::uint8_t>((loop_msr & MSR_DELTAS) | deltas_of((loop_msr & MSR_LEADS) ^ own_levels()));
            if (w2k()) io_uart_msr |= deltas;
            else bMSRShadow |= deltas;
            loop_msr = 0;
        }
        (byte & MCR_DTR) ? UART_dtr_on() : UART_dtr_off();
        (byte & MCR_RTS) ? UART_rts_on() : UART_rts_off();
    }
    registers[UART_MCR] = byte;
    return 1;
}

std::uint8_t V16550_Read_LSR() {
    std::uint8_t lsr = 0;
    if (thr_empty()) {
        lsr |= LSR_THRE;
        if (w2k() || UART_CommWriteCount() == 0) lsr |= LSR_TEMT;
    }
    if (rx_ready()) lsr |= LSR_DR;
    if (w2k()) {
        if (io_uart_status & LEAD_BREAK_RECEIVED) {
            lsr |= LSR_BI;
            io_uart_status = static_cast<std::uint16_t>(io_uart_status & ~LEAD_BREAK_RECEIVED);
        }
    } else if (vxd_line_status & LINE_BREAK) {
        lsr |= LSR_BI;
        vxd_line_status = static_cast<std::uint16_t>(vxd_line_status & ~LINE_BREAK);
    }
    return lsr;
}

std::uint8_t V16550_Read_MSR() {
    if (loopback()) {
        std::uint8_t msr = loop_msr;
        loop_msr = static_cast<std::uint8_t>(loop_msr & MSR_LEADS);
        if (w2k()) registers[UART_MSR] = msr;
        return msr;
    }
    if (!w2k()) return vxdGetMSR(MSR_DELTAS);
    std::uint8_t msr = io_uart_msr;
    trace_msr_levels(msr);
    registers[UART_MSR] = msr;
    io_uart_msr = static_cast<std::uint8_t>(io_uart_msr & MSR_LEADS);
    return msr;
}

void vxdUpdateLeads() {
    // Change bits of the lead word move into the shadow's delta bits, where
    // they wait for a modem-status read.
    struct Fold {
        std::uint16_t lead;
        std::uint8_t shadow;
        bool change;
    };
    static constexpr Fold kFolds[] = {
        {LEAD_DSR_CHANGED, MSR_DDSR, true}, {LEAD_DSR, MSR_DSR, false}, {LEAD_CTS_CHANGED, MSR_DCTS, true},
        {LEAD_CTS, MSR_CTS, false},          {LEAD_RI_CHANGED, MSR_TERI, true}, {LEAD_RI, MSR_RI, false},
        {LEAD_DCD_CHANGED, MSR_DDCD, true},  {LEAD_DCD, MSR_DCD, false},
    };
    bMSRShadow &= MSR_DELTAS;
    for (const Fold& f : kFolds) {
        if (io_uart_status & f.lead) {
            bMSRShadow |= f.shadow;
            if (f.change) io_uart_status = static_cast<std::uint16_t>(io_uart_status & ~f.lead);
        }
    }
    if (io_uart_status & LEAD_BREAK_RECEIVED) {
        vxd_line_status |= LINE_BREAK;
        io_uart_status = static_cast<std::uint16_t>(io_uart_status & ~LEAD_BREAK_RECEIVED);
    }
    trace_msr_levels(bMSRShadow);
}

std::uint8_t vxdGetMSR(std::uint8_t mask) {
    vxdUpdateLeads();
    std::uint8_t msr = bMSRShadow;
    bMSRShadow = static_cast<std::uint8_t>(bMSRShadow & ~mask);
    return msr;
}

// Every global of this file back to its value at program start.
void v16550_reset_globals() {
    reset_value(registers);
    reset_value(traced_msr_levels);
    reset_value(traced_divisor);
    reset_value(loop_msr);
    reset_value(v16550_thre_irq);
    rcvFIFOlevel = 1;
    reset_value(DLAB_latch);
    reset_value(bMSRShadow);
    reset_value(vxd_line_status);
    reset_value(v16550_rx_burst);
    reset_value(V16550_IRQ_Number);
}

}  // namespace modem
