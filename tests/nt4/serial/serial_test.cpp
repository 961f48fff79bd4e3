// The COM port's serial semantics on the virtual clock: reads with their
// time-outs, writes, the immediate character, the XOFF counter, waits on the
// mask, purge, flow control, statistics, the I/O controls' checks, the
// diagnostics device, close and unload.
#include <gtest/gtest.h>

#include <cstring>

#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/reset.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "controller/datapump/dp_task.h"
#include "controller/datalink/uart16550.h"
#include "controller/datalink/v16550.h"
#include "platform/nt/ke_internal.h"
#include "platform/nt/registry_store.h"
#include "port/serial/dudad.h"
#include "port/nt4/resources.h"
#include "port/serial/serial_private.h"
#include "sim/line.h"
#include "tests/rig/ended_thread.h"
#include "tests/rig/param_names.h"
#include "tests/rig/rig.h"
#include "tests/nt4/serial/com_port.h"

namespace {

using serial_test::ComPort;
constexpr ULONG kMax = 0xFFFFFFFF;

class Serial : public ComPort {
protected:
    void SetUp() override {
        ComPort::SetUp();
        ASSERT_TRUE(start());
        ASSERT_TRUE(open());
        settle();
    }
};

// A port not yet started, that a test may start, unload and start afresh
// on a machine as new.
class ComPortUnderTest : public ComPort {
protected:
    void again() {
        ComPort::TearDown();
        modem::controller_reset();
        ntsim::kernel_reset();
        nt4::port_reset();
        ntsim::pool_reset();
        ComPort::SetUp();
    }
};

TEST_F(Serial, AnATCommandIsAnsweredThroughWriteAndRead) {
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    EXPECT_EQ(rig::escape(read_for(200)), rig::escape("AT\r\r\nOK\r\n"));
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\COM3"), u"\\Device\\tarnnt");
}

// The read modes of the time-outs, each with the time the read ends and what
// it brings: "AT\r" is written at 0 ms and its echo and OK (9 bytes) arrive
// within a few ticks.
struct ReadCase {
    const char* name;
    SERIAL_TIMEOUTS timeouts;
    bool send;
    NTSTATUS status;
    const char* bytes;
    std::uint64_t min_ms, max_ms;
};

class ReadTimeouts : public Serial, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTimeouts, EndAtTheRightTimeWithWhatArrived) {
    const ReadCase& c = GetParam();
    ASSERT_EQ(set(IOCTL_SERIAL_SET_TIMEOUTS, c.timeouts), STATUS_SUCCESS);
    const std::uint64_t t0 = now_ms();
    if (c.send) {
        auto* w = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
        auto* r = start_read(100);
        run_until_done(r, 3000);
        run_until_done(w, 100);
        EXPECT_EQ(end(w).Status, STATUS_SUCCESS);
        ASSERT_TRUE(ntsim::user_request_done(r)) << c.name;
        EXPECT_EQ(r->iosb.Status, c.status) << c.name;
        EXPECT_EQ(rig::escape(data(r)), rig::escape(c.bytes)) << c.name;
        end(r);
    } else {
        auto* r = start_read(100);
        run_until_done(r, 3000);
        ASSERT_TRUE(ntsim::user_request_done(r)) << c.name;
        EXPECT_EQ(r->iosb.Status, c.status) << c.name;
        EXPECT_EQ(r->iosb.Information, 0u) << c.name;
        end(r);
    }
    const std::uint64_t took = now_ms() - t0;
    EXPECT_GE(took, c.min_ms) << c.name;
    EXPECT_LE(took, c.max_ms) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReadTimeouts,
    ::testing::Values(
        ReadCase{"AtOnceWithNothing", {kMax, 0, 0, 0, 0}, false, STATUS_SUCCESS, "", 0, 1},
        ReadCase{"AnyOneByteOrConstant", {kMax, kMax, 500, 0, 0}, false, STATUS_TIMEOUT, "", 500, 501},
        ReadCase{"AnyOneByteArrives", {kMax, kMax, 500, 0, 0}, true, STATUS_SUCCESS, "A", 1, 60},
        ReadCase{"TotalGivesThePartialCount", {0, 0, 300, 0, 0}, true, STATUS_TIMEOUT, "AT\r\r\nOK\r\n", 300, 301},
        ReadCase{"TotalWithMultiplier", {0, 2, 100, 0, 0}, false, STATUS_TIMEOUT, "", 300, 301},
        ReadCase{"IntervalAfterTheLastByte", {50, 0, 0, 0, 0}, true, STATUS_TIMEOUT, "AT\r\r\nOK\r\n", 50, 120},
        ReadCase{"NothingBufferedWaitsForTheTotal", {kMax, 1, 200, 0, 0}, true, STATUS_TIMEOUT, "AT\r\r\nOK\r\n",
                 300, 301}),
    rig::ByName());

TEST_F(Serial, AnIntervalReadWaitsForTheFirstByteAndCloseCancelsItOnce) {
    ASSERT_EQ(set_timeouts(50, 0, 0), STATUS_SUCCESS);
    auto* r = start_read(100);
    run(2000);
    EXPECT_FALSE(ntsim::user_request_done(r)) << "no byte yet: no interval";
    close();
    ASSERT_TRUE(ntsim::user_request_done(r));
    EXPECT_EQ(r->iosb.Status, STATUS_CANCELLED);
    end(r);
}

// A cancel that reaches the read before it waits (from another thread, here a
// timer's DPC at a pre-emption point of its dispatch) ends it with nothing,
// and the bytes it had looked at stay buffered for the next read.
struct CancelBeforeTheWait {
    static inline SerialPortExtension* port = nullptr;
    static inline bool hit = false;
    static void dpc(PKDPC, PVOID, PVOID, PVOID) {
        PIRP irp = port->CurrentReadIrp;
        if (irp == nullptr) return;
        hit = irp->CancelRoutine == nullptr;  // not yet waiting
        IoCancelIrp(irp);
    }
};

TEST_F(Serial, AReadCancelledBeforeItWaitsLeavesTheBufferedBytes) {
    ASSERT_EQ(set_timeouts(0, 0, 0), STATUS_SUCCESS);
    CancelBeforeTheWait::port = port();
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, CancelBeforeTheWait::dpc, nullptr);
    int hits = 0;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
        run(200);
        CancelBeforeTheWait::hit = false;
        LARGE_INTEGER next_tick;
        next_tick.QuadPart = -1;
        KeSetTimer(&timer, next_tick, &dpc);
        ntsim::set_preemption(true, seed);
        auto* r = start_read(100);
        ntsim::set_preemption(false, 0);
        KeCancelTimer(&timer);
        if (!CancelBeforeTheWait::hit) {
            ntsim::user_request_cancel(r);
            run(2);
            end(r);
            EXPECT_EQ(set(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXCLEAR}), STATUS_SUCCESS);
            continue;
        }
        ++hits;
        ASSERT_TRUE(ntsim::user_request_done(r)) << "seed " << seed;
        const IO_STATUS_BLOCK io = end(r);
        EXPECT_EQ(io.Status, STATUS_CANCELLED) << "seed " << seed;
        EXPECT_EQ(io.Information, 0u) << "seed " << seed;
        EXPECT_EQ(rig::escape(read_for(20)), rig::escape("AT\r\r\nOK\r\n")) << "seed " << seed;
        ASSERT_EQ(set_timeouts(0, 0, 0), STATUS_SUCCESS);
    }
    EXPECT_GT(hits, 0) << "no seed cancelled a read before it waited";
}

