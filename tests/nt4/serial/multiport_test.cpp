// Several COM ports of tarnnt: a second UART sharing the card's interrupt
// with the modem's port, the ports of a multiport card behind one status
// register, and configurations the list refuses, on the simulated machine
// with its second UARTs and the card's status register.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/nt/ntio.h"
#include "port/nt4/serial_config.h"
#include "port/nt4/nt4_driver.h"
#include "port/serial/serial_multiport.h"
#include "sim/uart16550.h"
#include "tests/nt4/serial/com_port.h"

namespace {

using serial_test::kComBase;
using serial_test::kDspLine;

// Clock rate put in each extra record. A 16550 divides it by 16 and then by the divisor, so
// divisor 1 gives 1843200 / 16 = 115200 baud.
constexpr ULONG kClock = 1843200;

// The tests fill this by position, so a new field goes at the end or the tables below shift. The
// first four fields have no useful default. A port that is not on a multiport card leaves status
// at 0. The span of 7 is the offset of the last register: a port at 0x280 ends at 0x287, and the
// next can begin at 0x288.
struct PortSpec {
    const char16_t* nt_name;
    const char16_t* dos_name;
    std::uint64_t controller;
    unsigned line;
    std::uint64_t status = 0;
    ULONG index = 0;
    ULONG indexed = 0;
    ULONG mask_inverted = 0;
    ULONG span = 7;
    ULONG status_span = 1;
    ULONG vector = 0;  // 0: the line
    ULONG permit_share = 0;
};

// Turns a PortSpec into the driver's own configuration record. The record comes from
// SerialAllocateConfig and passes to the caller, who must either get it into the list or give it
// to SerialFreeConfig, as build does.
SerialPortConfig* record(const PortSpec& p) {
    SerialPortConfig* c = SerialAllocateConfig(u"DosDevices", p.nt_name, p.dos_name);
    c->Controller.QuadPart = static_cast<LONGLONG>(p.controller);
    c->InterruptStatus.QuadPart = static_cast<LONGLONG>(p.status);
    c->SpanOfController = p.span;
    c->SpanOfInterruptStatus = p.status_span;
    c->PortIndex = p.index;
    c->Indexed = p.indexed;
    c->MaskInverted = p.mask_inverted;
    c->ClockRate = kClock;
    c->AddressSpace = 1;
    c->ForceFifoEnable = 1;
    c->RxFIFO = 8;
    c->TxFIFO = 16;
    c->LogFifo = 1;
    c->InterruptMode = 1;  // latched, as the card's
    c->InterfaceType = Isa;
    // Vector and level are both the line number unless a case sets the vector apart. With line
    // kDspLine and vector 3 the record names the modem's level but another vector, which is the
    // contradiction one of the refused cases needs.
    c->OriginalVector = p.vector != 0 ? p.vector : p.line;
    c->OriginalIrql = p.line;
    c->PermitShare = p.permit_share;
    return c;
}

// Fixture for tests with more than one port. A test adds its UARTs, calls build once to fill the
// list, then start_ports to create devices from it, and only then opens ports by their DOS names.
// The list and the registry path are shared by build and start_ports.
class SeveralPorts : public serial_test::ComPort {
protected:
    // Files are closed while the driver is still there to take the close. The simulated UARTs and
    // the status register go after the base class has finished, so the hardware outlasts whatever
    // the driver does on its way out.
    void TearDown() override {
        for (PFILE_OBJECT f : files) ntsim::user_close(f);
        files.clear();
        ComPort::TearDown();
        uarts.clear();
        status.reset();
    }

