// PCM intake and deframing of the 56K receive modes.
#include "controller/pcm/pcm_intake.h"
#include "controller/core/reset.h"

#include "controller/core/regs.h"
#include "controller/datalink/async_data.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/dp_task.h"
#include "controller/datapump/dsp.h"

namespace modem {

std::uint8_t io_pdm_rx_buffer[PDM_RING_SIZE];
std::uint8_t* io_pdm_rx_sptr = io_pdm_rx_buffer;
std::uint8_t* io_pdm_rx_eptr = io_pdm_rx_buffer + PDM_RING_SIZE;
std::atomic<std::uint8_t*> io_pdm_rx_wptr{io_pdm_rx_buffer};
std::atomic<std::uint8_t*> io_pdm_rx_rptr{io_pdm_rx_buffer};
std::atomic<std::uint32_t> io_pdm_rx_lost;
std::atomic<std::uint16_t> init_RBS_tick_flag;
std::atomic<std::uint8_t> RBS_tick_rx;

std::uint8_t dp_sh_buffer[DP_PCM_BUFFER_SIZE];
std::uint8_t dp_desc_buffer[DP_PCM_BUFFER_SIZE];
std::uint8_t lo_demap_data;
std::uint8_t lo_bit_ctr;
std::uint32_t descramLong;

std::uint16_t io_start_bit;
std::uint8_t io_rx_cur_byte;
std::uint8_t io_rx_ones_cnt;
std::uint8_t io_rx_sof;
std::uint8_t io_rx_byte_cnt;
std::uint8_t io_rx_byte1;
std::uint8_t io_rx_byte2;
std::uint8_t io_rx_byte3;
std::uint8_t io_rx_frame_lost;

namespace {

// Robbed-bit phase of the last accepted block; the interrupt's own.
std::uint8_t Last_rbs_tick;

ring_view<std::uint8_t> pdm_ring() {
    return {io_pdm_rx_sptr, io_pdm_rx_eptr, io_pdm_rx_rptr.load(), io_pdm_rx_wptr.load()};
}

bool put_entry(std::uint16_t entry) { return io_dce_rx_write(&entry, 1) == 1; }

// An octet of the frame in progress; the first that finds the ring full
// loses the frame.
void put_frame_entry(std::uint16_t entry) {
    if (io_rx_frame_lost == 0 && !put_entry(entry)) io_rx_frame_lost = 1;
}

}  // namespace

void io_init_pdm() {
    ring_init(io_pdm_rx_sptr, io_pdm_rx_eptr, io_pdm_rx_rptr, io_pdm_rx_wptr, io_pdm_rx_buffer, PDM_RING_SIZE);
    init_RBS_tick_flag = 1;
    // The deframers start afresh: a frame or character cut short by the
    // previous call or phase must not close with the next one's first flag.
    io_start_bit = 0;
    io_rx_cur_byte = 0;
    io_rx_ones_cnt = 0;
    io_rx_sof = 0;
    io_rx_byte_cnt = 0;
    io_rx_frame_lost = 0;
}

// One block: the count register carries the robbed-bit phase of its first
// symbol, which advances by 16 mod 6 = 4 from block to block. A block out of
// step is dropped, and so are the next ones until the phase is in step with
// the last accepted block again, which keeps the decoder's count of the
// robbed-bit positions right across the gap.
void io_dual_port_rx() {
    std::uint8_t phase = dp_int_regread(HPR_DP_COUNT);
    bool accept;
    if (init_RBS_tick_flag.load() != 0) {
        phase &= 7;
        // Only 0-5 are positions of the six-symbol cycle.
        accept = phase < 6;
        if (accept) {
            init_RBS_tick_flag = 0;
            RBS_tick_rx = phase;
        }
    } else {
        accept = phase == (Last_rbs_tick + 4) % 6;
    }
    auto ring = pdm_ring();
    if (accept && ring.room() < PDM_BLOCK) {
        // No room: the block counts as missing.
        ++io_pdm_rx_lost;
        accept = false;
    }
    if (accept) {
        Last_rbs_tick = phase;
        ring_put(ring, PDM_BLOCK, [](std::uint32_t i) { return dp_int_regread(static_cast<std::uint8_t>(HPR_DP_RX + i)); });
        io_pdm_rx_wptr = ring.w;  // once per block
    }
    (void)dp_int_regread(HPR_DP_COUNT);
}

std::uint16_t io_pdm_read(std::uint8_t* out, std::uint16_t max) {
    auto ring = pdm_ring();
    std::uint32_t n = ring_get(ring, max, [out](std::uint32_t i, std::uint8_t symbol) { out[i] = symbol; });
    io_pdm_rx_rptr = ring.r;
    return static_cast<std::uint16_t>(n);
}

std::uint16_t pack_KQ_bits(std::uint8_t nbits, std::uint32_t value, std::uint8_t* out) {
    std::uint16_t written = 0;
    std::uint64_t bits = value;
    if (nbits < 32) bits &= (std::uint64_t{1} << nbits) - 1;
    // The partial byte first.
    std::uint32_t acc = lo_demap_data;
    std::uint32_t have = lo_bit_ctr;
    std::uint64_t all = acc | (bits << have);
    std::uint32_t total = have + nbits;
    while (total >= 8) {
        out[written++] = static_cast<std::uint8_t>(all);
        all >>= 8;
        total -= 8;
    }
    lo_demap_data = static_cast<std::uint8_t>(all & ((1u << total) - 1));
    lo_bit_ctr = static_cast<std::uint8_t>(total);
    return written;
}

// ------------------------------------------------------------ deframers

void io_pdm_background(const std::uint8_t* data, std::uint16_t n) {
    if (n == 0) return;
    if (DpIdleFillChar == 0x7E) {
        io_rx_hdlc(data, n);
    } else {
        io_rx_async(data, n);
    }
}

// The last three completed octets wait in a delay line, so that the two FCS
// octets are never delivered and the last data octet leaves with the end
// flag. A frame shorter than three octets (FCS included) is a bad frame.
void io_rx_hdlc(const std::uint8_t* data, std::uint16_t n) {
    for (std::uint16_t k = 0; k < n; ++k) {
        std::uint8_t octet = data[k];
        for (int bit = 0; bit < 8; ++bit) {
            if ((octet >> bit) & 1) {
                io_rx_cur_byte |= static_cast<std::uint8_t>(io_start_bit);
                io_start_bit = static_cast<std::uint16_t>(io_start_bit << 1);
                if (++io_rx_ones_cnt == 7) {
                    // Abort.
                    if (io_rx_byte_cnt != 0) put_entry(DCE_FLAG_BAD);
                    io_rx_frame_lost = 0;
                    io_rx_ones_cnt = 0;
                    io_rx_sof = 0;
                    io_rx_byte_cnt = 0;
                }
            } else {
                // A 0 after five 1s was stuffed by the sender.
                if (io_rx_ones_cnt != 5) io_start_bit = static_cast<std::uint16_t>(io_start_bit << 1);
                if (io_rx_ones_cnt == 6) {
                    // The 0 that ends a flag.
                    if (io_rx_byte_cnt != 0) {
                        if (io_crc == 0xF0B8 && io_rx_byte_cnt >= 3 && io_rx_frame_lost == 0) {
                            put_entry(static_cast<std::uint16_t>((io_rx_byte_cnt == 3 ? 0xC000 : 0x8000) | io_rx_byte3));
                        } else {
                            put_entry(DCE_FLAG_BAD);
                        }
                    }
                    io_rx_frame_lost = 0;
                    io_rx_cur_byte = 0;
                    io_crc = 0xFFFF;
                    io_rx_byte_cnt = 0;
                    io_start_bit = 1;
                    io_rx_sof = 1;
                }
                io_rx_ones_cnt = 0;
            }
            if (io_start_bit == 0x100 && io_rx_sof != 0) {
                if (io_rx_byte_cnt < 0xFF) ++io_rx_byte_cnt;
                io_compute_crc(io_rx_cur_byte);
                if (io_rx_byte_cnt > 3) put_frame_entry(static_cast<std::uint16_t>((io_rx_byte_cnt == 4 ? DCE_FLAG_SOF : 0) | io_rx_byte3));
                io_rx_byte3 = io_rx_byte2;
                io_rx_byte2 = io_rx_byte1;
                io_rx_byte1 = io_rx_cur_byte;
                io_rx_cur_byte = 0;
                io_start_bit = 1;
            }
        }
    }
}

// The stop bit is not examined: after the eighth data bit a 1 is idle and a
// 0 the next start bit.
void io_rx_async(const std::uint8_t* data, std::uint16_t n) {
    for (std::uint16_t k = 0; k < n; ++k) {
        std::uint8_t octet = data[k];
        if (io_start_bit == 0 && octet == 0xFF) continue;
        for (int bit = 0; bit < 8; ++bit) {
            bool one = ((octet >> bit) & 1) != 0;
            if (io_start_bit == 0) {
                if (!one) io_start_bit = 1;
                continue;
            }
            if (one) io_rx_cur_byte |= static_cast<std::uint8_t>(io_start_bit);
            io_start_bit = static_cast<std::uint16_t>(io_start_bit << 1);
            if (io_start_bit == 0x100) {
                std::uint8_t ch = io_rx_cur_byte;
                if (S[19] != 0) ch &= 0x7F;
                put_entry(ch);
                io_rx_cur_byte = 0;
                io_start_bit = 0;
            }
        }
    }
}

// Every global of this file back to its value at program start.
void pcm_intake_reset_globals() {
    reset_value(io_pdm_rx_buffer);
    ring_init(io_pdm_rx_sptr, io_pdm_rx_eptr, io_pdm_rx_rptr, io_pdm_rx_wptr, io_pdm_rx_buffer, PDM_RING_SIZE);
    reset_value(io_pdm_rx_lost);
    reset_value(init_RBS_tick_flag);
    reset_value(RBS_tick_rx);
    reset_value(dp_sh_buffer);
    reset_value(dp_desc_buffer);
    reset_value(lo_demap_data);
    reset_value(lo_bit_ctr);
    reset_value(descramLong);
    reset_value(io_start_bit);
    reset_value(io_rx_cur_byte);
    reset_value(io_rx_ones_cnt);
    reset_value(io_rx_sof);
    reset_value(io_rx_byte_cnt);
    reset_value(io_rx_byte1);
    reset_value(io_rx_byte2);
    reset_value(io_rx_byte3);
    reset_value(io_rx_frame_lost);
    reset_value(Last_rbs_tick);
}

}  // namespace modem
