// A data pump for the voice tests: it takes full transmit blocks and fills
// receive blocks from a queue, answering the io task's block messages in
// their reply byte as the answering machine's streaming does.
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "tests/datalink/cidvoice/fixture.h"

namespace cidvoice {

class VoicePump {
public:
    std::vector<Bytes> taken;      // transmit blocks handed over, in order
    std::deque<Bytes> to_deliver;  // receive blocks still to come
    bool accept_tx = true;         // false: transmit blocks are refused
    bool drop_tx = false;          // true: dropped as after a handshake time-out
    std::uint8_t tx_empty = 1;     // answer to DP_MSG_TX_EMPTY

    void install(rig::MailRecorder& dp) {
        dp.script(modem::DP_MSG_VOICE_TX, [this](const rig::Mail& m) { return reply(m, tx_step()); });
        dp.script(modem::DP_MSG_VOICE_RX, [this](const rig::Mail& m) { return reply(m, rx_step()); });
        dp.script(modem::DP_MSG_VOICE_TXRX, [this](const rig::Mail& m) { return reply(m, both_step()); });
        dp.script(modem::DP_MSG_TX_EMPTY, [this](const rig::Mail& m) { return reply(m, tx_empty); });
    }

    // All transmit blocks joined.
    Bytes sent() const {
        Bytes all;
        for (const auto& b : taken) all.insert(all.end(), b.begin(), b.end());
        return all;
    }

private:
    static std::uint32_t reply(const rig::Mail& m, std::uint8_t value) {
        if (m.p1 != 0) *reinterpret_cast<std::uint8_t*>(m.p1) = value;
        return 0;
    }

    std::uint8_t tx_step() {
        if (!accept_tx || modem::io_voice_count != modem::VOICE_BLOCK) return 0;
        if (drop_tx) {
            modem::io_voice_count = 0;
            return 0;
        }
        const std::uint8_t* block = modem::io_voice_tx_block();
        taken.emplace_back(block, block + modem::VOICE_BLOCK);
        modem::io_voice_count = 0;
        return 1;
    }

    std::uint8_t rx_step() {
        if (modem::io_voice_count_rx != 0 || to_deliver.empty()) return 0;
        std::memcpy(modem::io_voice_rx_block(), to_deliver.front().data(), modem::VOICE_BLOCK);
        to_deliver.pop_front();
        modem::io_voice_count_rx = modem::VOICE_BLOCK;
        return 1;
    }

    // Bit 0 a transmit block went, bit 1 a receive block came; 1 when both.
    std::uint8_t both_step() {
        if (flags_ == 1) {
            if (rx_step()) flags_ |= 2;
        } else if (flags_ == 2) {
            if (tx_step()) flags_ |= 1;
        } else {
            flags_ = 0;
            if (tx_step()) flags_ |= 1;
            if (rx_step()) flags_ |= 2;
        }
        return flags_ == 3 ? 1 : 0;
    }

    std::uint8_t flags_ = 0;
};

// Little-endian 16-bit samples as a block's octets, and back.
inline Bytes octets_of(const std::vector<std::int16_t>& samples) {
    Bytes out;
    for (auto s : samples) {
        out.push_back(static_cast<std::uint8_t>(s));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
    return out;
}

inline std::vector<std::int16_t> samples_of(const Bytes& octets) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < octets.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(octets[i] | (octets[i + 1] << 8)));
    return out;
}

// Voice mode with the pump in the data pump's place; octets pass unchanged
// unless a test selects IMA ADPCM.
class VoiceTest : public CidVoiceTest {
protected:
    void SetUp() override {
        CidVoiceTest::SetUp();
        pump = VoicePump{};
        pump.install(*dp);
        modem::x_modem_mode = modem::MODE_VOICE;
        modem::S[73] = 0x81;
        modem::S[66] = 128;
    }

    VoicePump pump;
};

}  // namespace cidvoice
