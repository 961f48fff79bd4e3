// The Windows 2000 driver's COM port: requests counted from the gate to
// their completion, the exclusive open and the close with their power
// changes, the transmit copy, the inline tick, the registers only this
// driver serves, the internal and private controls, the interrupt routine's
// power check, the interrupt lists and the event-log writer. The port is
// the modem card's, started by the Plug-and-Play manager; the test plays
// the modem's side of the emulated UART (the modem's own tick held still):
// it runs the interrupt logic and takes what reached the modem's receive
// ring, all on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/v16550.h"
#include "platform/nt/ke_internal.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/registry_store.h"
#include "port/serial/dudad.h"
#include "port/serial/message_log.h"
#include "port/serial/serial_private.h"
#include "port/w2k/serial_wdm.h"
#include "sim/clock.h"
#include "sim/dsp_card.h"
#include "tests/rig/ended_thread.h"
#include "tests/w2k/wdm_card.h"

namespace {

constexpr ULONG kMax = 0xFFFFFFFF;

// Counts the modem ticks the write paths run inline.
int g_inline_ticks = 0;

class WdmSerial : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::io_reset();
        ntsim::registry().reset();
        SerialPrivateReset();
        dsp_ = std::make_unique<sim::DspCard>(wdm_test::kDspBase, wdm_test::kLine);

        driver_ = DRIVER_OBJECT{};
        ntsim::pnp_prepare_driver(&driver_);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm");
        ASSERT_EQ(DriverEntry(&driver_, &path), STATUS_SUCCESS);
        pool_unstarted_ = ntsim::pool_outstanding();
        pdo_ = ntsim::pnp_create_pdo(wdm_test::card_spec());
        ASSERT_EQ(ntsim::pnp_add_and_start(pdo_, &driver_), STATUS_SUCCESS);
        fdo_ = pdo_->AttachedDevice;
        ASSERT_NE(fdo_, nullptr);
        x_ = serial_extension(fdo_);
        // The modem's tick would take what the port hands over: it stays
        // still (its timer active as far as the modem knows) and the test
        // plays the modem's side.
        KeCancelTimer(&x_->Dudad.ModemTimer);
        KeRemoveQueueDpc(&x_->Dudad.ModemTickDpc);
        ASSERT_EQ(VMODEM_Timer_Active.load(), 1);
        g_inline_ticks = 0;
        nt4::set_serial_isr([](PVOID) {
            ++g_inline_ticks;
            return BOOLEAN{FALSE};
        });
        // The line as a communications program sets it: 115200 bits/s, 8N1.
        x_->CurrentBaud = 115200;
        x_->LineControl = 0x03;
        x_->ValidDataMask = 0xFF;
        x_->FifoPresent = TRUE;
        x_->TxFifoAmount = 16;
        dsp_->clear_commands();
        pool_before_ = ntsim::pool_outstanding();
    }

    void TearDown() override {
        if (fdo_ == nullptr) return;
        if (file_ != nullptr) close();
        EXPECT_EQ(x_->PendingIRPCnt, 1) << "every request left the count";
        EXPECT_EQ(ntsim::irps_outstanding(), 0u) << "a request never completed";
        EXPECT_EQ(ntsim::pool_outstanding(), pool_before_) << "pool left allocated";
        // The card leaves: the driver's timer, threads and interrupt go with
        // everything the start allocated.
        nt4::set_serial_isr(nullptr);
        EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
        EXPECT_EQ(ntsim::pool_outstanding(), pool_unstarted_) << "pool left allocated by the start";
        for (const std::string& f : ntsim::io_faults()) ADD_FAILURE() << f;
        ntsim::io_reset();
    }

    NTSTATUS open() { return ntsim::user_open(u"\\Device\\zolk44080", &file_); }
    void close() {
        ntsim::user_close(file_);
        file_ = nullptr;
    }

    ntsim::UserRequest* request(UCHAR major, ULONG code, const void* in, ULONG in_len, void* out, ULONG out_len) {
        return ntsim::user_request(file_, major, code, in, in_len, out, out_len);
    }
    // A request that completes at once: its status.
    NTSTATUS now(UCHAR major, ULONG code, const void* in = nullptr, ULONG in_len = 0, void* out = nullptr,
                 ULONG out_len = 0) {
        auto* r = request(major, code, in, in_len, out, out_len);
        EXPECT_TRUE(ntsim::user_request_done(r)) << std::hex << unsigned{major} << " " << code;
        if (!ntsim::user_request_done(r)) {
            ntsim::user_request_cancel(r);
            run(10);
        }
        return ntsim::user_request_end(r).Status;
    }
    NTSTATUS ioctl(ULONG code, const void* in = nullptr, ULONG in_len = 0, void* out = nullptr, ULONG out_len = 0) {
        return now(IRP_MJ_DEVICE_CONTROL, code, in, in_len, out, out_len);
    }
    template <typename T>
    NTSTATUS set(ULONG code, const T& value) {
        return ioctl(code, &value, sizeof value);
    }

    // The modem side: the interrupt logic runs every ms and what it handed
    // over is taken from the modem's receive ring.
    void run(std::uint64_t ms) {
        for (std::uint64_t i = 0; i < ms; ++i) {
            ntsim::clock_advance_ms(1);
            QvSerialISR(x_);
            take_from_ring();
        }
    }
    void take_from_ring() {
        modem::UART_CopyDteTxData();  // published as a tick does
        std::uint8_t c;
        while (modem::io_get_dte_rx_char(&c)) modem_got_ += static_cast<char>(c);
        modem::UART_CopyDteTxData();
    }
    void run_until_done(ntsim::UserRequest* r, std::uint64_t ms) {
        for (std::uint64_t i = 0; i < ms && !ntsim::user_request_done(r); ++i) run(1);
    }

    // Commands reached the DSP since they were last cleared: with the
    // modem's tick held still, only the controller's restart or wake sends
    // them.
    bool dsp_commanded() const { return !dsp_->command_codes().empty(); }

    std::unique_ptr<sim::DspCard> dsp_;
    DRIVER_OBJECT driver_{};
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    SerialPortExtension* x_ = nullptr;
    PFILE_OBJECT file_ = nullptr;
    std::size_t pool_unstarted_ = 0;
    std::size_t pool_before_ = 0;
    std::string modem_got_;
};

// ------------------------------------------------------------- counting

