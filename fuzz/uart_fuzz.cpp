// The emulated 16550 from the serial side: register writes and bytes through
// the transmit holding register, the controller running between them, the
// computer reading through the receive buffer register. A record is an
// opcode octet: 0x00-0xBF writes the following octet to register (op % 8),
// the rest send the next (op - 0xBF) octets through the transmit holding
// register and run one pass.
#include <cstddef>
#include <cstdint>

#include "controller/datalink/rings.h"
#include "controller/datalink/v16550.h"
#include "fuzz/harness.h"

namespace {

void write_register(std::uint8_t reg, std::uint8_t value) {
    switch (reg) {
        case 0: modem::V16550_Write_THR(value); break;
        case 1: modem::V16550_Write_IER(value); break;
        case 2: modem::V16550_Write_FCR(value); break;
        case 3: modem::V16550_Write_LCR(value); break;
        case 4: modem::V16550_Write_MCR(value); break;
        case 5: modem::V16550_Read_LSR(); break;
        case 6: modem::V16550_Read_MSR(); break;
        default: modem::V16550_Read_IIR(); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::start_controller();
    fuzz::computer_reads_itself(true);
    modem::V16550_Init();
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t op = data[at++];
        if (op < 0xC0) {
            if (at >= size) break;
            write_register(op % 8, data[at++]);
            continue;
        }
        std::size_t n = op - 0xBF;
        if (n > size - at) n = size - at;
        modem::V16550_Write_THR_buffer(data + at, static_cast<std::uint16_t>(n));
        at += n;
        fuzz::tick();
        for (int i = 0; i < 4096 && (modem::V16550_Read_LSR() & 0x01); ++i) modem::V16550_Read_RBR();
    }
    fuzz::tick(3);
    return 0;
}
