// A started controller with the real data-pump, io and at tasks over the DSP
// card model, on the virtual clock, and a scripted telephone line: what the
// DSP's detectors present in its RAM (call-progress tone, ring, answer tone,
// connection words) as the line would make them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/datapump/dsp_fixture.h"
#include "tests/rig/rig.h"

namespace calltest {

// A cadence: on for on_ms, then off for off_ms, repeating from start;
// off_ms 0 is a steady signal.
struct Cadence {
    bool active = false;
    std::uint32_t start = 0;
    std::uint32_t on_ms = 0;
    std::uint32_t off_ms = 0;
    std::uint32_t bursts = 0;  // 0: no end
    bool on_at(std::uint32_t now) const;
};

class CallTest : public dsptest::DspTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Advances the virtual clock by 10 ms and runs one controller tick, n
    // times.
    void tick(int n = 1);
    // Ticks until pred holds or limit_ms have passed; true when it held.
    bool run_until(const std::function<bool()>& pred, std::uint32_t limit_ms);
    void run_ms(std::uint32_t ms) { tick(static_cast<int>(ms / 10)); }

    // The computer types an AT command line.
    void type(std::string_view line);
    // Text sent to the computer since the last call, escaped.
    std::string text();
    // Every byte the computer read from the modem since the last call,
    // escaped (the io task's own reports included).
    std::string computer_reads();

    // The line as the DSP presents it.
    void call_progress_tone(std::uint32_t on_ms, std::uint32_t off_ms = 0, std::uint32_t bursts = 0);
    void no_call_progress_tone() { tone_.active = false; }
    // The exchange's dial tone: from going off hook to the first digit, and
    // when second_after_ms is not 0 a second one that long after that digit,
    // until the next.
    void exchange_dial_tone(std::uint32_t second_after_ms = 0);
    void ring(std::uint32_t on_ms, std::uint32_t off_ms, std::uint32_t bursts = 0);
    void no_ring() { ring_.active = false; }
    void answer_tone(bool on);
    // The connection stands at the line-rate code: carrier and data-mode
    // bits, register 0x32; V.34 with its rate words when v34.
    void connect(std::uint32_t code, bool v34);
    void carrier(bool on);
    // Register 0x32 as the DSP presents it: rate bits, 0x10 retrain running,
    // 0x40 line good, 0x80 line poor.
    void dsp_status(std::uint8_t value) { status32_ = value; }

    // Commands the DSP took since the last clear, and the virtual time of
    // each.
    struct Taken {
        std::uint32_t at;
        std::uint8_t code;
        std::uint8_t p1;
    };
    std::vector<Taken> taken;
    std::vector<Taken> taken_codes(std::uint8_t code) const;
    // Set when a DTMF or pulse command should hold the digit bit of RAM 58
    // for that long.
    std::uint32_t digit_ms = 0;
    // Runs after the line is presented on each tick, with the card's time in
    // ms: a test's own DSP RAM words on top of the scripted line.
    std::function<void(std::uint32_t now_ms)> line_script;

    std::unique_ptr<rig::MailRecorder> io;
    std::unique_ptr<rig::MailRecorder> at;

private:
    void present_line();

    Cadence tone_;
    bool exchange_ = false;
    std::uint32_t second_after_ = 0;
    std::uint32_t second_at_ = 0;
    Cadence ring_;
    bool ring_was_on_ = false;
    bool answer_ = false;
    int status32_ = -1;
    std::uint32_t digit_until_ = 0;
    std::string read_;
};

}  // namespace calltest
