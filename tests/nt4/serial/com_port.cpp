/*
 * Puts the serial driver on a simulated machine with a DSP card and lets a test act as a program
 * using COM3. SetUp clears the simulator and the driver's global state; then start(), open() and
 * settle() must follow in that order, since each needs what the one before it made. Requests go
 * through request(), and the waits and timed reads are built on run(), which steps the clock and
 * the hardware together. TearDown closes and unloads what a test left up before it looks for
 * leftovers.
 */
#include "tests/nt4/serial/com_port.h"

#include <cstring>

#include "controller/core/board.h"
#include "controller/core/executive.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "platform/nt/ntmm.h"
#include "platform/nt/registry_store.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"
#include "port/nt4/resources.h"
#include "port/serial/serial_private.h"
#include "port/nt4/nt4_driver.h"
#include "sim/clock.h"
#include "sim/pci.h"
#include "tests/rig/rig.h"

namespace serial_test {

namespace {

// Kept at file scope because start() hands its address to the driver after SetUp, which fills it,
// has returned.
UNICODE_STRING g_path{};

}  // namespace

void ComPort::SetUp() {
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(1000);
    ntsim::clock_set_read_quantum(1);
    ntsim::io_reset();
    ntsim::pool_reset();
    ntsim::mm_reset();
    ntsim::registry().reset();
    sim::pci_reset();
    nt4::port_reset();
    modem::x_restore_task_table();
    std::memset(modem::S, 0, modem::S_SIZE);
    DudadResourcesReset();
    SerialPrivateReset();
    VMODEM_Timer_Active = 1;
    SMPFlag = 0;
    card = std::make_unique<sim::DspCard>(kDspBase, kDspLine, sim::kRomOlder57);
    card->set_pci_board(true);  // its PCI subsystem vendor id is set
    modem::ll_set_pci_id(0x0104, 0x115D, 0x0450, 0x115D);
    modem::Irq = kDspLine;
    modem::V16550_IRQ_Number = kDspLine;
    modem::ComAddress = kComBase;
    DudadAddress = kDspBase;
    OurPort = OurPortConfig{1, 1, kDspLine, kComBase, {}};
    std::u16string_view com3 = u"COM3";
    // Copies the four characters without a terminator; the fresh OurPort assigned above leaves
    // zeros behind them.
    std::copy(com3.begin(), com3.end(), OurPort.DosName);
    RtlInitUnicodeString(&g_path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnnt");
    // Taken last, so that pool allocated during the set-up counts as baseline and not as a leak in
    // TearDown.
    pool_before = ntsim::pool_outstanding();
}

void ComPort::TearDown() {
    // The file goes before the driver, and both before the checks, which would otherwise count a
    // live port as leftovers. Tests that already closed or unloaded are skipped by the cleared
    // members.
    if (file != nullptr) close();
    if (started) unload();
    // The streamed front() is evaluated only when the expectation fails, so it is not called on an
    // empty list.
    EXPECT_TRUE(ntsim::io_faults().empty()) << ntsim::io_faults().front();
    EXPECT_EQ(ntsim::irps_outstanding(), 0u) << "a request never completed";
    for (const std::string& left : ntsim::kernel_leftovers()) ADD_FAILURE() << "unload left " << left;
    EXPECT_EQ(ntsim::pool_outstanding(), pool_before) << "pool left allocated";
    EXPECT_EQ(ntsim::pageable_locks(), 0);
    SerialPrivateReset();
    card.reset();
    modem::x_restore_task_table();
}

bool ComPort::start() {
    SerialValues values;
    SerialReadServiceValues(&values);
    // A failed start leaves started false, and TearDown then doesn't call unload().
    started = SerialInitializeModemPort(&driver, &g_path, values) == STATUS_SUCCESS;
    return started;
}

bool ComPort::open() { return ntsim::user_open(u"\\\\.\\COM3", &file) == STATUS_SUCCESS; }

void ComPort::settle() {
    ASSERT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG{115200}), STATUS_SUCCESS);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8}), STATUS_SUCCESS);
    run(50);
    // The text is discarded, but the timeouts read_for() sets stay in force: a test that wants a
    // read to wait must call set_timeouts() afterwards.
    read_for(20);
}

void ComPort::close() {
    ntsim::user_close(file);
    file = nullptr;
}

void ComPort::unload() {
    if (driver.DriverUnload != nullptr) driver.DriverUnload(&driver);
    started = false;
}

ntsim::UserRequest* ComPort::request(UCHAR major, ULONG code, const void* in, ULONG in_len, void* out,
                                     ULONG out_len) {
    return ntsim::user_request(file, major, code, in, in_len, out, out_len);
}

NTSTATUS ComPort::ioctl(ULONG code, const void* in, ULONG in_len, void* out, ULONG out_len) {
    auto* r = request(IRP_MJ_DEVICE_CONTROL, code, in, in_len, out, out_len);
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A request still pending here fails the test, then is cancelled and given 10 ms so that it
    // can be ended. Controls meant to pend, such as a wait on the event mask, go through request()
    // instead.
    EXPECT_TRUE(ntsim::user_request_done(r)) << std::hex << code;
    if (!ntsim::user_request_done(r)) {
        ntsim::user_request_cancel(r);
        run(10);
    }
    return end(r).Status;
}

NTSTATUS ComPort::set_timeouts(ULONG ri, ULONG rm, ULONG rc, ULONG wm, ULONG wc) {
    // The order is read interval, read multiplier, read constant, write multiplier, write
    // constant; zeros for the last two mean no write timeout.
    return set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{ri, rm, rc, wm, wc});
}

