// The 16550 UART's register offsets and bits, as the serial driver sees them
// and as the emulated UART presents them.
#pragma once

#include <cstdint>

namespace modem::uart {

// Register offsets. While LCR_DLAB is set, offsets 0 and 1 reach the divisor
// latch instead.
inline constexpr std::uint8_t RBR = 0;  // receive buffer (read)
inline constexpr std::uint8_t THR = 0;  // transmit holding (write)
inline constexpr std::uint8_t DLL = 0;  // divisor latch, low byte
inline constexpr std::uint8_t IER = 1;  // interrupt enable
inline constexpr std::uint8_t DLM = 1;  // divisor latch, high byte
inline constexpr std::uint8_t IIR = 2;  // interrupt identification (read)
inline constexpr std::uint8_t FCR = 2;  // FIFO control (write)
inline constexpr std::uint8_t LCR = 3;  // line control
inline constexpr std::uint8_t MCR = 4;  // modem control
inline constexpr std::uint8_t LSR = 5;  // line status
inline constexpr std::uint8_t MSR = 6;  // modem status

// Interrupt enable.
inline constexpr std::uint8_t IER_RX_DATA = 0x01;
inline constexpr std::uint8_t IER_THRE = 0x02;
inline constexpr std::uint8_t IER_LINE_STATUS = 0x04;
inline constexpr std::uint8_t IER_MODEM_STATUS = 0x08;
inline constexpr std::uint8_t IER_ALL = 0x0F;

// Interrupt identification: bit 0 set when nothing is pending, bits 1-3 the
// source, bits 6-7 set while the FIFOs are enabled.
inline constexpr std::uint8_t IIR_NO_INTERRUPT = 0x01;
inline constexpr std::uint8_t IIR_ID_MASK = 0x0E;
inline constexpr std::uint8_t IIR_MODEM_STATUS = 0x00;
inline constexpr std::uint8_t IIR_THRE = 0x02;
inline constexpr std::uint8_t IIR_RX_DATA = 0x04;
inline constexpr std::uint8_t IIR_LINE_STATUS = 0x06;
inline constexpr std::uint8_t IIR_RX_TIMEOUT = 0x0C;
inline constexpr std::uint8_t IIR_FIFOS_ENABLED = 0xC0;

// FIFO control: bits 6-7 the receive trigger level (1, 4, 8 or 14 bytes).
inline constexpr std::uint8_t FCR_ENABLE = 0x01;
inline constexpr std::uint8_t FCR_RX_RESET = 0x02;
inline constexpr std::uint8_t FCR_TX_RESET = 0x04;
inline constexpr std::uint8_t FCR_TRIGGER_MASK = 0xC0;
inline constexpr std::uint8_t FCR_TRIGGER_SHIFT = 6;
inline constexpr std::uint8_t FCR_TRIGGER_1 = 0x00;
inline constexpr std::uint8_t FCR_TRIGGER_4 = 0x40;
inline constexpr std::uint8_t FCR_TRIGGER_8 = 0x80;
inline constexpr std::uint8_t FCR_TRIGGER_14 = 0xC0;

// Line control: bits 0-1 the data bits less 5, bit 2 the second stop bit,
// bits 3-5 the parity.
inline constexpr std::uint8_t LCR_DATA_MASK = 0x03;
inline constexpr std::uint8_t LCR_DATA_5 = 0x00;
inline constexpr std::uint8_t LCR_DATA_6 = 0x01;
inline constexpr std::uint8_t LCR_DATA_7 = 0x02;
inline constexpr std::uint8_t LCR_DATA_8 = 0x03;
inline constexpr std::uint8_t LCR_STOP_2 = 0x04;
inline constexpr std::uint8_t LCR_STOP_SHIFT = 2;
inline constexpr std::uint8_t LCR_PARITY_MASK = 0x38;
inline constexpr std::uint8_t LCR_PARITY_NONE = 0x00;
inline constexpr std::uint8_t LCR_PARITY_ODD = 0x08;
inline constexpr std::uint8_t LCR_PARITY_EVEN = 0x18;
inline constexpr std::uint8_t LCR_PARITY_MARK = 0x28;
inline constexpr std::uint8_t LCR_PARITY_SPACE = 0x38;
inline constexpr std::uint8_t LCR_BREAK = 0x40;
inline constexpr std::uint8_t LCR_DLAB = 0x80;

// Modem control.
inline constexpr std::uint8_t MCR_DTR = 0x01;
inline constexpr std::uint8_t MCR_RTS = 0x02;
inline constexpr std::uint8_t MCR_OUT1 = 0x04;
inline constexpr std::uint8_t MCR_OUT2 = 0x08;
inline constexpr std::uint8_t MCR_LOOP = 0x10;

// Line status.
inline constexpr std::uint8_t LSR_DR = 0x01;
inline constexpr std::uint8_t LSR_OE = 0x02;
inline constexpr std::uint8_t LSR_PE = 0x04;
inline constexpr std::uint8_t LSR_FE = 0x08;
inline constexpr std::uint8_t LSR_BI = 0x10;
inline constexpr std::uint8_t LSR_THRE = 0x20;
inline constexpr std::uint8_t LSR_TEMT = 0x40;
inline constexpr std::uint8_t LSR_FIFO_ERROR = 0x80;

// Modem status: bits 0-3 the changes since the last read, bits 4-7 the
// leads.
inline constexpr std::uint8_t MSR_DCTS = 0x01;
inline constexpr std::uint8_t MSR_DDSR = 0x02;
inline constexpr std::uint8_t MSR_TERI = 0x04;  // trailing edge of RI
inline constexpr std::uint8_t MSR_DDCD = 0x08;
inline constexpr std::uint8_t MSR_DELTAS = 0x0F;
inline constexpr std::uint8_t MSR_CTS = 0x10;
inline constexpr std::uint8_t MSR_DSR = 0x20;
inline constexpr std::uint8_t MSR_RI = 0x40;
inline constexpr std::uint8_t MSR_DCD = 0x80;
inline constexpr std::uint8_t MSR_LEADS = 0xF0;

}  // namespace modem::uart
