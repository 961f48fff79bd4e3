// The DTE and DCE rings, the serial side's queue into the DTE receive ring and
// the modem leads between the computer and the modem.
//
// Every ring is a static array with a start, end (one past the last usable
// element), read and write pointer. Empty when read equals write; one element
// always stays empty. Each pointer has one writer. Writers into a ring go
// through a checked write that stores at most the free room and drops and
// counts the rest, so that no writer ever carries its pointer past the reader.
#pragma once

#include <atomic>
#include <cstdint>

namespace modem {

inline constexpr std::uint32_t DTE_RX_SIZE = 4097;  // bytes from the computer
inline constexpr std::uint32_t DTE_TX_SIZE = 4096;  // bytes for the computer
inline constexpr std::uint32_t DCE_TX_SIZE = 1024;  // entries for the DSP
inline constexpr std::uint32_t DCE_RX_SIZE = 2048;  // entries from the DSP

// DCE ring entries: low byte the octet, high byte flags.
inline constexpr std::uint16_t DCE_FLAG_RAW = 0x2000;  // octet sent as raw bits, no framing
inline constexpr std::uint16_t DCE_FLAG_SOF = 0x4000;  // first octet of an HDLC frame
inline constexpr std::uint16_t DCE_FLAG_EOF = 0x8000;  // last octet of an HDLC frame
inline constexpr std::uint16_t DCE_FLAG_BAD = 0x2800;  // received frame ended bad

// A view of one ring's four pointers: the one ring type of the controller
// and the programs around it. A view is a value: a reader or writer takes
// one, moves its own pointer in it and publishes that pointer back.
template <typename T>
struct ring_view {
    T* s;
    T* e;
    T* r;
    T* w;

    std::uint32_t size() const { return static_cast<std::uint32_t>(e - s); }
    // Elements from one position to a later one, across the wrap.
    std::uint32_t distance(const T* from, const T* to) const {
        return static_cast<std::uint32_t>(to >= from ? to - from : (e - s) - (from - to));
    }
    std::uint32_t used() const { return distance(r, w); }
    std::uint32_t room() const { return size() - 1 - used(); }
    bool empty() const { return r == w; }
    T* next(T* p) const { return ++p >= e ? s : p; }
    T* prev(T* p) const { return (p == s ? e : p) - 1; }

