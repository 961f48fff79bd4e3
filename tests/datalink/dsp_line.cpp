/*
 * Simulates both ends around the controller's data path: a line model that turns ring entries into
 * bits and back, a computer that exchanges bytes through the serial side, and a noise source.
 * Sending is pulled: a request for a bit refills a small bit queue from the transmit ring when it
 * has run dry. Receiving is pushed: each line bit advances a start-stop or HDLC decoder, which
 * writes entries to the receive ring once a character or frame is complete. Both directions share
 * the current framing and the random generator behind frame loss.
 */
#include "tests/datalink/dsp_line.h"

#include <algorithm>

#include "controller/datalink/rings.h"
#include "controller/datalink/v16550.h"
#include "controller/datapump/dp_task.h"

using namespace modem;

namespace datalink {

// Works low bit first, the order in which the octets go on the line, and inverts the result. The
// nine characters 123456789 give 0x906E.
std::uint16_t hdlc_fcs(const std::uint8_t* octets, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= octets[i];
        for (int b = 0; b < 8; ++b) crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return static_cast<std::uint16_t>(~crc);
}

void ComputerSide::pump() {
    if (connected && sent < to_send.size()) {
        // One slot of the ring stays unused, so an empty ring takes DTE_RX_SIZE - 1 bytes.
        auto room = static_cast<std::size_t>(DTE_RX_SIZE - 1 - UART_CommWriteCount());
        auto n = std::min(room, to_send.size() - sent);
        UART_CommWriteString(to_send.data() + sent, static_cast<std::uint16_t>(n));
        sent += n;
    }
    std::string text;
    while (io_dte_tx_rptr != io_dte_tx_wptr) text.push_back(static_cast<char>(V16550_Read_RBR()));
    // The CONNECT line can arrive split over several calls, so text gathers in banner until its
    // line end is there; whatever follows in the same read is already data.
    if (!connected) {
        banner += text;
        auto found = banner.find("CONNECT");
        auto end = found == std::string::npos ? found : banner.find("\r\n", found);
        if (end == std::string::npos) return;
        connected = true;
        text = banner.substr(end + 2);
        banner.resize(end + 2);
    }
    received.insert(received.end(), text.begin(), text.end());
}

void BitErrors::set_rate(double rate) {
    // Setting the same rate again must not redraw the distance, or frequent calls would keep
    // moving the next error.
    if (rate == rate_) return;
    rate_ = rate;
    until_ = rate > 0 ? std::geometric_distribution<long>(rate)(random_) : -1;
}

int BitErrors::operator()(int bit) {
    if (until_ < 0) return bit;
    // With until_ at 2, two bits pass unchanged and the third is flipped.
    if (until_-- > 0) return bit;
    until_ = std::geometric_distribution<long>(rate_)(random_);
    return bit ^ 1;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

// The handlers capture this object, so it must stay in place while the recorder can call them. A
// new framing applies from the next refill; bits already queued go out as built.
void DspLine::attach(rig::MailRecorder& dp) {
    dp.script(DP_MSG_ASYNC8_MODE, [this](const rig::Mail&) {
        framing = Framing::start_stop;
        return 0u;
    });
    dp.script(DP_MSG_ASYNC_MODE2, [this](const rig::Mail&) {
        framing = Framing::start_stop;
        return 0u;
    });
    dp.script(DP_MSG_HDLC_MODE, [this](const rig::Mail&) {
        framing = Framing::hdlc;
        return 0u;
    });
    dp.script(DP_MSG_TX_EMPTY, [this](const rig::Mail& m) {
        *reinterpret_cast<std::uint8_t*>(m.p1) = tx_idle() ? 1 : 0;
        return 0u;
    });
}

bool DspLine::lose(double chance) {
    // A chance of zero draws no random number, so it leaves the generator's sequence untouched.
    return chance > 0 && std::uniform_real_distribution<double>(0, 1)(random) < chance;
}

void DspLine::push_octet(std::uint8_t octet, bool stuffed) {
    for (int b = 0; b < 8; ++b) {
        int bit = (octet >> b) & 1;
        bits_.push_back(static_cast<std::uint8_t>(bit));
        if (!stuffed) continue;
        // The run of ones carries over from one octet to the next: a stuffed 0xFF goes out as
        // 111110111 and leaves a run of three.
        ones_out_ = bit ? ones_out_ + 1 : 0;
        if (ones_out_ == 5) {
            bits_.push_back(0);
            ones_out_ = 0;
        }
    }
}

void DspLine::refill() {
    auto ring = io_dce_tx_ring();
    std::uint16_t entry;
    if (!ring.pop(entry)) {
        // An empty ring still yields bits, a flag or a mark, which ends the loop in tx_bit.
        if (framing == Framing::hdlc) push_octet(0x7E, false);
        else bits_.push_back(1);
        return;
    }
    if (entry & DCE_FLAG_RAW) {
        push_octet(static_cast<std::uint8_t>(entry), false);
    } else if (framing == Framing::start_stop) {
        bits_.push_back(0);
        push_octet(static_cast<std::uint8_t>(entry), false);
        bits_.push_back(1);
    } else if (entry & DCE_FLAG_SOF) {
        // A whole frame is in the ring: the writer queues frames whole.
        std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(entry)};
        while (!(entry & DCE_FLAG_EOF) && ring.pop(entry)) frame.push_back(static_cast<std::uint8_t>(entry));
        std::uint16_t fcs = hdlc_fcs(frame.data(), frame.size());
        frame.push_back(static_cast<std::uint8_t>(fcs));
        frame.push_back(static_cast<std::uint8_t>(fcs >> 8));
        if (lose(tx_frame_loss)) {
            ++frames_lost;
        } else {
            ++frames_sent;
            push_octet(0x7E, false);
            // Flags bypass the count, so a run left by the previous frame has to be cleared here.
            ones_out_ = 0;
            for (std::uint8_t octet : frame) push_octet(octet, true);
            push_octet(0x7E, false);
        }
    }
    // The read pointer moves only after the whole frame is taken, and for a lost frame too.
    io_dce_tx_rptr.store(ring.r);
}

int DspLine::tx_bit() {
    if (next_bit_ == bits_.size()) {
        bits_.clear();
        // A lost frame adds no bits, so refilling repeats until there are some.
        next_bit_ = 0;
        while (bits_.empty()) refill();
    }
    return bits_[next_bit_++];
}

void DspLine::rx_bit(int bit) {
    if (framing == Framing::hdlc) rx_hdlc(bit);
    else rx_start_stop(bit);
}

void DspLine::rx_start_stop(int bit) {
    if (rx_bits_ < 0) {
        if (bit == 0) {
            rx_bits_ = 0;
            rx_char_ = 0;
        }
        return;
    }
    if (rx_bits_ < 8) {
        rx_char_ = static_cast<std::uint8_t>(rx_char_ | (bit << rx_bits_));
        ++rx_bits_;
        return;
    }
    // The stop bit: a character without one is a framing error and is lost.
    if (bit == 1) {
        std::uint16_t entry = rx_char_;
        io_dce_rx_write(&entry, 1);
    }
    rx_bits_ = -1;
}

void DspLine::rx_hdlc(int bit) {
    if (bit) {
        // The count is kept until a zero comes, so further ones of the abort are discarded as
        // well.
        if (++ones_in_ >= 7) {  // abort
            frame_bits_.clear();
            return;
        }
        frame_bits_.push_back(1);
        return;
    }
    int ones = ones_in_;
    ones_in_ = 0;
    if (ones == 5) return;  // inserted zero
    if (ones != 6) {
        frame_bits_.push_back(0);
        return;
    }
    // A flag: the zero and six ones before this bit were the flag's.
    std::size_t n = frame_bits_.size() >= 7 ? frame_bits_.size() - 7 : 0;
    // The shortest frame is one octet and its FCS, 24 bits; its single entry then carries both the
    // start and the end flag.
    if (n >= 24 && n % 8 == 0) {
        std::vector<std::uint8_t> octets(n / 8);
        for (std::size_t i = 0; i < n; ++i)
            octets[i / 8] = static_cast<std::uint8_t>(octets[i / 8] | (frame_bits_[i] << (i % 8)));
        bool good = hdlc_fcs(octets.data(), octets.size() - 2) ==
                    static_cast<std::uint16_t>(octets[octets.size() - 2] | (octets.back() << 8));
        if (lose(rx_frame_loss)) {
            ++frames_lost;
        } else {
            ++frames_received;
            frames_bad += good ? 0 : 1;
            std::vector<std::uint16_t> entries;
            for (std::size_t i = 0; i + 2 < octets.size(); ++i) entries.push_back(octets[i]);
            entries.front() |= DCE_FLAG_SOF;
            entries.back() |= good ? DCE_FLAG_EOF : DCE_FLAG_EOF | DCE_FLAG_BAD;
            io_dce_rx_write(entries.data(), static_cast<std::uint32_t>(entries.size()));
        }
    }
    frame_bits_.clear();
}

}  // namespace datalink