TEST_F(WdmSerial, EveryRequestLeavesTheCountWhereItWasHoweverItEnds) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(x_->PendingIRPCnt, 1);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{kMax, 0, 0, 0, 0}), STATUS_SUCCESS);
    ULONG value = 0;
    std::string buffer(16, '\0');
    struct Step {
        const char* what;
        UCHAR major;
        ULONG code;
        const void* in;
        ULONG in_len;
        void* out;
        ULONG out_len;
        NTSTATUS status;
    };
    const ULONG mask = SERIAL_EV_RXCHAR;
    const Step steps[] = {
        {"read at once", IRP_MJ_READ, 0, nullptr, 0, buffer.data(), 16, STATUS_SUCCESS},
        {"empty write", IRP_MJ_WRITE, 0, "", 0, nullptr, 0, STATUS_SUCCESS},
        {"flush", IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0, nullptr, 0, STATUS_SUCCESS},
        {"serial get", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &value, 4, STATUS_SUCCESS},
        {"serial error", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &value, 2,
         STATUS_BUFFER_TOO_SMALL},
        {"unknown code", IRP_MJ_DEVICE_CONTROL, 0x1B0FFC, nullptr, 0, nullptr, 0, STATUS_INVALID_PARAMETER},
        {"commconfig", IRP_MJ_DEVICE_CONTROL, 0x1B0088, nullptr, 0, &value, 4, STATUS_INVALID_PARAMETER},
        {"private version", IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_GET_VERSION, nullptr, 0, &value, 4,
         STATUS_SUCCESS},
        {"private message", IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_MESSAGE, nullptr, 0, &value, 4, STATUS_SUCCESS},
        {"private refused", IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT, nullptr, 0, nullptr, 0,
         STATUS_INVALID_PARAMETER},
        {"private unsupported", IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_UNSUPPORTED, nullptr, 0, nullptr, 0,
         STATUS_NOT_SUPPORTED},
        {"set mask", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, nullptr, 0, STATUS_SUCCESS},
        {"query information", IRP_MJ_QUERY_INFORMATION, FilePositionInformation, nullptr, 0, buffer.data(), 8,
         STATUS_SUCCESS},
        {"set information", IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, buffer.data(), 8, nullptr, 0,
         STATUS_SUCCESS},
        {"internal control", IRP_MJ_INTERNAL_DEVICE_CONTROL, 0x1B0008, nullptr, 0, nullptr, 0,
         STATUS_INVALID_PARAMETER},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(now(s.major, s.code, s.in, s.in_len, s.out, s.out_len), s.status) << s.what;
        EXPECT_EQ(x_->PendingIRPCnt, 1) << s.what;
    }

    // Requests that wait count while they wait, and leave however they end.
    ASSERT_EQ(set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{0, 0, 0, 0, 0}), STATUS_SUCCESS);
    auto* read = request(IRP_MJ_READ, 0, nullptr, 0, buffer.data(), 16);
    auto* queued = request(IRP_MJ_READ, 0, nullptr, 0, buffer.data(), 16);
    auto* wait = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &value, 4);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    auto* write = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    auto* behind = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    run(20);
    for (auto* r : {read, queued, wait, write, behind}) EXPECT_FALSE(ntsim::user_request_done(r));
    EXPECT_EQ(x_->PendingIRPCnt, 6);
    ntsim::user_request_cancel(queued);  // cancelled in the queue
    EXPECT_EQ(x_->PendingIRPCnt, 5);
    const ULONG purge = SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXABORT;
    EXPECT_EQ(set(IOCTL_SERIAL_PURGE, purge), STATUS_SUCCESS);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{0}), STATUS_SUCCESS);  // ends the wait
    run(20);
    for (auto* r : {read, queued, wait, write, behind}) {
        ASSERT_TRUE(ntsim::user_request_done(r));
        ntsim::user_request_end(r);
    }
    EXPECT_EQ(x_->PendingIRPCnt, 1);
}

TEST_F(WdmSerial, AWriteCompletedByTheInterruptLogicLeavesTheCount) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    SMPFlag = 1;  // no inline tick: the write waits for the interrupt logic
    auto* w = request(IRP_MJ_WRITE, 0, "ATZ\r", 4, nullptr, 0);
    EXPECT_EQ(x_->PendingIRPCnt, 2);
    run_until_done(w, 100);
    ASSERT_TRUE(ntsim::user_request_done(w));
    EXPECT_EQ(ntsim::user_request_end(w).Status, STATUS_SUCCESS);
    EXPECT_EQ(modem_got_, "ATZ\r");
    EXPECT_EQ(x_->PendingIRPCnt, 1);
}

TEST_F(WdmSerial, RemovalEndsEveryWaitingRequestSoTheCountCanDrain) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    std::string buffer(8, '\0');
    ULONG events = 0;
    ntsim::UserRequest* waiting[] = {
        request(IRP_MJ_READ, 0, nullptr, 0, buffer.data(), 8),
        request(IRP_MJ_READ, 0, nullptr, 0, buffer.data(), 8),
        request(IRP_MJ_WRITE, 0, "AT", 2, nullptr, 0),
        request(IRP_MJ_WRITE, 0, "AT", 2, nullptr, 0),
        request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4),
    };
    EXPECT_EQ(x_->PendingIRPCnt, 6);
    // What removal does before it waits for the count.
    x_->DevicePNPAccept |= SERIAL_PNPACCEPT_REMOVING;
    SerialKillPendingIrps(fdo_);
    for (auto* r : waiting) {
        ASSERT_TRUE(ntsim::user_request_done(r));
        EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_CANCELLED);
    }
    EXPECT_EQ(x_->PendingIRPCnt, 1) << "only the device's own count is left";
    x_->DevicePNPAccept &= ~SERIAL_PNPACCEPT_REMOVING;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
}

TEST_F(WdmSerial, RemovalEndsACountingXoffCounterAndAHeldImmediateCharacter) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // The counter goes out and counts (no time-out); break then holds an
    // immediate character.
    SERIAL_XOFF_COUNTER xc{0, 5, 0x13};
    auto* counter = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_XOFF_COUNTER, &xc, sizeof xc, nullptr, 0);
    run(20);
    ASSERT_FALSE(ntsim::user_request_done(counter));
    ASSERT_NE(x_->CurrentXoffIrp, nullptr) << "the counter is counting";
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_BREAK_ON), STATUS_SUCCESS);
    UCHAR b = 'A';
    auto* immediate = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1, nullptr, 0);
    run(20);
    ASSERT_FALSE(ntsim::user_request_done(immediate));
    EXPECT_EQ(x_->PendingIRPCnt, 3);
    x_->DevicePNPAccept |= SERIAL_PNPACCEPT_REMOVING;
    SerialKillPendingIrps(fdo_);
    for (auto* r : {counter, immediate}) {
        ASSERT_TRUE(ntsim::user_request_done(r));
        EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_CANCELLED);
    }
    EXPECT_EQ(x_->PendingIRPCnt, 1) << "the remove's wait for the count ends";
    x_->DevicePNPAccept &= ~SERIAL_PNPACCEPT_REMOVING;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_BREAK_OFF), STATUS_SUCCESS);
}

// The card leaves while a program holds the port: the surprise removal
// ends what waits and fails what comes, lets the card's interrupt, timer
// and name go, and the remove follows the program's close.
TEST_F(WdmSerial, ASurpriseRemovalEndsThePortAndTheRemoveFollowsTheLastClose) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RLSD | SERIAL_EV_DSR}), STATUS_SUCCESS);
    std::string buffer(8, '\0');
    ULONG events = 0;
    auto* read = request(IRP_MJ_READ, 0, nullptr, 0, buffer.data(), 8);  // no time-outs: waits for ever
    auto* wait = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4);
    ntsim::bus_requests().clear();
    nt4::set_serial_isr(nullptr);
    EXPECT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::bus_requests(), std::vector<std::string>{"PNP 0x17"}) << "no remove while the port is open";
    for (auto* r : {read, wait}) {
        ASSERT_TRUE(ntsim::user_request_done(r));
        EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_CANCELLED);
    }
    EXPECT_EQ(now(IRP_MJ_WRITE, 0, "AT\r", 3), STATUS_DELETE_PENDING);
    EXPECT_EQ(x_->Interrupt, nullptr) << "the interrupt is released";
    EXPECT_EQ(x_->Flags & SERIAL_FLAGS_STARTED, 0u);
    EXPECT_EQ(x_->Dudad.WakeupThread, nullptr);
    EXPECT_EQ(ModemPortStarted, 0) << "the next card may start";
    EXPECT_EQ(pdo_->AttachedDevice, fdo_);

    close();
    EXPECT_EQ(ntsim::bus_requests(), (std::vector<std::string>{"PNP 0x17", "PNP 0x02"}));
    EXPECT_EQ(ntsim::find_device(u"\\Device\\zolk44080"), nullptr);
    EXPECT_EQ(ntsim::find_device(u"\\Device\\QvDebug0"), nullptr);
    EXPECT_EQ(ntsim::irps_outstanding(), 0u);
    EXPECT_EQ(ntsim::pool_outstanding(), pool_unstarted_) << "what the start took is back";
    for (const std::string& f : ntsim::io_faults()) ADD_FAILURE() << f;
    fdo_ = nullptr;  // gone with its card
    ntsim::io_reset();
}

