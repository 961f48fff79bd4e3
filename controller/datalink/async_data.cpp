#include "controller/datalink/async_data.h"
#include "controller/core/reset.h"

#include <algorithm>

#include "controller/datalink/rings.h"

namespace modem {

std::uint16_t io_break_length;
std::uint16_t io_crc;

namespace {
constexpr std::uint32_t kAll = 0xFFFFFFFFu;
// After a break the line returns to mark for two characters' time (ten bits
// each) before start-stop characters follow, so that the far receiver,
// which waits for a mark after the framing error of the break, finds the
// next start bit where it is: three raw octets of ones.
constexpr std::uint16_t BREAK_MARK = DCE_FLAG_RAW | 0xFF;
constexpr std::uint32_t BREAK_MARK_OCTETS = 3;
// Space went to the line and the mark after it has not yet.
bool break_mark_owed;
}  // namespace

void io_tx_dte_to_dce_data() {
    if (io_tx_break() != 0) return;
    auto from = io_dte_rx_ring();
    auto to = io_dce_tx_ring();
    std::uint32_t n = ring_move(from, to, kAll, [](std::uint8_t b) { return std::uint16_t{b}; });
    io_dte_rx_rptr = from.r;
    io_dce_tx_wptr.store(to.w);
    if (n != 0) io_start_dce_transmit();
}

void io_dce_to_dte_data() {
    auto from = io_dce_rx_ring();
    auto to = io_dte_tx_ring();
    // Behind texts that wait for the computer: their room, none while any waits.
    ring_move(from, to, io_get_dte_tx_count(), [](std::uint16_t e) { return static_cast<std::uint8_t>(e); });
    io_dce_rx_rptr.store(from.r);
    io_dte_tx_wptr = to.w;
}

void io_tx_dce_to_dte_data() { io_dce_to_dte_data(); }

std::uint8_t io_tx_break() {
    const bool sending = (io_uart_status & LEAD_SENDING_BREAK) != 0;
    if (!sending && !break_mark_owed) return 0;
    auto ring = io_dce_tx_ring();
    std::uint32_t room = ring.room();
    bool ends = !sending;
    if (sending) {
        // The last octets of space go only together with the mark that ends
        // the break: data never follows the space directly.
        std::uint32_t n = std::min<std::uint32_t>(io_break_length, room);
        ends = n == io_break_length && room >= n + BREAK_MARK_OCTETS;
        if (!ends && n == io_break_length) n = room > BREAK_MARK_OCTETS ? room - BREAK_MARK_OCTETS : 0;
        io_break_length = static_cast<std::uint16_t>(io_break_length - n);
        ring_put(ring, n, io_dce_tx_lost, [](std::uint32_t) { return DCE_FLAG_RAW; });
        if (n != 0) break_mark_owed = true;
        room -= n;
        if (ends) UART_stop_break();
    }
    // A break the computer ended early (its break lead cleared) owes the
    // mark as well, before any data.
    bool marked = ends && room >= BREAK_MARK_OCTETS;
    if (marked) {
        ring_put(ring, BREAK_MARK_OCTETS, io_dce_tx_lost, [](std::uint32_t) { return BREAK_MARK; });
        break_mark_owed = false;
    }
    io_dce_tx_wptr.store(ring.w);
    io_start_dce_transmit();
    return sending || !marked ? 1 : 0;
}

void io_dte_loopback() {
    auto from = io_dte_rx_ring();
    auto to = io_dte_tx_ring();
    ring_move(from, to, io_get_dte_tx_count(), [](std::uint8_t b) { return b; });
    io_dte_rx_rptr = from.r;
    io_dte_tx_wptr = to.w;
}

void io_dce_loopback() {
    auto from = io_dce_rx_ring();
    auto to = io_dce_tx_ring();
    // At most 255 entries a tick: the count is kept in 8 bits.
    ring_move(from, to, 255, [](std::uint16_t e) { return e; });
    io_dce_rx_rptr.store(from.r);
    io_dce_tx_wptr.store(to.w);
    io_start_dce_transmit();
}

void io_tx_v54(std::uint8_t f) {
    std::uint16_t octets[1023];
    std::uint32_t n = f == 0 ? 256 : 1023;
    std::uint8_t s = 0xAA;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t octet = 0;
        for (int bit = 0; bit < 8; ++bit) {
            std::uint8_t b = static_cast<std::uint8_t>(((s >> 4) ^ (s >> 1) ^ f) & 1);
            s = static_cast<std::uint8_t>((s >> 1) | (b << 7));
            octet = static_cast<std::uint8_t>(octet | (b << bit));
        }
        octets[i] = static_cast<std::uint16_t>(DCE_FLAG_RAW | octet);
    }
    io_dce_tx_write(octets, n);
    io_start_dce_transmit();
}

void io_compute_crc(std::uint8_t byte) {
    for (int bit = 0; bit < 8; ++bit) {
        bool t = ((io_crc ^ (byte >> bit)) & 1) != 0;
        io_crc = static_cast<std::uint16_t>(io_crc >> 1);
        if (t) io_crc ^= 0x8408;
    }
}

// Every global of this file back to its value at program start.
void async_data_reset_globals() {
    reset_value(io_break_length);
    reset_value(io_crc);
    reset_value(break_mark_owed);
}

}  // namespace modem
