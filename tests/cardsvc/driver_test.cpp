// The card-services build's COM port: no card at start, the card inserted,
// removed and inserted again through the PC Card manager stand-in, the guard
// of the entry points that reach the card, the resources from the service key
// and unload, on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/nt/registry_store.h"
#include "platform/nt/trace.h"
#include "port/cardsvc/card_services.h"
#include "port/serial/serial_registry.h"
#include "port/serial/serial_trace.h"
#include "port/nt4/resources.h"
#include "tests/cardsvc/card_sockets.h"
#include "tests/rig/rig.h"
#include "tests/rig/trace_lines.h"
#include "tests/nt4/serial/com_port.h"

namespace {

using serial_test::kComBase;
using serial_test::kDspBase;
using serial_test::kDspLine;

using cardsvc_test::our_card;

class CardPort : public serial_test::ComPort {
protected:
    cardsvc_test::Sockets sockets;
    void SetUp() override {
        ComPort::SetUp();
        cardsvc::card_state_reset();
        sockets.install(1);
    }
    void TearDown() override {
        ComPort::TearDown();
        EXPECT_TRUE(pcmcia::held().empty()) << "unload gives back the card and the client";
        pcmcia::reset();
        cardsvc::card_state_reset();
    }
    // The driver entry after its resource routine: bound to Card Services,
    // the port made, card events handled from then on.
    bool start_cs() {
        if (!CardServicesStart()) return false;
        PtrCardState->ModemIoBase = kDspBase;
        PtrCardState->ComIoBase = kComBase;
        PtrCardState->Interrupt = kDspLine;
        bool ok = start();
        CardServicesStartDone(ok ? FALSE : TRUE);
        return ok;
    }
    void settle() {
        ASSERT_EQ(set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG{115200}), STATUS_SUCCESS);
        ASSERT_EQ(set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8}), STATUS_SUCCESS);
        run(50);
        read_for(20);
    }
    void expect_at_ok() {
        SCOPED_TRACE(now_ms());
        EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
        EXPECT_EQ(rig::escape(read_for(200)), rig::escape("AT\r\r\nOK\r\n"));
    }
};

TEST_F(CardPort, WithoutACardTheDriverStartsAndRefusesTheCardsRequests) {
    ASSERT_TRUE(start_cs());
    EXPECT_EQ(ntsim::user_open(u"\\\\.\\COM3", &file), STATUS_DEVICE_NOT_READY);
    file = nullptr;
    PFILE_OBJECT diag = nullptr;
    EXPECT_EQ(ntsim::user_open(u"\\Device\\QvDebug0", &diag), STATUS_DEVICE_NOT_READY)
        << "the diagnostics device is refused too";
    run(100);  // the tick runs without touching the card

    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    ASSERT_TRUE(open());
    settle();
    expect_at_ok();
}

TEST_F(CardPort, RemovalRefusesRequestsAndReinsertionServesThemAgain) {
    ASSERT_TRUE(start_cs());
    sockets.insert(0, our_card());
    ASSERT_TRUE(open());
    settle();
    expect_at_ok();

    sockets.remove(0);
    EXPECT_FALSE(CardIsUsable());
    pcmcia::Held h = pcmcia::held();
    EXPECT_TRUE(h.irqs.empty() && h.windows.empty() && h.configurations.empty());
    auto* r = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    ASSERT_TRUE(ntsim::user_request_done(r));
    IO_STATUS_BLOCK iosb = end(r);
    EXPECT_EQ(iosb.Status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(iosb.Information, 0u);
    r = start_read(16);
    ASSERT_TRUE(ntsim::user_request_done(r));
    EXPECT_EQ(end(r).Status, STATUS_DEVICE_NOT_READY);
    ULONG status = 0;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status), STATUS_DEVICE_NOT_READY);
    ULONG baud = 0;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud), STATUS_SUCCESS)
        << "a control that does not reach the card is served";
    EXPECT_EQ(baud, 115200u);
    run(100);

    // Inserted again: the card is started afresh and its port reset to
    // closed; the program opens it again.
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    close();
    ASSERT_TRUE(open());
    settle();
    expect_at_ok();
}

