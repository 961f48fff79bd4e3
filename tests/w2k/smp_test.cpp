// The Windows 2000 driver's COM port on a machine with more than one
// processor: its modem tick runs, and at the pre-emption points of the
// request paths it runs on the other processor, under seeds. A write, the
// immediate character and the XOFF counter are cancelled as the tick ends
// them, and the receive queue grows while the tick receives: each ends once,
// no byte is lost. A carrier lost in standby reaches the wait on it though
// the tick runs again as the port is restored.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/rings.h"
#include "platform/nt/ke_internal.h"
#include "platform/nt/registry_store.h"
#include "port/serial/dudad.h"
#include "port/serial/serial_private.h"
#include "port/w2k/serial_wdm.h"
#include "sim/dsp_card.h"
#include "tests/w2k/wdm_card.h"

namespace {

constexpr std::uint32_t kSeeds = 16;

// The modem sends the computer one byte of a text at each pass of its io
// task.
struct Stream {
    static inline modem::task_fn real = nullptr;
    static inline std::string text;
    static inline std::size_t sent = 0;
    static std::uint32_t io(std::uint32_t m, std::uintptr_t p1, std::uintptr_t p2) {
        if (m == modem::IO_MSG_TICK && sent < text.size()) {
            const auto byte = static_cast<std::uint8_t>(text[sent]);
            sent += modem::io_dte_tx_write(&byte, 1);
        }
        return real(m, p1, p2);
    }
    explicit Stream(std::string t) {
        text = std::move(t);
        sent = 0;
        real = modem::x_task_table[modem::TASK_IO];
        modem::x_task_table[modem::TASK_IO] = &io;
    }
    ~Stream() { modem::x_task_table[modem::TASK_IO] = real; }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    static bool done() { return sent == text.size(); }
};

class WdmTwoProcessors : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::io_reset();
        ntsim::registry().reset();
        SerialPrivateReset();
        ntsim::set_processors(3);
        dsp_ = std::make_unique<sim::DspCard>(wdm_test::kDspBase, wdm_test::kLine);
        driver_ = DRIVER_OBJECT{};
        ntsim::pnp_prepare_driver(&driver_);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm");
        ASSERT_EQ(DriverEntry(&driver_, &path), STATUS_SUCCESS);
        wdm_test::CardOptions options;
        options.affinity = 3;
        pdo_ = ntsim::pnp_create_pdo(wdm_test::card_spec(options));
        ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &driver_), STATUS_SUCCESS);
        fdo_ = pdo_->AttachedDevice;
        ASSERT_NE(fdo_, nullptr);
        x_ = serial_extension(fdo_);
        ASSERT_EQ(SMPFlag, 1u);
        ASSERT_EQ(ntsim::user_open(u"\\Device\\zolk44080", &file_), STATUS_SUCCESS);
        ASSERT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG{115200}), STATUS_SUCCESS);
        run(100);
        read_for(30);
    }
    void TearDown() override {
        ntsim::set_preemption(false, 0);
        for (const std::string& b : ntsim::bug_checks()) ADD_FAILURE() << "bug check: " << b;
        if (fdo_ == nullptr) return;
        if (file_ != nullptr) ntsim::user_close(file_);
        EXPECT_EQ(ntsim::irps_outstanding(), 0u) << "a request never completed";
        EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
        for (const std::string& f : ntsim::io_faults()) ADD_FAILURE() << f;
        ntsim::io_reset();
    }

    ntsim::UserRequest* request(UCHAR major, ULONG code, const void* in, ULONG in_len, void* out, ULONG out_len) {
        return ntsim::user_request(file_, major, code, in, in_len, out, out_len);
    }
    template <typename T>
    NTSTATUS set(ULONG code, const T& value) {
        auto* r = request(IRP_MJ_DEVICE_CONTROL, code, &value, sizeof value, nullptr, 0);
        EXPECT_TRUE(ntsim::user_request_done(r)) << std::hex << code;
        if (!ntsim::user_request_done(r)) {
            ntsim::user_request_cancel(r);
            run(10);
        }
        return ntsim::user_request_end(r).Status;
    }
    void run(std::uint64_t ms) {
        for (std::uint64_t i = 0; i < ms; ++i) {
            if (VMODEM_Timer_Active.load() == 0) modem::x_wakeup();  // as a write wakes it
            ntsim::clock_advance_ms(1);
            dsp_->poll();
        }
    }
    std::string read_for(std::uint64_t ms) {
        EXPECT_EQ(set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{kMax, 0, 0, 0, 0}), STATUS_SUCCESS);
        std::string out;
        for (std::uint64_t t = 0; t < ms; t += 10) {
            run(10);
            std::string buffer(4096, '\0');
            auto* r = request(IRP_MJ_READ, 0, nullptr, 0, buffer.data(), 4096);
            EXPECT_TRUE(ntsim::user_request_done(r));
            const ULONG_PTR n = r->iosb.Information;
            ntsim::user_request_end(r);
            out += buffer.substr(0, n);
        }
        return out;
    }
    static constexpr ULONG kMax = 0xFFFFFFFF;

    std::unique_ptr<sim::DspCard> dsp_;
    DRIVER_OBJECT driver_{};
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    SerialPortExtension* x_ = nullptr;
    PFILE_OBJECT file_ = nullptr;
};

