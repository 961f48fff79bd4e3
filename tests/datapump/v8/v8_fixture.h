// The controller over the DSP card model, with the V.8 and V.8bis code
// driven directly every 10 ms of virtual time: frames and raw octets handed
// to the DCE receive ring as the DSP would deliver them, and what the
// controller queued for the line taken back out of the DCE transmit ring.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "controller/datalink/lapm.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/dp_task.h"
#include "platform/nt/ntkern.h"
#include "tests/datapump/call_fixture.h"

namespace v8test {

using Octets = std::vector<std::uint8_t>;

class V8Test : public calltest::CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        // The line is this fixture: the DSP's dual port takes nothing from
        // the transmit ring, which counts as empty once drained.
        dp = std::make_unique<rig::MailRecorder>(modem::TASK_DP);
        dp->forward_to(modem::dp_task);
        dp->script(modem::DP_MSG_START_TX, [](const rig::Mail&) { return 0u; });
        dp->script_result_byte(modem::DP_MSG_TX_EMPTY, 1);
        modem::lapm_receive_frame.state = 0;
        modem::lapm_receive_frame.length = 0;
        modem::io_init_dce_tx_fifo();
        modem::io_init_dce_rx_fifo();
        card->clear_commands();
    }

    // Calls step every 10 ms until done holds or limit_ms passed; each pass
    // first drains the transmit ring into `line` and lets `peer` act.
    bool drive(const std::function<void()>& step, const std::function<bool()>& done, std::uint32_t limit_ms) {
        for (std::uint32_t t = 0; t < limit_ms; t += 10) {
            ntsim::clock_advance_ms(10);
            if (peer) peer();
            step();
            drain();
            if (done()) return true;
        }
        return false;
    }

    // Takes every entry queued for the line.
    void drain() {
        auto ring = modem::io_dce_tx_ring();
        modem::ring_get(ring, ring.used(), [this](std::uint32_t, std::uint16_t e) { line.push_back(e); });
        modem::io_dce_tx_rptr.store(ring.r);
    }

    // HDLC frames among the entries sent.
    std::vector<Octets> frames() const {
        std::vector<Octets> out;
        Octets f;
        for (std::uint16_t e : line) {
            if (e & modem::DCE_FLAG_RAW) continue;
            if (e & modem::DCE_FLAG_SOF) f.clear();
            f.push_back(static_cast<std::uint8_t>(e));
            if (e & modem::DCE_FLAG_EOF) out.push_back(f);
        }
        return out;
    }

    // A frame or raw octets delivered by the DSP.
    static void receive_frame(const Octets& o) {
        std::vector<std::uint16_t> e;
        for (std::size_t i = 0; i < o.size(); ++i) {
            std::uint16_t flags = (i == 0 ? modem::DCE_FLAG_SOF : 0) | (i + 1 == o.size() ? modem::DCE_FLAG_EOF : 0);
            e.push_back(static_cast<std::uint16_t>(flags | o[i]));
        }
        modem::io_dce_rx_write(e.data(), static_cast<std::uint32_t>(e.size()));
    }
    static void receive_octets(const Octets& o) {
        for (std::uint8_t b : o) {
            std::uint16_t e = b;
            modem::io_dce_rx_write(&e, 1);
        }
    }

    // DSP commands taken with the given code, first parameter each.
    std::vector<std::uint8_t> command_p1(std::uint8_t code) const {
        std::vector<std::uint8_t> out;
        for (const auto& c : card->commands())
            if (c.code == code) out.push_back(c.p(1));
        return out;
    }

    void TearDown() override {
        dp.reset();
        CallTest::TearDown();
    }

    std::unique_ptr<rig::MailRecorder> dp;
    std::function<void()> peer;
    std::vector<std::uint16_t> line;
};

}  // namespace v8test