TEST_F(Serial, TimeoutProductsDoNotWrap) {
    struct Case {
        const char* name;
        ULONG length, multiplier, constant;
    };
    const Case cases[] = {
        // 0x10000 ms a byte for 0x10000 bytes is 2^32 ms: in 32 bits it would
        // be 0 and the read would end at once.
        {"32 bits", 0x10000, 0x10000, 0},
        // 1844674407370955 ms in 100 ns units is 2^64 - 1616: in 64 bits the
        // relative time would wrap to the absolute time 1616, long past.
        {"64 bits", 1u << 20, 1759218604, 463051},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(set_timeouts(0, c.multiplier, c.constant), STATUS_SUCCESS);
        auto* r = start_read(c.length);
        run(1000);
        EXPECT_FALSE(ntsim::user_request_done(r)) << c.name;
        EXPECT_EQ(ioctl(IOCTL_SERIAL_PURGE, &SERIAL_PURGE_RXABORT, 4), STATUS_SUCCESS);
        ASSERT_TRUE(ntsim::user_request_done(r));
        EXPECT_EQ(end(r).Status, STATUS_CANCELLED) << c.name;
        buffers.clear();
    }
}

TEST_F(Serial, ZeroLengthRequestsCompleteAtOnce) {
    VMODEM_Timer_Active = 0;
    auto* w = request(IRP_MJ_WRITE, 0, "", 0, nullptr, 0);
    ASSERT_TRUE(ntsim::user_request_done(w));
    EXPECT_EQ(end(w).Status, STATUS_SUCCESS);
    auto* r = start_read(0);
    ASSERT_TRUE(ntsim::user_request_done(r));
    EXPECT_EQ(end(r).Status, STATUS_SUCCESS);
    EXPECT_EQ(VMODEM_Timer_Active, 0) << "the modem was not woken";
    VMODEM_Timer_Active = 1;
}

TEST_F(Serial, ImmediateCharactersReachTheModem) {
    for (char c : std::string("AT\r")) {
        UCHAR b = static_cast<UCHAR>(c);
        auto* r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1, nullptr, 0);
        run_until_done(r, 100);
        ASSERT_TRUE(ntsim::user_request_done(r));
        EXPECT_EQ(end(r).Status, STATUS_SUCCESS);
    }
    EXPECT_EQ(rig::escape(read_for(200)), rig::escape("AT\r\r\nOK\r\n"));
}

TEST_F(Serial, ImmediateCharacterWaitsBehindAnXoffAndASecondOneIsRefused) {
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    // XOFF holds writes, not the immediate character.
    UCHAR b = 'A';
    auto* r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1, nullptr, 0);
    run_until_done(r, 100);
    EXPECT_TRUE(ntsim::user_request_done(r));
    end(r);
    // Break holds it.
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_BREAK_ON), STATUS_SUCCESS);
    r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1, nullptr, 0);
    run(50);
    EXPECT_FALSE(ntsim::user_request_done(r));
    EXPECT_EQ(ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1), STATUS_INVALID_PARAMETER);
    SERIAL_STATUS st{};
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st), STATUS_SUCCESS);
    EXPECT_TRUE(st.WaitForImmediate);
    EXPECT_EQ(st.HoldReasons & 0x28u, 0x28u) << "held by XOFF and break";
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_BREAK_OFF), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
    run_until_done(r, 100);
    ASSERT_TRUE(ntsim::user_request_done(r));
    EXPECT_EQ(end(r).Status, STATUS_SUCCESS);
}

TEST_F(Serial, XonXoffHoldsWritesBackAndLetsThemGo) {
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    auto* w = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    run(200);
    EXPECT_FALSE(ntsim::user_request_done(w));
    EXPECT_EQ(read_for(50), "") << "nothing reached the modem";
    SERIAL_STATUS st{};
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st), STATUS_SUCCESS);
    EXPECT_EQ(st.HoldReasons, 0x08u);
    EXPECT_EQ(st.AmountInOutQueue, 3u);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
    run_until_done(w, 100);
    ASSERT_TRUE(ntsim::user_request_done(w));
    EXPECT_EQ(end(w).Status, STATUS_SUCCESS);
    EXPECT_EQ(rig::escape(read_for(200)), rig::escape("AT\r\r\nOK\r\n"));
}

TEST_F(Serial, WriteTotalTimeoutReportsTheBytesSent) {
    ASSERT_EQ(set_timeouts(kMax, 0, 0, 0, 100), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    auto* w = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    const std::uint64_t took = run_until_done(w, 500);
    EXPECT_GE(took, 100u);
    EXPECT_LE(took, 101u);
    ASSERT_TRUE(ntsim::user_request_done(w));
    const IO_STATUS_BLOCK io = end(w);
    EXPECT_EQ(io.Status, STATUS_TIMEOUT);
    EXPECT_EQ(io.Information, 0u);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
}

// The interrupt logic ends a request by queueing its completion. A cancel
// that comes before that completion runs (from a DPC queued ahead of it, as a
// time-out's is when its timer falls due in the tick's pass, or from another
// processor) finds the request finished: it ends once, with what the logic
// gave it, and the request queued behind it is left alone.
class FinishedByTheTick : public Serial {
protected:
    // Runs the interrupt logic as the tick does and cancels request r before
    // the completions it queued can run.
    void tick_then_cancel(ntsim::UserRequest* r) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        QvSerialISR(port());
        ntsim::user_request_cancel(r);
        KeLowerIrql(old);
    }
};

TEST_F(FinishedByTheTick, AWriteWhoseBytesWentOutEndsWithThemAndTheNextOneStillGoes) {
    auto* w1 = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    auto* w2 = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    ASSERT_FALSE(ntsim::user_request_done(w1));
    tick_then_cancel(w1);
    ASSERT_TRUE(ntsim::user_request_done(w1));
    IO_STATUS_BLOCK io = end(w1);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 3u);
    EXPECT_FALSE(ntsim::user_request_done(w2)) << "its bytes have not gone out";
    run_until_done(w2, 200);
    ASSERT_TRUE(ntsim::user_request_done(w2));
    io = end(w2);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 3u);
    EXPECT_EQ(rig::escape(read_for(200)), rig::escape("AT\r\r\nOK\r\nAT\r\r\nOK\r\n"));
}

