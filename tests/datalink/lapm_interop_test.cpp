// Our LAPM against spandsp's V.42, an independent implementation of the
// standard, over a bit line: detection, negotiation and establishment from
// both ends, then random data both ways with bit errors and lost frames.
#include <gtest/gtest.h>

// spandsp's telephony header turns lrint into a macro under C++: the
// standard headers come first and the macros go afterwards.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>
#undef lrint
#undef lrintf

#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/v42bis.h"
#include "tests/datalink/dsp_line.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

constexpr int BITS_PER_TICK = 288;  // 28 800 bit/s
constexpr std::size_t BLOCK = 64 * 1024;

// spandsp's V.42 with a block of data to send and what it received. When the
// link negotiated V.42bis, spandsp's V.42bis codes the data the way ours
// expects it.
struct Peer {
    std::unique_ptr<v42_state_t> v42 = std::make_unique<v42_state_t>();
    std::unique_ptr<v42bis_state_t> codec;
    std::vector<std::uint8_t> to_send;
    std::size_t sent = 0;
    std::vector<std::uint8_t> received;
    bool connected = false;

    Peer(bool calling, std::vector<std::uint8_t> data) : to_send(std::move(data)) {
        v42_init(v42.get(), calling ? 1 : 0, 1, get, put, this);
        v42_set_status_callback(v42.get(), status, this);
        v42_restart(v42.get());
    }
    ~Peer() {
        if (codec) v42bis_release(codec.get());
        v42_release(v42.get());
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Our direction bits: bit 0 we compress (the peer decompresses), bit 1 we
    // decompress (the peer compresses everything up front).
    void link_up() {
        connected = true;
        if (v42bis_P0 == 0) return;
        codec = std::make_unique<v42bis_state_t>();
        v42bis_init(codec.get(), V42BIS_P0_BOTH_DIRECTIONS, v42bis_N2, v42bis_N7, take_coded, this, 128,
                    take_plain, this, 1024);
        if (v42bis_P0 & 2) {
            std::vector<std::uint8_t> plain = std::move(to_send);
            to_send.clear();
            v42bis_compress(codec.get(), plain.data(), static_cast<int>(plain.size()));
            v42bis_compress_flush(codec.get());
            plain_size = plain.size();
        }
    }

    std::size_t plain_size = 0;
    std::size_t expected_size() const { return codec && (v42bis_P0 & 2) ? plain_size : to_send.size(); }

    static int get(void* user, std::uint8_t* msg, int max) {
        auto* p = static_cast<Peer*>(user);
        int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(max), p->to_send.size() - p->sent));
        std::memcpy(msg, p->to_send.data() + p->sent, static_cast<std::size_t>(n));
        p->sent += static_cast<std::size_t>(n);
        return n;
    }
    static void put(void* user, const std::uint8_t* msg, int len) {
        auto* p = static_cast<Peer*>(user);
        if (len <= 0) return;
        if (p->codec && (v42bis_P0 & 1)) {
            v42bis_decompress(p->codec.get(), msg, len);
            v42bis_decompress_flush(p->codec.get());
        } else {
            p->received.insert(p->received.end(), msg, msg + len);
        }
    }
    static void status(void* user, int s) {
        if (s == SIG_STATUS_LINK_CONNECTED) static_cast<Peer*>(user)->link_up();
    }
    static void take_coded(void* user, const std::uint8_t* msg, int len) {
        auto* p = static_cast<Peer*>(user);
        p->to_send.insert(p->to_send.end(), msg, msg + len);
    }
    static void take_plain(void* user, const std::uint8_t* msg, int len) {
        auto* p = static_cast<Peer*>(user);
        p->received.insert(p->received.end(), msg, msg + len);
    }
};

struct Faults {
    double bit_error_rate = 0;
    double frame_loss = 0;
};

// Whether the V.42bis codec linked here compresses at all (a stand-in may
// pass the data through).
bool codec_compresses() {
    std::uint8_t p0 = v42bis_P0;
    v42bis_P0 = 3;
    v42bis_init_variables();
    std::vector<std::uint8_t> text(1000, 'a');
    std::uint8_t field[LAPM_MAX_FRAME];
    std::uint16_t length = 0;
    std::uint16_t taken = v42bis_encode(text.data(), 1000, field, length, 128);
    v42bis_P0 = p0;
    return taken > length;
}