    // The modem's record from discovery, then each extra record put in the
    // list; the refusals answered in order.
    std::vector<bool> build(const std::vector<PortSpec>& extra) {
        // Discovery runs first so that the modem's record is already in the list when the extra
        // ones are checked against it. The order of extra matters too, since each record is also
        // checked against those taken before it.
        SerialGetConfigInfo(&driver, &path, SerialServiceValues{1, 8, 1, 0, 1}, &list);
        std::vector<bool> taken;
        for (const PortSpec& p : extra) {
            SerialPortConfig* c = record(p);
            const bool in = SerialPutInConfigList(&driver, &list, c, FALSE) != FALSE;
            // A refused record never entered the list, so it is freed here; one that was taken
            // must not be.
            if (!in) SerialFreeConfig(c);
            taken.push_back(in);
        }
        return taken;
    }
    // Success does not mean that each port in the list came up. A port whose interrupt cannot be
    // connected is left out while the call still succeeds, so tests look for the single devices
    // with device().
    bool start_ports() {
        started = SerialInitializeConfiguredPorts(&driver, &path, &list) == STATUS_SUCCESS;
        return started;
    }
    // Remembers the file so that TearDown closes it. Any failure comes back as null and the status
    // is lost; a test that checks for a certain status calls user_open itself and must then look
    // after the file.
    PFILE_OBJECT open_port(std::u16string_view dos) {
        PFILE_OBJECT f = nullptr;
        if (ntsim::user_open(u"\\\\.\\" + std::u16string(dos), &f) != STATUS_SUCCESS) return nullptr;
        files.push_back(f);
        return f;
    }
    ntsim::UserRequest* write_on(PFILE_OBJECT f, const std::string& bytes) {
        // The write may still be pending when this returns, so the bytes must outlive the call.
        // Each string has its own heap object because growing the vector would otherwise move it,
        // and a short string keeps its characters inside itself.
        buffers.push_back(std::make_unique<std::string>(bytes));
        return ntsim::user_request(f, IRP_MJ_WRITE, 0, buffers.back()->data(),
                                   static_cast<ULONG>(buffers.back()->size()), nullptr, 0);
    }
    // What the port has received within ms (reads that return at once).
    std::string read_on(PFILE_OBJECT f, std::uint64_t ms) {
        // An interval timeout of 0xFFFFFFFF with both read totals at 0 makes a read complete at
        // once with the bytes already received, even if there are none. The setting stays on the
        // port after this call.
        const SERIAL_TIMEOUTS t{0xFFFFFFFF, 0, 0, 0, 0};
        ntsim::UserRequest* r = ntsim::user_request(f, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t,
                                                    nullptr, 0);
        EXPECT_EQ(end(r).Status, STATUS_SUCCESS);
        std::string out;
        // Time advances in steps of 10 ms with one read after each, so ms is rounded up: 20 gives
        // two reads, 25 gives three, and 0 gives none and an empty string.
        for (std::uint64_t waited = 0; waited < ms; waited += 10) {
            run(10);
            buffers.push_back(std::make_unique<std::string>(4096, '\0'));
            r = ntsim::user_request(f, IRP_MJ_READ, 0, nullptr, 0, buffers.back()->data(), 4096);
            EXPECT_TRUE(ntsim::user_request_done(r));
            // The bytes are taken from the request before end finishes with it.
            out += data(r);
            end(r);
        }
        return out;
    }
    // Gives the writes up to 2000 steps of run(1) to complete, and checks before each step so that
    // writes already done cost no time. The answer is true only if all of them completed with
    // STATUS_SUCCESS; a write still pending after that is cancelled and makes it false.
    bool finish_writes(std::vector<ntsim::UserRequest*> writes) {
        for (int ms = 0; ms < 2000; ++ms) {
            bool all = true;
            for (auto* w : writes) all = all && ntsim::user_request_done(w);
            if (all) break;
            run(1);
        }
        bool ok = true;
        for (auto* w : writes) {
            ok = ok && ntsim::user_request_done(w);
            if (!ntsim::user_request_done(w)) ntsim::user_request_cancel(w);
            ok = ok && end(w).Status == STATUS_SUCCESS;
        }
        return ok;
    }
    // Null when no device of that NT name exists, which is how tests tell that a port was refused
    // or did not start.
    SerialPortExtension* device(std::u16string_view nt_name) {
        PDEVICE_OBJECT d = ntsim::find_device(u"\\Device\\" + std::u16string(nt_name));
        return d != nullptr ? serial_extension(d) : nullptr;
    }
    // The fixture owns the UART. The pointer returned stays good until TearDown, also when more
    // UARTs are added, because the vector holds pointers and not the objects.
    sim::Uart16550* add_uart(std::uint16_t base, unsigned line) {
        uarts.push_back(std::make_unique<sim::Uart16550>(base, line));
        return uarts.back().get();
    }