// A card pulled while a program keeps its port open: the device is gone
// and has nothing to save or restore, so the system's standby passes it
// (a refusal would keep the machine awake until the program closes).
TEST_F(WdmSerial, AGoneCardWhosePortIsStillHeldLetsTheSystemSleep) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    nt4::set_serial_isr(nullptr);
    ASSERT_EQ(ntsim::pnp_surprise_remove(pdo_), STATUS_SUCCESS);
    ASSERT_TRUE(ntsim::pnp_removal_pending(pdo_));
    ntsim::bus_requests().clear();
    EXPECT_EQ(ntsim::power_query_system_state(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::system_power_state(), PowerSystemSleeping3);
    EXPECT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::bus_requests(), (std::vector<std::string>{"POWER 0x03 S3", "POWER 0x03 S3", "POWER 0x02 S3",
                                                               "POWER 0x02 S0"}))
        << "each request reached the bus";
    close();
    EXPECT_EQ(ntsim::find_device(u"\\Device\\zolk44080"), nullptr) << "the remove followed the close";
    for (const std::string& f : ntsim::io_faults()) ADD_FAILURE() << f;
    fdo_ = nullptr;  // gone with its card
    ntsim::io_reset();
}

// ------------------------------------------------------------ open, close

TEST_F(WdmSerial, OpenIsExclusiveAndNeedsAStartedPort) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(x_->OpenCount, 1);
    // A second create reaching the driver (the I/O manager's own exclusive
    // check aside) is refused and leaves the open port as it was.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(fdo_->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CREATE;
    EXPECT_EQ(IoCallDriver(fdo_, irp), STATUS_ACCESS_DENIED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_ACCESS_DENIED);
    IoFreeIrp(irp);
    EXPECT_EQ(x_->OpenCount, 1);
    EXPECT_EQ(x_->PendingIRPCnt, 1);
    EXPECT_TRUE(x_->DeviceIsOpened);
    close();

    x_->PNPState = SERIAL_PNP_STOPPING;
    EXPECT_EQ(open(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(x_->OpenCount, 0);
    x_->PNPState = SERIAL_PNP_STARTED;
}

TEST_F(WdmSerial, CloseSuspendsTheModemAndOpenBringsItBack) {
    x_->SendWaitWake = 1;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(x_->SendWaitWake, 0) << "open clears the wake enable";
    EXPECT_EQ(modem::NTPortClose, 0);
    EXPECT_EQ(x_->PowerState, PowerDeviceD0);
    EXPECT_EQ(now(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE), STATUS_SUCCESS);
    EXPECT_EQ(x_->SendWaitWake, 1);
    modem::D3Flag = 1;
    ASSERT_EQ(FirstSleepFlag, 1u);
    close();
    // The modem went to sleep.
    EXPECT_EQ(modem::D3Flag, 0) << "a close is not a power-down";
    EXPECT_EQ(VMODEM_Timer_Active.load(), 0) << "the modem's timer stopped at once";
    EXPECT_EQ(FirstSleepFlag, 0u) << "the first sleep after load was had";
    EXPECT_EQ(modem::NTPortClose, 1);
    EXPECT_EQ(x_->PowerState, PowerDeviceD3);
    EXPECT_EQ(x_->SendWaitWake, 0);
    EXPECT_EQ(x_->OpenCount, 0);
    EXPECT_FALSE(x_->DeviceIsOpened);

    // Normal mode: the open asks the power manager for D0, where the
    // controller starts again.
    dsp_->clear_commands();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(x_->PowerState, PowerDeviceD0);
    EXPECT_EQ(ntsim::device_power_state(fdo_), PowerDeviceD0);
    EXPECT_EQ(modem::NTPortClose, 0);
    EXPECT_TRUE(dsp_commanded());
}

// This driver's UART reads its transmitter empty as soon as the bytes are
// in the modem's receive ring: the close still waits until the modem has
// taken them (here the modem's side takes them every 10 ms), and a modem
// that takes nothing holds the close about a second (the drain's limit for
// a few bytes), after which what is left is dropped.
TEST_F(WdmSerial, CloseWaitsForTheModemToTakeWhatWasWrittenWithinABound) {
    static decltype(this) self;
    self = this;
    KTIMER modem_timer;
    KDPC modem_pass;
    KeInitializeTimer(&modem_timer);
    KeInitializeDpc(&modem_pass, [](PKDPC, PVOID, PVOID, PVOID) { self->take_from_ring(); }, nullptr);
    for (bool modem_takes : {false, true}) {
        ASSERT_EQ(open(), STATUS_SUCCESS);
        // The open after a close woke the modem: its tick is held still again.
        KeCancelTimer(&x_->Dudad.ModemTimer);
        KeRemoveQueueDpc(&x_->Dudad.ModemTickDpc);
        modem_got_.clear();
        const std::string command = "ATDT5551234\r";
        auto* w = request(IRP_MJ_WRITE, 0, command.data(), static_cast<ULONG>(command.size()), nullptr, 0);
        for (int i = 0; i < 20 && !ntsim::user_request_done(w); ++i) {
            ntsim::clock_advance_ms(1);
            QvSerialISR(x_);
        }
        ASSERT_TRUE(ntsim::user_request_done(w));
        EXPECT_EQ(ntsim::user_request_end(w).Status, STATUS_SUCCESS);
        ASSERT_EQ(modem::UART_CommWriteCount(), command.size()) << "handed over, not yet taken";
        ASSERT_EQ(READ_UART_REG(uart::LSR) & (uart::LSR_THRE | uart::LSR_TEMT), uart::LSR_THRE | uart::LSR_TEMT)
            << "the UART reads empty already";
        if (modem_takes) {
            LARGE_INTEGER due;
            due.QuadPart = -100000;
            KeSetTimerEx(&modem_timer, due, 10, &modem_pass);
        }
        const std::uint64_t t0 = sim::clock_ticks() / sim::kTicksPerMs;
        close();
        const std::uint64_t took = sim::clock_ticks() / sim::kTicksPerMs - t0;
        KeCancelTimer(&modem_timer);
        EXPECT_EQ(modem::UART_CommWriteCount(), 0u) << modem_takes;
        if (modem_takes) {
            EXPECT_EQ(modem_got_, command) << "the modem had the command before the close ended";
            EXPECT_LE(took, 500u) << "not the drain's limit: the modem's reset at the close takes the rest";
        } else {
            EXPECT_EQ(modem_got_, "") << "dropped";
            EXPECT_GE(took, 1000u) << "the close waited for the modem";
            EXPECT_LE(took, 1500u);
        }
    }
}

TEST_F(WdmSerial, AlternateModeOpenRestartsTheControllerItself) {
    DeviceKeyHasHardwareId = 1;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    close();
    ASSERT_EQ(x_->PowerState, PowerDeviceD3);
    // A wake would leave the controller's state as it was; a full restart
    // starts it over and it comes up idle.
    OpenAtSuspend = 1;
    modem::x_modem_state = modem::MODEM_ON_LINE;
    dsp_->clear_commands();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(modem::x_modem_state, modem::MODEM_IDLE) << "a full restart of the controller, not a wake";
    EXPECT_TRUE(dsp_commanded());
    EXPECT_EQ(OpenAtSuspend, 0);
    EXPECT_EQ(x_->PowerState, PowerDeviceD0);
    close();
    // Already in D0: nothing to restart.
    x_->PowerState = PowerDeviceD0;
    modem::x_modem_state = modem::MODEM_ON_LINE;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(modem::x_modem_state, modem::MODEM_ON_LINE);
    modem::x_modem_state = modem::MODEM_IDLE;
}

TEST_F(WdmSerial, CloseAndCleanupDuringRemovalSucceedWithoutTheCloseSequence) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    x_->DevicePNPAccept |= SERIAL_PNPACCEPT_REMOVING;
    EXPECT_EQ(now(IRP_MJ_READ, 0, nullptr, 0, nullptr, 0), STATUS_DELETE_PENDING);
    close();  // cleanup and close, both refused by the gate
    EXPECT_EQ(VMODEM_Timer_Active.load(), 1) << "the modem was not put to sleep";
    EXPECT_EQ(FirstSleepFlag, 1u);
    EXPECT_EQ(x_->OpenCount, 0);
    EXPECT_EQ(x_->PowerState, PowerDeviceD0);
    x_->DevicePNPAccept &= ~SERIAL_PNPACCEPT_REMOVING;
}