NTSTATUS ComPort::write(const std::string& bytes) {
    auto* r = request(IRP_MJ_WRITE, 0, bytes.data(), static_cast<ULONG>(bytes.size()), nullptr, 0);
    run_until_done(r, 2000);
    if (!ntsim::user_request_done(r)) {
        ntsim::user_request_cancel(r);
        run(10);
    }
    return end(r).Status;
}

ntsim::UserRequest* ComPort::start_read(ULONG length) {
    // Each string has its own allocation, so its address holds when the vector grows while earlier
    // reads are pending. The buffers live as long as the fixture.
    buffers.push_back(std::make_unique<std::string>(length, '\0'));
    return request(IRP_MJ_READ, 0, nullptr, 0, buffers.back()->data(), length);
}

std::string ComPort::data(const ntsim::UserRequest* r) const {
    // Uses the transferred count, not the buffer's length, so short reads give just their bytes
    // and embedded nulls survive.
    return std::string(static_cast<const char*>(r->output), r->iosb.Information);
}

void ComPort::run(std::uint64_t ms) {
    // Steps of 1 ms let the card and the hardware act at each millisecond; one large jump would
    // poll them just once.
    for (std::uint64_t i = 0; i < ms; ++i) {
        ntsim::clock_advance_ms(1);
        if (card) card->poll();
        sim::hardware_poll();
    }
}

std::uint64_t ComPort::run_until_done(ntsim::UserRequest* r, std::uint64_t ms) {
    const std::uint64_t start_ms = now_ms();
    while (!ntsim::user_request_done(r) && now_ms() - start_ms < ms) run(1);
    // A result near ms doesn't show whether the request completed, so callers check that
    // themselves. One already done on entry isn't run at all.
    return now_ms() - start_ms;
}

std::string ComPort::read_for(std::uint64_t ms) {
    // Maximum interval with zero totals makes a read return at once with whatever is buffered,
    // even nothing, so the loop below never blocks.
    set_timeouts(0xFFFFFFFF, 0, 0);
    std::string out;
    const std::uint64_t start_ms = now_ms();
    while (now_ms() - start_ms < ms) {
        // Time passes in 10 ms rounds, each followed by a read: 20 gives two rounds, 25 gives
        // three, and 0 reads nothing.
        run(10);
        auto* r = start_read(4096);
        EXPECT_TRUE(ntsim::user_request_done(r));
        out += data(r);
        end(r);
    }
    return out;
}

SerialPortExtension* ComPort::port() const {
    PDEVICE_OBJECT d = ntsim::find_device(u"\\Device\\tarnnt");
    // Null when no such device exists, as before start(), so callers need a started port.
    return d == nullptr ? nullptr : serial_extension(d);
}

std::uint64_t ComPort::now_ms() const { return sim::clock_ticks() / sim::kTicksPerMs; }

// Records one undisturbed report from each path, then repeats both with pre-emption for every seed
// and compares them with those records. A mixed or cut report shows up as a difference from its
// record.
void ComPort::expect_report_and_typed_at_ud_each_whole(std::uint32_t seeds,
                                                      const std::function<void(std::uint32_t)>& preempt,
                                                      const std::function<void()>& calm,
                                                      const std::function<void()>& before) {
    modem::x_modem_state = modem::MODEM_ON_LINE;
    PFILE_OBJECT debug = nullptr;
    ASSERT_EQ(ntsim::user_open(u"\\\\.\\BvDosDebug", &debug), STATUS_SUCCESS);
    auto program_report = [&] {
        char buffer[1024];
        auto* r = ntsim::user_request(debug, IRP_MJ_DEVICE_CONTROL, IOCTL_SOFTMODEM_GET_DIAGNOSTICS, nullptr, 0,
                                      buffer, sizeof buffer);
        EXPECT_TRUE(ntsim::user_request_done(r));
        const IO_STATUS_BLOCK io = ntsim::user_request_end(r);
        EXPECT_EQ(io.Status, STATUS_SUCCESS);
        return std::string(buffer, io.Information);
    };
    // Each alone: what a whole report is, in the buffer and on the port.
    before();
    const std::string alone = program_report();
    ASSERT_GT(alone.size(), 100u);
    EXPECT_EQ(write("AT#UD\r"), STATUS_SUCCESS);
    const std::string typed = read_for(300);
    // The typed output has to contain the program's report, which ties the two records together
    // before they serve as references.
    ASSERT_NE(typed.find(alone), std::string::npos) << rig::escape(typed);
    int hits = 0;
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        before();
        // The command is handed to the modem; the next tick runs it.
        auto* w = request(IRP_MJ_WRITE, 0, "AT#UD\r", 6, nullptr, 0);
        run_until_done(w, 100);
        ASSERT_TRUE(ntsim::user_request_done(w));
        end(w);
        preempt(seed);
        const std::string report = program_report();
        // Pre-emption ends before the results are examined, so the checks and the read below run
        // undisturbed.
        calm();
        // The tick ran AT#UD during the request: its report is on its way.
        if (modem::UART_CommReadCount() != 0 || port()->CharsInInterruptBuffer != 0) ++hits;
        EXPECT_EQ(rig::escape(report), rig::escape(alone)) << "seed " << seed;
        // This read also drains the port, so the next seed starts without this round's output.
        EXPECT_EQ(rig::escape(read_for(300)), rig::escape(typed)) << "seed " << seed;
    }
    // Without an overlap the comparisons above would pass while proving nothing about pre-emption.
    EXPECT_GT(hits, 0) << "no seed ran the typed command during the program's request";
    ntsim::user_close(debug);
    modem::x_modem_state = modem::MODEM_IDLE;
}

}  // namespace serial_test
