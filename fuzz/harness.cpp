/*
 * Turns a string of octets into traffic for the controller. Set-up puts the clock, registers and
 * task table into a known state, and must come before the first pass or record. Each pass moves
 * the clock on, runs the background work and then empties the output rings by moving their read
 * pointers up to the write pointers, so output is dropped unseen.
 */
#include "fuzz/harness.h"

#include <cstring>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/v16550.h"
#include "platform/nt/ntkern.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"
#include "sim/pci.h"

namespace fuzz {

namespace {

// The data pump: the DSP starts, every other message is answered with 0.
std::uint32_t data_pump(std::uint32_t message, std::uintptr_t p1, std::uintptr_t) {
    if (message == 0 && p1 != 0) *reinterpret_cast<std::uint8_t*>(p1) = 1;
    return 0;
}

bool reads_itself = false;

void computer_reads() {
    if (reads_itself) return;
    auto ring = modem::io_dte_tx_ring();
    modem::io_dte_tx_rptr = ring.w;
    modem::UART_Flush(1);
}

void line_takes() {
    auto ring = modem::io_dce_tx_ring();
    modem::io_dce_tx_rptr.store(ring.w);
}

}  // namespace

// Call this after start_controller, which sets the flag back to false.
void computer_reads_itself(bool on) { reads_itself = on; }

void start_controller() {
    reads_itself = false;
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(1000);
    ntsim::clock_set_read_quantum(1);
    std::memset(modem::S, 0, modem::S_SIZE);
    nt4::eeprom_image_reset();
    sim::pci_reset();
    modem::x_restore_task_table();
    modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    // Put in after the table is restored, so that the restore cannot overwrite the stub.
    modem::x_task_table[modem::TASK_DP] = data_pump;
    modem::UART_init();
    modem::x_init_modem_options();
    VMODEM_Timer_Active = 1;
}

void tick(int n) {
    for (int i = 0; i < n; ++i) {
        ntsim::clock_advance_ms(10);
        if (VMODEM_Timer_Active) modem::UART_background();
        computer_reads();
        line_takes();
    }
}

void feed_records(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    // A lone last octet is ignored, since a record needs both kind and length.
    while (at + 2 <= size) {
        const std::uint8_t kind = data[at];
        std::size_t n = data[at + 1];
        at += 2;
        if (kind % 4 == 3) {
            tick(static_cast<int>(n));
            continue;
        }
        // A record cut short keeps what is left: length 200 with 5 octets remaining gives 5.
        if (n > size - at) n = size - at;
        const std::uint8_t* p = data + at;
        at += n;
        if (kind % 4 == 2) {
            modem::UART_CommWriteString(p, static_cast<std::uint16_t>(n));
        } else if (n != 0) {
            // Widened to 16 bits to make room for the flags; a one-octet frame carries start and
            // end on the same entry.
            std::vector<std::uint16_t> entries(p, p + n);
            if (kind % 4 == 0) {
                entries.front() |= modem::DCE_FLAG_SOF;
                entries.back() |= modem::DCE_FLAG_EOF;
                if (kind & 0x10) entries.back() |= modem::DCE_FLAG_BAD;
            }
            modem::io_dce_rx_write(entries.data(), static_cast<std::uint32_t>(entries.size()));
        }
        tick();
    }
    // Another 50 ms for work the last record left waiting.
    tick(5);
}

}  // namespace fuzz