// ---------------------------------------------------- information, registers

TEST_F(WdmSerial, SetInformationTakesOnlyTheEndOfFile) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    UCHAR info[8] = {};
    EXPECT_EQ(now(IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, info, 8), STATUS_SUCCESS);
    EXPECT_EQ(now(IRP_MJ_SET_INFORMATION, FileAllocationInformation, info, 8), STATUS_INVALID_PARAMETER);
}

TEST_F(WdmSerial, ModemAndFifoControlWriteTheRegistersAndPowerThePortUp) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_MODEM_CONTROL, ULONG{0xFF0B}), STATUS_SUCCESS);
    ULONG mcr = 0;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_MODEM_CONTROL, nullptr, 0, &mcr, 4), STATUS_SUCCESS);
    EXPECT_EQ(mcr, 0x0Bu) << "DTR, RTS and OUT2 from the low byte";
    ULONG dtr_rts = 0;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &dtr_rts, 4), STATUS_SUCCESS);
    EXPECT_EQ(dtr_rts, 0x03u);
    EXPECT_EQ(set(IOCTL_SERIAL_SET_FIFO_CONTROL, ULONG{0xC7}), STATUS_SUCCESS);
    EXPECT_EQ(modem::registers[modem::UART_FCR] & 0xC0, 0xC0);

    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_MODEM_CONTROL, nullptr, 0, &mcr, 2), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_MODEM_CONTROL, &mcr, 2), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_FIFO_CONTROL, &mcr, 2), STATUS_BUFFER_TOO_SMALL);

    // A powered-down port comes back to D0 for a register write; a read
    // leaves it down.
    for (ULONG code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_SET_MODEM_CONTROL, IOCTL_SERIAL_SET_BAUD_RATE}) {
        ASSERT_EQ(SerialGotoPowerState(pdo_, x_, PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_EQ(x_->PowerState, PowerDeviceD3);
        ULONG get = 0;
        EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &get, 4), STATUS_SUCCESS);
        EXPECT_EQ(x_->PowerState, PowerDeviceD3);
        const ULONG arg = code == IOCTL_SERIAL_SET_BAUD_RATE ? 9600 : 0x0B;
        EXPECT_EQ(ioctl(code, &arg, 4), STATUS_SUCCESS) << std::hex << code;
        EXPECT_EQ(x_->PowerState, PowerDeviceD0) << std::hex << code;
    }

    // A power request that cannot be made ends the control with its status.
    ASSERT_EQ(SerialGotoPowerState(pdo_, x_, PowerDeviceD3), STATUS_SUCCESS);
    x_->Pdo = nullptr;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_RTS), STATUS_INVALID_PARAMETER_2);
    x_->Pdo = pdo_;
    EXPECT_EQ(x_->PowerState, PowerDeviceD3);
    EXPECT_EQ(x_->PendingIRPCnt, 1);
}

TEST_F(WdmSerial, TheNt4OnlyAbsentCodesAreRefused) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    UCHAR config[64] = {};
    EXPECT_EQ(ioctl(0x1B0088, nullptr, 0, config, sizeof config), STATUS_INVALID_PARAMETER);  // GET_COMMCONFIG
    EXPECT_EQ(ioctl(0x1B0084, config, sizeof config), STATUS_INVALID_PARAMETER);              // SET_COMMCONFIG
}

// ------------------------------------------------------------------ writes

TEST_F(WdmSerial, AWriteLongerThanTheCopyArrivesWholeAndInOrder) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    std::string bytes(8192 * 2 + 1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + (i * 7 + i / 8192) % 26);
    auto* w = request(IRP_MJ_WRITE, 0, bytes.data(), static_cast<ULONG>(bytes.size()), nullptr, 0);
    run_until_done(w, 5000);
    ASSERT_TRUE(ntsim::user_request_done(w));
    const IO_STATUS_BLOCK io = ntsim::user_request_end(w);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(io.Information, bytes.size());
    ASSERT_EQ(modem_got_.size(), bytes.size());
    EXPECT_TRUE(modem_got_ == bytes) << "the parts after the first copy came from the write, in order";
}

// A one-byte write or an immediate character runs the modem tick at once on
// a one-processor machine, except in the alternate mode (whose tick runs
// every 5 ms) and, for the immediate character, while a write is in progress.
struct InlineCase {
    const char* name;
    UCHAR alternate;
    USHORT smp;
    int ticks;
};

class InlineTick : public WdmSerial, public ::testing::WithParamInterface<InlineCase> {};

TEST_P(InlineTick, RunsOnlyOnAOneProcessorMachineOutsideTheAlternateMode) {
    const InlineCase& c = GetParam();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    DeviceKeyHasHardwareId = c.alternate;
    SMPFlag = c.smp;
    g_inline_ticks = 0;
    auto* w = request(IRP_MJ_WRITE, 0, "A", 1, nullptr, 0);
    EXPECT_EQ(g_inline_ticks, c.ticks) << "one-byte write";
    run_until_done(w, 50);
    ntsim::user_request_end(w);
    g_inline_ticks = 0;
    UCHAR b = 'B';
    auto* imm = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1, nullptr, 0);
    EXPECT_EQ(g_inline_ticks, c.ticks) << "immediate character";
    run_until_done(imm, 50);
    ntsim::user_request_end(imm);
    g_inline_ticks = 0;
    auto* big = request(IRP_MJ_WRITE, 0, "ATZ", 3, nullptr, 0);
    EXPECT_EQ(g_inline_ticks, 0) << "longer writes wait for the tick";
    run_until_done(big, 50);
    ntsim::user_request_end(big);
    DeviceKeyHasHardwareId = 0;
}

INSTANTIATE_TEST_SUITE_P(Machines, InlineTick,
                         ::testing::Values(InlineCase{"OneProcessor", 0, 0, 1}, InlineCase{"Alternate", 1, 0, 0},
                                           InlineCase{"Multiprocessor", 0, 1, 0}),
                         [](const ::testing::TestParamInfo<InlineCase>& p) { return p.param.name; });

