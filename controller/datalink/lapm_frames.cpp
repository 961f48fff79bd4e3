// LAPM frames and the data phase: frame assembly and classification,
// acknowledgement, the transmit slots and the receive queue, I-frame building
// and delivery (through V.42bis when it is on), break messages and the
// data-state tick.
#include <algorithm>
#include <cstring>

#include "controller/core/at_task.h"
#include "controller/core/reset.h"
#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/v42bis.h"
#include "controller/datapump/dp_task.h"

namespace modem {

// Runs the V.42 error-corrected data phase one tick at a time. Each tick assembles a frame from
// the DCE ring, classifies it and applies its acknowledgement, delivers received data to the
// computer, fills a transmit slot from the DTE ring, queues frames for the DSP and checks T401.
// Transmit slots stay filled until the peer acknowledges them, so going back only means moving
// lapm_ns back to lapm_va. On the receive side lapm_vr advances when a frame's delivery starts,
// and what the computer cannot take yet waits in the receive queue. A link restart must come
// before the frame that announces or acknowledges it.
lapm_tx_slot lapm_transmit_frame[LAPM_TX_SLOTS];
lapm_rx_slot lapm_receive_frame;
lapm_rx_slot lapm_receive_queue[LAPM_RX_QUEUE_SLOTS];
lapm_pending_frame<8> lapm_control_frame;
lapm_pending_frame<64> lapm_ui_frame;

std::uint8_t lapm_vs;
std::uint8_t lapm_va;
std::uint8_t lapm_ns;
std::uint8_t lapm_vr;
std::uint8_t lapm_vsb;
std::uint8_t lapm_vrb;
std::uint8_t lapm_remote_busy;
std::uint8_t lapm_local_busy;
std::uint8_t lapm_reject_sent;
std::uint8_t lapm_rx_iframe;
std::uint8_t lapm_iframe_on_queue;
std::uint8_t lapm_poll;
std::uint8_t lapm_rx_dte_char;
std::uint8_t lapm_rx_pf;
lapm_tx_slot* lapm_iframe_ptr;

namespace {

constexpr std::uint8_t SEQ_MASK = 0x7F;
constexpr std::uint8_t PF_BIT = 0x10;             // P/F bit of a U-frame control octet
constexpr std::uint32_t TX_BUSY_ENTRIES = 32;     // nothing is queued while this many wait for the DSP
constexpr std::uint8_t T401_RETRAIN = 6;          // expiries before the data pump is asked to retrain
constexpr std::uint8_t T401_GIVE_UP = 12;         // expiries before the call is cleared
constexpr std::uint8_t BRK = 0x40;
constexpr std::uint8_t BRKACK = 0x60;
constexpr std::uint8_t BRK_DESTRUCTIVE = 0x80;    // in the second information octet of BRK

// A frame is being assembled in lapm_receive_frame.
bool rx_begun;

// The mask also wraps negative differences, so distances between sequence numbers can be taken by
// plain subtraction: seq(2 - 126) is seq(-124), which gives 4.
std::uint8_t seq(int v) { return static_cast<std::uint8_t>(v & SEQ_MASK); }

bool seven_bit_parity() { return S[19] != 0 && S[13] == 7; }

bool dce_tx_busy() { return io_get_dce_queue_count() >= TX_BUSY_ENTRIES; }

template <int N>
void try_queue(lapm_pending_frame<N>& frame) {
    // When the DSP ring is busy the frame stays pending, and a later lapm_tx_hdlc_frame() tries it
    // again.
    if (frame.pending == 0 || dce_tx_busy()) return;
    io_tx_hdlc_frame(frame.length, frame.octets);
    frame.pending = 0;
}

std::uint8_t i_frame_ns(const std::uint8_t* octets) { return static_cast<std::uint8_t>(octets[1] >> 1); }

lapm_rx_slot* next_queued_frame() { return lapm_queued_frame(i_frame_ns, lapm_vr); }

// RR, or RNR while locally busy or in on-line command mode.
std::uint8_t receiver_ready_frame() { return lapm_local_busy || io_at_esc_detect ? LAPM_RNR : LAPM_RR; }

// Characters from the DTE receive ring into an information field.
std::uint16_t fill_plain(std::uint8_t* info, std::uint16_t length) {
    // The loop tests the length before it reads the ring, so no character is taken from the
    // computer that the frame cannot hold.
    bool parity = seven_bit_parity();
    std::uint8_t c;
    while (length < lapm_n401 && io_get_dte_rx_char(&c)) info[length++] = parity ? x_parity(c) : c;
    return length;
}

// Compressed octets that did not fit the last frame: with an N401 below the
// longest code of one character, a character's octets go into two frames.
std::uint8_t tx_carry[V42BIS_MAX_CHAR_OCTETS];
std::uint16_t tx_carry_length;

// The carried octets first, as many as the frame takes.
std::uint16_t take_carry(std::uint8_t* info, std::uint16_t length) {
    // The room is zero when the field is already at N401. Whatever does not fit moves to the front
    // of the carry, so the order of the compressed octets is kept over several frames.
    std::uint16_t room = length < lapm_n401 ? static_cast<std::uint16_t>(lapm_n401 - length) : 0;
    std::uint16_t n = std::min(tx_carry_length, room);
    std::memcpy(info + length, tx_carry, n);
    std::memmove(tx_carry, tx_carry + n, tx_carry_length - n);
    tx_carry_length = static_cast<std::uint16_t>(tx_carry_length - n);
    return static_cast<std::uint16_t>(length + n);
}

// The octets written beyond N401 wait for the next frame. They are at most
// one character's or one flush's worth, which the carry holds.
std::uint16_t keep_excess(std::uint8_t* info, std::uint16_t length) {
    if (length <= lapm_n401) return length;
    // Example: with N401 at 128 and 131 octets written, the last 3 go to the carry and the frame
    // is cut to 128. Excess is appended behind octets already carried, and the copy is bounded by
    // the space left there.
    std::uint16_t excess = std::min<std::uint16_t>(static_cast<std::uint16_t>(length - lapm_n401),
                                                   static_cast<std::uint16_t>(sizeof tx_carry - tx_carry_length));
    std::memcpy(tx_carry + tx_carry_length, info + lapm_n401, excess);
    tx_carry_length = static_cast<std::uint16_t>(tx_carry_length + excess);
    return lapm_n401;
}

std::uint16_t fill_compressed(std::uint8_t* info, std::uint16_t length) {
    // A frame too small for the longest code of a character still takes
    // one, as long as it is not full; keep_excess moves the rest on.
    std::uint16_t room = lapm_n401 >= V42BIS_MAX_CHAR_OCTETS
                             ? lapm_n401
                             : static_cast<std::uint16_t>(lapm_n401 + V42BIS_MAX_CHAR_OCTETS - 1);
    // This works on a copy of the ring pointers and takes one contiguous stretch at a time: up to
    // the write pointer, or up to the end of the buffer when the data wraps. An encoder that takes
    // less than it was offered has run out of room, which ends the loop. The shared read pointer
    // is moved once, after the loop, and only past characters the encoder took.
    auto ring = io_dte_rx_ring();
    while (ring.r != ring.w) {
        std::uint8_t* end = ring.w > ring.r ? ring.w : ring.e;
        auto n = static_cast<std::uint16_t>(end - ring.r);
        std::uint16_t taken = v42bis_encode(ring.r, n, info, length, room);
        ring.r += taken;
        if (ring.r >= ring.e) ring.r = ring.s;
        if (taken < n) break;
    }
    io_dte_rx_rptr = ring.r;
    return length;
}

// Octets of a received I-frame to the computer, at most the DTE transmit
// ring's room; the rest stays in the slot.
void deliver(lapm_rx_slot& slot) {
    static std::uint8_t decoded[DTE_TX_SIZE];
    // The start is found from the octets still to go: with length 103 and remaining 100 it is
    // offset 3, just behind the header, and after 60 more octets it is offset 63.
    const std::uint8_t* from = slot.octets + (slot.length - slot.remaining);
    auto room = static_cast<std::uint16_t>(io_get_dte_tx_count());
    if (v42bis_P0 & 2) {
        std::uint16_t delivered = 0;
        // The decoder returns how many compressed octets it has not used, and these stay in the
        // slot for a later tick. Its output is limited to the room in the DTE ring, so the write
        // that follows fits.
        slot.remaining = v42bis_decode(from, room, slot.remaining, decoded, delivered);
        io_dte_tx_write(decoded, delivered);
        return;
    }
    lapm_deliver_plain(slot);
}

void send_brk(std::uint8_t second_octet) {
    // There is one buffer for UI frames, so a new BRK replaces one that is still pending. The
    // second information octet selects the kind of break, and the first carries the current send
    // sequence bit: 0x40 or 0xC0.
    lapm_ui_frame.octets[0] = lapm_address(1);
    lapm_ui_frame.octets[1] = LAPM_UI;
    lapm_ui_frame.octets[2] = static_cast<std::uint8_t>(BRK + lapm_vsb);
    lapm_ui_frame.octets[3] = second_octet;
    lapm_ui_frame.length = 4;
    lapm_ui_frame.pending = 1;
    try_queue(lapm_ui_frame);
}

// The peer is polled on each expiry, even when nothing is outstanding. The count rises only while
// sent frames lack an acknowledgement, and lapm_process_ack() or a received RNR sets it back to 0.
// Expiries 1 to 11 go back to V(A), from the 6th on with a retrain request as well, and the 12th
// clears the call. While the peer is busy the count still rises, but nothing is sent again.
void t401_expired() {
    lapm_reset_timer();
    lapm_rx_iframe = 0;
    lapm_send_control_frame(receiver_ready_frame(), 1, 1);
    if (lapm_ns == lapm_va) return;
    ++lapm_retransmit;
    ++x_status.ec_retransmits;
    if (lapm_retransmit >= T401_GIVE_UP) {
        lapm_state = LAPM_CLEARING;
        x_status.ud_termination = 93;
    } else if (!lapm_remote_busy) {
        lapm_ns = lapm_va;
        if (lapm_retransmit >= T401_RETRAIN) x_send_mail(DP_MSG_EC_RETRAIN, TASK_DP, 0, 0);
    }
}

}  // namespace

// The C/R bit depends on both the direction and the role. With DLCI 0 the originator sends
// commands as 0x03 and responses as 0x01, and the answerer does the opposite. lapm_is_command() is
// the receiving counterpart.
std::uint8_t lapm_address(std::uint8_t command) {
    bool cr = (command != 0) == (x_modem_originate == 1);
    return static_cast<std::uint8_t>((lapm_data_dlci << 2) | (cr ? 0x02 : 0x00) | 0x01);
}

std::uint8_t lapm_is_command(std::uint8_t address) {
    bool cr = (address & 0x02) != 0;
    return cr == (x_modem_originate != 1) ? 1 : 0;
}

// --------------------------------------------------------------- reception

void lapm_clear_rx_frame() {
    lapm_free_rx_slot(lapm_receive_frame);
    // An unfinished frame is abandoned too: its remaining octets are skipped until the next
    // start-of-frame entry.
    rx_begun = false;
}

void lapm_clean_rcv_frame() {
    const auto& f = lapm_receive_frame;
    if (f.state != 0 && f.length != 0 && (f.octets[0] >> 2) != lapm_data_dlci) lapm_clear_rx_frame();
}

// Takes ring entries until one good frame is complete. A frame not yet consumed blocks further
// reading, so later frames wait in the ring and are not overwritten. The assembly state survives
// between calls, so a frame may arrive over several ticks.
void lapm_rx_hdlc_frame() {
    auto& f = lapm_receive_frame;
    if (f.state != 0 && f.length != 0) return;
    std::uint16_t entry;
    while (io_read_dce_fifo(1, &entry) == 1) {
        auto octet = static_cast<std::uint8_t>(entry);
        bool bad = (entry & DCE_FLAG_BAD) != 0;
        // A start mark begins a new frame even in the middle of another, which is then lost.
        // Entries before the first start mark are skipped.
        if (entry & DCE_FLAG_SOF) {
            rx_begun = true;
            f.state = 0;
            f.length = 0;
        } else if (!rx_begun) {
            continue;
        }
        f.octets[f.length++] = octet;
        if (entry & DCE_FLAG_EOF) {
            rx_begun = false;
            if (!bad) {
                f.state = 1;
                return;
            }
            f.length = 0;
            if (entry & DCE_FLAG_SOF) return;
        } else if (f.length == LAPM_MAX_FRAME) {
            // The buffer is full and no end mark has come. The frame is dropped and the rest of it
            // ignored, which keeps the next octet from being written past the array. A frame of
            // exactly 265 octets whose last entry carries the end mark is still accepted.
            rx_begun = false;
            f.length = 0;
        }
    }
}

// Takes N(R) from the second control octet and frees the slots it acknowledges. Returns 0,
// changing nothing, when N(R) lies outside the range from V(A) to the last filled frame. With V(A)
// 126 and N(R) 1 the distance is 3, and slots 126, 127 and 0 are freed.
std::uint8_t lapm_process_ack(std::uint8_t second_control) {
    auto nr = static_cast<std::uint8_t>(second_control >> 1);
    // The frames on the line run from V(A) up to V(S); the slot being filled
    // has its N(S) but has not been sent.
    std::uint8_t top = lapm_iframe_ptr != nullptr ? seq(lapm_vs - 1) : lapm_vs;
    std::uint8_t acked = seq(nr - lapm_va);
    if (acked > seq(top - lapm_va)) return 0;
    std::uint8_t resend = seq(lapm_ns - lapm_va);
    while (lapm_va != nr) {
        for (auto& slot : lapm_transmit_frame) {
            if (slot.state == 1 && (slot.octets[1] >> 1) == lapm_va) {
                slot.state = 0;
                slot.length = 0;
            }
        }
        lapm_retransmit = 0;
        lapm_va = seq(lapm_va + 1);
        lapm_reset_timer();
    }
    // Frames acknowledged beyond a go-back point need not go again.
    if (acked > resend) lapm_ns = nr;
    return 1;
}

// Checks and classifies the received frame, and applies the acknowledgement and poll bit it
// carries. An I-frame keeps state 1 because lapm_process_iframe() still has to read its data.
// Frames for another DLCI, with the wrong command or response sense, or with a bad length give
// LAPM_NONE.
std::uint8_t lapm_rx_frame_type() {
    auto& f = lapm_receive_frame;
    if (f.state != 1 || f.length == 0) return LAPM_NONE;
    std::uint8_t address = f.octets[0];
    if ((address >> 2) != lapm_data_dlci || (address & 0x01) == 0 || f.length < 2) {
        lapm_clear_rx_frame();
        return LAPM_NONE;
    }
    bool command = lapm_is_command(address) != 0;
    std::uint8_t control = f.octets[1];
    if ((control & 0x01) == 0) {
        if (!command || f.length < 3) {
            lapm_clear_rx_frame();
            return LAPM_NONE;
        }
        lapm_poll = f.octets[2] & 0x01;
        if (!lapm_process_ack(f.octets[2])) {
            lapm_clear_rx_frame();
            return LAPM_NONE;
        }
        return LAPM_I;
    }
    f.state = 0;  // consumed; the octets stay readable for this tick
    lapm_rx_pf = control & PF_BIT ? 1 : 0;
    switch (control) {
        case LAPM_RR:
        case LAPM_RNR:
        case LAPM_REJ:
            if (f.length != 3 || !lapm_process_ack(f.octets[2])) return LAPM_NONE;
            if (command) lapm_poll = f.octets[2] & 0x01;
            return control;
        case 0x0F:
        case 0x1F:  // DM
        case 0x87:
        case 0x97:  // FRMR
            return !command && f.length == 2 ? control : std::uint8_t{LAPM_NONE};
        case LAPM_TEST: return command && f.length == 2 ? control : std::uint8_t{LAPM_NONE};
        default: break;
    }
    // SABME, DISC, UA, XID and UI are taken with either value of P/F.
    switch (control & ~PF_BIT) {
        case LAPM_UI: return LAPM_UI;
        case LAPM_XID: return LAPM_XID;
        case LAPM_SABME & ~PF_BIT: return command && f.length == 2 ? LAPM_SABME : LAPM_NONE;
        case LAPM_DISC & ~PF_BIT: return command && f.length == 2 ? LAPM_DISC : LAPM_NONE;
        case LAPM_UA & ~PF_BIT: return !command && f.length == 2 ? LAPM_UA : LAPM_NONE;
        default: return LAPM_NONE;
    }
}

// ------------------------------------------------------------ transmission

void lapm_send_control_frame(std::uint8_t control, std::uint8_t command, std::uint8_t pf) {
    // A single buffer holds the S- or U-frame. An older frame still waiting has precedence, and if
    // the ring cannot take it now the new frame is dropped without notice to the caller.
    if (lapm_control_frame.pending) {
        try_queue(lapm_control_frame);
        if (lapm_control_frame.pending) return;
    }
    auto& c = lapm_control_frame;
    c.octets[0] = lapm_address(command);
    if ((control & 0x03) == 0x01) {  // S-frame
        c.octets[1] = control;
        // N(R) is read when the frame is built, so V(R) must be up to date before the call. V(R) 5
        // with the P/F bit set gives 0x0B.
        c.octets[2] = static_cast<std::uint8_t>((lapm_vr << 1) | (pf ? 1 : 0));
        c.length = 3;
    } else {
        c.octets[1] = static_cast<std::uint8_t>((control & ~PF_BIT) | (pf ? PF_BIT : 0));
        c.length = 2;
    }
    c.pending = 1;
    try_queue(c);
}

// Reserves a free slot and gives it the next N(S), advancing V(S) at once although no data is in
// it yet. The slot stays in state 0 until it is filled, so a second call before that would hand
// out the same slot under another number. lapm_build_iframe() prevents this by keeping the slot in
// lapm_iframe_ptr across ticks.
lapm_tx_slot* lapm_next_tx_wframe() {
    int slots = std::min<int>(lapm_k, LAPM_TX_SLOTS);
    for (int i = 0; i < slots; ++i) {
        auto& slot = lapm_transmit_frame[i];
        if (slot.state != 0) continue;
        slot.length = 0;
        slot.octets[0] = lapm_address(1);
        slot.octets[1] = static_cast<std::uint8_t>(lapm_vs << 1);
        slot.octets[2] = 0;
        lapm_vs = seq(lapm_vs + 1);
        return &slot;
    }
    return nullptr;
}

// Moves waiting computer data into one slot per call and marks it filled as soon as it holds an
// octet; frames are not held back to fill up. With no free slot the data stays in the DTE ring
// until an acknowledgement frees one.
void lapm_build_iframe() {
    if (lapm_iframe_ptr == nullptr) {
        lapm_iframe_ptr = lapm_next_tx_wframe();
        if (lapm_iframe_ptr == nullptr) return;
    }
    auto& slot = *lapm_iframe_ptr;
    std::uint8_t* info = slot.octets + LAPM_I_HEADER;
    std::uint16_t length = slot.length;
    if (v42bis_P0 & 1) {
        length = take_carry(info, length);
        // New characters are encoded only once the carry is empty, since their codes must follow
        // the carried octets. The encoder may hold back output for characters it has taken, so the
        // first tick with an empty DTE ring flushes it, once per burst.
        if (tx_carry_length == 0) {
            if (io_get_dte_rx_bytes() != 0) {
                lapm_rx_dte_char = 1;
                length = fill_compressed(info, length);
            } else if (lapm_rx_dte_char) {
                v42bis_flush(info, length);
                lapm_rx_dte_char = 0;
            }
            length = keep_excess(info, length);
        }
    } else {
        length = fill_plain(info, length);
    }
    if (length != 0) {
        slot.length = static_cast<std::uint16_t>(length + LAPM_I_HEADER);
        slot.state = 1;
        lapm_iframe_ptr = nullptr;
        ++x_status.tx_frames;
    } else if (io_uart_status & LEAD_SENDING_BREAK) {
        // A break from the computer is sent only in a tick that found no data for a frame, so
        // characters typed before it are taken from the ring first.
        lapm_send_break(1);
        UART_stop_break();
    }
}

// Picks the filled slot whose N(S) is lapm_ns, provided fewer than k frames are unacknowledged.
// First transmissions and repetitions take the same path. N(R) is written anew each time, so a
// repeated frame carries the present V(R) and not the one from its first sending.
lapm_tx_slot* lapm_next_tx_rframe() {
    if (seq(lapm_ns - lapm_va) >= lapm_k) return nullptr;
    for (auto& slot : lapm_transmit_frame) {
        if (slot.state == 1 && (slot.octets[1] >> 1) == lapm_ns) {
            lapm_ns = seq(lapm_ns + 1);
            slot.octets[2] = static_cast<std::uint8_t>((lapm_vr << 1) | (slot.octets[2] & 0x01));
            return &slot;
        }
    }
    return nullptr;
}

// Queues a waiting control frame first, then at most one I-frame, then a waiting UI frame. The
// I-frame carries N(R), so it also acknowledges received data and lapm_rx_iframe can be cleared.
// T401 starts again with each I-frame or UI frame.
void lapm_tx_hdlc_frame() {
    try_queue(lapm_control_frame);
    if (lapm_state == LAPM_DATA && !dce_tx_busy() && !lapm_remote_busy) {
        if (auto* slot = lapm_next_tx_rframe()) {
            io_tx_hdlc_frame(static_cast<std::uint8_t>(slot->length), slot->octets);
            lapm_reset_timer();
            lapm_rx_iframe = 0;
        }
    }
    if (lapm_ui_frame.pending && !dce_tx_busy()) {
        try_queue(lapm_ui_frame);
        lapm_reset_timer();
    }
}

// -------------------------------------------------------- receive delivery

void lapm_free_rx_slot(lapm_rx_slot& slot) {
    slot.state = 0;
    slot.length = 0;
    slot.remaining = 0;
}

int lapm_stored_frames() {
    int n = 0;
    for (const auto& slot : lapm_receive_queue) n += slot.state != 0 ? 1 : 0;
    return n;
}

lapm_rx_slot* lapm_free_queue_slot() {
    for (auto& slot : lapm_receive_queue)
        if (slot.state == 0) return &slot;
    return nullptr;
}

void lapm_copy_rx_slot(lapm_rx_slot& to, const lapm_rx_slot& from, std::uint8_t state) {
    to.state = state;
    to.length = from.length;
    to.remaining = from.remaining;
    // Only the octets in use are copied; those beyond the length keep their old contents.
    std::memcpy(to.octets, from.octets, from.length);
}

// A partly delivered frame goes first because V(R) already counts it: its remaining octets precede
// those of the expected frame.
lapm_rx_slot* lapm_queued_frame(std::uint8_t (*sequence)(const std::uint8_t* octets), std::uint8_t expected) {
    for (auto& slot : lapm_receive_queue)
        if (slot.state == 2) return &slot;
    for (auto& slot : lapm_receive_queue)
        if (slot.state == 1 && sequence(slot.octets) == expected) return &slot;
    return nullptr;
}

// `decode` must free the slot when it returns nonzero, or `next` could offer the same one for
// ever. A zero means that the computer's ring is full, and the backlog stays for a later tick.
void lapm_serve_queue(lapm_rx_slot* (*next)(), std::uint8_t (*decode)(lapm_rx_slot&)) {
    for (;;) {
        lapm_rx_slot* slot = next();
        if (slot == nullptr) {
            for (auto& s : lapm_receive_queue) lapm_free_rx_slot(s);
            lapm_iframe_on_queue = 0;
            return;
        }
        if (!decode(*slot)) return;
    }
}

void lapm_deliver_plain(lapm_rx_slot& slot) {
    std::uint8_t copy[LAPM_MAX_FRAME];
    const std::uint8_t* from = slot.octets + (slot.length - slot.remaining);
    auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(io_get_dte_tx_count(), slot.remaining));
    std::uint8_t mask = seven_bit_parity() ? 0x7F : 0xFF;
    for (std::uint16_t i = 0; i < n; ++i) copy[i] = from[i] & mask;
    io_dte_tx_write(copy, n);
    slot.remaining = static_cast<std::uint16_t>(slot.remaining - n);
}

