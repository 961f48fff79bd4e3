// The COM port on a machine with more than one processor: the modem tick's
// interrupt logic runs on the other processor at the pre-emption points of
// the request paths (spin locks, DPC queueing and removal, pool calls, the
// emulated UART's registers), under seeds. Every request kind that hands
// state to the interrupt logic or takes it back is ended (completed,
// cancelled, timed out, resized, re-clocked) against the tick; no request may
// end twice or on a null slot, and no received byte may be lost or invented.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/core/executive.h"
#include "controller/datalink/io_task.h"
#include "controller/core/outside.h"
#include "controller/datalink/rings.h"
#include "platform/nt/ke_internal.h"
#include "port/serial/serial_glue.h"
#include "port/serial/serial_private.h"
#include "sim/clock.h"
#include "tests/nt4/serial/com_port.h"
#include "tests/rig/rig.h"

namespace {

using serial_test::ComPort;
// Seeds per case: each runs in a few milliseconds of real time.
constexpr std::uint32_t kSeeds = 24;

// The modem sends the computer one byte of a known text at each pass of its
// io task, so that reads end while the tick is filling them.
struct Stream {
    static inline modem::task_fn real = nullptr;
    static inline std::string text;
    static inline std::size_t sent = 0;
    // Held: nothing is sent until the test lets the next byte go.
    static inline bool held = false;
    static inline bool hold_after_each = false;
    static std::uint32_t io(std::uint32_t m, std::uintptr_t p1, std::uintptr_t p2) {
        if (m == modem::IO_MSG_TICK && sent < text.size() && !held) {
            const auto byte = static_cast<std::uint8_t>(text[sent]);
            sent += modem::io_dte_tx_write(&byte, 1);
            if (hold_after_each) held = true;
        }
        return real(m, p1, p2);
    }
    explicit Stream(std::string t, bool hold = false) {
        text = std::move(t);
        sent = 0;
        held = hold;
        real = modem::x_task_table[modem::TASK_IO];
        modem::x_task_table[modem::TASK_IO] = &io;
    }
    ~Stream() {
        modem::x_task_table[modem::TASK_IO] = real;
        hold_after_each = false;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    static bool done() { return sent == text.size(); }
    // The idle modem puts itself to sleep: woken as a write would wake it.
    static void keep_awake() {
        if (VMODEM_Timer_Active.load() == 0) modem::x_wakeup();
    }
};

std::string text_for(std::uint32_t seed) {
    std::string t;
    for (int i = 0; i < 48; ++i) t += static_cast<char>('A' + (seed * 7 + static_cast<std::uint32_t>(i)) % 26);
    return t;
}

class TwoProcessors : public ComPort {
protected:
    void SetUp() override {
        ComPort::SetUp();
        ntsim::set_processors(3);
        ASSERT_TRUE(start());
        ASSERT_EQ(SMPFlag, 1u);
        ASSERT_TRUE(open());
        settle();
    }
    void TearDown() override {
        ntsim::set_preemption(false, 0);
        for (const std::string& b : ntsim::bug_checks()) ADD_FAILURE() << "bug check: " << b;
        ComPort::TearDown();
    }
    void preempt(std::uint32_t seed) { ntsim::set_preemption(true, seed); }
    void calm() { ntsim::set_preemption(false, 0); }
};

// Small reads with short total time-outs while the modem streams: each ends
// filled or timed out as the tick fills it; together they hold the whole
// text, in order, and nothing else.
TEST_F(TwoProcessors, ReadsTimedOutAsTheTickFillsThemLoseNoByte) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        const std::string expected = text_for(seed);
        std::string got;
        {
            Stream stream(expected);
            for (int n = 0; n < 400 && got.size() < expected.size(); ++n) {
                Stream::keep_awake();
                ASSERT_EQ(set_timeouts(0, 0, 5 + static_cast<ULONG>(n % 4) * 5), STATUS_SUCCESS);
                auto* r = start_read(2);
                preempt(seed * 1000 + static_cast<std::uint32_t>(n));
                run_until_done(r, 100);
                calm();
                ASSERT_TRUE(ntsim::user_request_done(r)) << "seed " << seed;
                const std::string part = r->iosb.Information <= 2 ? data(r) : std::string();
                const IO_STATUS_BLOCK io = end(r);
                ASSERT_LE(io.Information, 2u) << "seed " << seed;
                ASSERT_TRUE(io.Status == STATUS_SUCCESS || io.Status == STATUS_TIMEOUT) << "seed " << seed;
                if (io.Status == STATUS_SUCCESS) {
                    EXPECT_EQ(io.Information, 2u) << "seed " << seed;
                }
                got += part;
            }
            calm();
            EXPECT_TRUE(Stream::done()) << "seed " << seed;
        }
        got += read_for(30);
        ASSERT_EQ(got, expected) << "seed " << seed;
    }
}