TEST_F(WdmSerial, AnImmediateCharacterBehindAWriteLeavesTheUartAlone) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
    auto* w = request(IRP_MJ_WRITE, 0, "AT", 2, nullptr, 0);
    ASSERT_NE(x_->WriteLength, 0u);
    g_inline_ticks = 0;
    const UCHAR ier = modem::registers[modem::UART_IER];
    modem::registers[modem::UART_IER] = 0x0D;  // a kick would write it back to 0x0F
    UCHAR b = 'B';
    auto* imm = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR, &b, 1, nullptr, 0);
    EXPECT_EQ(g_inline_ticks, 0);
    EXPECT_EQ(modem::registers[modem::UART_IER], 0x0D);
    modem::registers[modem::UART_IER] = ier;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
    run_until_done(w, 100);
    run_until_done(imm, 100);
    ASSERT_TRUE(ntsim::user_request_done(w) && ntsim::user_request_done(imm));
    ntsim::user_request_end(w);
    ntsim::user_request_end(imm);
    EXPECT_EQ(modem_got_, "BAT") << "the immediate character goes first";
}

// A transmitter that emptied before the wait was armed: in the alternate
// mode a flush that empties the write queue reports it; otherwise only a
// transmission after the wait does.
class TransmitterEmptied : public WdmSerial, public ::testing::WithParamInterface<UCHAR> {};

TEST_P(TransmitterEmptied, BeforeTheWaitCountsOnlyInTheAlternateMode) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    DeviceKeyHasHardwareId = GetParam();
    SMPFlag = 1;
    auto* w = request(IRP_MJ_WRITE, 0, "AT", 2, nullptr, 0);
    run_until_done(w, 50);
    ntsim::user_request_end(w);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    ULONG events = 0;
    auto* wait = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4);
    EXPECT_EQ(now(IRP_MJ_FLUSH_BUFFERS, 0), STATUS_SUCCESS);
    run(5);
    EXPECT_EQ(ntsim::user_request_done(wait), GetParam() != 0);
    if (!ntsim::user_request_done(wait)) {
        ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{0}), STATUS_SUCCESS);
    }
    run(5);
    ASSERT_TRUE(ntsim::user_request_done(wait));
    ntsim::user_request_end(wait);
    EXPECT_EQ(events, GetParam() != 0 ? SERIAL_EV_TXEMPTY : 0u);
    DeviceKeyHasHardwareId = 0;
}

INSTANTIATE_TEST_SUITE_P(Modes, TransmitterEmptied, ::testing::Values(UCHAR{0}, UCHAR{1}),
                         [](const ::testing::TestParamInfo<UCHAR>& p) { return p.param ? "Alternate" : "Normal"; });

// ------------------------------------------------------- interrupt routine

TEST_F(WdmSerial, TheInterruptRoutineIsNotOursWhilePoweredDown) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // Received data pending in the UART.
    const std::uint8_t at[] = {'O', 'K'};
    modem::io_dte_tx_write(at, 2);
    x_->PowerState = PowerDeviceD3;
    EXPECT_FALSE(SerialISR(nullptr, x_));
    EXPECT_EQ(x_->CharsInInterruptBuffer, 0u) << "nothing was read";
    x_->PowerState = PowerDeviceD0;
    EXPECT_TRUE(SerialISR(nullptr, x_));
    EXPECT_EQ(x_->CharsInInterruptBuffer, 2u);
}

// The power-down waits for the transmitter at most two seconds; a
// transmitter that never empties is left, and the event log says so with
// what the port still held for the modem.
TEST_F(WdmSerial, APowerDownLeavesATransmitterThatNeverEmptiesAndLogsIt) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const std::string bytes(3000, 'x');
    auto* w = request(IRP_MJ_WRITE, 0, bytes.data(), static_cast<ULONG>(bytes.size()), nullptr, 0);
    // The modem takes nothing: the UART's transmitter fills and stays full.
    for (int i = 0; i < 4000 && (READ_UART_REG(uart::LSR) & uart::LSR_THRE) != 0; ++i) QvSerialISR(x_);
    ASSERT_EQ(READ_UART_REG(uart::LSR) & uart::LSR_THRE, 0) << "the transmitter is full";
    ntsim::error_log().clear();
    const std::uint64_t before = sim::clock_ticks() / sim::kTicksPerMs;
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    const std::uint64_t waited = sim::clock_ticks() / sim::kTicksPerMs - before;
    EXPECT_GE(waited, 2000u);
    EXPECT_LE(waited, 3000u);
    ASSERT_EQ(ntsim::error_log().size(), 1u);
    const ntsim::ErrorLogEntry& e = ntsim::error_log()[0];
    EXPECT_EQ(e.error_code, SERIAL_TRANSMITTER_NOT_EMPTIED);
    ASSERT_NE(SerialMessageText(e.error_code), nullptr);
    ASSERT_EQ(e.strings.size(), 2u);
    EXPECT_EQ(e.strings[0], u"\\Device\\zolk44080");
    EXPECT_NE(e.strings[1], u"0") << "what was left is given";
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    ntsim::user_request_cancel(w);
    run(50);
    ASSERT_TRUE(ntsim::user_request_done(w));
    ntsim::user_request_end(w);
}

// ------------------------------------------------------------ power-down

// The program quits during a standby: the port closed in D3 stays closed at
// the return to D0 (DTR, RTS and OUT2 low, nothing the modem sends stored),
// and the controller starts again as for any closed port.
TEST_F(WdmSerial, APortClosedWhilePoweredDownStaysClosedAtD0) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SERIAL_SET_RTS), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(x_->DeviceState.DeviceWasOpen, 1);
    close();
    EXPECT_EQ(x_->DeviceState.DeviceWasOpen, 0) << "the close forgets the power-down's open mark";
    dsp_->clear_commands();
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(x_->PowerState, PowerDeviceD0);
    ASSERT_FALSE(x_->DeviceIsOpened);
    EXPECT_EQ(READ_UART_REG(uart::MCR) & (uart::MCR_DTR | uart::MCR_RTS | uart::MCR_OUT2), 0);
    EXPECT_EQ(modem::io_uart_status & (modem::LEAD_DTR | modem::LEAD_RTS), 0) << "the modem sees them low too";
    const std::vector<std::uint8_t> codes = dsp_->command_codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0x10), codes.end()) << "the controller started again";
    EXPECT_EQ(OpenAtSuspend, 0);
    // What the modem sends is not stored for a program that has gone.
    const std::uint8_t ok[] = {'O', 'K'};
    modem::io_dte_tx_write(ok, 2);
    QvSerialISR(x_);
    EXPECT_EQ(x_->CharsInInterruptBuffer, 0u);
    EXPECT_EQ(x_->InterruptReadBuffer, nullptr);
}

// The system comes back while the program's close of a port open at the
// standby is under way (the return's device request runs in one of the
// close's waits): the port ends closed, not marked open again over its
// freed receive buffer.
TEST_F(WdmSerial, AReturnToD0DuringTheCloseLeavesThePortClosed) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(x_->DeviceState.DeviceWasOpen, 1);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    ASSERT_EQ(PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, d0, nullptr, nullptr, nullptr), STATUS_PENDING);
    ASSERT_EQ(x_->PowerState, PowerDeviceD3) << "sent later, not inside the call";
    close();
    EXPECT_FALSE(x_->DeviceIsOpened);
    EXPECT_EQ(x_->DeviceState.DeviceWasOpen, 0);
    EXPECT_EQ(x_->InterruptReadBuffer, nullptr);
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_FALSE(x_->DeviceIsOpened) << "the next received byte would go through the freed buffer";
    const std::uint8_t ok[] = {'O', 'K'};
    modem::io_dte_tx_write(ok, 2);
    QvSerialISR(x_);
    EXPECT_EQ(x_->CharsInInterruptBuffer, 0u);
}