TEST_F(FinishedByTheTick, AReadTheLogicFilledEndsWithItsBytes) {
    ASSERT_EQ(set_timeouts(0, 0, 0), STATUS_SUCCESS);
    auto* r1 = start_read(4);
    auto* r2 = start_read(4);
    run(20);
    ASSERT_FALSE(ntsim::user_request_done(r1));
    for (char c : std::string("WXYZ")) modem::io_put_dte_tx_char(static_cast<std::uint8_t>(c));
    tick_then_cancel(r1);
    ASSERT_TRUE(ntsim::user_request_done(r1));
    EXPECT_EQ(r1->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(data(r1), "WXYZ");
    end(r1);
    EXPECT_FALSE(ntsim::user_request_done(r2)) << "nothing has come for it";
    ntsim::user_request_cancel(r2);
    ASSERT_TRUE(ntsim::user_request_done(r2));
    EXPECT_EQ(end(r2).Status, STATUS_CANCELLED);
}

TEST_F(Serial, XoffCounterTimesOutOrEndsByALaterWrite) {
    SERIAL_XOFF_COUNTER xc{100, 5, 0x13};
    auto* r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_XOFF_COUNTER, &xc, sizeof xc, nullptr, 0);
    const std::uint64_t took = run_until_done(r, 1000);
    ASSERT_TRUE(ntsim::user_request_done(r));
    EXPECT_EQ(end(r).Status, STATUS_SERIAL_COUNTER_TIMEOUT);
    EXPECT_GE(took, 100u);
    EXPECT_LE(took, 120u);

    xc.Timeout = 0;
    r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_XOFF_COUNTER, &xc, sizeof xc, nullptr, 0);
    run(100);
    EXPECT_FALSE(ntsim::user_request_done(r));
    EXPECT_EQ(write("\r"), STATUS_SUCCESS);
    ASSERT_TRUE(ntsim::user_request_done(r));
    EXPECT_EQ(end(r).Status, STATUS_SERIAL_MORE_WRITES);
}

TEST_F(Serial, XoffCounterEndsWhenTheCountedBytesArrive) {
    SERIAL_XOFF_COUNTER xc{2000, 5, 0x13};
    auto* r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_XOFF_COUNTER, &xc, sizeof xc, nullptr, 0);
    run(50);
    EXPECT_FALSE(ntsim::user_request_done(r));
    // Immediate characters do not end the count as a write would.
    for (char c : std::string("AT\r")) {
        UCHAR b = static_cast<UCHAR>(c);
        EXPECT_EQ(end(request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1, nullptr, 0)).Status,
                  STATUS_SUCCESS);
    }
    EXPECT_LT(run_until_done(r, 2000), 500u);
    ASSERT_TRUE(ntsim::user_request_done(r));
    EXPECT_EQ(end(r).Status, STATUS_SUCCESS);
}

// Waits on the mask: the event that ends each.
struct WaitCase {
    const char* name;
    ULONG mask;
    const char* command;  // written after the wait is armed
    ULONG expected;
};

class WaitOnMask : public Serial, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitOnMask, FiresForTheArmedEvent) {
    const WaitCase& c = GetParam();
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, c.mask), STATUS_SUCCESS);
    ULONG result = 0xDEAD;
    auto* w = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4);
    run(50);
    EXPECT_FALSE(ntsim::user_request_done(w));
    EXPECT_EQ(write(c.command), STATUS_SUCCESS);
    run_until_done(w, 1000);
    ASSERT_TRUE(ntsim::user_request_done(w)) << c.name;
    const IO_STATUS_BLOCK io = end(w);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 4u);
    EXPECT_EQ(result & c.expected, c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Events, WaitOnMask,
                         ::testing::Values(WaitCase{"RxChar", SERIAL_EV_RXCHAR, "AT\r", SERIAL_EV_RXCHAR},
                                           WaitCase{"TxEmpty", SERIAL_EV_TXEMPTY, "AT\r", SERIAL_EV_TXEMPTY},
                                           WaitCase{"Rlsd", SERIAL_EV_RLSD, "AT&C0\r", SERIAL_EV_RLSD}),
                         rig::ByName());

TEST_F(Serial, WaitOnMaskChecks) {
    ULONG result = 0;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4), STATUS_INVALID_PARAMETER) << "no mask";
    EXPECT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{0x2000}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{0x1FFF & ~SERIAL_EV_TXEMPTY & ~SERIAL_EV_RXCHAR}),
              STATUS_SUCCESS);
    auto* w = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4);
    EXPECT_FALSE(ntsim::user_request_done(w));
    EXPECT_EQ(ioctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4), STATUS_INVALID_PARAMETER)
        << "a wait is pending";
    // A new mask ends the pending wait with no events.
    result = 0xDEAD;
    EXPECT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    ASSERT_TRUE(ntsim::user_request_done(w));
    EXPECT_EQ(end(w).Status, STATUS_SUCCESS);
    EXPECT_EQ(result, 0u);
    // Events seen before the wait end it at once.
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    run(100);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4), STATUS_SUCCESS);
    EXPECT_EQ(result, SERIAL_EV_RXCHAR);
}

TEST_F(Serial, PurgeCancelsPendingRequestsAndEmptiesTheBuffer) {
    ASSERT_EQ(set_timeouts(0, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    auto* r1 = start_read(100);
    auto* r2 = start_read(100);
    auto* w1 = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    auto* w2 = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    ULONG result;
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_RING), STATUS_SUCCESS);
    auto* wait = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4);
    run(20);
    EXPECT_EQ(set(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_TXCLEAR}), STATUS_SUCCESS);
    for (auto* r : {r1, r2, w1, w2, wait}) EXPECT_FALSE(ntsim::user_request_done(r)) << "transmit clear does nothing";
    EXPECT_EQ(set(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT}), STATUS_SUCCESS);
    for (auto* r : {r1, r2, w1, w2}) {
        ASSERT_TRUE(ntsim::user_request_done(r));
        const IO_STATUS_BLOCK io = end(r);
        EXPECT_EQ(io.Status, STATUS_CANCELLED);
        EXPECT_EQ(io.Information, 0u);
    }
    EXPECT_FALSE(ntsim::user_request_done(wait)) << "purge leaves the wait";
    EXPECT_EQ(set(IOCTL_SERIAL_PURGE, ULONG{0}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(IOCTL_SERIAL_PURGE, ULONG{0x10}), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    run(200);
    SERIAL_STATUS st{};
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st), STATUS_SUCCESS);
    EXPECT_EQ(st.AmountInInQueue, 9u);
    EXPECT_EQ(set(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXCLEAR}), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st), STATUS_SUCCESS);
    EXPECT_EQ(st.AmountInInQueue, 0u);
    close();
    ASSERT_TRUE(ntsim::user_request_done(wait));
    EXPECT_EQ(end(wait).Status, STATUS_CANCELLED) << "cleanup ends the wait";
}

TEST_F(Serial, RtsHandshakeDropsRtsWhenTheBufferFillsAndRaisesItWhenRead) {
    close();
    ntsim::set_system_size(MmSmallSystem);
    ASSERT_TRUE(open());
    ASSERT_EQ(port()->BufferSize, 128u);
    EXPECT_EQ(port()->HandFlow.XoffLimit, 16);
    EXPECT_EQ(port()->HandFlow.XonLimit, 64);
    EXPECT_EQ(port()->BufferSizePt8, 104u);
    SERIAL_HANDFLOW hf{SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 64, 16};
    ASSERT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, hf), STATUS_SUCCESS);
    ULONG lines = 0;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, 4), STATUS_SUCCESS);
    EXPECT_EQ(lines, 3u);
    // 72 + 4 x 9 bytes, then a fifth answer: its third byte, the 111th,
    // brings the buffer to its XOFF limit.
    EXPECT_EQ(write("ATI3\rAT\rAT\rAT\rAT\r"), STATUS_SUCCESS);
    run(500);
    EXPECT_EQ(port()->CharsInInterruptBuffer, 108u);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, 4), STATUS_SUCCESS);
    EXPECT_EQ(lines, 3u) << "RTS still up";
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    run(500);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, 4), STATUS_SUCCESS);
    EXPECT_EQ(lines, 1u) << "RTS dropped at 111 bytes";
    EXPECT_EQ(port()->RXHolding, SERIAL_RX_RTS);
    const std::string got = read_for(1000);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, 4), STATUS_SUCCESS);
    EXPECT_EQ(lines, 3u) << "RTS up again";
    const std::string one = "ATI3\r\r\nBrevon Nimbrel2 CardBus Modem 56 Vantuo (Revision 1.86.2)\r\n\r\nOK\r\n";
    const std::string ok = "AT\r\r\nOK\r\n";
    EXPECT_EQ(rig::escape(got), rig::escape(one + ok + ok + ok + ok + ok)) << "nothing lost";
    ntsim::set_system_size(MmLargeSystem);
}

