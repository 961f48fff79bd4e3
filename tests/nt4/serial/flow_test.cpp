// The COM port's flow control and line events over the emulated UART: what
// the interrupt logic does with the characters and leads the modem presents
// (filtering, escapes, events), the output handshakes that hold the
// transmitter, the input flow control that holds the modem back, and the
// read, write and shutdown rows the other tests leave out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "controller/core/outside.h"
#include "controller/datalink/rings.h"
#include "platform/nt/registry_store.h"
#include "port/serial/dudad.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/serial_private.h"
#include "tests/rig/rig.h"
#include "tests/nt4/serial/com_port.h"

namespace {

using serial_test::ComPort;
constexpr ULONG kMax = 0xFFFFFFFF;

class Flow : public ComPort {
protected:
    void SetUp() override {
        ComPort::SetUp();
        ASSERT_TRUE(start());
        ASSERT_TRUE(open());
        settle();
    }
    // The modem presents bytes for the computer, as its io task does.
    void feed(const std::string& bytes) {
        KIRQL old = KeRaiseIrqlToDpcLevel();
        const auto n = modem::io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              static_cast<std::uint32_t>(bytes.size()));
        KeLowerIrql(old);
        ASSERT_EQ(n, bytes.size());
        run(30);
    }
    // A change of the modem's leads, made as its tick makes it.
    void leads(const std::function<void()>& change) {
        KIRQL old = KeRaiseIrqlToDpcLevel();
        change();
        KeLowerIrql(old);
        run(30);
    }
    SERIAL_HANDFLOW handflow() {
        SERIAL_HANDFLOW hf{};
        EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &hf, sizeof hf), STATUS_SUCCESS);
        return hf;
    }
    SERIAL_STATUS status() {
        SERIAL_STATUS st{};
        EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st), STATUS_SUCCESS);
        return st;
    }
    ULONG dtr_rts() {
        ULONG lines = 0;
        EXPECT_EQ(ioctl(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, 4), STATUS_SUCCESS);
        return lines;
    }
    void small_buffer() {
        close();
        ntsim::set_system_size(MmSmallSystem);
        ASSERT_TRUE(open());
        ntsim::set_system_size(MmLargeSystem);
        ASSERT_EQ(port()->BufferSize, 128u);
    }
};

// What reaches the program of the bytes and line events the modem presents,
// and the events a wait armed for them sees.
struct ReceiveCase {
    const char* name;
    ULONG flow_replace;  // added to RTS control
    UCHAR escape;        // LSR/MSR insertion character, 0 = off
    SERIAL_CHARS chars;
    ULONG mask;
    bool small;  // a 128-byte buffer (the smallest system)
    std::string bytes;
    std::function<void()> lead_change;
    std::string expected;  // read back
    ULONG events;          // the wait's result; 0: the wait is still pending
    ULONG errors;          // the error word
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

constexpr SERIAL_CHARS kChars{0, '?', 0, '#', 0x11, 0x13};

class Receive : public Flow, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(Receive, BytesAndLineEventsReachTheProgramAsSet) {
    const ReceiveCase& c = GetParam();
    if (c.small) small_buffer();
    SERIAL_HANDFLOW hf = handflow();
    hf.FlowReplace = SERIAL_RTS_CONTROL | c.flow_replace;
    ASSERT_EQ(set(IOCTL_SERIAL_SET_CHARS, c.chars), STATUS_SUCCESS);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, hf), STATUS_SUCCESS);
    ASSERT_EQ(set(IOCTL_SERIAL_LSRMST_INSERT, c.escape), STATUS_SUCCESS);
    ASSERT_EQ(set(IOCTL_SERIAL_SET_WAIT_MASK, c.mask), STATUS_SUCCESS);
    ULONG result = 0;
    auto* wait = request(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &result, 4);
    if (!c.bytes.empty()) feed(c.bytes);
    if (c.lead_change) leads(c.lead_change);
    EXPECT_EQ(ntsim::user_request_done(wait), c.events != 0);
    if (!ntsim::user_request_done(wait)) {
        ntsim::user_request_cancel(wait);
        run(10);
    } else {
        EXPECT_EQ(result, c.events);
    }
    end(wait);
    EXPECT_EQ(status().Errors, c.errors);
    EXPECT_EQ(rig::escape(read_for(50)), rig::escape(c.expected));
}

