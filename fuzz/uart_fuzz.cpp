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

// Offsets 0-4 are written; 5 and 6 (LSR, MSR) and 7 (taken as IIR) are read.
void write_register(std::uint8_t reg, std::uint8_t value) {
    if (reg <= 4) modem::V16550_WriteReg(reg, value);
    else modem::V16550_ReadReg(reg == 7 ? 2 : reg);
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
        modem::V16550_WriteReg(0, data + at, static_cast<std::uint16_t>(n));
        at += n;
        fuzz::tick();
        for (int i = 0; i < 4096 && (modem::V16550_ReadReg(5) & 0x01); ++i) modem::V16550_ReadReg(0);
    }
    fuzz::tick(3);
    return 0;
}