TEST_F(Serial, StatisticsAndCommStatusCount) {
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    run(200);
    SERIALPERF_STATS stats{};
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats), STATUS_SUCCESS);
    EXPECT_EQ(stats.TransmittedCount, 3u);
    EXPECT_EQ(stats.ReceivedCount, 9u);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_CLEAR_STATS), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats), STATUS_SUCCESS);
    EXPECT_EQ(stats.ReceivedCount, 0u);

    // A full buffer: the overrun is counted and reported once.
    close();
    ntsim::set_system_size(MmSmallSystem);
    ASSERT_TRUE(open());
    EXPECT_EQ(write("ATI3\rATI3\r"), STATUS_SUCCESS);
    run(500);
    SERIAL_STATUS st{};
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st), STATUS_SUCCESS);
    EXPECT_EQ(st.Errors, SERIAL_ERROR_QUEUEOVERRUN);
    EXPECT_EQ(st.AmountInInQueue, 128u);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats), STATUS_SUCCESS);
    EXPECT_GT(stats.BufferOverrunErrorCount, 0u);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st), STATUS_SUCCESS);
    EXPECT_EQ(st.Errors, 0u) << "cleared by the first report";
    ntsim::set_system_size(MmLargeSystem);
}

TEST_F(Serial, ErrorAbortCancelsAndRefusesUntilTheStatusIsRead) {
    close();
    ntsim::set_system_size(MmSmallSystem);
    ASSERT_TRUE(open());
    SERIAL_HANDFLOW hf{SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL, 64, 16};
    ASSERT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, hf), STATUS_SUCCESS);
    EXPECT_EQ(write("ATI3\rATI3\r"), STATUS_SUCCESS);
    run(500);
    auto* r = start_read(10);
    ASSERT_TRUE(ntsim::user_request_done(r));
    EXPECT_EQ(end(r).Status, STATUS_CANCELLED);
    SERIAL_STATUS st{};
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st), STATUS_SUCCESS);
    EXPECT_EQ(st.Errors, SERIAL_ERROR_QUEUEOVERRUN);
    r = start_read(10);
    ASSERT_TRUE(ntsim::user_request_done(r));
    EXPECT_EQ(end(r).Status, STATUS_SUCCESS);
    ntsim::set_system_size(MmLargeSystem);
}

TEST_F(Serial, BaudAndLineControlReachTheEmulatedUart) {
    for (ULONG baud : {9600u, 115200u}) {
        EXPECT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, baud), STATUS_SUCCESS);
        ULONG got = 0;
        EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &got, 4), STATUS_SUCCESS);
        EXPECT_EQ(got, baud);
        const unsigned divisor = modem::registers[modem::UART_DLM] << 8 | modem::registers[modem::UART_DLL];
        EXPECT_EQ(divisor, 115200u / baud);
    }
    EXPECT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG{0}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG{128000}), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BITS_2, NO_PARITY, 5}),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BITS_1_5, NO_PARITY, 5}), STATUS_SUCCESS);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BITS_2, EVEN_PARITY, 7}), STATUS_SUCCESS);
    EXPECT_EQ(modem::registers[modem::UART_LCR],
              modem::uart::LCR_STOP_2 | modem::uart::LCR_PARITY_EVEN | modem::uart::LCR_DATA_7);
    SERIAL_LINE_CONTROL lc{};
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &lc, 3), STATUS_SUCCESS);
    EXPECT_EQ(lc.WordLength, 7);
    EXPECT_EQ(lc.Parity, EVEN_PARITY);
    EXPECT_EQ(lc.StopBits, STOP_BITS_2);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{kMax, kMax, kMax, 0, 0}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_RESET_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_MODEM_CONTROL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_FIFO_CONTROL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, nullptr, 2), STATUS_BUFFER_TOO_SMALL);
}

TEST(SerialDivisor, RatesAtTheUartClock) {
    struct Case {
        ULONG clock;
        LONG baud;
        NTSTATUS status;
        std::int16_t divisor;
    };
    const Case cases[] = {
        {1843200, 56000, STATUS_SUCCESS, 2},  {1843200, 115200, STATUS_SUCCESS, 1},
        {1843200, 110, STATUS_SUCCESS, 1047}, {1843200, 135, STATUS_SUCCESS, 853},
        {1843200, 128000, STATUS_INVALID_PARAMETER, -1}, {1843200, 0, STATUS_INVALID_PARAMETER, -1},
        {1843200, 0x7FFFFFFF, STATUS_INVALID_PARAMETER, -1}, {4233600, 9600, STATUS_SUCCESS, 28},
        // 1 baud needs 115200, which no 16-bit divisor latch holds; 2 baud's
        // 57600 still fits (read as unsigned).
        {1843200, 1, STATUS_INVALID_PARAMETER, -1}, {1843200, 2, STATUS_SUCCESS, static_cast<std::int16_t>(57600)},
    };
    for (const Case& c : cases) {
        std::int16_t d = 0;
        EXPECT_EQ(SerialGetDivisorFromBaud(c.clock, c.baud, &d), c.status) << c.baud;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(d, c.divisor) << c.baud;
        }
    }
    EXPECT_EQ(SerialSupportedBauds(1843200) & 0x4, 0x4u) << "134.5 offered as 135";
}

TEST_F(Serial, PropertiesAndFileInformation) {
    SERIAL_COMMPROP p{};
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &p, sizeof p), STATUS_SUCCESS);
    EXPECT_EQ(p.PacketLength, 64);
    EXPECT_EQ(p.CurrentRxQueue, 4096u);
    EXPECT_EQ(p.SettableBaud & 0x20000u, 0x20000u);
    EXPECT_EQ(p.SettableBaud & 0x10000u, 0u) << "no 128000";
    UCHAR info[24];
    auto* q = request(IRP_MJ_QUERY_INFORMATION, FileStandardInformation, nullptr, 0, info, sizeof info);
    ASSERT_TRUE(ntsim::user_request_done(q));
    EXPECT_EQ(end(q).Information, 24u);
    q = request(IRP_MJ_QUERY_INFORMATION, 9, nullptr, 0, info, sizeof info);
    EXPECT_EQ(end(q).Status, STATUS_INVALID_PARAMETER);
    q = request(IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, info, 8, nullptr, 0);
    EXPECT_EQ(end(q).Status, STATUS_SUCCESS);
    q = request(IRP_MJ_SET_INFORMATION, FileAllocationInformation, info, 8, nullptr, 0);
    EXPECT_EQ(end(q).Status, STATUS_SUCCESS) << "taken by the NT 4.0 drivers";
}