    // Stores v when there is room; false when the ring is full.
    bool push(T v) {
        if (room() == 0) return false;
        *w = v;
        w = next(w);
        return true;
    }
    // Takes the oldest element; false when the ring is empty.
    bool pop(T& v) {
        if (empty()) return false;
        v = *r;
        r = next(r);
        return true;
    }
};

// Points a ring's pointers (plain or atomic) at the first n elements of buff,
// empty. The read and write pointers go first, so that nobody holds a
// pointer past the new end.
template <typename P, typename Q, typename T>
void ring_init(P& s, P& e, Q& r, Q& w, T* buff, std::uint32_t n) {
    r = buff;
    w = buff;
    s = buff;
    e = buff + n;
}

// Stores at most the ring's room of the n items that item(i) yields, in
// order; item is called only for the items stored. ring.w is the new write
// pointer, which the caller publishes. Returns the number stored.
template <typename T, typename Item>
std::uint32_t ring_put(ring_view<T>& ring, std::uint32_t n, Item item) {
    std::uint32_t fit = n < ring.room() ? n : ring.room();
    for (std::uint32_t i = 0; i < fit; ++i) ring.push(item(i));
    return fit;
}

// The checked write: as above, and what does not fit is dropped and counted
// in lost.
template <typename T, typename Item>
std::uint32_t ring_put(ring_view<T>& ring, std::uint32_t n, std::atomic<std::uint32_t>& lost, Item item) {
    std::uint32_t fit = ring_put(ring, n, item);
    if (fit < n) lost += n - fit;
    return fit;
}

// Takes at most n items, no more than the ring holds, oldest first, handing
// each to take(i, item). ring.r is the new read pointer, which the caller
// publishes. Returns the number taken.
template <typename T, typename Take>
std::uint32_t ring_get(ring_view<T>& ring, std::uint32_t n, Take take) {
    if (n > ring.used()) n = ring.used();
    for (std::uint32_t i = 0; i < n; ++i) {
        take(i, *ring.r);
        ring.r = ring.next(ring.r);
    }
    return n;
}

// Moves up to n items from one ring to another, no more than the source holds
// and the destination has room for; conv turns a source item into a
// destination item. The caller publishes from.r and to.w.
template <typename From, typename To, typename Conv>
std::uint32_t ring_move(ring_view<From>& from, ring_view<To>& to, std::uint32_t n, Conv conv) {
    if (n > to.room()) n = to.room();
    return ring_get(from, n, [&to, &conv](std::uint32_t, const From& item) { to.push(conv(item)); });
}

// DTE receive ring (data from the computer) and the serial side's view of it.
extern std::uint8_t io_dte_rx_buff[DTE_RX_SIZE];
extern std::uint8_t* io_dte_rx_sptr;
extern std::uint8_t* io_dte_rx_eptr;
extern std::uint8_t* io_dte_rx_rptr;
extern std::uint8_t* io_dte_rx_wptr;  // published write pointer
extern std::uint8_t* io_app_tx_sptr;
extern std::uint8_t* io_app_tx_eptr;
extern std::uint8_t* io_app_tx_wptr;  // the serial side's private write pointer
extern std::uint8_t* io_app_tx_rptr;  // its copy of the read pointer
extern std::uint16_t io_app_tx_count;  // written by the computer, not yet consumed
extern std::uint8_t io_app_tx_data_update;  // 1 while the serial side appends

// DTE transmit ring (data and texts for the computer).
extern std::uint8_t io_dte_tx_buff[DTE_TX_SIZE];
extern std::uint8_t* io_dte_tx_sptr;
extern std::uint8_t* io_dte_tx_eptr;
extern std::uint8_t* io_dte_tx_rptr;
extern std::uint8_t* io_dte_tx_wptr;

// DCE rings, shared with the DSP interrupt: entries are stored before the
// write pointer moves.
using dce_ptr = std::atomic<std::uint16_t*>;
extern std::uint16_t io_dce_tx_buff[DCE_TX_SIZE];
extern dce_ptr io_dce_tx_sptr;
extern dce_ptr io_dce_tx_eptr;
extern dce_ptr io_dce_tx_rptr;  // the DSP interrupt's
extern dce_ptr io_dce_tx_wptr;
extern std::uint16_t io_dce_rx_buff[DCE_RX_SIZE];
extern dce_ptr io_dce_rx_sptr;
extern dce_ptr io_dce_rx_eptr;
extern dce_ptr io_dce_rx_rptr;
extern dce_ptr io_dce_rx_wptr;  // the DSP interrupt's

// Bytes or entries dropped because their ring was full.
extern std::atomic<std::uint32_t> io_dte_tx_lost;
extern std::atomic<std::uint32_t> io_dce_tx_lost;
extern std::atomic<std::uint32_t> io_dce_rx_lost;

// Snapshots of the rings' pointers.
ring_view<std::uint8_t> io_dte_rx_ring();  // the published part
ring_view<std::uint8_t> io_dte_tx_ring();
ring_view<std::uint16_t> io_dce_tx_ring();
ring_view<std::uint16_t> io_dce_rx_ring();

// The checked writes: store at most the free room, drop and count the rest,
// return the number stored. Every writer into these rings uses them.
std::uint32_t io_dte_tx_write(const std::uint8_t* bytes, std::uint32_t n);
std::uint32_t io_dce_tx_write(const std::uint16_t* entries, std::uint32_t n);
std::uint32_t io_dce_rx_write(const std::uint16_t* entries, std::uint32_t n);

// Texts for the computer (results, echoes, reports, the in-band ends of a
// data phase) go whole and in order, never dropped for want of room: a text
// that finds the DTE transmit ring without room waits, with those after it,
// in a store beside the ring and goes in as the computer reads. While texts
// wait the ring shows no room (io_get_dte_tx_count), so that the data paths
// wait behind them. Only a text that does not fit into the store either is
// dropped whole and counted.
inline constexpr std::uint32_t DTE_TX_TEXT_WAIT = 512;
std::uint32_t io_dte_tx_text(const std::uint8_t* bytes, std::uint32_t n);
// Moves waiting texts into the ring as far as it has room; every tick.
void io_dte_tx_texts_flush();
std::uint32_t io_dte_tx_texts_waiting();

// Ring set-up and flushing. No caller brings buffers of its own: the rings
// are always the static arrays above.
void UART_SetQue();
void UART_SetRxQue();
void UART_SetTxQue();
// 0 DTE receive ring, 1 DTE transmit ring with the texts waiting for it.
std::uint16_t UART_Flush(std::uint16_t which);
void io_init_dce_tx_fifo();
// The DCE transmit ring emptied and limited to its first `entries` entries
// (V.80 keeps the queue towards the DSP short); io_init_dce_tx_fifo restores
// the full size.
void io_init_dce_tx_fifo_len(std::uint32_t entries);
void io_init_dce_rx_fifo();

// Serial side.
void UART_CommWriteString(const std::uint8_t* bytes, std::uint16_t length);
std::uint16_t UART_CommWriteCount();
std::uint16_t UART_CommReadCount();
void UART_CopyDteTxData();
std::uint32_t io_get_dte_rx_bytes();

// Controller side of the DTE rings.
std::uint8_t io_get_dte_rx_char(std::uint8_t* ch);
void io_put_dte_tx_char(std::uint8_t ch);
void io_write_dte_fifo(std::uint16_t n, const std::uint16_t* entries);
std::uint32_t io_get_dte_tx_count();

// DCE rings.
std::uint32_t io_get_dce_rx_count();
std::uint8_t io_read_dce_fifo(std::uint8_t n, std::uint16_t* entries);
void io_write_dce_fifo(std::uint8_t n, const std::uint16_t* entries);
void io_tx_hdlc_frame(std::uint8_t n, const std::uint8_t* octets);
void io_start_dce_transmit();
std::uint32_t io_get_dce_tx_count();
std::uint32_t io_get_dce_queue_count();
std::uint8_t io_dce_tx_fifo_empty();

// The lead word and the modem-status image kept beside it.
extern std::uint16_t io_uart_status;
extern std::uint8_t io_uart_msr;

enum : std::uint16_t {
    LEAD_DCD = 0x0001,
    LEAD_DSR = 0x0002,
    LEAD_RI = 0x0004,
    LEAD_CTS = 0x0008,
    LEAD_DSR_CHANGED = 0x0010,
    LEAD_CTS_CHANGED = 0x0020,
    LEAD_BREAK_RECEIVED = 0x0040,
    LEAD_DTR = 0x0100,
    LEAD_RTS = 0x0200,
    LEAD_SENDING_BREAK = 0x0400,
    LEAD_DCD_CHANGED = 0x1000,
    LEAD_RI_CHANGED = 0x2000,
    LEAD_XOFF = 0x8000,
};

void UART_dsr_on();
void UART_dsr_off();
void UART_cts_on();
void UART_cts_off();
void UART_cd_on();
void UART_cd_off();
void UART_ri_on();
void UART_ri_off();
void UART_dtr_on();
void UART_dtr_off();
std::uint8_t UART_dtr_blocked();
void UART_rts_on();
void UART_rts_off();
void UART_start_break();
void UART_stop_break();
void UART_xoff_on();
void UART_xoff_off();
void UART_dce_break_on();
void UART_data_bits(std::uint8_t bits);
void UART_parity(std::uint8_t parity);
void UART_stop_bits(std::uint8_t stop);

}  // namespace modem