// Returns 1 when the slot is used up, by delivery or by being dropped, and 0 when octets remain.
// State 2 marks a frame already counted, so a later call carries on delivering and does not
// advance V(R) twice.
std::uint8_t lapm_decode_iframe(lapm_rx_slot& slot) {
    if (slot.state == 1) {
        ++x_status.rx_frames;
        auto ns = static_cast<std::uint8_t>(slot.octets[1] >> 1);
        std::uint8_t ahead = seq(ns - lapm_vr);
        if (ahead != 0) {
            // Up to k behind V(R) is a repetition; anything else is ahead of
            // a lost frame.
            if (ahead < 128 - lapm_rx_k && !lapm_reject_sent && !lapm_local_busy) {
                lapm_send_control_frame(LAPM_REJ, 0, 0);
                ++x_status.rx_frame_errors;
                lapm_reject_sent = 1;
            }
            lapm_free_rx_slot(slot);
            return 1;
        }
        lapm_reject_sent = 0;
        lapm_vr = seq(lapm_vr + 1);
        slot.remaining = static_cast<std::uint16_t>(slot.length - LAPM_I_HEADER);
        slot.state = 2;
    }
    deliver(slot);
    if (slot.remaining == 0) {
        lapm_free_rx_slot(slot);
        return 1;
    }
    return 0;
}

