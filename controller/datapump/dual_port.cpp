// The dual-port transfers between the DCE rings and the DSP's dual-port
// registers, run from the DSP interrupt: at most 6 bytes towards the DSP and
// at most 16 from it per interrupt.
#include "controller/datalink/rings.h"
#include "controller/datapump/dsp.h"

namespace modem {

namespace {

// Count byte of HPR_DP_COUNT: bits 0-4 the byte count, then the frame flags.
constexpr std::uint8_t kCountMask = 0x1F;
constexpr std::uint8_t kRaw = 0x20;        // transmit: raw octets
constexpr std::uint8_t kRxFrameStart = 0x20;  // receive: the first byte starts a frame
constexpr std::uint8_t kTxFrameStart = 0x40;  // transmit: the first byte starts a frame
constexpr std::uint8_t kRxBadEnd = 0x40;   // receive: a bad or aborted frame ends here
constexpr std::uint8_t kFrameEnd = 0x80;   // the last byte ends a frame

constexpr std::uint8_t kTxMax = 6;
constexpr std::uint8_t kRxMax = 16;  // registers 0x90-0x9F

}  // namespace

void dual_port_tx() {
    (void)dp_int_regread(0x32);
    ring_view<std::uint16_t> ring = io_dce_tx_ring();
    std::uint8_t n = 0;
    std::uint8_t flags = 0;
    if (ring.r != ring.w) {
        std::uint16_t first = *ring.r;
        std::uint16_t raw = first & DCE_FLAG_RAW;
        flags = raw ? kRaw : ((first & DCE_FLAG_SOF) ? kTxFrameStart : 0);
        // A transfer ends at the end of a frame, before the start of the next
        // one, before an octet framed otherwise than the first, or at 6 bytes.
        while (ring.r != ring.w) {
            std::uint16_t entry = *ring.r;
            dp_int_regwrite(static_cast<std::uint8_t>(HPR_DP_TX + n), static_cast<std::uint8_t>(entry));
            ++n;
            ring.r = ring.next(ring.r);
            if (entry & DCE_FLAG_EOF) {
                flags = static_cast<std::uint8_t>(flags + kFrameEnd);
                break;
            }
            if (n == kTxMax || ring.r == ring.w) break;
            std::uint16_t next = *ring.r;
            if ((next & DCE_FLAG_SOF) || (next & DCE_FLAG_RAW) != raw) break;
        }
        io_dce_tx_rptr.store(ring.r);
    }
    if (n != 0) {
        dp_int_regwrite(HPR_DP_COUNT, static_cast<std::uint8_t>(flags + n));
        dp_activity_detect = 1;
        dp_dsp_data_in_progress = 1;
    } else {
        dp_dsp_data_in_progress = 0;
        dp_int_regwrite(HPR_DP_HANDSHAKE, 1);
    }
}

void dual_port_rx() {
    std::uint8_t count = dp_int_regread(HPR_DP_COUNT);
    std::uint8_t n = count & kCountMask;
    if (n != 0) {
        dp_activity_detect = 1;
        if (n > kRxMax) n = kRxMax;
        ring_view<std::uint16_t> ring = io_dce_rx_ring();
        std::uint16_t* last = nullptr;
        bool overrun = false;
        for (std::uint8_t i = 0; i < n; ++i) {
            std::uint16_t entry = dp_int_regread(static_cast<std::uint8_t>(HPR_DP_RX + i));
            if (last == nullptr && (count & kRxFrameStart)) entry |= DCE_FLAG_SOF;
            std::uint16_t* at = ring.w;
            if (!ring.push(entry)) {
                overrun = true;
                io_dce_rx_lost += 1;
                continue;
            }
            last = at;
        }
        if (last != nullptr && (count & (kFrameEnd | kRxBadEnd))) {
            *last = static_cast<std::uint16_t>(*last | DCE_FLAG_EOF);
            if (count & kRxBadEnd) *last = static_cast<std::uint16_t>(*last | DCE_FLAG_BAD);
        }
        if (overrun) {
            // What did not fit is lost: the frame it belonged to ends bad at
            // the last octet kept.
            if (last == nullptr && !ring.empty()) last = ring.prev(ring.w);
            if (last != nullptr) *last = static_cast<std::uint16_t>(*last | DCE_FLAG_EOF | DCE_FLAG_BAD);
        }
        io_dce_rx_wptr.store(ring.w);
    }
    (void)dp_int_regread(HPR_DP_COUNT);
}

}  // namespace modem