// A write cancelled as the tick sends its last byte: it ends once, and the
// next write completes only when the interrupt logic has sent it.
TEST_F(TwoProcessors, AWriteTakenBackAsTheTickSendsItsLastByteEndsOnce) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        Stream::keep_awake();
        const std::string bytes = "xxxx";
        auto* first = request(IRP_MJ_WRITE, 0, bytes.data(), static_cast<ULONG>(bytes.size()), nullptr, 0);
        preempt(seed);
        run(static_cast<std::uint64_t>(seed % 3));
        ntsim::user_request_cancel(first);
        auto* second = request(IRP_MJ_WRITE, 0, "y", 1, nullptr, 0);
        bool sent_when_done = true;
        for (int ms = 0; ms < 200 && !ntsim::user_request_done(second); ++ms) {
            run(1);
            if (ntsim::user_request_done(second)) sent_when_done = port()->WriteLength == 0;
        }
        calm();
        ASSERT_TRUE(ntsim::user_request_done(first)) << "seed " << seed;
        ASSERT_TRUE(ntsim::user_request_done(second)) << "seed " << seed;
        const IO_STATUS_BLOCK a = end(first);
        const IO_STATUS_BLOCK b = end(second);
        EXPECT_TRUE(a.Status == STATUS_CANCELLED || (a.Status == STATUS_SUCCESS && a.Information == bytes.size()))
            << "seed " << seed << " status " << std::hex << a.Status << " info " << a.Information;
        EXPECT_EQ(b.Status, STATUS_SUCCESS) << "seed " << seed;
        EXPECT_TRUE(sent_when_done) << "seed " << seed << ": completed while its byte was still to be sent";
        EXPECT_EQ(port()->CurrentWriteIrp, nullptr) << "seed " << seed;
        read_for(30);
    }
}

// A wait on the mask cancelled as the tick records the event it waits for.
TEST_F(TwoProcessors, AWaitCancelledAsTheTickRecordsItsEventEndsOnce) {
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RXCHAR}), STATUS_SUCCESS);
    // One character let go as the cancel starts, received by the tick.
    Stream stream(std::string(kSeeds * 4, 'w'), true);
    Stream::hold_after_each = true;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        Stream::keep_awake();
        read_for(20);
        ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RXCHAR}), STATUS_SUCCESS);  // history cleared
        ULONG result = 0xFFFF;
        auto* w = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4);
        run(static_cast<std::uint64_t>(seed % 4));
        preempt(seed);
        Stream::held = false;
        ntsim::user_request_cancel(w);
        run(20);
        calm();
        ASSERT_TRUE(ntsim::user_request_done(w)) << "seed " << seed;
        const IO_STATUS_BLOCK io = end(w);
        if (io.Status == STATUS_SUCCESS) {
            EXPECT_EQ(io.Information, 4u) << "seed " << seed;
            EXPECT_EQ(result, ULONG{SERIAL_EV_RXCHAR}) << "seed " << seed;
        } else {
            EXPECT_EQ(io.Status, STATUS_CANCELLED) << "seed " << seed;
        }
        EXPECT_EQ(port()->CurrentWaitIrp, nullptr) << "seed " << seed;
        EXPECT_EQ(port()->IrpMaskLocation, nullptr) << "seed " << seed;
    }
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{0}), STATUS_SUCCESS);
}