// Delivers the backlog first, then takes the new frame, if there is one. It also runs in ticks
// without a new frame, which is how the queue drains as the computer makes room.
void lapm_process_iframe() {
    if (lapm_iframe_on_queue) lapm_serve_queue(next_queued_frame, lapm_decode_iframe);
    auto& f = lapm_receive_frame;
    if (f.state == 1 && f.length >= LAPM_I_HEADER && (f.octets[1] & 0x01) == 0) {
        if (!lapm_iframe_on_queue) {
            if (!lapm_decode_iframe(f)) {
                if (auto* slot = lapm_free_queue_slot()) lapm_copy_rx_slot(*slot, f, 2);
                lapm_iframe_on_queue = 1;
            }
        } else {
            // Behind a backlog the frame is stored undecoded, and its sequence is checked when its
            // turn comes. If no slot is free it is dropped, with V(R) unchanged, so it is not
            // acknowledged.
            if (auto* slot = lapm_free_queue_slot()) lapm_copy_rx_slot(*slot, f, 1);
            // Busy is declared at 5 stored frames of 6 slots, which leaves one for a frame already
            // on its way. It ends only at 1 or fewer, so the link does not switch between RNR and
            // RR with each frame.
            if (lapm_stored_frames() > 4) {
                lapm_local_busy = 1;
                lapm_send_control_frame(LAPM_RNR, 0, 0);
            }
        }
        lapm_clear_rx_frame();
    }
    if (lapm_local_busy && lapm_stored_frames() <= 1) {
        lapm_send_control_frame(LAPM_RR, 1, 0);
        lapm_local_busy = 0;
    }
}