TEST_F(WdmTwoProcessors, AnImmediateCharacterCancelledAsTheTickSendsItEndsOnce) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        const UCHAR b = 'z';
        auto* r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1, nullptr, 0);
        ntsim::set_preemption(true, seed);
        run(seed % 3);
        ntsim::user_request_cancel(r);
        run(20);
        ntsim::set_preemption(false, 0);
        ASSERT_TRUE(ntsim::user_request_done(r)) << "seed " << seed;
        const IO_STATUS_BLOCK io = ntsim::user_request_end(r);
        EXPECT_TRUE(io.Status == STATUS_SUCCESS || io.Status == STATUS_CANCELLED) << "seed " << seed;
        EXPECT_EQ(x_->CurrentImmediateIrp, nullptr) << "seed " << seed;
        EXPECT_FALSE(x_->TransmitImmediate) << "seed " << seed;
        read_for(30);
    }
}

TEST_F(WdmTwoProcessors, AnXoffCounterCancelledAsTheTickCountsItsLastCharacterEndsOnce) {
    Stream stream(std::string(kSeeds * 8, 'c'));
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        const SERIAL_XOFF_COUNTER xc{0, 2, 0x13};
        auto* r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_XOFF_COUNTER, &xc, sizeof xc, nullptr, 0);
        for (int ms = 0; ms < 100 && x_->CurrentXoffIrp == nullptr && !ntsim::user_request_done(r); ++ms) run(1);
        ntsim::set_preemption(true, seed);
        run((seed % 3) * 5);
        ntsim::user_request_cancel(r);
        run(20);
        ntsim::set_preemption(false, 0);
        ASSERT_TRUE(ntsim::user_request_done(r)) << "seed " << seed;
        const IO_STATUS_BLOCK io = ntsim::user_request_end(r);
        EXPECT_TRUE(io.Status == STATUS_SUCCESS || io.Status == STATUS_CANCELLED) << "seed " << seed;
        EXPECT_EQ(x_->CurrentXoffIrp, nullptr) << "seed " << seed;
        EXPECT_EQ(x_->CountSinceXoff, 0u) << "seed " << seed;
        read_for(30);
    }
}

TEST_F(WdmTwoProcessors, AQueueGrownWhileTheTickReceivesKeepsEveryByte) {
    ULONG size = 1024;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        std::string expected;
        for (int i = 0; i < 40; ++i) expected += static_cast<char>('A' + (seed + static_cast<std::uint32_t>(i)) % 26);
        std::string got;
        {
            Stream stream(expected);
            run(30);
            ntsim::set_preemption(true, seed);
            size += 512;
            ASSERT_EQ(set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{size, 0}), STATUS_SUCCESS);
            ntsim::set_preemption(false, 0);
            for (int ms = 0; ms < 1000 && !Stream::done(); ms += 10) run(10);
            got = read_for(30);
        }
        ASSERT_EQ(got, expected) << "seed " << seed;
    }
}