// A program waits on the carrier during a call; the standby ends the call.
// At D0 the wait hears that the carrier went, as it would have in D0.
TEST_F(WdmSerial, ACarrierLostDuringAPowerDownReachesTheWaitOnItAtD0) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    modem::UART_cd_on();
    modem::x_modem_state = modem::MODEM_ON_LINE;
    run(2);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RLSD}), STATUS_SUCCESS);
    ULONG events = 0;
    auto* wait = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
    run(20);
    ASSERT_FALSE(ntsim::user_request_done(wait));
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(modem::x_modem_state, modem::MODEM_IDLE) << "the power-down ended the call";
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    run(20);
    EXPECT_TRUE(ntsim::user_request_done(wait));
    if (!ntsim::user_request_done(wait)) {
        ntsim::user_request_cancel(wait);
        run(10);
    }
    const IO_STATUS_BLOCK io = ntsim::user_request_end(wait);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(events, ULONG{SERIAL_EV_RLSD});
    ULONG status = 0;
    ASSERT_EQ(ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status), STATUS_SUCCESS);
    EXPECT_EQ(status & uart::MSR_DCD, 0u) << "carrier detect is off";
    modem::x_modem_state = modem::MODEM_IDLE;
}

// The power-down marks the port not open before it waits for the
// transmitter: from then on the interrupt logic hands the modem nothing more
// of a write (here the modem takes what it has every 10 ms, so the
// transmitter empties), and the rest goes out after the return to D0.
TEST_F(WdmSerial, APowerDownHandsTheModemNothingMoreOnceItWaitsForTheTransmitter) {
    static decltype(this) self;
    self = this;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const std::string bytes(3000, 'x');
    auto* w = request(IRP_MJ_WRITE, 0, bytes.data(), static_cast<ULONG>(bytes.size()), nullptr, 0);
    for (int i = 0; i < 4000 && (READ_UART_REG(uart::LSR) & uart::LSR_THRE) != 0; ++i) QvSerialISR(x_);
    ASSERT_EQ(READ_UART_REG(uart::LSR) & uart::LSR_THRE, 0) << "the transmitter is full";
    const ULONG left = x_->WriteLength;
    ASSERT_GT(left, 0u);
    KTIMER modem_timer;
    KDPC modem_pass;
    KeInitializeTimer(&modem_timer);
    KeInitializeDpc(&modem_pass,
                    [](PKDPC, PVOID, PVOID, PVOID) {
                        self->take_from_ring();
                        QvSerialISR(self->x_);
                    },
                    nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -100000;
    KeSetTimerEx(&modem_timer, due, 10, &modem_pass);
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    KeCancelTimer(&modem_timer);
    EXPECT_FALSE(x_->DeviceIsOpened);
    EXPECT_EQ(x_->DeviceState.DeviceWasOpen, 1);
    EXPECT_EQ(x_->WriteLength, left) << "handed over during the power-down";
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    run_until_done(w, 2000);
    ASSERT_TRUE(ntsim::user_request_done(w));
    EXPECT_EQ(ntsim::user_request_end(w).Status, STATUS_SUCCESS);
    take_from_ring();
    EXPECT_EQ(modem_got_.size(), bytes.size());
}

// Wake-on-ring armed at a standby that the user, not a ring, ended stays
// with the bus: a second wait-wake is refused while it is pending, and the
// close cancels it.
TEST_F(WdmSerial, AnArmedWaitWakeIsTheOnlyOneAndTheCloseCancelsIt) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    ASSERT_EQ(now(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::power_set_system_state(PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_TRUE(ntsim::wait_wake_armed(pdo_));
    PIRP armed = x_->PendingWakeIrp;
    ASSERT_NE(armed, nullptr);
    EXPECT_EQ(x_->PendingIRPCnt, 2) << "the wait-wake is counted";
    EXPECT_EQ(SerialSendWaitWake(x_), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(x_->PendingWakeIrp, armed);
    EXPECT_EQ(x_->PendingIRPCnt, 2) << "nothing more counted";
    close();
    EXPECT_FALSE(ntsim::wait_wake_armed(pdo_));
    EXPECT_EQ(x_->PendingWakeIrp, nullptr);
    EXPECT_EQ(x_->PendingIRPCnt, 1);
}

// --------------------------------------------------------- private controls

TEST_F(WdmSerial, TheMessageEventIsReferencedOnceHoweverOftenItIsRegistered) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // The handles are the message program's.
    const ULONG system = ntsim::detail::enter_process(ntsim::kProgramProcess);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\ModemMessages");
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&name, &handle);
    ASSERT_NE(event, nullptr);
    const int base = ntsim::detail::object_references(event);
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, handle, 2), STATUS_INVALID_PARAMETER);
    // Only an event is taken: the handle of a thread (which ends at once) is
    // refused, and nothing is registered.
    {
        rig::EndedThread thread;
        EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, thread.handle(), 4), STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(QvMsgEvent, nullptr);
    }
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, handle, 4), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, handle, 4), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::detail::object_references(event), base + 1) << "the first registration's reference went";
    EXPECT_EQ(QvMsgEvent, event);
    EXPECT_EQ(QvMsgHandle, handle);

    KeClearEvent(event);
    modem::LaunchTapiMsgApplet(7, 0);
    EXPECT_NE(KeReadStateEvent(event), 0) << "the program is told";
    ULONG number = 0;
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_MESSAGE, nullptr, 0, &number, 4), STATUS_SUCCESS);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_MESSAGE, nullptr, 0, &number, 2), STATUS_BUFFER_TOO_SMALL);
    const ULONG enable = 1;
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_MESSAGE, &enable, 4), STATUS_BUFFER_TOO_SMALL) << "no enabling form";

    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::detail::object_references(event), base);
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS) << "the handle stayed the program's";
    ntsim::detail::enter_process(system);
}

// The modem's messages come from its tick: the program's clear, a second
// registration that replaces the first event, and the deletion of the
// diagnostics device each take the event out of the tick's reach before
// the driver's reference on it goes, whenever the tick comes in between.
TEST_F(WdmSerial, ReleasingTheMessageEventNeverLeavesTheTickAnEventWithNoReference) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // A tick of the test's own that sends a message every 10 ms.
    static KDPC tick;
    static KTIMER timer;
    KeInitializeDpc(
        &tick, [](PKDPC, PVOID, PVOID, PVOID) { modem::LaunchTapiMsgApplet(modem::MSG_DIGITAL_LINE, 0); }, nullptr);
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -100'000;
    KeSetTimerEx(&timer, due, 10, &tick);
    struct TickStops {
        ~TickStops() {
            ntsim::set_preemption(false, 0);
            KeCancelTimer(&timer);
            KeRemoveQueueDpc(&tick);
        }
    } tick_stops;
    // An event of the message program's, registered; the program's handle
    // closed, so that the driver's reference is the only one.
    const auto registered = [this](const char16_t* event_name) {
        const ULONG system = ntsim::detail::enter_process(ntsim::kProgramProcess);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, event_name);
        HANDLE handle = nullptr;
        PKEVENT event = IoCreateNotificationEvent(&name, &handle);
        const NTSTATUS status = ioctl(IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, handle, 4);
        ZwClose(handle);
        ntsim::detail::enter_process(system);
        return event != nullptr && status == STATUS_SUCCESS;
    };
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_TRUE(registered(u"\\BaseNamedObjects\\ModemMessages"));
        ntsim::set_preemption(true, seed);
        const NTSTATUS cleared = ioctl(IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT);
        ntsim::set_preemption(false, 0);
        EXPECT_EQ(cleared, STATUS_SUCCESS);
        ASSERT_TRUE(registered(u"\\BaseNamedObjects\\ModemMessages"));
        ntsim::set_preemption(true, seed);
        const bool replaced = registered(u"\\BaseNamedObjects\\ModemMessagesAgain");
        ntsim::set_preemption(false, 0);
        EXPECT_TRUE(replaced);
        ntsim::set_preemption(true, seed);
        DeleteDebugDevice();
        ntsim::set_preemption(false, 0);
        EXPECT_EQ(QvMsgEvent, nullptr);
        ASSERT_TRUE(ntsim::bug_checks().empty()) << ntsim::bug_checks().front();
        SerialCreateDebugDeviceIfGone(&driver_);
    }
}

