#include <gtest/gtest.h>

#include <chrono>

#include "platform/nt/hal.h"
#include "sim/bus.h"
#include "sim/clock.h"

namespace {

struct Latch : sim::IoDevice {
    std::uint32_t value = 0;
    std::uint32_t io_read(std::uint16_t port, int) override { return value + port; }
    void io_write(std::uint16_t, std::uint32_t v, int) override { value = v; }
};

int g_polls = 0;

TEST(Bus, RoutesLogsAndInjectsFaults) {
    g_polls = 0;  // a repeated run starts afresh
    Latch latch;
    g_polls = 0;
    sim::io_map(0x300, 4, &latch);
    sim::io_log().clear();
    sim::io_log_enable(true);
    sim::set_hardware_poll([] { ++g_polls; });

    WRITE_PORT_UCHAR(port_address<UCHAR>(0x301), 0x12);
    EXPECT_EQ(READ_PORT_UCHAR(port_address<UCHAR>(0x300)), 0x12 + 0x00);
    EXPECT_EQ(READ_PORT_USHORT(port_address<USHORT>(0x310)), 0xFFFF) << "nothing there floats high";
    EXPECT_EQ(g_polls, 3);

    sim::io_fault_read(0x300, 0x5A);
    sim::io_fault_drop_writes(0x301);
    WRITE_PORT_UCHAR(port_address<UCHAR>(0x301), 0x77);
    EXPECT_EQ(READ_PORT_UCHAR(port_address<UCHAR>(0x300)), 0x5A);
    sim::io_fault_clear();
    EXPECT_EQ(READ_PORT_UCHAR(port_address<UCHAR>(0x302)), 0x12 + 0x02);

    ASSERT_EQ(sim::io_log().size(), 6u);
    EXPECT_TRUE(sim::io_log()[0].write);
    EXPECT_EQ(sim::io_log()[0].port, 0x301);
    EXPECT_EQ(sim::io_log()[0].value, 0x12u);

    sim::io_log_enable(false);
    sim::set_hardware_poll(nullptr);
    sim::io_unmap(&latch);
    EXPECT_EQ(READ_PORT_UCHAR(port_address<UCHAR>(0x300)), 0xFF);
}

// The real clock, read at nearly every port access, shows the tick of the
// host's monotonic clock at every read, however often it is read: never a
// tick that has ended, never one to come, never going back. The reads go on
// until the clock has moved 500 ticks (50 ms), however long the host takes
// to let them run (a loaded host deschedules the test): what is asserted
// holds at every read under any load.
TEST(Clock, TheRealClockShowsTheHostsTickAtEveryRead) {
    const bool was_virtual = sim::clock_is_virtual();
    sim::clock_use_virtual(false);
    using Steady = std::chrono::steady_clock;
    auto host_ticks = [] {
        return sim::clock_real_ticks_at(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count());
    };
    // A bound that only a clock that stopped reaches.
    const auto give_up = Steady::now() + std::chrono::seconds(60);
    const std::uint64_t first = sim::clock_ticks();
    std::uint64_t last = first;
    long reads = 0;
    while (last - first < 500 || reads < 1000) {
        const std::uint64_t before = host_ticks();
        const std::uint64_t t = sim::clock_ticks();
        const std::uint64_t after = host_ticks();
        ASSERT_LE(before, t) << "read " << reads;
        ASSERT_LE(t, after) << "read " << reads;
        ASSERT_GE(t, last) << "read " << reads;
        last = t;
        ++reads;
        ASSERT_LT(Steady::now(), give_up) << "the clock stopped at " << last << " after " << reads << " reads";
    }
    sim::clock_use_virtual(was_virtual);
}

}  // namespace