// The card is pulled while a program waits on the port: every waiting
// request ends at once, and the wait on the modem lines sees them drop.
TEST_F(CardPort, RemovalEndsEveryWaitingRequestAndTellsOfTheModemLines) {
    ASSERT_TRUE(start_cs());
    sockets.insert(0, our_card());
    ASSERT_TRUE(open());
    settle();
    expect_at_ok();
    ASSERT_EQ(set_timeouts(0, 0, 0), STATUS_SUCCESS);  // a read waits for all it asked
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{SERIAL_EV_RLSD | SERIAL_EV_DSR | SERIAL_EV_CTS}),
              STATUS_SUCCESS);
    ULONG events = 0;
    auto* wait = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
    auto* read = start_read(16);
    run(50);
    ASSERT_FALSE(ntsim::user_request_done(wait));
    ASSERT_FALSE(ntsim::user_request_done(read));

    sockets.remove(0);
    ASSERT_TRUE(ntsim::user_request_done(wait)) << "the removal ends the wait";
    ASSERT_TRUE(ntsim::user_request_done(read)) << "the removal ends the read";
    EXPECT_EQ(end(wait).Status, STATUS_SUCCESS);
    EXPECT_NE(events & (SERIAL_EV_DSR | SERIAL_EV_CTS), 0u) << "the modem's lines dropped";
    EXPECT_EQ(end(read).Status, STATUS_CANCELLED);
    close();
}

// A program that keeps the port open while the card is swapped: what it
// asks of that handle afterwards completes (refused), and once it opens the
// port again it is served.
TEST_F(CardPort, AHandleOpenAcrossACardSwapIsRefusedAndTheNextOpenIsServed) {
    ASSERT_TRUE(start_cs());
    sockets.insert(0, our_card());
    ASSERT_TRUE(open());
    settle();
    expect_at_ok();
    sockets.remove(0);
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    auto* w = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    run(100);
    ASSERT_TRUE(ntsim::user_request_done(w)) << "a write on the old handle never ends";
    EXPECT_EQ(end(w).Status, STATUS_DEVICE_NOT_READY);
    ULONG events = 0;
    EXPECT_EQ(ioctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events), STATUS_DEVICE_NOT_READY);
    close();
    ASSERT_TRUE(open());
    settle();
    expect_at_ok();
}

struct GuardCase {
    ULONG code;
    bool guarded;
};

TEST_F(CardPort, TheTenControlsThatReachTheCardAreGuarded) {
    ASSERT_TRUE(start_cs());
    sockets.insert(0, our_card());
    ASSERT_TRUE(open());
    sockets.remove(0);
    const GuardCase cases[] = {
        {IOCTL_SERIAL_SET_QUEUE_SIZE, true},  {IOCTL_SERIAL_SET_BREAK_ON, true},
        {IOCTL_SERIAL_SET_BREAK_OFF, true},   {IOCTL_SERIAL_IMMEDIATE_CHAR, true},
        {IOCTL_SERIAL_SET_XOFF, true},        {IOCTL_SERIAL_SET_XON, true},
        {IOCTL_SERIAL_GET_HANDFLOW, true},    {IOCTL_SERIAL_GET_MODEMSTATUS, true},
        {IOCTL_SERIAL_XOFF_COUNTER, true},    {IOCTL_SERIAL_GET_DTRRTS, true},
        {IOCTL_SERIAL_GET_BAUD_RATE, false},  {IOCTL_SERIAL_GET_TIMEOUTS, false},
        {IOCTL_SERIAL_SET_DTR, false},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.code);
        UCHAR buffer[64] = {};
        // Buffers too short for any of them: a guarded control is refused
        // before its buffer is looked at.
        NTSTATUS s = ioctl(c.code, buffer, 0, buffer, 0);
        if (c.guarded)
            EXPECT_EQ(s, STATUS_DEVICE_NOT_READY);
        else
            EXPECT_NE(s, STATUS_DEVICE_NOT_READY);
    }
}

// The driver's trace of its card: with the Plug-and-Play flag each insertion
// and removal shows, with what became of the card; with the queue flag a
// request the card guard refuses shows its completion like any other, as the
// I/O manager then reports it; with no flag nothing prints.
TEST_F(CardPort, TheCardsComingAndGoingAndTheGuardsRefusalsAreTraced) {
    rig::TraceLines trace;
    ntsim::set_trace_sink(&trace,
                          ntsim::trace_bit(ntsim::TraceKind::Debug) | ntsim::trace_bit(ntsim::TraceKind::Request));
    SerialDebugLevel = SERIAL_TRACE_PNP | SERIAL_TRACE_QUEUE;
    ASSERT_TRUE(start_cs());
    cardsvc_test::CardSpec another = our_card();
    another.tuples[0].second.at(2) = 'A';  // another maker's name
    sockets.insert(0, another);
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    ASSERT_TRUE(open());
    sockets.remove(0);
    auto* w = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    ASSERT_TRUE(ntsim::user_request_done(w));
    EXPECT_EQ(end(w).Status, STATUS_DEVICE_NOT_READY);

    int at = 0;
    for (const char* line : {"card inserted in socket 0", "card in socket 0 not taken", "card removed from socket 0",
                             "card inserted in socket 0", "card in socket 0 configured: the modem started on it",
                             "card removed from socket 0: the modem's card, given back"}) {
        SCOPED_TRACE(line);
        at = trace.find(std::string("dbg tarncs: ") + line, "", at);
        ASSERT_GE(at, 0) << ::testing::PrintToString(trace.lines);
        ++at;
    }
    const int call = trace.find("irp call ", " WRITE 3 bytes", at);
    ASSERT_GE(call, 0);
    const std::string irp = trace.lines[call].substr(trace.lines[call].find(" irp 0x"));
    const int refused = trace.find("dbg tarncs: WRITE" + irp + " completed status 0xC00000A3 info 0", "", call);
    EXPECT_GT(refused, call) << "the guard's refusal is traced";
    EXPECT_GT(trace.find("irp done ", " WRITE 3 bytes" + irp + " status 0xC00000A3 info 0", refused), refused);

    trace.lines.clear();
    SerialDebugLevel = 0;
    sockets.insert(0, our_card());
    sockets.remove(0);
    w = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    ASSERT_TRUE(ntsim::user_request_done(w));
    EXPECT_EQ(end(w).Status, STATUS_DEVICE_NOT_READY);
    EXPECT_GE(trace.find("irp done ", " WRITE 3 bytes"), 0);
    EXPECT_EQ(trace.find("dbg "), -1) << "nothing with every flag off";
}