TEST_F(Serial, FlushWaitsForTheWritesBeforeIt) {
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    auto* w = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    auto* f = request(IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0, nullptr, 0);
    run(50);
    EXPECT_FALSE(ntsim::user_request_done(f));
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
    run_until_done(f, 200);
    ASSERT_TRUE(ntsim::user_request_done(w));
    ASSERT_TRUE(ntsim::user_request_done(f));
    EXPECT_EQ(end(w).Status, STATUS_SUCCESS);
    EXPECT_EQ(end(f).Status, STATUS_SUCCESS);
}

TEST_F(Serial, QueueSizeGrowsTheBufferAndKeepsWhatItHeld) {
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    run(200);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{1024, 0}), STATUS_SUCCESS) << "not larger";
    EXPECT_EQ(port()->BufferSize, 4096u);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{8192, 0}), STATUS_SUCCESS);
    EXPECT_EQ(port()->BufferSize, 8192u);
    EXPECT_EQ(rig::escape(read_for(20)), rig::escape("AT\r\r\nOK\r\n"));
}

TEST_F(Serial, QueueSizeBeyondTheProgramsPoolQuotaIsRefusedAndThePortKeepsItsBuffer) {
    const struct {
        const char* name;
        ULONG size;
        SIZE_T pool_limit;
        NTSTATUS raised;
    } cases[] = {
        {"beyond the quota", 4u << 20, 64u << 20, STATUS_QUOTA_EXCEEDED},
        {"two gigabytes", 0x80000000u, 64u << 20, STATUS_QUOTA_EXCEEDED},
        {"beyond what the pool has", 16384, 8192, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const auto& c : cases) {
        ntsim::pool_set_limit(c.pool_limit);
        // The allocation raises; the request completes with what it raised.
        EXPECT_EQ(set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{c.size, 0}), c.raised) << c.name;
        EXPECT_EQ(port()->BufferSize, 4096u) << c.name;
        EXPECT_EQ(ntsim::pool_quota_used(), 0u) << c.name;
    }
    ntsim::pool_set_limit(64u << 20);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{65536, 0}), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::pool_quota_used(), 65536u) << "charged to the program while the port holds it";
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    EXPECT_EQ(rig::escape(read_for(200)), rig::escape("AT\r\r\nOK\r\n"));
}

TEST_F(Serial, ClosingADrainsTheTransmitterWithinABound) {
    // The modem stops taking bytes (its io task takes none): the close waits
    // a bounded time for them, then drops what is left.
    rig::MailRecorder idle_io(modem::TASK_IO);
    EXPECT_EQ(write("ATI3\r"), STATUS_SUCCESS);
    run(20);
    EXPECT_EQ(modem::UART_CommWriteCount(), 5u) << "the modem holds the bytes untaken";
    const std::uint64_t t0 = now_ms();
    close();
    // About a second (the limit for 5 bytes), however long each of the
    // close's short sleeps lasts.
    EXPECT_GE(now_ms() - t0, 1000u) << "the close waited for the modem";
    EXPECT_LE(now_ms() - t0, 1100u);
    EXPECT_EQ(modem::UART_CommWriteCount(), 0u) << "what was left is dropped";
}

// Lowerings of RTS that never come: the close waits for them at most a
// thousand character times of machine time, at every clock interval.
TEST_F(Serial, ClosingWithLoweringsOfRtsPendingEndsWithinABound) {
    for (ULONG interval : {100000u, 156250u}) {
        ntsim::set_clock_interval(interval);
        if (file == nullptr) {
            ASSERT_TRUE(open());
            settle();
        }
        port()->CountOfTryingToLowerRTS = 3;  // no timer will lower them
        const std::uint64_t t0 = now_ms();
        close();
        EXPECT_LE(now_ms() - t0, 1200u) << interval << ": 10 + 1000 character times of 87 us, and a sleep";
        port()->CountOfTryingToLowerRTS = 0;
    }
}

TEST_F(Serial, ADialCommandWrittenAndClosedAtOnceReachesTheModem) {
    bool dialling = false;
    card->after_command = [&dialling](const sim::DspCard::Command&) {
        dialling = dialling || modem::x_modem_state == modem::MODEM_DIALLING;
    };
    EXPECT_EQ(write("ATDT5551234\r"), STATUS_SUCCESS);
    close();
    run(100);
    card->after_command = nullptr;
    EXPECT_TRUE(dialling) << "the close dropped DTR before the modem had the command";
}

// What one program typed without ending the line is not the start of the
// next program's line.
TEST_F(Serial, AHalfTypedLineDoesNotOutliveAClose) {
    EXPECT_EQ(write("ATS7=6"), STATUS_SUCCESS);
    EXPECT_EQ(rig::escape(read_for(100)), rig::escape("ATS7=6"));
    close();
    ASSERT_TRUE(open());
    settle();
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    EXPECT_EQ(rig::escape(read_for(200)), rig::escape("AT\r\r\nOK\r\n"));
    EXPECT_EQ(modem::S[7], 50);
    EXPECT_EQ(modem::x_modem_state, modem::MODEM_IDLE);
}

// A program that sent XOFF in a call and closed the port leaves the call up
// in on-line command mode (&D1, stored with \Q1): the next program has sent
// no XOFF, and its commands are answered.
TEST_F(Serial, AnXoffOfTheLastProgramDoesNotHoldTheNextProgramsResults) {
    EXPECT_EQ(write("AT\\Q1&D1&W\r"), STATUS_SUCCESS);
    EXPECT_NE(read_for(300).find("OK"), std::string::npos);
    // A data call the DSP keeps up, the modem in on-line command mode.
    modem::x_modem_state = modem::MODEM_ON_LINE;
    modem::x_modem_mode = modem::MODE_DATA;
    modem::io_state = modem::IO_ASYNC_DATA;
    modem::io_at_esc_detect = 1;
    EXPECT_EQ(write("\x13"), STATUS_SUCCESS);
    run(50);
    ASSERT_NE(modem::io_uart_status & modem::LEAD_XOFF, 0);
    close();
    ASSERT_TRUE(open());
    settle();
    ASSERT_EQ(modem::S[88], 1);
    ASSERT_EQ(modem::x_modem_state, modem::MODEM_ON_LINE);
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    EXPECT_EQ(rig::escape(read_for(300)), rig::escape("AT\r\r\nOK\r\n"));
}

// A report that waits for a key to show its second page (ATI11) waits for
// the program that asked for it: the next program's first command runs.
TEST_F(Serial, AReportsWaitForAKeyDoesNotOutliveAClose) {
    EXPECT_EQ(write("ATI11\r"), STATUS_SUCCESS);
    EXPECT_NE(read_for(300).find("Press any key to continue; ESC to quit."), std::string::npos);
    close();
    ASSERT_TRUE(open());
    settle();
    EXPECT_EQ(write("ATS7=9\r"), STATUS_SUCCESS);
    EXPECT_EQ(rig::escape(read_for(300)), rig::escape("ATS7=9\r\r\nOK\r\n"));
    EXPECT_EQ(modem::S[7], 9);
}

