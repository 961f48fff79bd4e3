// A started controller with the real io task and at task; the data-pump task
// is a recorder. Time is virtual.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/core/executive.h"
#include "controller/datalink/v16550.h"
#include "tests/rig/rig.h"

namespace datalink {

class DataLinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Advances the clock by ms, then runs one controller tick unless the
    // controller stopped its tick; n times.
    void tick(int n = 1, int ms = 10);
    // Bytes the computer writes through the serial side, published at the
    // next tick.
    void computer_writes(std::string_view bytes);
    // Everything waiting for the computer, read through the receive buffer
    // register.
    std::string computer_reads();
    // A plain asynchronous data call at 9600 bit/s (line-rate code 8), io
    // task in state 7. The at task is replaced by a recorder first.
    void go_on_line();
    // Entries queued for the DSP, taken from the DCE transmit ring.
    std::vector<std::uint16_t> line_takes();
    // Entries the DSP hands over, put into the DCE receive ring.
    void line_gives(const std::vector<std::uint16_t>& entries);

    // Calls `step` while `still` holds, at most `ms` milliseconds of the
    // clock; returns the time that took.
    template <typename Still, typename Step>
    static int run_while(Still still, Step step, int ms) {
        std::uint32_t start_ms = modem::x_current_time();
        while (still() && modem::x_current_time() - start_ms < static_cast<std::uint32_t>(ms)) step();
        return static_cast<int>(modem::x_current_time() - start_ms);
    }

    std::unique_ptr<rig::MailRecorder> dp;
    std::unique_ptr<rig::MailRecorder> at;
};

}  // namespace datalink
