// A program on an NT 4.0 machine dials tarnsim's V.90 server through the
// runner's bridge to the COM port tarnnt serves, on the virtual clock, and
// writes a block many times what the bridge, the serial layer and the
// modem's ring from the computer hold, as fast as the bridge takes it, while
// the server's echo brings it back: the line holds the program back (the
// bridge fills to its capacity and waits), nothing is lost or changed, and
// each stage's buffer goes round many times.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "apps/tarnsim/machine.h"
#include "sim/clock.h"
#include "tests/rig/rig.h"
#include "tests/tarnsim/nt_machine.h"
#include "testkit/call_data.h"

namespace {

using TarnsimBridge = tarnsimtest::NtMachine;

TEST_F(TarnsimBridge, ABlockHeldBackByTheLineComesBackIntact) {
    std::string error;
    ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, true})) << machine->com_name();

    std::string read;
    auto run_until = [&](const auto& done, int limit_ms, const std::function<void()>& each_step = {}) {
        for (int ms = 0; ms < limit_ms && !done(); ms += 100) run(com, 100, &read, each_step);
        return done();
    };
    com.write("ATDT2000\r");
    ASSERT_TRUE(run_until([&] { return read.find(tarnsim::kServerBanner) != std::string::npos; }, 60'000))
        << rig::escape(read);
    const std::size_t from = read.find(tarnsim::kServerBanner) + std::string(tarnsim::kServerBanner).size();

    // Mostly random octets, which V.42bis sends as they are: the line, not
    // the program, sets the pace.
    constexpr std::size_t kSize = 64 * 1024;
    const std::string block = testkit::call_data(kSize, 4, 1024, 7 * 1024);
    std::size_t sent = 0, fullest = 0;
    const std::uint64_t began = sim::clock_ticks();
    const bool back = run_until(
        [&] { return read.size() >= from + kSize; }, 120'000, [&] {
            if (sent < kSize) sent += com.write(std::string_view(block).substr(sent, 1024));
            fullest = std::max(fullest, com.unsent());
        });
    ASSERT_TRUE(back) << read.size() - from << " of " << kSize << " octets came back, " << sent << " sent";
    EXPECT_EQ(fullest, tarnsim::ComBridge::kCapacity) << "the line never held the bridge back";
    // The random octets went at the line's pace: no faster than 33 600 bit/s.
    const std::uint64_t took_ms = (sim::clock_ticks() - began) / sim::kTicksPerMs;
    EXPECT_GT(took_ms, kSize * 7 / 8 * 8 * 1000 / 33'600) << "the block went faster than the line";
    const auto differ = std::mismatch(block.begin(), block.end(), read.begin() + static_cast<std::ptrdiff_t>(from));
    EXPECT_EQ(differ.first, block.end()) << "the echo differs from octet " << differ.first - block.begin();
    EXPECT_EQ(read.size(), from + kSize) << "octets added on the way";
    com.close();
}

// A write that the port holds (the transmitter held by an XOFF) makes no
// progress: after kStallMs it is cancelled and its bytes dropped, and the
// port serves on, its wait on the port's events with it (cancelled with the
// write and started again, not taken for a port that failed).
TEST_F(TarnsimBridge, AWriteHeldTooLongIsCancelledAndThePortServesOn) {
    std::string error;
    ASSERT_TRUE(boot({"kelmen", "Serial", "tarnnt"}, &error)) << error;
    tarnsim::ComBridge com(machine->com_name());
    ASSERT_TRUE(com.open(tarnsim::LineSettings{115200, 8, 'N', 1, false})) << machine->com_name();
    std::string read;
    ASSERT_TRUE(EscapeCommFunction(com.handle(), SETXOFF));
    com.write("ATI3\r");
    run(com, static_cast<int>(tarnsim::ComBridge::kStallMs) + 2000, &read);
    EXPECT_EQ(com.unsent(), 0u) << "the held write was not dropped";
    EXPECT_TRUE(com.is_open());
    EXPECT_EQ(com.reopened(), 0) << "the port was taken for failed";
    EXPECT_EQ(read, "");

    ASSERT_TRUE(EscapeCommFunction(com.handle(), SETXON));
    com.write("AT\r");
    run(com, 1000, &read);
    EXPECT_EQ(rig::escape(read), rig::escape("AT\r\r\nOK\r\n")) << "the port's answer is read";
    com.close();
}

}  // namespace