// The shared message control's enabling form (input 1) would open the
// message event by name, a handle of the driver's own that nothing here
// closes: this driver has no such form, on the port or on the diagnostics
// device, and the event comes only from a program's registration.
TEST_F(WdmSerial, TheMessageControlOpensNoEventByName) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    PFILE_OBJECT debug = nullptr;
    ASSERT_EQ(ntsim::user_open(u"\\Device\\QvDebug0", &debug), STATUS_SUCCESS);
    const ULONG enable = 1;
    for (PFILE_OBJECT f : {file_, debug}) {
        auto* r = ntsim::user_request(f, IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_MESSAGE, &enable, 4, nullptr, 0);
        ASSERT_TRUE(ntsim::user_request_done(r));
        EXPECT_EQ(ntsim::user_request_end(r).Status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(QvMsgEvent, nullptr);
        EXPECT_EQ(QvMsgHandle, nullptr);
        EXPECT_EQ(gQvmsgFlag, 0);
    }
    ntsim::user_close(debug);
}

// The alternate mode takes the object itself from a kernel-mode requester
// and never takes or drops a reference on it.
TEST_F(WdmSerial, AlternateModeEventsComeFromTheKernelWithoutReferences) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    DeviceKeyHasHardwareId = 1;
    KEVENT message;
    KEVENT diag;
    KeInitializeEvent(&message, NotificationEvent, FALSE);
    KeInitializeEvent(&diag, NotificationEvent, FALSE);
    auto kernel_control = [&](ULONG code, PVOID value) {
        PIRP irp = IoAllocateIrp(static_cast<CCHAR>(fdo_->StackSize + 1), FALSE);
        irp->RequestorMode = KernelMode;
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
        s->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        s->Parameters.DeviceIoControl.IoControlCode = code;
        s->Parameters.DeviceIoControl.InputBufferLength = value != nullptr ? 4 : 0;
        s->Parameters.DeviceIoControl.Type3InputBuffer = value;
        IoCallDriver(fdo_, irp);
        const NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    };
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, &message, 4), STATUS_INVALID_PARAMETER) << "user mode";
    EXPECT_EQ(ioctl(IOCTL_SOFTMODEM_SET_DIAG_EVENT, &diag, 4), STATUS_INVALID_PARAMETER) << "user mode";
    EXPECT_EQ(kernel_control(IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, &message), STATUS_SUCCESS);
    EXPECT_EQ(kernel_control(IOCTL_SOFTMODEM_SET_DIAG_EVENT, &diag), STATUS_SUCCESS);
    EXPECT_EQ(QvMsgEvent, &message);
    EXPECT_EQ(pDiagEvent, &diag);
    modem::LaunchTapiMsgApplet(3, 0);
    EXPECT_NE(KeReadStateEvent(&message), 0);
    modem::GetAndSignalEvent();
    EXPECT_NE(KeReadStateEvent(&diag), 0);
    // Nothing is dereferenced: the stand-in reports a fault for an object it
    // never referenced.
    EXPECT_EQ(kernel_control(IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pDiagEvent, nullptr);
    EXPECT_EQ(hEvent, nullptr);
    EXPECT_EQ(kernel_control(IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(QvMsgEvent, nullptr);
    DeviceKeyHasHardwareId = 0;
}

// -------------------------------------------------------- interrupt lists

TEST(WdmSerialLists, SharersAndMultiportSlotsComeAndGo) {
    auto make = [](ULONG index) {
        auto x = std::make_unique<SerialPortExtension>();
        std::memset(static_cast<void*>(x.get()), 0, sizeof *x);
        InitializeListHead(&x->TopLevelSharers);
        InitializeListHead(&x->CommonInterruptObject);
        x->CIsrSw = new SERIAL_CISR_SW{SerialISR, x.get(), {}};
        InitializeListHead(&x->CIsrSw->SharerList);
        x->PortIndex = index;
        return x;
    };
    auto first = make(1);
    auto second = make(3);
    first->MaskInverted = 0x01;

    SerialMultiportTable* table = SerialStartMultiportDispatch(first.get());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(first->OurIsr, SerialBitMappedMultiportIsr);
    EXPECT_EQ(first->OurIsrContext, table);
    SerialAddToMultiportDispatch(first.get(), second.get());
    EXPECT_EQ(table->Extensions[0], first.get());
    EXPECT_EQ(table->Extensions[2], second.get());
    EXPECT_EQ(table->UsablePortMask, 0x05);
    EXPECT_EQ(table->MaskInverted, 0x01u);
    EXPECT_EQ(second->OurIsr, SerialBitMappedMultiportIsr);

    // A second interrupt routine on the same interrupt: the owner's
    // interrupt walks the sharer list from now on.
    auto other = make(1);
    SerialAddToSharerList(first.get(), first.get());
    SerialAddToSharerList(first.get(), other.get());
    EXPECT_EQ(first->OurIsr, SerialSharerIsr);
    EXPECT_EQ(first->OurIsrContext, &first->TopLevelSharers);

    EXPECT_EQ(SerialRemoveFromIsrLists(second.get()), nullptr) << "the card's first port is still on it";
    EXPECT_EQ(table->Extensions[2], nullptr);
    EXPECT_EQ(table->UsablePortMask, 0x01);
    EXPECT_TRUE(IsListEmpty(&first->CommonInterruptObject));
    SerialRemoveFromIsrLists(other.get());
    EXPECT_EQ(first->TopLevelSharers.Flink, &first->CIsrSw->SharerList) << "only the first port shares now";
    // The first port's routine is on its sharing record now.
    first->OurIsr = SerialBitMappedMultiportIsr;
    first->OurIsrContext = table;
    EXPECT_EQ(SerialRemoveFromIsrLists(first.get()), table) << "the last port leaves the table empty";
    EXPECT_TRUE(IsListEmpty(&first->TopLevelSharers));
    ExFreePool(table);
    for (auto* x : {first.get(), second.get(), other.get()}) delete x->CIsrSw;
}

// ------------------------------------------------------------------ event log

TEST(WdmSerialLog, EveryMessageCodeHasItsText) {
    ASSERT_GT(SerialMessageCount(), 40u);
    for (std::size_t i = 0; i < SerialMessageCount(); ++i) {
        const char* text = SerialMessageText(SerialMessageCode(i));
        ASSERT_NE(text, nullptr) << std::hex << SerialMessageCode(i);
        EXPECT_GT(std::strlen(text), 10u) << std::hex << SerialMessageCode(i);
    }
    EXPECT_STREQ(SerialMessageText(nt_status(0xC0060008)), "Not enough resources were available for the driver.");
    EXPECT_STREQ(SerialMessageText(nt_status(0xC006000B)),
                 "The hardware resources for %2 are already in use by another device.");
    EXPECT_STREQ(SerialMessageText(nt_status(0x80060004)), "Unable to create the symbolic link for %2.");
    EXPECT_EQ(SerialMessageText(nt_status(0xC0060030)), nullptr);
}

struct LogCase {
    const char* name;
    LONGLONG p1, p2;
    std::u16string s1, s2;
    std::vector<ULONG> dump;
    std::size_t entry_size;
};

class LogEntries : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogEntries, HoldTheAddressesThatAreSetAndTheStrings) {
    const LogCase& c = GetParam();
    ntsim::io_reset();
    DEVICE_OBJECT device{};
    DRIVER_OBJECT driver{};
    PHYSICAL_ADDRESS p1, p2;
    p1.QuadPart = c.p1;
    p2.QuadPart = c.p2;
    SerialLogError(&driver, c.name[0] == 'D' ? nullptr : &device, p1, p2, 5, IRP_MJ_CREATE, 2, 77, STATUS_SUCCESS,
                   nt_status(0xC0060019), static_cast<ULONG>(c.s1.size() * 2), c.s1.c_str(),
                   static_cast<ULONG>(c.s2.size() * 2), c.s2.c_str());
    if (c.entry_size == 0) {
        EXPECT_TRUE(ntsim::error_log().empty());
        return;
    }
    ASSERT_EQ(ntsim::error_log().size(), 1u);
    const ntsim::ErrorLogEntry& e = ntsim::error_log()[0];
    EXPECT_EQ(e.io_object, c.name[0] == 'D' ? static_cast<PVOID>(&driver) : static_cast<PVOID>(&device));
    EXPECT_EQ(e.entry_size, c.entry_size);
    EXPECT_EQ(e.error_code, nt_status(0xC0060019));
    EXPECT_EQ(e.unique_error_value, 77u);
    EXPECT_EQ(e.sequence_number, 5u);
    EXPECT_EQ(e.retry_count, 2);
    EXPECT_EQ(e.dump_data, c.dump);
    std::vector<std::u16string> strings;
    if (!c.s1.empty()) strings.push_back(c.s1);
    if (!c.s2.empty()) strings.push_back(c.s2);
    EXPECT_EQ(e.strings, strings);
    EXPECT_EQ(e.number_of_strings, strings.size());
    ntsim::io_reset();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LogEntries,
    ::testing::Values(LogCase{"Bare", 0, 0, u"", u"", {}, 48},
                      LogCase{"SecondAddressOnly", 0, 0x2F8, u"COM3", u"", {0x2F8, 0}, 48 + 8 + 10},
                      LogCase{"BothAndTwoStrings", 0x100000002F8, 0x3F8, u"\\Device\\zolk44080", u"PortAddress",
                              {0x2F8, 0x100, 0x3F8, 0}, 48 + 16 + 36 + 24},
                      LogCase{"DriverWhenNoDevice", 0, 0, u"x", u"", {}, 48 + 4},
                      // 320 bytes: as a one-byte entry size it would read 64.
                      LogCase{"TooLongForAnEntry", 0, 0, std::u16string(100, u'x'), std::u16string(34, u'y'), {}, 0}),
    [](const ::testing::TestParamInfo<LogCase>& p) { return p.param.name; });

}  // namespace