    UNICODE_STRING path{};
    LIST_ENTRY list{};
    std::vector<PFILE_OBJECT> files;
    std::vector<std::unique_ptr<sim::Uart16550>> uarts;
    std::unique_ptr<sim::MultiportStatus> status;

    void SetUp() override {
        ComPort::SetUp();
        // Only points the string at the literal and copies nothing; a literal lives as long as the
        // program, so path stays valid.
        RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnnt");
        // Links the head to itself, which is what an empty list looks like; build must not run
        // before this.
        InitializeListHead(&list);
    }
};

TEST_F(SeveralPorts, ASecondUartOnTheCardsInterruptCarriesItsOwnDataBesideTheModem) {
    sim::Uart16550* uart = add_uart(0x3E8, kDspLine);
    PortSpec second{u"Serial1", u"COM4", 0x3E8, kDspLine};
    second.permit_share = 1;  // open beside the modem's port on the one line
    ASSERT_EQ(build({second}), std::vector<bool>{true});
    ASSERT_TRUE(start_ports());
    SerialPortExtension* modem_port = device(u"tarnnt");
    SerialPortExtension* other = device(u"Serial1");
    ASSERT_NE(modem_port, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(modem_port->OurIsr, SerialSharerIsr) << "the interrupt walks both ports";
    EXPECT_EQ(other->Interrupt, modem_port->Interrupt) << "one interrupt object for both";
    ASSERT_EQ(ntsim::interrupt_connections().size(), 1u);
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 2u);

    PFILE_OBJECT com3 = open_port(u"COM3");
    PFILE_OBJECT com4 = open_port(u"COM4");
    ASSERT_NE(com3, nullptr);
    ASSERT_NE(com4, nullptr);
    run(100);
    // Empties the port of whatever came in during the first 100 ms, so that modem_text below holds
    // only what follows the AT command.
    read_on(com3, 20);
    // Both at once: a command to the modem, text out of the other port, and
    // text coming in on the other port's line.
    auto* w3 = write_on(com3, "AT\r");
    auto* w4 = write_on(com4, "hello over COM4\r\n");
    uart->far_send("from the far end");
    ASSERT_TRUE(finish_writes({w3, w4}));
    EXPECT_EQ(uart->far_take(), "hello over COM4\r\n");
    const std::string modem_text = read_on(com3, 300);
    // This text arrived while COM3 was being read for 300 ms, so it also shows that the driver
    // keeps COM4's input until someone asks for it.
    const std::string other_text = read_on(com4, 50);
    EXPECT_NE(modem_text.find("OK\r\n"), std::string::npos) << modem_text;
    EXPECT_EQ(modem_text.find("far end"), std::string::npos) << "the modem port got only its own";
    EXPECT_EQ(other_text, "from the far end") << "the other port got only its own";
    // The earlier far_take already removed the greeting, so anything found here would have been
    // sent since.
    EXPECT_TRUE(uart->far_take().empty()) << "nothing of the modem's on the other line";
}

// Two UARTs on one latched ISA line: a port that may not share its
// interrupt opens only while no other port on it is open; one allowed to
// share (here the second) opens beside the other.
class SharedLineOpen : public SeveralPorts, public ::testing::WithParamInterface<ULONG> {};

TEST_P(SharedLineOpen, APortThatMayNotShareItsInterruptOpensOnlyWhileTheOtherIsClosed) {
    const ULONG permit_share = GetParam();
    constexpr unsigned kLine = 5;
    sim::Uart16550* a = add_uart(0x280, kLine);
    sim::Uart16550* b = add_uart(0x3E8, kLine);
    PortSpec second{u"Serial31", u"COM6", 0x3E8, kLine};
    second.permit_share = permit_share;
    ASSERT_EQ(build({{u"Serial30", u"COM5", 0x280, kLine}, second}), (std::vector<bool>{true, true}));
    ASSERT_TRUE(start_ports());
    ASSERT_NE(device(u"Serial30"), nullptr);
    ASSERT_NE(device(u"Serial31"), nullptr);
    ASSERT_EQ(device(u"Serial31")->Interrupt, device(u"Serial30")->Interrupt) << "one interrupt object";
    EXPECT_FALSE(device(u"Serial30")->InterruptShareable);
    PFILE_OBJECT com5 = open_port(u"COM5");
    ASSERT_NE(com5, nullptr);
    PFILE_OBJECT com6 = nullptr;
    // Opened directly and not through open_port, because the exact status is what the test is
    // about.
    const NTSTATUS second_open = ntsim::user_open(u"\\\\.\\COM6", &com6);
    if (permit_share == 0) {
        EXPECT_EQ(second_open, STATUS_SHARED_IRQ_BUSY);
        EXPECT_FALSE(device(u"Serial31")->DeviceIsOpened);
        EXPECT_EQ(device(u"Serial31")->InterruptReadBuffer, nullptr) << "the refused open keeps nothing";
        ASSERT_TRUE(finish_writes({write_on(com5, "first")})) << "the open port goes on";
        EXPECT_EQ(a->far_take(), "first");
        ntsim::user_close(com5);
        // Only com5 is in files at this point, and it has just been closed; without this TearDown
        // would close it a second time.
        files.clear();
        com6 = open_port(u"COM6");
        ASSERT_NE(com6, nullptr) << "the line is free again";
        PFILE_OBJECT refused = nullptr;
        EXPECT_EQ(ntsim::user_open(u"\\\\.\\COM5", &refused), STATUS_SHARED_IRQ_BUSY) << "and the other way";
    } else {
        ASSERT_EQ(second_open, STATUS_SUCCESS);
        // The direct open bypassed open_port, so the file is added by hand for TearDown to close.
        files.push_back(com6);
    }
    // Both branches arrive here with COM6 open: reopened after COM5 was closed, or opened beside
    // it.
    ASSERT_TRUE(finish_writes({write_on(com6, "second")}));
    EXPECT_EQ(b->far_take(), "second");
}

INSTANTIATE_TEST_SUITE_P(PermitShare, SharedLineOpen, ::testing::Values(0u, 1u),
                         [](const auto& test) { return test.param != 0 ? "Permitted" : "NotPermitted"; });

// The inverted flag goes both to the simulated card and to the records' MaskInverted, so the two
// agree. The kind chooses the card's behaviour, the Indexed value and the interrupt routine the
// test expects.
struct CardCase {
    const char* name;
    sim::MultiportStatus::Kind kind;
    bool inverted;
};

class MultiportCard : public SeveralPorts, public ::testing::WithParamInterface<CardCase> {};

TEST_P(MultiportCard, TwoPortsBehindOneStatusRegisterEachGetTheirOwnData) {
    const CardCase& k = GetParam();
    constexpr unsigned kLine = 5;
    constexpr std::uint16_t kStatus = 0x2C0;
    sim::Uart16550* a = add_uart(0x280, kLine);
    sim::Uart16550* b = add_uart(0x288, kLine);
    status = std::make_unique<sim::MultiportStatus>(kStatus, k.kind, k.inverted);
    // The slot numbers must match the PortIndex values in the records below. They count from 1;
    // index 0 is among the refused cases.
    status->attach(1, a);
    status->attach(2, b);
    const ULONG indexed = k.kind == sim::MultiportStatus::Kind::Indexed ? 1 : 0;
    ASSERT_EQ(build({{u"Serial10", u"COM5", 0x280, kLine, kStatus, 1, indexed, k.inverted ? 1u : 0u},
                     {u"Serial11", u"COM6", 0x288, kLine, kStatus, 2, indexed, k.inverted ? 1u : 0u}}),
              (std::vector<bool>{true, true}));
    ASSERT_TRUE(start_ports());
    SerialPortExtension* root = device(u"Serial10");
    SerialPortExtension* second = device(u"Serial11");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(root->OurIsr, indexed ? SerialIndexedMultiportIsr : SerialBitMappedMultiportIsr);
    EXPECT_TRUE(root->PortOnAMultiportCard && second->PortOnAMultiportCard);
    EXPECT_EQ(second->Interrupt, root->Interrupt);
    EXPECT_EQ(ntsim::interrupt_connections().size(), 2u) << "the modem's interrupt and the card's";

    PFILE_OBJECT com5 = open_port(u"COM5");
    PFILE_OBJECT com6 = open_port(u"COM6");
    ASSERT_NE(com5, nullptr);
    ASSERT_NE(com6, nullptr);
    auto* w5 = write_on(com5, "to port one");
    // These 47 bytes need at least three fills of a 16-byte transmit FIFO (16 + 16 + 15), so the
    // port has to be served again after the first fill while the other port is busy too.
    auto* w6 = write_on(com6, "to port two, longer than a FIFO's sixteen bytes");
    a->far_send("in on one");
    b->far_send("in on two");
    ASSERT_TRUE(finish_writes({w5, w6}));
    EXPECT_EQ(a->far_take(), "to port one");
    EXPECT_EQ(b->far_take(), "to port two, longer than a FIFO's sixteen bytes");
    EXPECT_EQ(read_on(com5, 30), "in on one");
    EXPECT_EQ(read_on(com6, 30), "in on two");
}

INSTANTIATE_TEST_SUITE_P(Kinds, MultiportCard,
                         ::testing::Values(CardCase{"BitMapped", sim::MultiportStatus::Kind::BitMapped, false},
                                           CardCase{"BitMappedInverted", sim::MultiportStatus::Kind::BitMapped, true},
                                           CardCase{"Indexed", sim::MultiportStatus::Kind::Indexed, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// ------------------------------------------------------------ bad input

struct RefusedCase {
    // Becomes the test's name, so it may hold only letters and digits and must be unique in the
    // table.
    const char* name;
    // The addresses are chosen to collide by a few registers. A controller at 0x2FC runs to 0x303
    // and meets the modem's port from 0x2F8 to 0x2FF; one at 0x2BC runs to 0x2C3 and covers the
    // status register at 0x2C0. Each spec is named Serial21, which the test relies on when it
    // looks for the device.
    PortSpec spec;
};

// Beside the modem's port (0x2F8, line 10) and a good card port
// (Serial20 at 0x280, status 0x2C0, index 1, line 5).
const RefusedCase kRefused[] = {
    {"ControllerReachesTheEndOfTheAddressSpace", {u"Serial21", u"COM7", ~0ull - 3, 7}},
    {"StatusReachesTheEndOfTheAddressSpace", {u"Serial21", u"COM7", 0x3E8, 7, ~0ull, 1}},
    {"StatusInsideItsOwnControlRegisters", {u"Serial21", u"COM7", 0x3E8, 7, 0x3EA, 1}},
    {"ControllerOverlapsTheModemPort", {u"Serial21", u"COM7", 0x2FC, 7}},
    {"ControllerOverlapsAnotherPort", {u"Serial21", u"COM7", 0x284, 5}},
    {"StatusInsideAnotherPortsControlRegisters", {u"Serial21", u"COM7", 0x3E8, 5, 0x282, 1}},
    {"ControllerOverTheCardsStatusRegister", {u"Serial21", u"COM7", 0x2BC, 5}},
    {"StatusOverlapsTheCardsStatusRegister", {u"Serial21", u"COM7", 0x3E8, 5, 0x2BF, 1, 0, 0, 7, 2}},
    {"CardPortOnAnotherInterrupt", {u"Serial21", u"COM7", 0x288, 6, 0x2C0, 2}},
    {"CardSlotTakenTwice", {u"Serial21", u"COM7", 0x288, 5, 0x2C0, 1}},
    {"CardPortIndexZero", {u"Serial21", u"COM7", 0x288, 5, 0x2C0, 0}},
    {"CardPortIndexPastABitMappedCard", {u"Serial21", u"COM7", 0x288, 5, 0x2C0, 9}},
    {"CardPortIndexPastAnIndexedCard", {u"Serial21", u"COM7", 0x288, 5, 0x2C8, 17, 1}},
    {"TheModemsInterruptDescribedAnotherWay", {u"Serial21", u"COM7", 0x3E8, kDspLine, 0, 0, 0, 0, 7, 1, 3}},
};

class RefusedConfiguration : public SeveralPorts, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedConfiguration, IsRefusedAndTheOtherPortsStillWork) {
    sim::Uart16550* good = add_uart(0x280, 5);
    // For the cases at 0x3E8 a UART does answer at that address, so the missing device is not down
    // to missing hardware.
    add_uart(0x3E8, 7);
    const std::vector<bool> taken = build({{u"Serial20", u"COM5", 0x280, 5, 0x2C0, 1}, GetParam().spec});
    EXPECT_EQ(taken, (std::vector<bool>{true, false}));
    // Cleared after build, so the check below covers only what starting the ports logs.
    ntsim::error_log().clear();
    ASSERT_TRUE(start_ports());
    EXPECT_EQ(device(u"Serial21"), nullptr);
    EXPECT_TRUE(ntsim::error_log().empty()) << "the NT 4.0 driver writes no event-log entry";
    ASSERT_NE(device(u"tarnnt"), nullptr);
    PFILE_OBJECT com5 = open_port(u"COM5");
    ASSERT_NE(com5, nullptr);
    ASSERT_TRUE(finish_writes({write_on(com5, "still here")}));
    EXPECT_EQ(good->far_take(), "still here");
    PFILE_OBJECT com3 = open_port(u"COM3");
    ASSERT_NE(com3, nullptr);
    run(100);
    read_on(com3, 20);
    ASSERT_TRUE(finish_writes({write_on(com3, "AT\r")}));
    EXPECT_NE(read_on(com3, 300).find("OK\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedConfiguration, ::testing::ValuesIn(kRefused),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SeveralPorts, AnInterruptAnotherDriverHoldsAloneFailsThePortsOnItOnly) {
    // A device of another kind owns line 5 and does not share it.
    DRIVER_OBJECT other_driver{};
    PDEVICE_OBJECT other = ntsim::add_foreign_device(u"\\Device\\Other", &other_driver);
    PKINTERRUPT taken = nullptr;
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    const ULONG vector = HalGetInterruptVector(Isa, 0, 5, 5, &irql, &affinity);
    // The FALSE before the affinity asks for a vector that is not shared, so a later connection to
    // it must fail. The routine returns FALSE because it never claims an interrupt.
    ASSERT_EQ(IoConnectInterrupt(&taken, [](PKINTERRUPT, PVOID) -> BOOLEAN { return FALSE; }, nullptr, nullptr,
                                 vector, irql, irql, LevelSensitive, FALSE, affinity, FALSE),
              STATUS_SUCCESS);
    add_uart(0x280, 5);
    add_uart(0x3E8, 7);
    ASSERT_EQ(build({{u"Serial20", u"COM5", 0x280, 5}, {u"Serial22", u"COM8", 0x3E8, 7}}),
              (std::vector<bool>{true, true}));
    ASSERT_TRUE(start_ports());
    EXPECT_EQ(device(u"Serial20"), nullptr) << "its interrupt could not be connected";
    EXPECT_NE(device(u"Serial22"), nullptr);
    EXPECT_NE(device(u"tarnnt"), nullptr);
    // The driver is unloaded while the other device still holds its line. The foreign device is
    // deleted before the test returns because its driver object is a local variable here.
    unload();
    IoDisconnectInterrupt(taken);
    IoDeleteDevice(other);
}

}  // namespace