ReceiveCase receive_case(const char* name, ULONG flow_replace, const std::string& bytes, const std::string& expected,
                         ULONG mask = SERIAL_EV_RXCHAR, ULONG events = SERIAL_EV_RXCHAR) {
    return ReceiveCase{name, flow_replace, 0, kChars, mask, false, bytes, nullptr, expected, events, 0};
}

const std::string k104(104, 'x');

INSTANTIATE_TEST_SUITE_P(
    Flow, Receive,
    ::testing::Values(
        receive_case("NullsKept", 0, std::string("A\0B\0", 4), std::string("A\0B\0", 4)),
        receive_case("NullsStripped", SERIAL_NULL_STRIPPING, std::string("A\0B\0", 4), "AB"),
        receive_case("XonXoffKeptWithoutAutomaticTransmit", 0, "a\x13" "b\x11" "c", "a\x13" "b\x11" "c"),
        receive_case("XonXoffTakenByAutomaticTransmit", SERIAL_AUTO_TRANSMIT, "a\x13" "b\x11" "c", "abc"),
        receive_case("EventCharacter", 0, "ab#c", "ab#c", SERIAL_EV_RXFLAG, SERIAL_EV_RXFLAG),
        receive_case("NoEventCharacter", 0, "abc", "abc", SERIAL_EV_RXFLAG, 0),
        ReceiveCase{"EscapeCharacterDoubled", 0, 0xFF, kChars, SERIAL_EV_RXCHAR, false, "A\xFF" "B", nullptr,
                    std::string("A\xFF\0B", 4), SERIAL_EV_RXCHAR, 0},
        // Escape, 2, then LSR: break (0x10), THRE and TEMT (0x60).
        ReceiveCase{"BreakEscaped", 0, 0xFF, kChars, SERIAL_EV_BREAK, false, "",
                    [] { modem::io_uart_status |= modem::LEAD_BREAK_RECEIVED; }, "\xFF\x02\x70", SERIAL_EV_BREAK,
                    SERIAL_ERROR_BREAK},
        ReceiveCase{"BreakReplaced", SERIAL_BREAK_CHAR, 0, SERIAL_CHARS{0, '?', '!', '#', 0x11, 0x13},
                    SERIAL_EV_BREAK, false, "", [] { modem::io_uart_status |= modem::LEAD_BREAK_RECEIVED; }, "!",
                    SERIAL_EV_BREAK, SERIAL_ERROR_BREAK},
        // Escape, 3, then MSR: CTS changed (0x01), DSR on (0x20).
        ReceiveCase{"CtsDroppedEscaped", 0, 0xFF, kChars, SERIAL_EV_CTS, false, "", [] { modem::UART_cts_off(); },
                    "\xFF\x03\x21", SERIAL_EV_CTS, 0},
        ReceiveCase{"CtsDropped", 0, 0, kChars, SERIAL_EV_CTS, false, "", [] { modem::UART_cts_off(); }, "",
                    SERIAL_EV_CTS, 0},
        ReceiveCase{"DsrDropped", 0, 0, kChars, SERIAL_EV_DSR, false, "", [] { modem::UART_dsr_off(); }, "",
                    SERIAL_EV_DSR, 0},
        ReceiveCase{"BufferAt81Percent", 0, 0, kChars, SERIAL_EV_RX80FULL, true, k104, nullptr, k104,
                    SERIAL_EV_RX80FULL, 0},
        ReceiveCase{"BufferBelow81Percent", 0, 0, kChars, SERIAL_EV_RX80FULL, true, k104.substr(1), nullptr,
                    k104.substr(1), 0, 0},
        ReceiveCase{"FullBufferEndsWithTheErrorCharacter", SERIAL_ERROR_CHAR, 0, kChars, SERIAL_EV_ERR, true,
                    std::string(130, 'x'), nullptr, std::string(127, 'x') + "?", 0, SERIAL_ERROR_QUEUEOVERRUN},
        ReceiveCase{"FullBufferWithoutTheErrorCharacter", 0, 0, kChars, SERIAL_EV_ERR, true, std::string(130, 'x'),
                    nullptr, std::string(128, 'x'), 0, SERIAL_ERROR_QUEUEOVERRUN}),
    [](const ::testing::TestParamInfo<ReceiveCase>& i) { return std::string(i.param.name); });