// ------------------------------------------------------------------- break

void lapm_tx_break() {
    lapm_send_break(1);
    UART_stop_break();
}

void lapm_send_break(std::uint8_t brk) {
    if (brk) {
        send_brk(0x00);
        return;
    }
    // The acknowledgement is a response and carries lapm_vrb, which lapm_process_break() has just
    // set from the received BRK.
    lapm_ui_frame.octets[0] = lapm_address(0);
    lapm_ui_frame.octets[1] = LAPM_UI;
    lapm_ui_frame.octets[2] = static_cast<std::uint8_t>(BRKACK + lapm_vrb);
    lapm_ui_frame.length = 3;
    lapm_ui_frame.pending = 1;
    try_queue(lapm_ui_frame);
}

void lapm_clear_tx_carry() { tx_carry_length = 0; }

void lapm_process_break() {
    const auto& f = lapm_receive_frame;
    if (f.length < 3) return;
    std::uint8_t type = f.octets[2] & 0x7F;
    if (lapm_is_command(f.octets[0])) {
        if (type != BRK) return;
        // The acknowledgement bit is the opposite of the received one: a BRK of 0x40 is answered
        // with 0xE0, and one of 0xC0 with 0x60.
        lapm_vrb = (f.octets[2] & 0x80) ^ 0x80;
        // A destructive break restarts both ends; the acknowledgement is
        // queued after the restart so that the restart does not drop it.
        if (f.length >= 4 && (f.octets[3] & BRK_DESTRUCTIVE)) lapm_restart_link();
        lapm_send_break(0);
        UART_dce_break_on();
    } else if (type == BRKACK) {
        // Once the peer has acknowledged, the next BRK carries the other sequence bit.
        lapm_vsb ^= 0x80;
    }
}

