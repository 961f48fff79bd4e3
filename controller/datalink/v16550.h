// The emulated 16550 UART: the register file that the serial layer's
// interrupt logic reads and writes in place of a real UART. Writes to the
// transmit holding register feed the DTE receive ring, reads of the receive
// buffer register drain the DTE transmit ring, and the status registers are
// computed from the rings and the lead word.
//
// Two variants share this source: the NT 4.0 drivers' (modem status through
// a shadow folded by vxdUpdateLeads) and the Windows 2000 driver's (modem
// status straight from io_uart_msr, received data announced in bursts of at
// most 250 bytes). The build picks one: MODEM_BUILD_WDM gives the Windows
// 2000 driver's.
#pragma once

#include <cstdint>

namespace modem {

enum class uart_variant : std::uint8_t { nt4, w2k };
#if defined(MODEM_BUILD_WDM)
constexpr uart_variant v16550_variant = uart_variant::w2k;
#else
constexpr uart_variant v16550_variant = uart_variant::nt4;
#endif

// The register file, in this order.
enum : std::uint8_t {
    UART_IER = 0,
    UART_IIR = 1,
    UART_FCR = 2,
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
    UART_MSR = 6,
    UART_DLL = 7,
    UART_DLM = 8,
};
extern std::uint8_t registers[9];

extern std::uint32_t v16550_thre_irq;  // 0 none, 1 armed, 2 asserted
extern std::uint16_t rcvFIFOlevel;
extern std::uint8_t DLAB_latch;
extern std::uint8_t bMSRShadow;         // NT 4.0 variant
extern std::uint16_t vxd_line_status;   // NT 4.0 variant: bit 6 break waits for LSR
extern std::uint8_t v16550_rx_burst;    // Windows 2000 variant: bytes read in this burst

// Queued bytes up to which the transmit holding register reads empty.
inline constexpr std::uint16_t V16550_THRE_LIMIT = 1982;
// Windows 2000 variant: received bytes announced per interrupt burst.
inline constexpr std::uint8_t V16550_RX_BURST = 250;

// The register entry: the UART as the serial layer reaches a 16550 at its
// I/O ports, one read and one write by register offset (uart::RBR to
// uart::MSR; the divisor latch at offsets 0 and 1 while DLAB is set). Every
// access of the port drivers comes through here, whichever variant the
// build has. A read of an offset the UART does not have answers 0.
std::uint8_t V16550_ReadReg(unsigned reg);
// Writes the bytes to the register one after the other, as a string output
// to one port does, except that a block of more than one byte written to THR
// goes into the transmit queue in one piece (V16550_Write_THR_buffer, which
// does not look at DLAB). The status registers and offsets past MCR take no
// write. What the computer changes in the line format, the divisor and the
// modem control is traced here.
void V16550_WriteReg(unsigned reg, const std::uint8_t* bytes, std::uint16_t length);
inline void V16550_WriteReg(unsigned reg, std::uint8_t value) { V16550_WriteReg(reg, &value, 1); }

// The register routines behind the entry.
void V16550_Init();
std::uint8_t V16550_Read_RBR();
std::uint32_t V16550_Write_THR(std::uint8_t byte);
std::uint32_t V16550_Write_THR_buffer(const std::uint8_t* bytes, std::uint16_t length);
std::uint8_t V16550_Read_IER();
std::uint32_t V16550_Write_IER(std::uint8_t byte);
std::uint8_t V16550_Read_IIR();
void V16550_Write_FCR(std::uint8_t byte);
std::uint8_t V16550_Read_LCR();
std::uint32_t V16550_Write_LCR(std::uint8_t byte);
std::uint8_t V16550_Read_MCR();
std::uint32_t V16550_Write_MCR(std::uint8_t byte);
std::uint8_t V16550_Read_LSR();
std::uint8_t V16550_Read_MSR();
void V16550checkIIR();
void V16550_baudrate_update();
void vxdUpdateLeads();
std::uint8_t vxdGetMSR(std::uint8_t mask);

}  // namespace modem