// The stored profile does not carry the port's rate and format from one
// program to the next: the emulated UART's registers follow the port.
TEST_F(Serial, AStoredProfileKeepsThePortsRateAndFormat) {
    EXPECT_EQ(write("AT&W\r"), STATUS_SUCCESS);
    EXPECT_NE(read_for(200).find("OK"), std::string::npos);
    close();
    ASSERT_TRUE(open());
    ASSERT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG{19200}), STATUS_SUCCESS);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BIT_1, EVEN_PARITY, 7}), STATUS_SUCCESS);
    run(200);
    read_for(20);
    for (const char* line : {"AT+IPR?;+ICF?\r", "ATZ\r", "AT+IPR?;+ICF?\r"}) {
        EXPECT_EQ(write(line), STATUS_SUCCESS);
        const std::string reply = read_for(300);
        if (line[2] == 'Z') continue;
        EXPECT_NE(reply.find("+IPR:19200"), std::string::npos) << line << rig::escape(reply);
        EXPECT_NE(reply.find("+ICF:5,1"), std::string::npos) << line << rig::escape(reply);
    }
    EXPECT_EQ(modem::S[16], 9);
    EXPECT_EQ(modem::S[13], 7);
}

// The message program announces itself on the diagnostics device in its
// own process context; answers the control's status.
NTSTATUS announce_message_program() {
    PFILE_OBJECT debug = nullptr;
    EXPECT_EQ(ntsim::user_open(u"\\\\.\\BvDosDebug", &debug), STATUS_SUCCESS);
    const ULONG one = 1;
    auto* r = ntsim::user_request(debug, IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_MESSAGE, &one, 4, nullptr, 0);
    const NTSTATUS status = ntsim::user_request_end(r).Status;
    ntsim::user_close(debug);
    return status;
}

// A message from the modem, as the tick sends one.
void modem_message(std::uint32_t number) {
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    modem::LaunchTapiMsgApplet(number, 0);
    KeLowerIrql(old);
}

constexpr std::u16string_view kMessageEvent = u"\\BaseNamedObjects\\MDMMSG_NOTIFICATION_EVENT";

// A named event loses its name with its last handle: the driver's reference
// keeps the first program's event, and the program started again makes a
// new event of that name, which its announcement hands the driver.
TEST_F(Serial, AMessageProgramStartedAgainGetsTheMessagesOnItsNewEvent) {
    HANDLE mine = ntsim::program_open_event(std::u16string(kMessageEvent), NotificationEvent, FALSE, true, nullptr);
    PKEVENT first = ntsim::program_event(mine);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(announce_message_program(), STATUS_SUCCESS);
    EXPECT_EQ(QvMsgEvent, first);
    ntsim::process_end(ntsim::kProgramProcess);  // the message program exits
    EXPECT_EQ(ntsim::named_event(std::u16string(kMessageEvent)), nullptr) << "the name went with its last handle";
    EXPECT_EQ(ntsim::detail::object_references(first), 1) << "the driver's reference keeps the object";
    modem_message(modem::MSG_DIGITAL_LINE);
    EXPECT_EQ(KeReadStateEvent(first), 1);

    mine = ntsim::program_open_event(std::u16string(kMessageEvent), NotificationEvent, FALSE, true, nullptr);
    PKEVENT second = ntsim::program_event(mine);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, first) << "the program started again made a new event";
    ASSERT_EQ(announce_message_program(), STATUS_SUCCESS);
    EXPECT_EQ(QvMsgEvent, second);
    EXPECT_EQ(ntsim::detail::object_references(second), 2) << "the program's handle and the driver's reference";
    modem_message(modem::MSG_UNSUPPORTED_COUNTRY);
    EXPECT_EQ(KeReadStateEvent(second), 1) << "the new program hears the modem";
    ULONG number = 0;
    PFILE_OBJECT debug = nullptr;
    ASSERT_EQ(ntsim::user_open(u"\\\\.\\BvDosDebug", &debug), STATUS_SUCCESS);
    auto* r = ntsim::user_request(debug, IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_MESSAGE, nullptr, 0, &number, 4);
    EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_SUCCESS);
    EXPECT_EQ(number, ULONG{modem::MSG_UNSUPPORTED_COUNTRY});
    ntsim::user_close(debug);
    ASSERT_EQ(announce_message_program(), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::detail::object_references(second), 2) << "announced twice, referenced once";
    ntsim::process_end(ntsim::kProgramProcess);
}

// Unload takes the message event out of the modem's reach before it drops
// the driver's reference: the tick, which may come as that reference goes,
// never sets an event whose last reference went. Under pre-emption with
// many seeds; the tick here sends a message at every pass.
TEST_F(ComPortUnderTest, UnloadNeverLeavesTheTickAMessageEventWithNoReference) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        if (seed > 1) again();
        ASSERT_TRUE(start());
        ASSERT_EQ(announce_message_program(), STATUS_SUCCESS);
        ntsim::process_end(ntsim::kProgramProcess);  // only the driver holds the event
        const modem::task_fn real_dp = modem::x_task_table[modem::TASK_DP];
        static modem::task_fn s_real_dp;
        s_real_dp = real_dp;
        rig::MailRecorder dp(modem::TASK_DP);
        dp.script(modem::DP_MSG_TICK, [](const rig::Mail& m) {
            modem::LaunchTapiMsgApplet(modem::MSG_DIGITAL_LINE, 0);
            return s_real_dp(m.message, m.p1, m.p2);
        });
        ntsim::set_preemption(true, seed);
        unload();
        ntsim::set_preemption(false, 0);
        ASSERT_TRUE(ntsim::bug_checks().empty()) << "seed " << seed << ": " << ntsim::bug_checks().front();
    }
}

// Watches the data-pump and io tasks: a tick reaching either while message
// 1 resets them means the modem timer ran in the middle of the reset.
struct ResetWatch {
    static inline modem::task_fn real[4]{};
    static inline int resetting = 0;
    static inline bool tick_inside = false;
    template <std::uint32_t Task>
    static std::uint32_t watch(std::uint32_t m, std::uintptr_t p1, std::uintptr_t p2) {
        if (m == 2 && resetting != 0) tick_inside = true;
        if (m == 1) ++resetting;
        const std::uint32_t r = real[Task](m, p1, p2);
        if (m == 1) --resetting;
        return r;
    }
    ResetWatch() {
        resetting = 0;
        tick_inside = false;
        real[modem::TASK_DP] = modem::x_task_table[modem::TASK_DP];
        real[modem::TASK_IO] = modem::x_task_table[modem::TASK_IO];
        modem::x_task_table[modem::TASK_DP] = &watch<modem::TASK_DP>;
        modem::x_task_table[modem::TASK_IO] = &watch<modem::TASK_IO>;
    }
    ~ResetWatch() {
        modem::x_task_table[modem::TASK_DP] = real[modem::TASK_DP];
        modem::x_task_table[modem::TASK_IO] = real[modem::TASK_IO];
    }
    ResetWatch(const ResetWatch&) = delete;
    ResetWatch& operator=(const ResetWatch&) = delete;
};

TEST_F(Serial, UnloadAndShutdownResetTheModemWithTheTickKeptOut) {
    for (UCHAR major : {IRP_MJ_SHUTDOWN, UCHAR{0xFF}}) {  // 0xFF: unload
        if (major != IRP_MJ_SHUTDOWN) close();
        ResetWatch watch;
        ntsim::set_preemption(true, 7);
        if (major == IRP_MJ_SHUTDOWN) ntsim::system_shutdown();
        else unload();
        ntsim::set_preemption(false, 0);
        EXPECT_FALSE(ResetWatch::tick_inside) << int(major);
    }
}