TEST_F(CardPort, UnloadWithTheCardPresentGivesEverythingBack) {
    ASSERT_TRUE(start_cs());
    sockets.insert(0, our_card());
    ASSERT_TRUE(CardIsUsable());
    close();
    unload();
    EXPECT_EQ(PtrCardState->CardPresent, 0);
    EXPECT_EQ(pcmcia::configuration_register(0), 0u);
    EXPECT_EQ(pcmcia::held().clients, 0) << "the client is deregistered";
    // No further card event is handled.
    sockets.insert(0, our_card());
    EXPECT_EQ(PtrCardState->CardPresent, 0);
}

// The manager delivers an insertion on its own thread and is slow inside
// it: unload waits for the callback to end before it gives the card back,
// however long that takes (what the callback uses is freed only after it).
TEST_F(CardPort, UnloadWaitsForACardEventRunningOnTheManagersThread) {
    for (const LONG slow_ms : {50, 15'000}) {
        SCOPED_TRACE(slow_ms);
        ASSERT_TRUE(start_cs());
        sockets.insert(0, our_card(), false);
        ASSERT_TRUE(pcmcia::poll_on_thread(CS_REQUEST_CONFIGURATION, slow_ms));
        run(1);  // the manager's thread runs into its slow call
        ASSERT_FALSE(pcmcia::thread_done());
        ASSERT_NE(PtrCardState->Flags & CS_FLAG_IN_CALLBACK, 0u) << "the insertion is under way";
        const std::uint64_t before = now_ms();
        unload();
        EXPECT_TRUE(pcmcia::thread_done()) << "unload waited for the callback";
        EXPECT_GE(now_ms() - before, static_cast<std::uint64_t>(slow_ms) - 1);
        EXPECT_EQ(PtrCardState->CardPresent, 0) << "the card the callback configured is given back";
        EXPECT_TRUE(pcmcia::held().empty());
        run(1);
        sockets.remove(0);
        pcmcia::records().clear();
        cardsvc::card_state_reset();
    }
}

TEST_F(CardPort, UnloadWithoutACard) {
    ASSERT_TRUE(start_cs());
    unload();
    EXPECT_TRUE(pcmcia::held().empty());
}

struct ResourceCase {
    const char* name;
    std::optional<ULONG> com_io, modem_io, modem_isr;
    bool ok;
    USHORT com, modem;
    UCHAR irq;
    std::size_t allocations;
};

TEST_F(CardPort, ResourcesComeFromTheServiceKeyOrCardServices) {
    const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarncs";
    const ResourceCase cases[] = {
        {"all set", 0x3E8, 0x3001, 9, true, 0x3E8, 0x3001, 9, 0},
        {"COM base by default", std::nullopt, 0x3100, 5, true, 0x2E8, 0x3100, 5, 0},
        {"all allocated", 0, 0, 0, true, 0x200, 0x3000, 11, 3},
        // No ISA line: the card's interrupt would be routed to the line's
        // low four bits while the driver waits on another.
        {"interrupt above 15", 0x3E8, 0x3000, 20, false, 0x3E8, 0x3000, 0, 0},
        {"interrupt 0x10A", 0x3E8, 0x3000, 0x10A, false, 0x3E8, 0x3000, 0, 0},
    };
    for (const ResourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ntsim::registry().reset();
        cardsvc::card_state_reset();
        sockets.install(1);
        ASSERT_TRUE(CardServicesStart());
        std::string error;
        ASSERT_TRUE(ntsim::registry().import_text(
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarncs]\r\n", &error))
            << error;
        if (c.com_io) serialreg::set_dword(key, u"ComIo", *c.com_io);
        if (c.modem_io) serialreg::set_dword(key, u"ModemIo", *c.modem_io);
        if (c.modem_isr) serialreg::set_dword(key, u"ModemIsr", *c.modem_isr);
        pcmcia::records().clear();
        EXPECT_EQ(CardServicesResources(key), c.ok);
        EXPECT_EQ(PtrCardState->ComIoBase, c.com);
        EXPECT_EQ(PtrCardState->ModemIoBase, c.modem);
        EXPECT_EQ(PtrCardState->Interrupt, c.irq);
        EXPECT_EQ(pcmcia::records().size(), c.allocations);
        CardServicesStop();
    }
    // A failed allocation fails the resources.
    ntsim::registry().reset();
    cardsvc::card_state_reset();
    sockets.install(1);
    ASSERT_TRUE(CardServicesStart());
    serialreg::set_dword(key, u"ComIo", 0x2E8);
    serialreg::set_dword(key, u"ModemIo", 0x3000);
    pcmcia::fail(CS_VENDOR_SPECIFIC, CS_OUT_OF_RESOURCE, CS_VS_ALLOCATE_IRQ);
    EXPECT_FALSE(CardServicesResources(key));
    CardServicesStop();
    sockets.install(1);
}

}  // namespace

namespace {

TEST_F(CardPort, DriverEntryOnlyOnNt4AndUnwindsTheBindingWhenResourcesAreMissing) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarncs");
    ntsim::set_os_version(5, 0);
    EXPECT_EQ(DriverEntry(&driver, &path), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(pcmcia::records().empty()) << "nothing is asked of Card Services on another version";
    ntsim::set_os_version(4, 0);

    // No "ModemIsr" and no interrupt to be had.
    pcmcia::fail(CS_VENDOR_SPECIFIC, CS_OUT_OF_RESOURCE, CS_VS_ALLOCATE_IRQ);
    sockets.insert(0, our_card());
    EXPECT_EQ(DriverEntry(&driver, &path), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(PtrCardState->Flags, CS_FLAG_START_FAILED);
    EXPECT_TRUE(pcmcia::held().empty()) << "the client registration is undone";
    EXPECT_EQ(PtrCardState->CardPresent, 0) << "the card announced at registration is left alone";
    EXPECT_EQ(driver.DeviceObject, nullptr);
}

// The card's DSP host port is where "ModemIo" puts it, bit 0 cleared: the
// card's window is asked for at the value given.
TEST_F(CardPort, AModemIoOf3001PutsTheCardBaseAt3000) {
    std::string error;
    ASSERT_TRUE(ntsim::registry().import_text(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\r\n"
        "\"DriverDesc\"=\"Brevon CardBus Modem 56\"\r\n\"AttachedTo\"=\"COM3\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarncs]\r\n"
        "\"ModemName\"=\"Brevon CardBus Modem 56\"\r\n"
        "\"ComIo\"=dword:000002f8\r\n\"ModemIo\"=dword:00003001\r\n\"ModemIsr\"=dword:0000000a\r\n\r\n"
        // The machine's PCI bus, where the port is configured.
        "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\1]\r\n"
        "\"Identifier\"=\"PCI\"\r\n"
        "\"Configuration Data\"=hex(9):05,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00\r\n",
        &error))
        << error;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarncs");
    ASSERT_EQ(DriverEntry(&driver, &path), STATUS_SUCCESS);
    started = driver.DriverUnload != nullptr;
    EXPECT_EQ(PtrCardState->ModemIoBase, 0x3001);
    EXPECT_EQ(DudadAddress, 0x3000);
}

TEST_F(CardPort, AClassKeyPathTooLongForTheImageIsLoggedByDriverEntry) {
    // Without the path every AT&W would be lost: driver entry logs it for
    // its driver object.
    std::string error;
    ASSERT_TRUE(ntsim::registry().import_text(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\" +
            std::string(140, 'K') +
            "]\r\n\"DriverDesc\"=\"RU Riv Oduza\"\r\n\"AttachedTo\"=\"COM3\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarncs]\r\n"
            "\"ComIo\"=dword:000002f8\r\n\"ModemIo\"=dword:00000300\r\n\"ModemIsr\"=dword:0000000a\r\n",
        &error))
        << error;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarncs");
    ntsim::error_log().clear();
    const NTSTATUS status = DriverEntry(&driver, &path);
    ASSERT_EQ(ntsim::error_log().size(), 1u) << std::hex << status;
    EXPECT_EQ(ntsim::error_log()[0].io_object, &driver);
    ntsim::error_log().clear();
    started = NT_SUCCESS(status) && driver.DriverUnload != nullptr;
}

}  // namespace