class LapmInterop : public datalink::DataLinkTest {
protected:
    void SetUp() override {
        DataLinkTest::SetUp();
        line = datalink::DspLine{};
        to_peer = datalink::BitErrors{7};
        to_us = datalink::BitErrors{8};
        line.attach(*dp);
        computer = datalink::ComputerSide{};
        computer.to_send = datalink::random_bytes(BLOCK, 1);
    }

    // Our end of a call; S57 bit 1 allows compression.
    void start(bool originate, std::uint8_t s57) {
        x_modem_state = MODEM_ON_LINE;
        x_modem_originate = originate ? 1 : 0;
        x_line_rate = 16;
        S[56] = 6;
        S[57] = s57;
        S[44] = 1;  // protocol in the CONNECT text
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
        ASSERT_EQ(io_state, IO_LAPM);
    }

    // Ticks of the controller and the line until both ends have everything,
    // at most `ticks`. Faults start once the link is up.
    void transfer(Peer& peer, const Faults& faults, int ticks) {
        for (int i = 0; i < ticks; ++i) {
            tick();
            computer.pump();
            bool up = peer.connected && computer.connected;
            line.tx_frame_loss = line.rx_frame_loss = up ? faults.frame_loss : 0;
            to_peer.set_rate(up ? faults.bit_error_rate : 0);
            to_us.set_rate(up ? faults.bit_error_rate : 0);
            for (int b = 0; b < BITS_PER_TICK; ++b) {
                v42_rx_bit(peer.v42.get(), to_peer(line.tx_bit()));
                line.rx_bit(to_us(v42_tx_bit(peer.v42.get())));
            }
            if (up && computer.received.size() >= peer.expected_size() &&
                peer.received.size() >= computer.to_send.size())
                break;
        }
    }

    datalink::DspLine line;
    datalink::ComputerSide computer;
    datalink::BitErrors to_peer{7};
    datalink::BitErrors to_us{8};
};

TEST_F(LapmInterop, EstablishesAndCarriesDataBothWays) {
    struct Case {
        const char* name;
        bool we_originate;
        Faults faults;
    } cases[] = {
        {"we originate, clean line", true, {}},
        {"we answer, clean line", false, {}},
        {"we originate, bit errors and lost frames", true, {2e-5, 0.02}},
        {"we answer, bit errors and lost frames", false, {2e-5, 0.02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Peer peer(!c.we_originate, datalink::random_bytes(BLOCK, 2));
        start(c.we_originate, 0);
        transfer(peer, c.faults, 30000);
        EXPECT_TRUE(peer.connected);
        EXPECT_EQ(computer.banner, "\r\nCONNECT 28800 V42\r\n");
        EXPECT_EQ(lapm_state, LAPM_DATA);
        EXPECT_EQ(x_modem_ec, 1u);
        EXPECT_EQ(lapm_n401, 128);
        EXPECT_TRUE(computer.received == peer.to_send) << computer.received.size() << " of " << peer.to_send.size();
        EXPECT_TRUE(peer.received == computer.to_send) << peer.received.size() << " of " << computer.to_send.size();
        if (c.faults.frame_loss > 0) {
            EXPECT_GT(line.frames_lost, 0);
            EXPECT_GT(line.frames_bad, 0);
            EXPECT_GT(x_status.rx_frame_errors, 0);
        }
    }
}

TEST_F(LapmInterop, NegotiatesV42bisAndCarriesCompressedData) {
    if (!codec_compresses()) GTEST_SKIP() << "the V.42bis codec linked here passes data through";
    for (bool we_originate : {true, false}) {
        SCOPED_TRACE(we_originate ? "we originate" : "we answer");
        SetUp();
        // Text compresses; the peer's copy is English-like too.
        std::string text;
        while (text.size() < BLOCK) text += "the quick brown fox jumps over the lazy dog, again and again. ";
        computer.to_send.assign(text.begin(), text.begin() + BLOCK);
        Peer peer(!we_originate, std::vector<std::uint8_t>(text.rbegin(), text.rbegin() + BLOCK));
        std::vector<std::uint8_t> peer_plain = peer.to_send;
        start(we_originate, 2);
        transfer(peer, {2e-5, 0.01}, 30000);
        EXPECT_EQ(x_modem_ec, 2u);
        EXPECT_EQ(computer.banner, "\r\nCONNECT 28800 V42bis\r\n");
        EXPECT_NE(v42bis_P0, 0);
        EXPECT_TRUE(computer.received == peer_plain) << computer.received.size() << " of " << peer_plain.size();
        EXPECT_TRUE(peer.received == computer.to_send) << peer.received.size() << " of " << computer.to_send.size();
    }
}

}  // namespace