TEST_F(Serial, DiagnosticsDeviceRefusesEverythingButItsPrivateControls) {
    PFILE_OBJECT debug = nullptr;
    ASSERT_EQ(ntsim::user_open(u"\\\\.\\BvDosDebug", &debug), STATUS_SUCCESS);
    char buffer[16];
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_QUERY_INFORMATION}) {
        auto* r = ntsim::user_request(debug, major, 0, buffer, 4, buffer, sizeof buffer);
        ASSERT_TRUE(ntsim::user_request_done(r));
        EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_INVALID_DEVICE_REQUEST) << int(major);
    }
    ULONG value = 0;
    for (ULONG code : {IOCTL_SERIAL_PURGE, IOCTL_SERIAL_WAIT_ON_MASK, IOCTL_SERIAL_GET_COMMSTATUS}) {
        auto* r = ntsim::user_request(debug, IRP_MJ_DEVICE_CONTROL, code, &value, 4, &value, 4);
        ASSERT_TRUE(ntsim::user_request_done(r));
        EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    }
    auto* r = ntsim::user_request(debug, IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_GET_VERSION, nullptr, 0, &value, 4);
    EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_SUCCESS);
    EXPECT_EQ(value, 0x186u);
    r = ntsim::user_request(debug, IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_UNSUPPORTED, nullptr, 0, nullptr, 0);
    EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_NOT_SUPPORTED);
    const ULONG one = 1;
    r = ntsim::user_request(debug, IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_MESSAGE, &one, 4, nullptr, 0);
    EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_SUCCESS);
    EXPECT_EQ(gQvmsgFlag, 1u);
    value = 0xDEAD;
    r = ntsim::user_request(debug, IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_MESSAGE, nullptr, 0, &value, 4);
    EXPECT_EQ(ntsim::user_request_end(r).Information, 4u);
    EXPECT_EQ(value, 0u);
    gQvmsgFlag = 0;
    EXPECT_EQ(ntsim::user_close(debug), STATUS_SUCCESS);
}

TEST_F(Serial, PrivateControlsProbeTheProgramsBufferBeforeWritingIntoIt) {
    // The version and the diagnostics report go straight into the program's
    // buffer: a pointer that is not the program's memory is refused, and
    // nothing is written.
    PFILE_OBJECT debug = nullptr;
    ASSERT_EQ(ntsim::user_open(u"\\\\.\\BvDosDebug", &debug), STATUS_SUCCESS);
    auto* kernel = static_cast<unsigned char*>(ExAllocatePool(NonPagedPool, 256));
    std::memset(kernel, 0x5A, 256);
    alignas(4) unsigned char program[256] = {};
    struct Case {
        const char* name;
        ULONG code;
        void* buffer;
        ULONG length;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"version into the program's buffer", IOCTL_SOFTMODEM_GET_VERSION, program, 4, STATUS_SUCCESS},
        {"report into the program's buffer", IOCTL_SOFTMODEM_GET_DIAGNOSTICS, program, 256, STATUS_SUCCESS},
        {"version to an unmapped address", IOCTL_SOFTMODEM_GET_VERSION, reinterpret_cast<void*>(0x1000), 4,
         STATUS_ACCESS_VIOLATION},
        {"report to an unmapped address", IOCTL_SOFTMODEM_GET_DIAGNOSTICS, reinterpret_cast<void*>(0x1000), 256,
         STATUS_ACCESS_VIOLATION},
        {"version into kernel pool", IOCTL_SOFTMODEM_GET_VERSION, kernel + 8, 4, STATUS_ACCESS_VIOLATION},
        {"report running into kernel pool", IOCTL_SOFTMODEM_GET_DIAGNOSTICS,
         reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(kernel) - 16), 256,
         STATUS_ACCESS_VIOLATION},
        {"report past the end of the address space", IOCTL_SOFTMODEM_GET_DIAGNOSTICS,
         reinterpret_cast<void*>(~std::uintptr_t{0} - 15), 256, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        auto* r = ntsim::user_request(debug, IRP_MJ_DEVICE_CONTROL, c.code, nullptr, 0, c.buffer, c.length);
        ASSERT_TRUE(ntsim::user_request_done(r)) << c.name;
        EXPECT_EQ(ntsim::user_request_end(r).Status, c.status) << c.name;
        for (int i = 0; i < 256; ++i) ASSERT_EQ(kernel[i], 0x5A) << c.name << ": kernel pool written at " << i;
    }
    ExFreePool(kernel);
    ntsim::user_close(debug);
}

// The diagnostics program asks for its report while an AT#UD typed on the
// port waits for the next tick: each gets its own report, whole, whichever
// comes first. On line the report reads the DSP, and at every read the tick
// may come (seeded pre-emption).
TEST_F(Serial, TheDiagnosticsReportAndAnAtUdTypedOnThePortEachGetTheirOwn) {
    expect_report_and_typed_at_ud_each_whole(
        40, [](std::uint32_t seed) { ntsim::set_preemption(true, seed); },
        [] { ntsim::set_preemption(false, 0); });
}

TEST_F(Serial, DiagnosticsEventIsReferencedOnceAndTheProgramKeepsItsHandle) {
    // The handles are the diagnostics program's.
    const ULONG system = ntsim::detail::enter_process(ntsim::kProgramProcess);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\DiagEvent");
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&name, &handle);
    ASSERT_NE(event, nullptr);
    auto control = [&](ULONG code, HANDLE h) {
        return end(request(IRP_MJ_DEVICE_CONTROL, code, h, h == nullptr ? 0 : 4, nullptr, 0)).Status;
    };
    EXPECT_EQ(control(IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT, nullptr), STATUS_INVALID_PARAMETER) << "none registered";
    EXPECT_EQ(control(IOCTL_SOFTMODEM_SET_DIAG_EVENT, nullptr), STATUS_INVALID_PARAMETER);
    // The handle of another kind of object (here a thread, which ends at
    // once) is refused: the driver would set it as an event at off-hook.
    {
        rig::EndedThread thread;
        EXPECT_EQ(control(IOCTL_SOFTMODEM_SET_DIAG_EVENT, thread.handle()), STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(pDiagEvent, nullptr);
    }
    EXPECT_EQ(control(IOCTL_SOFTMODEM_SET_DIAG_EVENT, handle), STATUS_SUCCESS);
    EXPECT_EQ(pDiagEvent, event);
    EXPECT_EQ(ntsim::detail::object_references(event), 2);
    EXPECT_EQ(control(IOCTL_SOFTMODEM_SET_DIAG_EVENT, handle), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::detail::object_references(event), 2) << "registering again releases the first reference";
    EXPECT_EQ(control(IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pDiagEvent, nullptr);
    EXPECT_EQ(ntsim::detail::object_references(event), 1) << "the program's handle still holds it";
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS) << "the handle is still the program's";
    ntsim::detail::enter_process(system);
}

