// Our LAPM against spandsp's V.42, an independent implementation of the
// standard, over a bit line: detection, negotiation and establishment from
// both ends, then random data both ways with bit errors and lost frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include "controller/core/diagnostics.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/lapm.h"
#include "controller/datalink/v42bis.h"
#include "platform/nt/ntkern.h"
#include "tests/datalink/dsp_line.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

constexpr int BITS_PER_TICK = 288;  // 28 800 bit/s

// spandsp's V.42 with a block of data to send and what it received.
struct Peer {
    v42_state_t* v42 = nullptr;
    std::vector<std::uint8_t> to_send;
    std::size_t sent = 0;
    std::vector<std::uint8_t> received;
    bool connected = false;

    Peer(bool calling, std::vector<std::uint8_t> data) : to_send(std::move(data)) {
        v42 = v42_init(nullptr, calling ? 1 : 0, 1, get, put, this);
        v42_set_status_callback(v42, status, this);
        v42_restart(v42);
    }
    ~Peer() { v42_free(v42); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    static int get(void* user, std::uint8_t* msg, int max) {
        auto* p = static_cast<Peer*>(user);
        int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(max), p->to_send.size() - p->sent));
        std::memcpy(msg, p->to_send.data() + p->sent, static_cast<std::size_t>(n));
        p->sent += static_cast<std::size_t>(n);
        return n;
    }
    static void put(void* user, const std::uint8_t* msg, int len) {
        auto* p = static_cast<Peer*>(user);
        if (len > 0) p->received.insert(p->received.end(), msg, msg + len);
    }
    static void status(void* user, int s) {
        if (s == SIG_STATUS_LINK_CONNECTED) static_cast<Peer*>(user)->connected = true;
    }
};

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

struct Faults {
    double bit_error_rate = 0;
    double frame_loss = 0;
};

class LapmInterop : public datalink::DataLinkTest {
protected:
    void SetUp() override {
        DataLinkTest::SetUp();
        line = datalink::DspLine{};
        line.attach(*dp);
    }

    // Starts our end of a call; S57 bit 1 allows compression.
    void start(bool originate, std::uint8_t s57 = 0) {
        x_modem_state = MODEM_ON_LINE;
        x_modem_originate = originate ? 1 : 0;
        x_line_rate = 16;
        S[56] = 6;
        S[57] = s57;
        x_send_mail(IO_MSG_CONNECT, TASK_IO, 0, 0);
        ASSERT_EQ(io_state, IO_LAPM);
    }

    // One tick of the controller and of the line. Our computer keeps writing
    // its data and reads everything that arrives.
    void step(Peer& peer, const Faults& faults) {
        tick();
        if (connected && ours_sent < ours.size()) {
            auto room = static_cast<std::size_t>(4096 - 1 - UART_CommWriteCount());
            auto n = std::min(room, ours.size() - ours_sent);
            UART_CommWriteString(ours.data() + ours_sent, static_cast<std::uint16_t>(n));
            ours_sent += n;
        }
        std::string text = computer_reads();
        if (!connected) {
            banner += text;
            auto found = banner.find("CONNECT");
            auto end = found == std::string::npos ? found : banner.find("\r\n", found);
            if (end != std::string::npos) {
                connected = true;
                text = banner.substr(end + 2);
            } else {
                text.clear();
            }
        }
        ours_received.insert(ours_received.end(), text.begin(), text.end());
        std::bernoulli_distribution flip(peer.connected ? faults.bit_error_rate : 0);
        for (int i = 0; i < BITS_PER_TICK; ++i) {
            int ours_bit = line.tx_bit() ^ (flip(noise) ? 1 : 0);
            v42_rx_bit(peer.v42, ours_bit);
            int theirs = v42_tx_bit(peer.v42) ^ (flip(noise) ? 1 : 0);
            line.rx_bit(theirs);
        }
    }

    // Runs until both ends have everything, at most `ticks`.
    void transfer(Peer& peer, const Faults& faults, int ticks) {
        for (int i = 0; i < ticks; ++i) {
            if (peer.connected && connected) {
                line.tx_frame_loss = line.rx_frame_loss = faults.frame_loss;
            }
            step(peer, faults);
            if (ours_received.size() >= peer.to_send.size() && peer.received.size() >= ours.size()) break;
        }
    }

    datalink::DspLine line;
    std::mt19937 noise{7};
    std::vector<std::uint8_t> ours;
    std::size_t ours_sent = 0;
    std::vector<std::uint8_t> ours_received;
    std::string banner;
    bool connected = false;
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
        ours = random_bytes(64 * 1024, 1);
        ours_sent = 0;
        ours_received.clear();
        banner.clear();
        connected = false;
        Peer peer(!c.we_originate, random_bytes(64 * 1024, 2));
        start(c.we_originate);
        transfer(peer, c.faults, 60000);
        EXPECT_TRUE(peer.connected);
        EXPECT_NE(banner.find("CONNECT"), std::string::npos) << rig::escape(banner);
        EXPECT_EQ(lapm_state, LAPM_DATA);
        EXPECT_EQ(x_modem_ec, 1u);
        EXPECT_TRUE(ours_received == peer.to_send) << ours_received.size() << " of " << peer.to_send.size();
        EXPECT_TRUE(peer.received == ours) << peer.received.size() << " of " << ours.size();
        printf("DBG %s: sent %d recv %d bad %d lost %d rej %u retr %u t %u n401 %d k %d p0 %d\n", c.name, line.frames_sent, line.frames_received, line.frames_bad, line.frames_lost, x_status.rx_frame_errors, x_status.ec_retransmits, x_current_time(), lapm_n401, lapm_k, v42bis_P0);
        if (c.faults.frame_loss > 0) {
            EXPECT_GT(line.frames_lost, 0);
            EXPECT_GT(line.frames_bad, 0);
        }
    }
}

}  // namespace
