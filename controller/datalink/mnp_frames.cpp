// MNP frames and the data phase: octet and HDLC framing, the octet-framing
// receiver with its CRC, frame classification, link-transfer frames out of
// the transmit slots and into the computer through the receive queue (through
// MNP 5 when it is on), acknowledgement with credits, attention, and the
// data-state tick.
#include <algorithm>
#include <cstring>

#include "controller/core/diagnostics.h"
#include "controller/core/reset.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/mnp.h"
#include "controller/datalink/mnp5.h"

namespace modem {

std::uint8_t mnp_owed_control_frames;

namespace {

constexpr std::uint8_t SYN = 0x16;
constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;

// Free transmit entries a frame needs: the longest frame with every octet a
// doubled DLE and the framing around it; one HDLC frame.
constexpr std::uint32_t OCTET_FRAME_ROOM = 530;
constexpr std::uint32_t HDLC_FRAME_ROOM = LAPM_MAX_FRAME;

constexpr std::uint8_t LT_FIXED_HEADER = 3;  // LI 2, type, sequence
constexpr std::uint8_t LT_LONG_HEADER = 5;   // LI 4, type, 0x01, 0x01, sequence
constexpr std::uint16_t DECODE_ROOM = 256;   // what one MNP 5 octet may deliver
constexpr std::uint16_t LA_EVERY_MS = 3000;
constexpr std::uint16_t RETRANSMIT_MS = 5000;
constexpr std::uint8_t RETRANSMIT_GIVE_UP = 12;

enum : std::uint32_t { HUNT, GOT_SYN, GOT_DLE, IN_FRAME, IN_FRAME_DLE, CRC_LOW, CRC_HIGH };

// The octet-framing receiver's running CRC, the low CRC octet received, and
// whether the octet before the current one was SYN / the stored DLE followed
// a SYN.
std::uint16_t rx_crc;
std::uint8_t rx_crc_low;
bool rx_after_syn;
bool rx_dle_after_syn;

std::uint8_t seq_distance(std::uint8_t to, std::uint8_t from) { return static_cast<std::uint8_t>(to - from); }

bool seven_bit_parity() { return S[19] != 0 && S[13] == 7; }

// The header length of a link-transfer frame, from its LI; 0 when it is
// neither form.
std::uint8_t lt_header(const std::uint8_t* o, std::uint16_t length) {
    if (length >= LT_FIXED_HEADER && o[0] == LT_FIXED_HEADER - 1) return LT_FIXED_HEADER;
    if (length >= LT_LONG_HEADER && o[0] == LT_LONG_HEADER - 1) return LT_LONG_HEADER;
    return 0;
}

std::uint8_t lt_sequence(const std::uint8_t* o) {
    std::uint8_t header = lt_header(o, LAPM_MAX_FRAME);
    return header != 0 ? o[header - 1] : 0;
}

void abandon_octet_frame() {
    lapm_receive_frame.length = 0;
    lapm_receive_frame.state = 0;
}

void start_octet_frame() {
    abandon_octet_frame();
    rx_crc = 0;
    rx_after_syn = false;
    mnp_rx_octet_state = IN_FRAME;
}

// One received octet; true when it completed a frame with a good CRC.
bool octet_receiver_step(std::uint8_t octet) {
    auto& f = lapm_receive_frame;
    switch (mnp_rx_octet_state) {
        case HUNT: mnp_rx_octet_state = octet == SYN ? GOT_SYN : HUNT; return false;
        case GOT_SYN: mnp_rx_octet_state = octet == DLE ? GOT_DLE : octet == SYN ? GOT_SYN : HUNT; return false;
        case GOT_DLE:
            if (octet == STX) start_octet_frame();
            else mnp_rx_octet_state = octet == SYN ? GOT_SYN : HUNT;
            return false;
        case IN_FRAME:
            if (f.length >= LAPM_MAX_FRAME) {  // too long for the buffer: not a frame of ours
                abandon_octet_frame();
                mnp_rx_octet_state = octet == SYN ? GOT_SYN : HUNT;
                return false;
            }
            f.octets[f.length++] = octet;
            if (octet == DLE) {
                rx_dle_after_syn = rx_after_syn;
                mnp_rx_octet_state = IN_FRAME_DLE;
            } else {
                rx_crc = mnp_crc(octet, rx_crc);
                rx_after_syn = octet == SYN;
            }
            return false;
        case IN_FRAME_DLE:
            rx_after_syn = false;
            if (octet == DLE) {
                rx_crc = mnp_crc(DLE, rx_crc);
                mnp_rx_octet_state = IN_FRAME;
            } else if (octet == ETX) {
                --f.length;
                rx_crc = mnp_crc(ETX, rx_crc);
                mnp_rx_octet_state = CRC_LOW;
            } else if (octet == STX && rx_dle_after_syn) {
                start_octet_frame();
            } else {
                abandon_octet_frame();
                mnp_rx_octet_state = octet == SYN ? GOT_SYN : HUNT;
            }
            return false;
        case CRC_LOW:
            rx_crc_low = octet;
            mnp_rx_octet_state = CRC_HIGH;
            return false;
        default:
            if (static_cast<std::uint16_t>(rx_crc_low | octet << 8) == rx_crc) {
                f.state = 1;
                mnp_rx_octet_state = HUNT;
                return true;
            }
            abandon_octet_frame();
            mnp_rx_octet_state = octet == SYN ? GOT_SYN : octet == DLE && rx_crc_low == SYN ? GOT_DLE : HUNT;
            return false;
    }
}

// The frame octets as DCE entries in octet framing: SYN DLE STX, the octets
// with every DLE doubled, DLE ETX and the CRC low octet first. The caller has
// made sure of the room.
void put_octet_frame(const std::uint8_t* octets, std::uint16_t n) {
    std::uint16_t entries[2 * LAPM_MAX_FRAME + 7];
    std::uint32_t k = 0;
    std::uint16_t crc = 0;
    entries[k++] = SYN;
    entries[k++] = DLE;
    entries[k++] = STX;
    for (std::uint16_t i = 0; i < n; ++i) {
        entries[k++] = octets[i];
        if (octets[i] == DLE) entries[k++] = DLE;
        crc = mnp_crc(octets[i], crc);
    }
    crc = mnp_crc(ETX, crc);
    entries[k++] = DLE;
    entries[k++] = ETX;
    entries[k++] = static_cast<std::uint8_t>(crc);
    entries[k++] = static_cast<std::uint8_t>(crc >> 8);
    io_dce_tx_write(entries, k);
    io_start_dce_transmit();
}

// A link-transfer frame went on the line.
void lt_sent(const lapm_tx_slot& slot) {
    lapm_reset_timer();
    --mnp_sk;
    mnp_ns = lt_sequence(slot.octets);
}

// LR parameters into the peer variables, from octet 3 to the end of the
// header; false when a known parameter has the wrong length or runs past the
// end.
bool read_lr_parameters() {
    const auto& f = lapm_receive_frame;
    const std::uint8_t* o = f.octets;
    mnp_rx_framing_mode = mnp_rx_k = 0;
    mnp_rx_data_opt_flag = mnp_rx_stream_opt_flag = mnp_rx_fixed_field_opt_flag = mnp_rx_data_compression = 0;
    int end = std::min<int>(f.length, o[0] + 1);
    for (int i = 3; i + 2 <= end;) {
        std::uint8_t id = o[i];
        std::uint8_t length = o[i + 1];
        if (i + 2 + length > end) return false;
        std::uint8_t v = length != 0 ? o[i + 2] : 0;
        switch (id) {
            case 1:
                if (length != 6) return false;
                break;
            case 2:
                if (length != 1) return false;
                mnp_rx_framing_mode = v;
                break;
            case 3:
                if (length != 1) return false;
                mnp_rx_k = v;
                break;
            case 4:
                if (length != 2) return false;
                break;
            case 8:
                if (length != 1) return false;
                mnp_rx_data_opt_flag = 1;
                mnp_rx_stream_opt_flag = v & 0x01;
                mnp_rx_fixed_field_opt_flag = (v >> 1) & 0x01;
                break;
            case 9:
                if (length != 1) return false;
                mnp_rx_data_compression = v & 0x01;
                break;
            default: break;
        }
        i += 2 + length;
    }
    return true;
}

// An LA: the acknowledged sequence frees its slots, the credit sets what may
// still be sent. One outside the frames on the line is not used.
std::uint8_t take_la() {
    const auto& f = lapm_receive_frame;
    const std::uint8_t* o = f.octets;
    std::uint8_t acked;
    std::uint8_t credit;
    if (o[0] == 3 && f.length >= 4) {
        acked = o[2];
        credit = o[3];
    } else if (o[0] == 7 && f.length >= 8) {
        acked = o[4];
        credit = o[7];
    } else {
        return MNP_NO_FRAME;
    }
    if (seq_distance(acked, mnp_last_ack) > seq_distance(mnp_ns, mnp_last_ack)) return MNP_NO_FRAME;
    if (acked != mnp_last_ack) {
        // Only progress restarts the retransmission timer: the peer's
        // periodic LA for an older frame must not keep a lost frame from
        // being sent again.
        for (auto& slot : lapm_transmit_frame)
            if (slot.state == 1 && seq_distance(lt_sequence(slot.octets), mnp_last_ack) - 1u <
                                       seq_distance(acked, mnp_last_ack))
                slot.state = 0;
        mnp_last_ack = acked;
        lapm_retransmit = 0;
        lapm_reset_timer();
    }
    if (credit == 0) {
        lapm_remote_busy = 1;
        mnp_sk = 0;
    } else {
        std::uint8_t outstanding = seq_distance(mnp_ns, acked);
        mnp_sk = credit > outstanding ? static_cast<std::uint8_t>(credit - outstanding) : 0;
        lapm_remote_busy = 0;
    }
    return MNP_LA;
}

std::uint8_t take_lt() {
    auto& f = lapm_receive_frame;
    if (lt_header(f.octets, f.length) == 0) {
        lapm_clear_rx_frame();
        return MNP_NO_FRAME;
    }
    if (mnp_state != MNP_DATA) {  // not before the link is up
        lapm_clear_rx_frame();
        return MNP_LT;
    }
    if (lapm_local_busy) {
        lapm_clear_rx_frame();
        return MNP_NO_FRAME;
    }
    // In on-line command mode the frame is not taken: the credit is 0 and
    // the peer sends it again later.
    if (io_at_esc_detect) lapm_clear_rx_frame();
    else mnp_process_lt_frame();
    return MNP_LT;
}

void take_ln() {
    const std::uint8_t* o = lapm_receive_frame.octets;
    mnp_vra = static_cast<std::uint8_t>(o[4] + 1);
    // A restart clears the pending frames, so it goes before the answer.
    if (o[7] == 1) mnp_restart_link();
    mnp_tx_control_frame(MNP_LNA);
    UART_dce_break_on();
}

// Octets of a received link-transfer frame to the computer, at most the DTE
// transmit ring's room; the rest stays in the slot.
void deliver(lapm_rx_slot& slot) {
    const std::uint8_t* from = slot.octets + (slot.length - slot.remaining);
    if (mnp_data_compression) {
        std::uint16_t i = 0;
        while (i < slot.remaining && io_get_dte_tx_count() >= DECODE_ROOM) mnp5_decode(from[i++]);
        slot.remaining = static_cast<std::uint16_t>(slot.remaining - i);
        if (slot.remaining == 0) mnp5_decode_frame_end();
        return;
    }
    lapm_deliver_plain(slot);
}

bool partly_delivered_frame_waits() {
    for (const auto& slot : lapm_receive_queue)
        if (slot.state == 2) return true;
    return false;
}

std::uint8_t announced_credit() { return lapm_local_busy || io_at_esc_detect ? 0 : mnp_rk; }

std::uint8_t owed_bit(std::uint8_t type) { return static_cast<std::uint8_t>(1u << type); }

// The control-frame slot holds one frame. An LN, LNA or LD waiting in it
// for room on the line must not be overwritten: an LA asked for meanwhile
// is owed and built once the waiting frame has gone (with the sequence and
// credit then in force), and an LN and an LNA both go, one after the other.
// An LD ends the link and goes before anything else; a newer frame of the
// type waiting replaces it. True when type may be built into the slot now.
bool control_frame_slot_free_for(std::uint8_t type) {
    const auto& c = lapm_control_frame;
    if (type == MNP_LD) {
        mnp_owed_control_frames = 0;
        return true;
    }
    if (!c.pending || c.length < 2) return true;
    const std::uint8_t held = c.octets[1];
    if (held == type) return true;
    if (held == MNP_LD) return false;
    if (type == MNP_LA || held != MNP_LA) {
        mnp_owed_control_frames |= owed_bit(type);
        return false;
    }
    // An LN or LNA takes the place of a waiting LA, which follows it.
    mnp_owed_control_frames |= owed_bit(MNP_LA);
    return true;
}

// After the slot's frame has gone: the next owed frame, an attention frame
// before an LA.
void build_owed_control_frame() {
    for (std::uint8_t type : {MNP_LN, MNP_LNA, MNP_LA}) {
        if ((mnp_owed_control_frames & owed_bit(type)) == 0) continue;
        mnp_owed_control_frames = static_cast<std::uint8_t>(mnp_owed_control_frames & ~owed_bit(type));
        mnp_build_control_frame(type);
        return;
    }
}

}  // namespace

// ---------------------------------------------------------------- framing

std::uint16_t mnp_crc(std::uint8_t octet, std::uint16_t crc) {
    crc ^= octet;
    for (int b = 0; b < 8; ++b) crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    return crc;
}

std::uint8_t mnp_read_octet_from_dce_buf() {
    if (lapm_receive_frame.state == 1 && lapm_receive_frame.length != 0) return 1;
    std::uint16_t entry;
    while (io_read_dce_fifo(1, &entry) == 1)
        if (octet_receiver_step(static_cast<std::uint8_t>(entry))) return 1;
    return 0;
}

void mnp_rx_data() {
    if (mnp_negotiated_mode == 2 || mnp_first_lt_flag) mnp_read_octet_from_dce_buf();
    else lapm_rx_hdlc_frame();
}

void mnp_send() {
    if (mnp_hdlc_on) mnp_tx_hdlc_frame();
    else mnp_tx_octet_frame();
}

void mnp_tx_octet_frame() {
    if (io_get_dce_tx_count() < OCTET_FRAME_ROOM) return;
    if (lapm_ui_frame.pending) {
        put_octet_frame(lapm_ui_frame.octets, lapm_ui_frame.length);
        lapm_ui_frame.pending = 0;
    } else if (lapm_control_frame.pending) {
        put_octet_frame(lapm_control_frame.octets, lapm_control_frame.length);
        lapm_control_frame.pending = 0;
        build_owed_control_frame();
    } else if (!lapm_remote_busy) {
        if (auto* slot = mnp_next_tx_rframe()) {
            put_octet_frame(slot->octets, slot->length);
            lt_sent(*slot);
        }
    }
}

void mnp_tx_hdlc_frame() {
    if (io_get_dce_tx_count() < HDLC_FRAME_ROOM) return;
    if (lapm_control_frame.pending) {
        io_tx_hdlc_frame(lapm_control_frame.length, lapm_control_frame.octets);
        lapm_control_frame.pending = 0;
        build_owed_control_frame();
    } else if (!lapm_remote_busy) {
        if (auto* slot = mnp_next_tx_rframe()) {
            io_tx_hdlc_frame(static_cast<std::uint8_t>(slot->length), slot->octets);
            lt_sent(*slot);
        }
    }
}

// ------------------------------------------------------------ frames out

void mnp_build_lr_frame() {
    auto& f = lapm_ui_frame;
    std::uint8_t* o = f.octets;
    int n = 0;
    const std::uint8_t fixed[] = {0, 0x01, 0x02, 0x01, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF,
                                  0x02, 0x01, mnp_framing_mode, 0x03, 0x01, mnp_k, 0x04, 0x02, 0x40, 0x00};
    std::memcpy(o, fixed, sizeof fixed);
    n += sizeof fixed;
    if (mnp_data_opt_flag) {
        o[n++] = 0x08;
        o[n++] = 0x01;
        o[n++] = static_cast<std::uint8_t>(mnp_stream_opt_flag | mnp_fixed_field_opt_flag << 1);
    }
    if (mnp_data_compression) {
        o[n++] = 0x09;
        o[n++] = 0x01;
        o[n++] = 0x01;
    }
    o[0] = static_cast<std::uint8_t>(n - 1);
    f.length = static_cast<std::uint8_t>(n);
    f.pending = 1;
}

void mnp_build_control_frame(std::uint8_t type) {
    auto& c = lapm_control_frame;
    if (!control_frame_slot_free_for(type)) return;
    std::uint8_t* o = c.octets;
    switch (type) {
        case MNP_LA:
            if (mnp_fixed_field_opt_flag) {
                const std::uint8_t la[] = {3, MNP_LA, static_cast<std::uint8_t>(mnp_vr - 1), announced_credit()};
                std::memcpy(o, la, sizeof la);
                c.length = sizeof la;
            } else {
                const std::uint8_t la[] = {7, MNP_LA, 1, 1, static_cast<std::uint8_t>(mnp_vr - 1), 2, 1,
                                           announced_credit()};
                std::memcpy(o, la, sizeof la);
                c.length = sizeof la;
            }
            break;
        case MNP_LN: {
            const std::uint8_t ln[] = {7, MNP_LN, 1, 1, mnp_vsa, 2, 1, mnp_attention_type};
            std::memcpy(o, ln, sizeof ln);
            c.length = sizeof ln;
            break;
        }
        case MNP_LNA: {
            const std::uint8_t lna[] = {4, MNP_LNA, 1, 1, static_cast<std::uint8_t>(mnp_vra - 1)};
            std::memcpy(o, lna, sizeof lna);
            c.length = sizeof lna;
            break;
        }
        default: {
            const std::uint8_t ld[] = {4, MNP_LD, 1, 1, mnp_disconnect_code};
            std::memcpy(o, ld, sizeof ld);
            c.length = sizeof ld;
            break;
        }
    }
    c.pending = 1;
}

void mnp_tx_control_frame(std::uint8_t type) {
    mnp_build_control_frame(type);
    mnp_send();
}

void mnp_tx_la(std::uint8_t sequence, std::uint8_t credit) {
    mnp_build_control_frame(MNP_LA);
    auto& c = lapm_control_frame;
    // Owed behind another frame, the LA goes later with the values then in
    // force.
    if (c.octets[1] == MNP_LA) {
        c.octets[c.length == 4 ? 2 : 4] = sequence;
        c.octets[c.length - 1] = credit;
    }
    mnp_send();
}

lapm_tx_slot* mnp_next_tx_wframe() {
    int slots = std::min<int>(mnp_k, LAPM_TX_SLOTS);
    for (int i = 0; i < slots; ++i) {
        auto& slot = lapm_transmit_frame[i];
        if (slot.state != 0) continue;
        std::uint8_t* o = slot.octets;
        if (mnp_fixed_field_opt_flag) {
            o[0] = LT_FIXED_HEADER - 1;
            o[1] = MNP_LT;
            o[2] = mnp_vs;
        } else {
            o[0] = LT_LONG_HEADER - 1;
            o[1] = MNP_LT;
            o[2] = 1;
            o[3] = 1;
            o[4] = mnp_vs;
        }
        slot.length = 0;
        ++mnp_vs;
        return &slot;
    }
    return nullptr;
}

lapm_tx_slot* mnp_next_tx_rframe() {
    if (mnp_sk == 0) return nullptr;
    auto next = static_cast<std::uint8_t>(mnp_ns + 1);
    for (auto& slot : lapm_transmit_frame)
        if (slot.state == 1 && lt_sequence(slot.octets) == next) return &slot;
    return nullptr;
}

void mnp_build_lt_frame() {
    if (lapm_iframe_ptr == nullptr) {
        lapm_iframe_ptr = mnp_next_tx_wframe();
        if (lapm_iframe_ptr == nullptr) return;
    }
    auto& slot = *lapm_iframe_ptr;
    std::uint8_t header = lt_header(slot.octets, LAPM_MAX_FRAME);
    std::uint8_t* info = slot.octets + header;
    std::uint16_t length = slot.length;
    bool parity = seven_bit_parity();
    std::uint8_t c;
    if (mnp_data_compression) {
        while (length + MNP5_MAX_CHAR_AND_FLUSH_OCTETS <= mnp_max_info_octets && io_get_dte_rx_char(&c))
            mnp5_encode(parity ? x_parity(c) : c, info, length);
        mnp5_encode_flush(info, length);
    } else {
        while (length < mnp_max_info_octets && io_get_dte_rx_char(&c)) info[length++] = parity ? x_parity(c) : c;
    }
    slot.length = length;
    if (length == 0) return;
    slot.length = static_cast<std::uint16_t>(length + header);
    slot.state = 1;
    lapm_iframe_ptr = nullptr;
    ++x_status.tx_frames;
    mnp_send();
}

// ------------------------------------------------------------- frames in

std::uint8_t mnp_rx_frame_type() {
    auto& f = lapm_receive_frame;
    if (f.state != 1 || f.length == 0) return MNP_NO_FRAME;
    if (f.length < 2) {
        lapm_clear_rx_frame();
        return MNP_NO_FRAME;
    }
    std::uint8_t type = f.octets[1];
    if (type == MNP_LT) return take_lt();
    f.state = 0;  // consumed; the octets stay readable for this tick
    switch (type) {
        case MNP_LR: return f.length >= 5 && read_lr_parameters() ? MNP_LR : MNP_NO_FRAME;
        case MNP_LD: return (f.octets[0] == 4 || f.octets[0] == 7) && f.length >= 5 ? MNP_LD : MNP_NO_FRAME;
        case MNP_LA: return take_la();
        case MNP_LN:
            if (f.length < 8) return MNP_NO_FRAME;
            take_ln();
            return MNP_LN;
        case MNP_LNA:
            if (f.length < 5) return MNP_NO_FRAME;
            if (f.octets[4] == mnp_vsa) ++mnp_vsa;
            return MNP_LNA;
        default: return MNP_UNKNOWN;
    }
}

std::uint8_t mnp_decode_lt_frame(lapm_rx_slot& slot) {
    if (slot.state == 1) {
        ++x_status.rx_frames;
        if (lt_sequence(slot.octets) != mnp_vr) {
            ++x_status.rx_frame_errors;
            lapm_free_rx_slot(slot);
            return 1;
        }
        mnp_seq_recover_flag = 1;
        slot.remaining = static_cast<std::uint16_t>(slot.length - lt_header(slot.octets, slot.length));
        slot.state = 2;
    }
    deliver(slot);
    if (slot.remaining != 0) return 0;
    ++mnp_vr;
    lapm_free_rx_slot(slot);
    return 1;
}

lapm_rx_slot* mnp_get_frame_from_queue() { return lapm_queued_frame(lt_sequence, mnp_vr); }

void mnp_process_lt_frame() {
    if (lapm_iframe_on_queue) lapm_serve_queue(mnp_get_frame_from_queue, mnp_decode_lt_frame);
    auto& f = lapm_receive_frame;
    if (f.state == 1 && f.length >= 2 && f.octets[1] == MNP_LT && lt_header(f.octets, f.length) != 0) {
        if (!lapm_iframe_on_queue) {
            if (!mnp_decode_lt_frame(f)) {
                // The computer is not keeping up: the rest waits in the
                // queue and nothing more is taken until it has gone.
                if (auto* slot = lapm_free_queue_slot()) lapm_copy_rx_slot(*slot, f, 2);
                lapm_iframe_on_queue = 1;
                lapm_local_busy = 1;
            }
        } else if (auto* slot = lapm_free_queue_slot()) {
            lapm_copy_rx_slot(*slot, f, 1);
        }
        lapm_clear_rx_frame();
    }
    // A frame still partly delivered keeps the modem busy: its sequence is
    // not acknowledged yet, and a repetition of it must not be taken.
    if (lapm_local_busy && !partly_delivered_frame_waits() && lapm_stored_frames() <= 1) {
        lapm_local_busy = 0;
        mnp_tx_control_frame(MNP_LA);
        mnp_reset_flow_timer();
    }
}

void mnp_restart_link() {
    lapm_init_variables();
    mnp_owed_control_frames = 0;
    mnp_ns = mnp_last_ack = 0;
    mnp_vs = mnp_vr = 1;
    mnp_sk = mnp_rk = mnp_k;
    mnp5_ad_frq_init();
}

// -------------------------------------------------------------- LA timer

void mnp_reset_flow_timer() { mnp_flow_timer = static_cast<std::uint16_t>(x_current_time()); }

std::uint8_t mnp_flow_timer_expired(std::uint16_t ms) {
    return static_cast<std::uint16_t>(x_current_time() - mnp_flow_timer) >= ms ? 1 : 0;
}

// ------------------------------------------------------- data-state tick

void mnp_data_state() {
    mnp_rx_data();
    std::uint8_t type = mnp_rx_frame_type();
    if (type == MNP_LD) {
        mnp_state = MNP_CLEARING;
        lapm_reset_timer();
        return;
    }
    if (!io_at_esc_detect) {
        mnp_process_lt_frame();
        mnp_build_lt_frame();
    }
    mnp_send();
    if ((type == MNP_LT && mnp_seq_recover_flag) || mnp_flow_timer_expired(LA_EVERY_MS)) {
        mnp_tx_control_frame(MNP_LA);
        mnp_seq_recover_flag = 0;
        mnp_reset_flow_timer();
    }
    if (!lapm_timer_expired(RETRANSMIT_MS)) return;
    lapm_reset_timer();
    if (lapm_remote_busy || mnp_ns == mnp_last_ack) return;
    // Everything unacknowledged goes again, with its credit back.
    mnp_sk = static_cast<std::uint8_t>(std::min(255, mnp_sk + seq_distance(mnp_ns, mnp_last_ack)));
    if (++lapm_retransmit >= RETRANSMIT_GIVE_UP) {
        mnp_state = MNP_CLEARING;
        return;
    }
    mnp_ns = mnp_last_ack;
}

// Every global of this file back to its value at program start.
void mnp_frames_reset_globals() {
    reset_value(mnp_owed_control_frames);
    reset_value(rx_crc);
    reset_value(rx_crc_low);
    reset_value(rx_after_syn);
    reset_value(rx_dle_after_syn);
}

}  // namespace modem