// A write cancelled as the tick sends its last byte: it ends once, and the
// next write completes only when the interrupt logic has sent it.
TEST_F(WdmTwoProcessors, AWriteTakenBackAsTheTickSendsItsLastByteEndsOnce) {
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        const std::string bytes = "xxxx";
        auto* first = request(IRP_MJ_WRITE, 0, bytes.data(), static_cast<ULONG>(bytes.size()), nullptr, 0);
        ntsim::set_preemption(true, seed);
        run(seed % 3);
        ntsim::user_request_cancel(first);
        auto* second = request(IRP_MJ_WRITE, 0, "y", 1, nullptr, 0);
        bool sent_when_done = true;
        for (int ms = 0; ms < 200 && !ntsim::user_request_done(second); ++ms) {
            run(1);
            if (ntsim::user_request_done(second)) sent_when_done = x_->WriteLength == 0;
        }
        ntsim::set_preemption(false, 0);
        ASSERT_TRUE(ntsim::user_request_done(first)) << "seed " << seed;
        ASSERT_TRUE(ntsim::user_request_done(second)) << "seed " << seed;
        const IO_STATUS_BLOCK a = ntsim::user_request_end(first);
        const IO_STATUS_BLOCK b = ntsim::user_request_end(second);
        EXPECT_TRUE(a.Status == STATUS_CANCELLED || (a.Status == STATUS_SUCCESS && a.Information == bytes.size()))
            << "seed " << seed;
        EXPECT_EQ(b.Status, STATUS_SUCCESS) << "seed " << seed;
        EXPECT_TRUE(sent_when_done) << "seed " << seed << ": completed while its byte was still to be sent";
        EXPECT_EQ(x_->CurrentWriteIrp, nullptr) << "seed " << seed;
        read_for(30);
    }
}

// The wake-up thread's work (the modem timer set, due at once) done at the
// instant of the wake-up, as the thread does on another processor.
void wake_at_once(PKDPC, PVOID context, PVOID, PVOID) {
    auto* x = static_cast<SerialPortExtension*>(context);
    WakeupDpcFlag = 0;
    VMODEM_Timer_Active = 1;
    LARGE_INTEGER due;
    due.QuadPart = 0;
    KeSetTimerEx(&x->Dudad.ModemTimer, due, DudadTimerPeriodMs(), &x->Dudad.ModemTickDpc);
}

// The carrier goes while the system stands by. At the return the restore's
// interrupt enable wakes the modem, whose tick then runs on the other
// processor: no pass takes the change as a closed port's in the middle of
// the restore, and the wait on the carrier hears it. One machine for each
// seed: the modem's restart after a return changes the carrier itself.
class WdmTwoProcessorsStandby : public WdmTwoProcessors, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(WdmTwoProcessorsStandby, ACarrierLostInStandbyReachesTheWaitThoughTheTickWakesAtTheReturn) {
    const std::uint32_t seed = GetParam();
    modem::UART_cd_on();
    ULONG status = 0;
    for (int ms = 0; ms < 100 && (status & uart::MSR_DCD) == 0; ++ms) {
        run(1);
        auto* r = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
        ntsim::user_request_end(r);
    }
    ASSERT_NE(status & uart::MSR_DCD, 0u);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RLSD}), STATUS_SUCCESS);
    ULONG events = 0;
    auto* wait = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
    run(20);
    ASSERT_FALSE(ntsim::user_request_done(wait));
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(x_->DeviceState.DeviceWasOpen, 1);
    for (int ms = 0; ms < 100 && VMODEM_Timer_Active.load() != 0; ++ms) ntsim::clock_advance_ms(1);
    ASSERT_EQ(VMODEM_Timer_Active.load(), 0) << "the modem sleeps";
    modem::UART_cd_off();
    KeInitializeDpc(&x_->Dudad.WakeupDpc, wake_at_once, x_);
    ntsim::set_preemption(true, seed);
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    ntsim::set_preemption(false, 0);
    KeInitializeDpc(&x_->Dudad.WakeupDpc, DudadWakeupDpcRoutine, &x_->Dudad);
    run(20);
    EXPECT_TRUE(x_->DeviceIsOpened);
    EXPECT_TRUE(ntsim::user_request_done(wait)) << "the carrier's change was lost";
    if (!ntsim::user_request_done(wait)) {
        ntsim::user_request_cancel(wait);
        run(10);
    }
    const IO_STATUS_BLOCK io = ntsim::user_request_end(wait);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(events, ULONG{SERIAL_EV_RLSD});
}

INSTANTIATE_TEST_SUITE_P(Seeds, WdmTwoProcessorsStandby, ::testing::Range<std::uint32_t>(1, kSeeds + 1));

}  // namespace