void lapm_restart_link() {
    // These values are saved around lapm_init_variables() because they were agreed for this
    // connection, and the break bit because the BRKACK that follows a destructive break still
    // needs it.
    std::uint8_t n401 = lapm_n401;
    std::uint8_t k = lapm_k;
    std::uint8_t rx_k = lapm_rx_k;
    std::uint8_t vrb = lapm_vrb;
    lapm_init_variables();
    lapm_n401 = n401;
    lapm_k = k;
    lapm_rx_k = rx_k;
    lapm_vrb = vrb;
    v42bis_init_variables();
    lapm_state = LAPM_DATA;
}

// -------------------------------------------------------- data-state tick

void lapm_data_state() {
    lapm_rx_hdlc_frame();
    switch (lapm_rx_frame_type()) {
        case LAPM_I:
            // In on-line command mode the frame is dropped undelivered. V(R) does not move and the
            // answer at the end of the tick is RNR, so the peer still holds the data.
            if (!io_at_esc_detect) lapm_process_iframe();
            lapm_rx_iframe = 1;
            lapm_clear_rx_frame();
            break;
        case LAPM_RR:
            if (lapm_remote_busy) lapm_reset_timer();
            lapm_remote_busy = 0;
            break;
        case LAPM_RNR:
            lapm_reset_timer();
            lapm_remote_busy = 1;
            lapm_retransmit = 0;
            break;
        case LAPM_REJ:
            // The classification has already moved V(A) up to the N(R) of the REJ, so sending
            // resumes with exactly the frame the peer asked for.
            lapm_ns = lapm_va;
            lapm_reset_timer();
            ++x_status.tx_frame_errors;
            lapm_remote_busy = 0;
            break;
        case LAPM_UI: lapm_process_break(); break;
        case LAPM_DISC:
            lapm_state = LAPM_CLEARING;
            x_status.ud_termination = 95;
            for (int i = 0; i < 4; ++i) lapm_send_control_frame(LAPM_UA, 0, lapm_rx_pf);
            lapm_reset_timer();
            // The rest of the tick is skipped, so no more data is taken from the computer or sent
            // on a link that is being closed.
            return;
        case LAPM_SABME: {
            // The peer has reset the link: both ends start again from zero,
            // as after a destructive break.
            std::uint8_t pf = lapm_rx_pf;
            lapm_restart_link();
            lapm_send_control_frame(LAPM_UA, 0, pf);
            break;
        }
        case LAPM_XID:
            // A renegotiation is answered with what is in force: our
            // dictionaries and the peer's stay in step. A stray response
            // changes nothing.
            if (lapm_is_command(lapm_receive_frame.octets[0])) lapm_answer_xid_in_data_state();
            break;
        default: break;
    }
    if (!io_at_esc_detect) {
        lapm_process_iframe();
        if (v42bis_DeError) {
            // The dictionaries are out of step: restart V.42bis at both ends
            // with a destructive break.
            lapm_restart_link();
            send_brk(BRK_DESTRUCTIVE);
        }
        lapm_build_iframe();
    }
    lapm_tx_hdlc_frame();
    // A poll needs a response of its own, because our I-frames go out as commands. Without a poll,
    // a separate acknowledgement is sent only when no I-frame has carried it and the DSP ring has
    // run empty. This must follow lapm_tx_hdlc_frame(), which may have cleared lapm_rx_iframe.
    if (lapm_poll || (lapm_rx_iframe && io_get_dce_queue_count() == 0)) {
        lapm_send_control_frame(receiver_ready_frame(), 0, lapm_poll);
        lapm_poll = 0;
        lapm_rx_iframe = 0;
    }
    if (lapm_timer_expired(lapm_t401)) t401_expired();
}

// Every global of this file back to its value at program start.
void lapm_frames_reset_globals() {
    // A global added to this file needs a line here too, or its value outlives the reset. The
    // static buffer in deliver() is left out because it holds nothing from one call to the next.
    reset_value(tx_carry);
    reset_value(tx_carry_length);
    reset_value(lapm_transmit_frame);
    reset_value(lapm_receive_frame);
    reset_value(lapm_receive_queue);
    reset_value(lapm_control_frame);
    reset_value(lapm_ui_frame);
    reset_value(lapm_vs);
    reset_value(lapm_va);
    reset_value(lapm_ns);
    reset_value(lapm_vr);
    reset_value(lapm_vsb);
    reset_value(lapm_vrb);
    reset_value(lapm_remote_busy);
    reset_value(lapm_local_busy);
    reset_value(lapm_reject_sent);
    reset_value(lapm_rx_iframe);
    reset_value(lapm_iframe_on_queue);
    reset_value(lapm_poll);
    reset_value(lapm_rx_dte_char);
    reset_value(lapm_rx_pf);
    reset_value(lapm_iframe_ptr);
    reset_value(rx_begun);
}

}  // namespace modem