// An immediate character cancelled as the tick sends it.
TEST_F(TwoProcessors, AnImmediateCharacterCancelledAsTheTickSendsItEndsOnce) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        Stream::keep_awake();
        const UCHAR b = 'z';
        auto* r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1, nullptr, 0);
        preempt(seed);
        run(static_cast<std::uint64_t>(seed % 3));
        ntsim::user_request_cancel(r);
        run(20);
        calm();
        ASSERT_TRUE(ntsim::user_request_done(r)) << "seed " << seed;
        const IO_STATUS_BLOCK io = end(r);
        EXPECT_TRUE(io.Status == STATUS_SUCCESS || io.Status == STATUS_CANCELLED) << "seed " << seed;
        EXPECT_EQ(port()->CurrentImmediateIrp, nullptr) << "seed " << seed;
        EXPECT_FALSE(port()->TransmitImmediate) << "seed " << seed;
        EXPECT_EQ(port()->TotalCharsQueued, 0u) << "seed " << seed;
        read_for(30);
    }
}

// An XOFF counter cancelled as the tick counts its last character.
TEST_F(TwoProcessors, AnXoffCounterCancelledAsTheTickCountsItsLastCharacterEndsOnce) {
    Stream stream(std::string(kSeeds * 8, 'c'));
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        Stream::keep_awake();
        const SERIAL_XOFF_COUNTER xc{0, 2, 0x13};
        auto* r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_XOFF_COUNTER, &xc, sizeof xc, nullptr, 0);
        for (int ms = 0; ms < 100 && port()->CurrentXoffIrp == nullptr && !ntsim::user_request_done(r); ++ms) run(1);
        preempt(seed);
        run(static_cast<std::uint64_t>(seed % 3) * 5);
        ntsim::user_request_cancel(r);
        run(20);
        calm();
        ASSERT_TRUE(ntsim::user_request_done(r)) << "seed " << seed;
        const IO_STATUS_BLOCK io = end(r);
        EXPECT_TRUE(io.Status == STATUS_SUCCESS || io.Status == STATUS_CANCELLED) << "seed " << seed;
        EXPECT_EQ(port()->CurrentXoffIrp, nullptr) << "seed " << seed;
        EXPECT_EQ(port()->CountSinceXoff, 0u) << "seed " << seed;
        read_for(30);
    }
}

// SetupComm grows the receive queue while the tick receives: every byte is
// kept, in order.
TEST_F(TwoProcessors, AQueueGrownWhileTheTickReceivesKeepsEveryByte) {
    ULONG size = 1024;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        const std::string expected = text_for(seed);
        std::string got;
        {
            Stream stream(expected);
            Stream::keep_awake();
            run(30);
            preempt(seed);
            size += 512;
            ASSERT_EQ(set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{size, 0}), STATUS_SUCCESS);
            calm();
            for (int ms = 0; ms < 1000 && !Stream::done(); ms += 10) {
                Stream::keep_awake();
                run(10);
            }
            got = read_for(30);
        }
        ASSERT_EQ(rig::escape(got), rig::escape(expected)) << "seed " << seed;
    }
}

// SetCommState changes the baud rate while the tick is in a pass: the
// tick never takes the divisor for data nor puts data into the divisor.
TEST_F(TwoProcessors, ABaudChangeDuringAPassNeitherLosesNorInventsAByte) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        const std::string expected = text_for(seed);
        std::string got;
        {
            Stream stream(expected);
            for (int n = 0; n < 200 && !Stream::done(); ++n) {
                Stream::keep_awake();
                preempt(seed * 1000 + static_cast<std::uint32_t>(n));
                ASSERT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG{n % 2 == 0 ? 9600u : 115200u}), STATUS_SUCCESS);
                calm();
                run(7);
            }
            got = read_for(30);
        }
        ASSERT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG{115200}), STATUS_SUCCESS);
        ASSERT_EQ(got, expected) << "seed " << seed;
    }
}

