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
// tick that has ended, never one to come, never going back.
TEST(Clock, TheRealClockShowsTheHostsTickAtEveryRead) {
    const bool was_virtual = sim::clock_is_virtual();
    sim::clock_use_virtual(false);
    using Steady = std::chrono::steady_clock;
    auto host_ticks = [] {
        return sim::clock_real_ticks_at(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count());
    };
    const auto end = Steady::now() + std::chrono::milliseconds(60);
    std::uint64_t last = 0;
    std::uint64_t first = host_ticks();
    long reads = 0;
    while (Steady::now() < end) {
        const std::uint64_t before = host_ticks();
        const std::uint64_t t = sim::clock_ticks();
        const std::uint64_t after = host_ticks();
        ASSERT_LE(before, t) << "read " << reads;
        ASSERT_LE(t, after) << "read " << reads;
        ASSERT_GE(t, last) << "read " << reads;
        last = t;
        ++reads;
    }
    EXPECT_GE(last - first, 500u);  // 60 ms of 0.1 ms ticks, read all along
    sim::clock_use_virtual(was_virtual);
}

}  // namespace