namespace {

// The diagnostics and message programs keep the diagnostics device open
// while the card is pulled: the driver tells them it stops and deletes the
// device, but the device is still theirs, so the Plug-and-Play manager
// keeps the driver loaded and the next card is added without the driver's
// entry. That card brings the diagnostics device back: the programs open it
// again and it answers; the old handle only fails.
class WdmDiagnosticsAcrossCards : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::io_reset();
        ntsim::registry().reset();
        SerialPrivateReset();
        dsp_ = std::make_unique<sim::DspCard>(wdm_test::kDspBase, wdm_test::kLine);
    }
    void TearDown() override {
        for (const std::string& f : ntsim::io_faults()) ADD_FAILURE() << f;
        ntsim::io_reset();
    }
    // A control on the diagnostics device: its status.
    static NTSTATUS control(PFILE_OBJECT file, ULONG code, const void* in, ULONG in_length, void* out,
                            ULONG out_length) {
        auto* r = ntsim::user_request(file, IRP_MJ_DEVICE_CONTROL, code, in, in_length, out, out_length);
        EXPECT_TRUE(ntsim::user_request_done(r));
        return ntsim::user_request_end(r).Status;
    }
    std::unique_ptr<sim::DspCard> dsp_;
};

TEST_F(WdmDiagnosticsAcrossCards, AHeldDiagnosticsDeviceKeepsTheDriverLoadedAndTheNextCardBringsItBack) {
    DRIVER_OBJECT driver{};
    ASSERT_EQ(ntsim::pnp_load_driver(&driver, DriverEntry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnwdm"),
              STATUS_SUCCESS);
    PDEVICE_OBJECT card = ntsim::pnp_create_pdo(wdm_test::card_spec());
    ASSERT_EQ(ntsim::pnp_add_and_start(card, &driver), STATUS_SUCCESS);

    // The event and its handle are the message program's.
    const ULONG system = ntsim::detail::enter_process(ntsim::kProgramProcess);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\ModemMessages");
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&name, &handle);
    ntsim::detail::enter_process(system);
    ASSERT_NE(event, nullptr);
    PFILE_OBJECT old_handle = nullptr;
    ASSERT_EQ(ntsim::user_open(u"\\\\.\\BvDosDebug", &old_handle), STATUS_SUCCESS);
    ASSERT_EQ(control(old_handle, IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, handle, 4, nullptr, 0), STATUS_SUCCESS);

    for (int removal = 1; removal <= 3; ++removal) {
        SCOPED_TRACE("removal " + std::to_string(removal));
        KeClearEvent(event);
        ASSERT_EQ(ntsim::pnp_surprise_remove(card), STATUS_SUCCESS);
        EXPECT_NE(KeReadStateEvent(event), 0) << "the driver told the message program it stops";
        EXPECT_TRUE(ntsim::pnp_driver_loaded(&driver)) << "a device of the driver is still held";
        ULONG version = 0;
        EXPECT_EQ(control(old_handle, IOCTL_SOFTMODEM_GET_VERSION, nullptr, 0, &version, 4), STATUS_DELETE_PENDING);

        card = ntsim::pnp_create_pdo(wdm_test::card_spec());
        ASSERT_EQ(ntsim::pnp_add_and_start(card, &driver), STATUS_SUCCESS);
        EXPECT_EQ(ntsim::pnp_driver_loads(&driver), 1u) << "the card was added without the driver's entry";
        // The programs find the diagnostics device again and register anew.
        PFILE_OBJECT again = nullptr;
        ASSERT_EQ(ntsim::user_open(u"\\\\.\\BvDosDebug", &again), STATUS_SUCCESS);
        EXPECT_EQ(control(again, IOCTL_SOFTMODEM_GET_VERSION, nullptr, 0, &version, 4), STATUS_SUCCESS);
        EXPECT_NE(version, 0u) << "the diagnostics device answers";
        EXPECT_EQ(control(again, IOCTL_SOFTMODEM_SET_MESSAGE_EVENT, handle, 4, nullptr, 0), STATUS_SUCCESS);
        ntsim::user_close(old_handle);
        EXPECT_TRUE(ntsim::pnp_driver_loaded(&driver));
        old_handle = again;
    }
    // Nothing held and no card: the driver goes at the last close.
    ASSERT_EQ(ntsim::pnp_surprise_remove(card), STATUS_SUCCESS);
    EXPECT_TRUE(ntsim::pnp_driver_loaded(&driver));
    ntsim::user_close(old_handle);
    EXPECT_FALSE(ntsim::pnp_driver_loaded(&driver)) << "unloaded once nothing of it was held";
    EXPECT_EQ(ntsim::find_device(u"\\Device\\QvDebug0"), nullptr);
    EXPECT_EQ(QvMsgEvent, nullptr) << "the stopping driver let the program's event go";
    ntsim::detail::enter_process(ntsim::kProgramProcess);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    ntsim::detail::enter_process(system);
}

}  // namespace