// The diagnostics program registers its event and ends without clearing
// it: the driver's reference goes at unload, by the driver.
TEST_F(Serial, UnloadDropsTheDiagnosticsEventsReference) {
    HANDLE handle = ntsim::program_open_event(u"", NotificationEvent, FALSE, true, nullptr);
    PKEVENT event = ntsim::program_event(handle);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(end(request(IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_SET_DIAG_EVENT, handle, 4, nullptr, 0)).Status,
              STATUS_SUCCESS);
    close();
    ntsim::process_end(ntsim::kProgramProcess);
    EXPECT_EQ(ntsim::detail::object_references(event), 1) << "the driver's reference";
    unload();
    EXPECT_EQ(ntsim::detail::object_references(event), 0);
    EXPECT_EQ(pDiagEvent, nullptr);
    EXPECT_TRUE(ntsim::kernel_leftovers().empty()) << ntsim::kernel_leftovers().front();
}

TEST(SerialVersion, HexDigitsOfTheFirstFourCharacters) {
    ULONG v = 1;
    StringToHex("1.86.2", &v);
    EXPECT_EQ(v, 0x186u);
    StringToHex("ab12", &v);
    EXPECT_EQ(v, 0x12u);
}

TEST_F(Serial, UnloadLeavesNothingBehind) {
    auto* r = start_read(100);
    close();
    end(r);
    unload();
    EXPECT_EQ(ntsim::find_device(u"\\Device\\tarnnt"), nullptr);
    EXPECT_EQ(ntsim::find_device(u"\\Device\\QvDebug0"), nullptr);
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\COM3"), u"");
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\BvDosDebug"), u"");
    EXPECT_EQ(ntsim::registry().find(u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM")->find_value(u"tarnnt"),
              nullptr);
    EXPECT_TRUE(ntsim::resource_claims().empty());
    EXPECT_EQ(ntsim::shutdown_registrations(), 0u);
}

}  // namespace

namespace {

// A port whose interrupt cannot be connected does not count as connected: it
// is deleted with its names and claims, and the driver reports no device.
TEST_F(ComPort, AnInterruptThatCannotBeConnectedFailsThePort) {
    modem::Irq = 16;  // no vector on this machine
    OurPort.Level = 16;
    EXPECT_FALSE(start());
    EXPECT_EQ(ntsim::find_device(u"\\Device\\tarnnt"), nullptr);
    EXPECT_EQ(ntsim::symbolic_link_target(u"\\DosDevices\\COM3"), u"");
    EXPECT_TRUE(ntsim::resource_claims().empty());
    EXPECT_EQ(driver.MajorFunction[IRP_MJ_READ], nullptr);
}

}  // namespace

namespace {

// A ring on the card's line: the wait armed for EV_RING ends at the ring's
// trailing edge, and the modem reports RING.
TEST_F(Serial, WaitOnMaskFiresForARing) {
    auto [card_end, exchange_end] = sim::make_line_pair();
    card->attach_line(card_end.get());
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_RING), STATUS_SUCCESS);
    ULONG result = 0;
    auto* w = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4);
    run(100);
    EXPECT_FALSE(ntsim::user_request_done(w));
    for (int ring = 0; ring < 2 && !ntsim::user_request_done(w); ++ring) {
        exchange_end->send(sim::LineMessage{sim::LineKind::ring, 1});
        run(2000);
        exchange_end->send(sim::LineMessage{sim::LineKind::ring, 0});
        run(4000);
    }
    ASSERT_TRUE(ntsim::user_request_done(w)) << rig::escape(read_for(50));
    EXPECT_EQ(end(w).Status, STATUS_SUCCESS);
    EXPECT_EQ(result, SERIAL_EV_RING);
    EXPECT_NE(read_for(50).find("RING"), std::string::npos);
    card->attach_line(nullptr);
}

// The flow limits may not pass the receive buffer: either limit above its
// size, or below 0, is refused and changes nothing; at the size it is taken.
TEST_F(Serial, HandFlowLimitsAboveTheBufferSizeAreRefused) {
    const LONG size = static_cast<LONG>(port()->BufferSize);
    const SERIAL_HANDFLOW before = port()->HandFlow;
    struct Case {
        LONG xon, xoff;
        NTSTATUS status;
    };
    for (const Case& c : {Case{64, size + 1, STATUS_INVALID_PARAMETER}, Case{size + 1, 16, STATUS_INVALID_PARAMETER},
                          Case{64, -1, STATUS_INVALID_PARAMETER}, Case{-1, 16, STATUS_INVALID_PARAMETER}}) {
        EXPECT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, c.xon, c.xoff}),
                  c.status)
            << c.xon << " " << c.xoff;
        EXPECT_EQ(port()->HandFlow.XoffLimit, before.XoffLimit);
        EXPECT_EQ(port()->HandFlow.XonLimit, before.XonLimit);
    }
    EXPECT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, size, size}),
              STATUS_SUCCESS);
    EXPECT_EQ(port()->HandFlow.XoffLimit, size);
}

// A time-out or cancel that comes while the request's completion is queued
// by the interrupt logic (its DPC not yet run) finds it finished: the grab
// takes the queued completion back and the request ends once, with success.
// The wait on the mask, the immediate character and the XOFF counter.
TEST_F(Serial, AGrabFindingTheCompletionQueuedEndsTheRequestOnceWithSuccess) {
    SMPFlag = 1;  // no inline tick: the hand-overs wait for the interrupt logic
    enum Kind { Wait, Immediate, XoffCounter };
    for (Kind kind : {Wait, Immediate, XoffCounter}) {
        SCOPED_TRACE(kind);
        read_for(20);
        ntsim::UserRequest* r = nullptr;
        ULONG result = 0;
        const UCHAR immediate = 'z';
        const SERIAL_XOFF_COUNTER xc{0, 2, 0x13};
        if (kind == Wait) {
            ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RXCHAR}), STATUS_SUCCESS);
            r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4);
        } else if (kind == Immediate) {
            r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &immediate, 1, nullptr, 0);
        } else {
            r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_XOFF_COUNTER, &xc, sizeof xc, nullptr, 0);
            for (int ms = 0; ms < 100 && port()->CurrentXoffIrp == nullptr; ++ms) run(1);
            ASSERT_NE(port()->CurrentXoffIrp, nullptr) << "its XOFF went out";
        }
        ASSERT_FALSE(ntsim::user_request_done(r));
        // The interrupt logic ends the request; its completion stays queued
        // while the level is raised, and the cancel comes first.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        modem::io_put_dte_tx_char('a');
        modem::io_put_dte_tx_char('b');
        QvSerialISR(port());
        IoCancelIrp(r->irp);
        KeLowerIrql(old);
        run(20);
        ASSERT_TRUE(ntsim::user_request_done(r));
        const IO_STATUS_BLOCK io = end(r);
        EXPECT_EQ(io.Status, STATUS_SUCCESS);
        if (kind == Wait) {
            EXPECT_EQ(result, ULONG{SERIAL_EV_RXCHAR});
            ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{0}), STATUS_SUCCESS);
        }
        EXPECT_EQ(port()->CurrentWaitIrp, nullptr);
        EXPECT_EQ(port()->CurrentImmediateIrp, nullptr);
        EXPECT_EQ(port()->CurrentXoffIrp, nullptr);
        EXPECT_TRUE(ntsim::bug_checks().empty());
    }
    SMPFlag = 0;
}

}  // namespace