// An output handshake holds the transmitter while its line is low; the
// same line low without the handshake holds nothing.
struct HandshakeCase {
    const char* name;
    ULONG control;
    void (*drop)();
    void (*raise)();
    ULONG hold;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class OutputHandshake : public Flow, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(OutputHandshake, HoldsTheWriteWhileItsLineIsLow) {
    const HandshakeCase& c = GetParam();
    SERIAL_HANDFLOW hf = handflow();
    hf.ControlHandShake = c.control;
    ASSERT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, hf), STATUS_SUCCESS);
    leads(c.drop);
    auto* w = request(IRP_MJ_WRITE, 0, "AT\r", 3, nullptr, 0);
    run(200);
    EXPECT_EQ(ntsim::user_request_done(w), c.hold == 0);
    EXPECT_EQ(status().HoldReasons, c.hold);
    leads(c.raise);
    run_until_done(w, 200);
    ASSERT_TRUE(ntsim::user_request_done(w));
    EXPECT_EQ(end(w).Status, STATUS_SUCCESS);
    EXPECT_EQ(status().HoldReasons, 0u);
    EXPECT_EQ(rig::escape(read_for(200)), rig::escape("AT\r\r\nOK\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Flow, OutputHandshake,
    ::testing::Values(
        HandshakeCase{"Cts", SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, modem::UART_cts_off, modem::UART_cts_on,
                      SERIAL_TX_CTS},
        HandshakeCase{"Dsr", SERIAL_DTR_CONTROL | SERIAL_DSR_HANDSHAKE, modem::UART_dsr_off, modem::UART_dsr_on,
                      SERIAL_TX_DSR},
        HandshakeCase{"CtsLowWithoutHandshake", SERIAL_DTR_CONTROL, modem::UART_cts_off, modem::UART_cts_on, 0}),
    [](const ::testing::TestParamInfo<HandshakeCase>& i) { return std::string(i.param.name); });

// Input flow control holds the modem back when the buffer's free space falls
// to the XOFF limit and lets it go once reads drained it to the XON limit;
// nothing is lost.
struct InputFlowCase {
    const char* name;
    ULONG control;
    ULONG flow_replace;
    ULONG rx_holding;  // the reason the modem is held
    ULONG lines_held;  // DTR (1) and RTS (2) while held
    ULONG hold;        // the status's hold reasons while held
};

void PrintTo(const InputFlowCase& c, std::ostream* os) { *os << c.name; }

class InputFlow : public Flow, public ::testing::WithParamInterface<InputFlowCase> {};

TEST_P(InputFlow, HoldsTheModemAtTheLimitAndLetsItGoOnceRead) {
    const InputFlowCase& c = GetParam();
    small_buffer();  // 128 bytes: XOFF limit 16, XON limit 64
    ASSERT_EQ(set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{c.control, c.flow_replace, 64, 16}), STATUS_SUCCESS);
    feed(std::string(111, 'y'));
    EXPECT_EQ(port()->RXHolding, 0u) << "room left above the limit";
    EXPECT_EQ(dtr_rts(), 3u);
    feed("y");  // the 112th comes with no more than the limit free
    EXPECT_EQ(port()->RXHolding, c.rx_holding);
    EXPECT_EQ(dtr_rts(), c.lines_held);
    EXPECT_EQ(status().HoldReasons, c.hold);
    const std::string got = read_for(200);
    EXPECT_EQ(std::count(got.begin(), got.end(), 'y'), 112) << "nothing lost";
    EXPECT_EQ(port()->RXHolding, 0u);
    EXPECT_EQ(dtr_rts(), 3u);
    EXPECT_EQ(status().HoldReasons, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Flow, InputFlow,
    ::testing::Values(InputFlowCase{"DtrHandshake", SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, SERIAL_RX_DTR, 2u, 0u},
                      // The XOFF sent holds this side's transmitter too...
                      InputFlowCase{"AutomaticReceive", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE,
                                    SERIAL_RX_XOFF, 3u, 0x10u | SERIAL_TX_XOFF},
                      // ...unless the transmitter is to go on after it.
                      InputFlowCase{"AutomaticReceiveTransmitGoesOn", SERIAL_DTR_CONTROL,
                                    SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE | SERIAL_XOFF_CONTINUE, SERIAL_RX_XOFF,
                                    3u, 0x10u}),
    [](const ::testing::TestParamInfo<InputFlowCase>& i) { return std::string(i.param.name); });

TEST_F(Flow, AReadWithIntervalAndConstantAtMaximumAndNoMultiplierWaitsForItsFullLength) {
    ASSERT_EQ(set_timeouts(kMax, 0, kMax), STATUS_SUCCESS);
    auto* nine = start_read(9);
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    run_until_done(nine, 1000);
    ASSERT_TRUE(ntsim::user_request_done(nine)) << "ends with its ninth byte";
    EXPECT_EQ(nine->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(rig::escape(data(nine)), rig::escape("AT\r\r\nOK\r\n"));
    end(nine);
    auto* more = start_read(100);
    EXPECT_EQ(write("AT\r"), STATUS_SUCCESS);
    run(3000);
    EXPECT_FALSE(ntsim::user_request_done(more)) << "no timer ends it";
    close();  // the cleanup ends it
    ASSERT_TRUE(ntsim::user_request_done(more));
    EXPECT_EQ(end(more).Status, STATUS_CANCELLED);
}

TEST_F(Flow, AWriteWakesTheSleepingModemAndAnEmptyOneDoesNot) {
    struct Case {
        const char* bytes;
        bool wakes;
    };
    for (const Case& c : {Case{"", false}, Case{"AT\r", true}}) {
        KIRQL old = KeRaiseIrqlToDpcLevel();
        modem::x_sleep_mode();
        KeLowerIrql(old);
        auto* w = request(IRP_MJ_WRITE, 0, c.bytes, static_cast<ULONG>(std::strlen(c.bytes)), nullptr, 0);
        EXPECT_EQ(ntsim::user_request_done(w), !c.wakes) << c.bytes;
        run(50);
        EXPECT_EQ(VMODEM_Timer_Active.load() != 0, c.wakes) << c.bytes;
        run_until_done(w, 200);
        EXPECT_EQ(end(w).Status, STATUS_SUCCESS);
    }
    EXPECT_EQ(rig::escape(read_for(200)), rig::escape("AT\r\r\nOK\r\n")) << "the woken modem answers";
}

TEST_F(Flow, ShutdownSavesTheImageStopsTheModemsThreadsAndKeepsThePort) {
    std::u16string_view key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tarnnt";
    std::string error;
    ASSERT_TRUE(ntsim::registry().import_text(
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarnnt]\r\n",
        &error))
        << error;
    std::copy(key.begin(), key.end(), DudadRegistryPath);
    DudadRegistryPath[key.size()] = 0;
    KIRQL old = KeRaiseIrqlToDpcLevel();
    modem::write_eeprom(10, 0x5C);
    modem::UpdateEEPROM();  // asked for, not yet written by the writer thread
    KeLowerIrql(old);
    PDEVICE_OBJECT com = ntsim::find_device(u"\\Device\\tarnnt");
    EXPECT_EQ(ntsim::send_request(com, IRP_MJ_SHUTDOWN, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::find_device(u"\\Device\\tarnnt"), com) << "the port stays";
    const ntsim::RegValue* image = ntsim::registry().find(std::u16string(key))->find_value(u"ModemEEPROM");
    ASSERT_NE(image, nullptr) << "the pending image is written at shutdown";
    ASSERT_EQ(image->data.size(), 750u);
    EXPECT_EQ(image->data[10], 0x5C);
    auto* modem_fields = static_cast<DUDAD_EXTENSION*>(PtrGlobalExtension);
    EXPECT_EQ(modem_fields->WriterThread, nullptr);
    EXPECT_EQ(modem_fields->WakeupThread, nullptr);
}

}  // namespace