// Two entries into the controller that overlap (the open's line drop and a
// power notification on two processors): the second finds the guard held,
// waits the longest pass and enters without it; each leave releases only
// what its own entry took, so the guard is free after both.
TEST_F(TwoProcessors, OverlappingEntriesIntoTheControllerLeaveThePassGuardFree) {
    KIRQL first = 0, second = 0;
    DudadEnterController(&first);
    DudadEnterController(&second);
    DudadLeaveController(second);
    EXPECT_EQ(InBackground.load(), 1) << "still the first entry's";
    DudadLeaveController(first);
    EXPECT_EQ(InBackground.load(), 0) << "the tick would never run again";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// A pass on the other processor holds the pass guard, and ends 3 ms later:
// the reset of the controller waits for it instead of resetting the tasks
// under it.
struct PassOnTheOtherProcessor {
    static inline bool running = false;
    static inline std::uint64_t ends_at = 0;
    static inline bool reset_inside = false;
    static inline modem::task_fn real_io = nullptr;
    static void clock(void*) {
        if (running && sim::clock_ticks() >= ends_at) {
            running = false;
            InBackground = 0;
        }
    }
    static std::uint32_t io(std::uint32_t m, std::uintptr_t p1, std::uintptr_t p2) {
        if (m == 1 && running) reset_inside = true;
        return real_io(m, p1, p2);
    }
};

TEST_F(TwoProcessors, TheResetWaitsForAPassOnTheOtherProcessor) {
    using P = PassOnTheOtherProcessor;
    P::real_io = modem::x_task_table[modem::TASK_IO];
    modem::x_task_table[modem::TASK_IO] = &P::io;
    P::reset_inside = false;
    ASSERT_EQ(InBackground.exchange(1), 0);
    P::running = true;
    P::ends_at = sim::clock_ticks() + 3 * sim::kTicksPerMs;
    sim::device_timer_add(&P::clock, &P::running);
    DudadReset();
    sim::device_timer_remove(&P::running);
    modem::x_task_table[modem::TASK_IO] = P::real_io;
    EXPECT_FALSE(P::reset_inside) << "the tasks were reset under a running pass";
    EXPECT_FALSE(P::running);
    EXPECT_EQ(InBackground.load(), 0);
    P::running = false;
    InBackground = 0;
}


// A pass that the other processor starts after the unload's reset, as the
// last timer tick comes before the timer is cancelled: the unload's clean-up
// waits for it before the port goes.
struct LatePass {
    static inline bool armed = false;
    static inline bool running = false;
    static inline bool port_gone_under_it = false;
    static inline std::uint64_t ends_at = 0;
    static inline modem::task_fn real_io = nullptr;
    static std::uint32_t io(std::uint32_t m, std::uintptr_t p1, std::uintptr_t p2) {
        if (m == 1) armed = true;  // the reset
        return real_io(m, p1, p2);
    }
    static void clock(void*) {
        if (armed && !running && InBackground.load() == 0) {
            armed = false;
            running = true;
            InBackground = 1;
            ends_at = sim::clock_ticks() + 3 * sim::kTicksPerMs;
        } else if (running && sim::clock_ticks() >= ends_at) {
            running = false;
            port_gone_under_it = ntsim::find_device(u"\\Device\\tarnnt") == nullptr;
            InBackground = 0;
        }
    }
};

TEST_F(TwoProcessors, UnloadWaitsForAPassRunningOnTheOtherProcessor) {
    using P = LatePass;
    close();
    P::real_io = modem::x_task_table[modem::TASK_IO];
    modem::x_task_table[modem::TASK_IO] = &P::io;
    P::armed = P::running = P::port_gone_under_it = false;
    sim::device_timer_add(&P::clock, &P::armed);
    unload();
    for (int i = 0; i < 100 && P::running; ++i) ntsim::clock_advance_ms(1);
    sim::device_timer_remove(&P::armed);
    modem::x_task_table[modem::TASK_IO] = P::real_io;
    EXPECT_FALSE(P::armed) << "no pass started after the reset";
    EXPECT_FALSE(P::port_gone_under_it) << "the port was deleted under a running pass";
    InBackground = 0;
}

// The diagnostics program asks for its report while an AT#UD typed on the
// port waits for the next tick, which runs on the other processor at the
// points of the request (the report's DSP reads included): the report is
// made holding the pass guard, so no pass runs inside it, nothing waits on
// the other, and each gets its own report, whole.
TEST_F(TwoProcessors, TheDiagnosticsReportAndAnAtUdTypedOnThePortEachGetTheirOwn) {
    expect_report_and_typed_at_ud_each_whole(
        kSeeds, [this](std::uint32_t seed) { preempt(seed); }, [this] { calm(); }, [] { Stream::keep_awake(); });
}


}  // namespace
