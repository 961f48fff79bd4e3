// Caller-ID and voice data on the real io task, with the data pump a recorder
// that the tests script. Time is virtual.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/core/regs.h"
#include "controller/datalink/caller_id.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/voice_data.h"
#include "controller/datapump/dp_task.h"
#include "tests/datalink/fixture.h"

namespace cidvoice {

using Bytes = std::vector<std::uint8_t>;

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Type, length, data and the checksum that makes the modulo-256 sum zero.
inline Bytes checksummed(std::uint8_t type, const Bytes& data) {
    Bytes m{type, static_cast<std::uint8_t>(data.size())};
    m.insert(m.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (auto b : m) sum = static_cast<std::uint8_t>(sum + b);
    m.push_back(static_cast<std::uint8_t>(-sum));
    return m;
}

class CidVoiceTest : public datalink::DataLinkTest {
protected:
    void SetUp() override {
        DataLinkTest::SetUp();
        modem::S[3] = '\r';
        modem::S[4] = '\n';
        modem::S[127] = 0;  // North American caller ID
        modem::x_modem_mode = modem::MODE_DATA;
    }

    // Octets from the DSP's receiver, as DCE receive entries.
    static void line_sends(const Bytes& octets) {
        for (auto o : octets) {
            std::uint16_t e = o;
            modem::io_dce_rx_write(&e, 1);
        }
    }

    void start_caller_id() { modem::x_send_mail(modem::IO_MSG_CALLER_ID, modem::TASK_IO, 0, 0); }

    // Caller-ID reception of one message, run until the io task gives up the
    // mode (at most `limit` ticks); what the computer received.
    std::string receive_cid(const Bytes& octets, int limit = 600) {
        start_caller_id();
        line_sends(octets);
        for (int i = 0; i < limit && modem::io_state == modem::IO_CALLER_ID; ++i) tick();
        return computer_reads();
    }

    void start_voice(std::uint32_t message) { modem::x_send_mail(message, modem::TASK_IO, 0, 0); }
    void computer_writes_bytes(const Bytes& b) { computer_writes(text(b)); }
};

}  // namespace cidvoice
