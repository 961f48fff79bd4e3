/*
 * Drives the io task by mail, typed characters and ticks, then checks its state, the UART leads,
 * the ring contents and the mail it sends on. Most tests walk a table and call SetUp for each row,
 * so a row inherits nothing from the one before. Where a recorder stands in for the at task, its
 * mail is counted and nobody acts on it; elsewhere the real at task answers, and its text is read
 * as the computer would read it.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/diagnostics.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datalink/protocols.h"
#include "controller/datapump/connection.h"
#include "controller/datapump/dp_task.h"
#include "platform/nt/ntkern.h"
#include "port/serial/dudad.h"
#include "tests/rig/modem_driver.h"
#include "tests/rig/rig.h"
#include "tests/datalink/fixture.h"

using namespace modem;

namespace {

using IoTask = datalink::DataLinkTest;

// The io task handles the mail before this returns, so callers check the outcome without a tick
// between.
void send_io(std::uint32_t message) { x_send_mail(message, TASK_IO, 0, 0); }

// The modem state decides first: 7, 8 and 9 give loops although S56 is 6. In state 6 S56 picks the
// protocol. Where error control cannot be had, at rate code 2 or with S27=1, the values that
// insist on it (2, 3, 7) clear the call, while 5 and 6 settle for plain data. LAPM and MNP rows
// expect no report yet, since their negotiation has just begun.
TEST_F(IoTask, ConnectChoosesTheLineMode) {
    const struct {
        const char* name;
        std::uint32_t modem_state;
        std::uint32_t line_rate;
        std::uint8_t s27;
        std::uint8_t s56;
        std::uint32_t io_state;
        bool reported;   // AT_MSG_CONNECT at once
        bool cleared;    // message 27 to the data pump
    } cases[] = {
        {"digital loop while idle", 9, 8, 0, 6, IO_DIGITAL_LOOP_IDLE, true, false},
        {"digital loop on line: no report", 8, 8, 0, 6, IO_DIGITAL_LOOP_LINE, false, false},
        {"analog loop", 7, 8, 0, 6, IO_ANALOG_LOOP, true, false},
        {"S56=3 LAPM", 6, 8, 0, 3, IO_LAPM, false, false},
        {"S56=5 LAPM", 6, 8, 0, 5, IO_LAPM, false, false},
        {"S56=6 LAPM", 6, 8, 0, 6, IO_LAPM, false, false},
        {"S56=7 LAPM", 6, 8, 0, 7, IO_LAPM, false, false},
        {"S56=2 MNP", 6, 8, 0, 2, IO_MNP, false, false},
        {"S56=4 MNP", 6, 8, 0, 4, IO_MNP, false, false},
        {"S56=8 V.80", 6, 8, 0, 8, IO_V80, true, false},
        {"S56=0 plain data", 6, 8, 0, 0, IO_ASYNC_DATA, true, false},
        {"300 bit/s, S56=3 needs error control", 6, 2, 0, 3, IO_COMMAND_ENTRY, false, true},
        {"300 bit/s, S56=2", 6, 2, 0, 2, IO_COMMAND_ENTRY, false, true},
        {"300 bit/s, S56=7", 6, 2, 0, 7, IO_COMMAND_ENTRY, false, true},
        {"300 bit/s, S56=6 plain data", 6, 2, 0, 6, IO_ASYNC_DATA, true, false},
        {"300 bit/s, S56=0 plain data", 6, 2, 0, 0, IO_ASYNC_DATA, true, false},
        {"S27=1, S56=3", 6, 8, 1, 3, IO_COMMAND_ENTRY, false, true},
        {"S27=1, S56=5", 6, 8, 1, 5, IO_ASYNC_DATA, true, false},
    };
    for (const auto& c : cases) {
        SetUp();
        // With the real at task the report would be answered and the io task would move on to its
        // drain state; the recorder leaves it in the state the connect chose.
        at = std::make_unique<rig::MailRecorder>(TASK_AT);
        x_modem_state = c.modem_state;
        x_line_rate = c.line_rate;
        S[27] = c.s27;
        S[56] = c.s56;
        // Starts nonzero, so the zero checked below shows that the connect cleared it.
        x_modem_ec = 5;
        send_io(IO_MSG_CONNECT);
        EXPECT_EQ(io_state, c.io_state) << c.name;
        EXPECT_EQ(at->count(AT_MSG_CONNECT), c.reported ? 1u : 0u) << c.name;
        EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN_NO_CARRIER), c.cleared ? 1u : 0u) << c.name;
        EXPECT_EQ(x_modem_ec, 0u) << c.name;
    }
}

// The line runs at rate code 8. A request for 8 enters fax mode, a request for 9 goes back to
// command entry. The at task gets the same message both times, so the io state is what tells the
// two outcomes apart.
TEST_F(IoTask, FaxConnectFollowsTheRequestedRate) {
    for (std::uint32_t fax_rate : {8u, 9u}) {
        SetUp();
        at = std::make_unique<rig::MailRecorder>(TASK_AT);
        x_modem_mode = MODE_FAX;
        x_line_rate = 8;
        x_fax_rate = fax_rate;
        send_io(IO_MSG_CONNECT);
        EXPECT_EQ(io_state, fax_rate == 8 ? IO_FAX : IO_COMMAND_ENTRY);
        EXPECT_EQ(at->count(AT_MSG_CONNECT), 1u);
    }
}

// S56 values 4, 5 and 6 allow plain data after a failed negotiation; 2, 3 and 7 clear the call
// with termination 4. Either way the data pump gets exactly one of the two messages, the change to
// asynchronous mode or the clear-down. The wait is bounded at 3200 ticks of 10 ms, 32 seconds, and
// stops as soon as the state leaves LAPM or MNP.
TEST_F(IoTask, FailedErrorControlFallsBackOrClearsAsS56Says) {
    const struct {
        std::uint8_t s56;
        bool fall_back;
    } cases[] = {{5, true}, {6, true}, {3, false}, {7, false}, {4, true}, {2, false}};
    for (const auto& c : cases) {
        SetUp();
        at = std::make_unique<rig::MailRecorder>(TASK_AT);
        x_modem_state = MODEM_ON_LINE;
        x_line_rate = 8;
        S[56] = c.s56;
        // Zeroed so that a 4 found at the end comes from this row.
        x_status.termination = 0;
        x_modem_originate = 1;
        send_io(IO_MSG_CONNECT);
        // No peer answers: the protocol gives up after its time limit.
        for (int i = 0; i < 3200 && (io_state == IO_LAPM || io_state == IO_MNP); ++i) tick();
        EXPECT_EQ(io_state, c.fall_back ? IO_ASYNC_DATA : IO_COMMAND_ENTRY) << int(c.s56);
        EXPECT_EQ(at->count(AT_MSG_CONNECT), c.fall_back ? 1u : 0u) << int(c.s56);
        EXPECT_EQ(dp->count(DP_MSG_ASYNC_MODE2), c.fall_back ? 1u : 0u) << int(c.s56);
        EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN_NO_CARRIER), c.fall_back ? 0u : 1u) << int(c.s56);
        EXPECT_EQ(x_status.termination, c.fall_back ? 0 : 4) << int(c.s56);
    }
}

TEST_F(IoTask, HangUpAbortsErrorControlSetUp) {
    x_modem_state = MODEM_ON_LINE;
    x_line_rate = 8;
    S[56] = 6;
    send_io(IO_MSG_CONNECT);
    ASSERT_EQ(io_state, IO_LAPM);
    // Set by hand, because no peer is there to bring the exchange about.
    lapm_state = 8;  // XID exchange running
    send_io(IO_MSG_HANGUP);
    EXPECT_EQ(dp->count(DP_MSG_HANGUP_IO), 1u);
    EXPECT_EQ(lapm_state, LAPM_FINISHED);
    EXPECT_EQ(x_status.ud_termination, 81);

    // Once the link is up the protocol's own release runs instead.
    dp->clear();
    lapm_state = LAPM_DATA;
    send_io(IO_MSG_HANGUP);
    EXPECT_EQ(dp->count(DP_MSG_HANGUP_IO), 0u);
}

// The escape sequence: steps of (silence in ms before, bytes typed), one tick
// after each step.
struct EscapeStep {
    int ms;
    const char* bytes;
};

// S12 counts the guard time in fiftieths of a second, so 50 is 1000 ms and 100 is 2000 ms. Two
// rows watch for 16-bit time. Starting at 64 036, the first + comes at about 65 047 and the third
// at about 65 549, past the wrap at 65 536. In the row with a silence of some 65 840 ms, 16 bits
// would show about 300 ms, too short for the 2000 ms guard, and the escape would be missed.
TEST_F(IoTask, EscapeSequence) {
    const struct {
        const char* name;
        std::uint64_t clock_start;
        std::uint8_t s12;
        std::uint8_t s2;
        std::vector<EscapeStep> steps;
        bool ok;
    } cases[] = {
        {"three + framed by a second of silence", 1000, 50, '+', {{1000, "+"}, {100, "+"}, {100, "+"}, {1000, ""}}, true},
        {"typed all at once", 1000, 50, '+', {{1000, "+++"}, {10, ""}, {10, ""}, {1000, ""}}, true},
        {"a character inside the guard time after", 1000, 50, '+', {{1000, "+++"}, {10, ""}, {10, ""}, {300, "x"}, {1000, ""}}, false},
        {"a fourth + inside the guard time", 1000, 50, '+', {{1000, "+++"}, {10, ""}, {10, ""}, {300, "+"}, {1000, ""}}, false},
        {"no silence before", 1000, 50, '+', {{1000, "x"}, {100, "+++"}, {10, ""}, {10, ""}, {1000, ""}}, false},
        {"two, then a long pause", 1000, 50, '+', {{1000, "++"}, {10, ""}, {1600, "+"}, {1000, ""}}, false},
        {"escape disabled by S2=128", 1000, 50, 128, {{1000, "+++"}, {10, ""}, {10, ""}, {1000, ""}}, false},
        {"the 16-bit clock wraps in the sequence", 65536 - 1500, 50, '+', {{1000, "+"}, {400, "+"}, {100, "+"}, {1000, ""}}, true},
        {"a silence before of just over 65 536 ms", 1000, 100, '+', {{65536 + 300, "+"}, {100, "+"}, {100, "+"}, {2000, ""}}, true},
        {"S12 below 5: no guard time, not a wrapped one", 1000, 2, '+', {{10, "+++"}, {10, ""}, {10, ""}, {10, ""}}, true},
        {"another escape character", 1000, 50, '-', {{1000, "---"}, {10, ""}, {10, ""}, {1000, ""}}, true},
    };
    for (const auto& c : cases) {
        SetUp();
        // Comes after SetUp, which puts the clock at 1000.
        ntsim::clock_set_ms(c.clock_start);
        go_on_line();
        S[12] = c.s12;
        S[2] = c.s2;
        tick();
        for (const auto& step : c.steps) {
            // The silence runs in 10 ms ticks; the bytes are then published by a tick of 1 ms,
            // which hardly adds to the next silence. An empty string makes a step of time alone.
            tick(step.ms / 10);
            computer_writes(step.bytes);
            tick(1, 1);
        }
        EXPECT_EQ(at->count(AT_MSG_OK), c.ok ? 1u : 0u) << c.name;
        EXPECT_EQ(io_at_esc_detect, c.ok ? 1 : 0) << c.name;
        EXPECT_EQ(io_state, IO_ASYNC_DATA) << c.name;  // the call stays up
    }
}

// Follows where typed characters go. In on-line command mode they reach the at task and the line
// stays empty; back on line, four typed characters become four line entries in one tick.
TEST_F(IoTask, OnLineCommandModeAndBack) {
    go_on_line();
    send_io(IO_MSG_ONLINE_COMMAND);
    computer_writes("AT");
    tick(2);
    EXPECT_EQ(at->count(AT_MSG_CHAR), 2u);  // one character a tick
    EXPECT_TRUE(line_takes().empty());
    send_io(IO_MSG_ONLINE);
    EXPECT_EQ(io_at_esc_detect, 0);
    // go_on_line emptied the recorder after its own connect, so this one belongs to the return on
    // line.
    EXPECT_EQ(at->count(AT_MSG_CONNECT), 1u);
    computer_writes("data");
    tick();
    EXPECT_EQ(line_takes().size(), 4u);
}

// A computer that holds received data off (RTS off, or XOFF) with the ring
// full, then types the escape: the data stays held in on-line command mode,
// the escape's OK waits behind it, and after ATO the rest follows; nothing is
// lost, nothing overtakes.
TEST_F(IoTask, TheEscapesOkFollowsTheDataAComputerHoldsOff) {
    for (std::uint8_t flow : {std::uint8_t{2}, std::uint8_t{1}}) {
        SetUp();
        S[87] = 0;  // no echo
        S[2] = '+';
        S[12] = 50;
        S[88] = flow;
        S[56] = 0;
        x_modem_state = MODEM_ON_LINE;
        x_modem_mode = MODE_DATA;
        x_line_rate = 8;
        send_io(IO_MSG_CONNECT);
        // The real at task is at work here. Reading its CONNECT text empties the computer's ring,
        // which lets the drain end and data mode begin.
        ASSERT_NE(computer_reads().find("CONNECT"), std::string::npos);
        for (int i = 0; i < 5 && io_state != IO_ASYNC_DATA; ++i) tick();
        ASSERT_EQ(io_state, IO_ASYNC_DATA);
        // Flow 2 holds by the RTS lead, flow 1 by typing XOFF (0x13) and XON (0x11), which
        // therefore must not count as data.
        auto hold = [flow](bool on) {
            if (flow == 2) on ? UART_rts_off() : UART_rts_on();
            else UART_CommWriteString(reinterpret_cast<const std::uint8_t*>(on ? "\x13" : "\x11"), 1);
        };
        hold(true);
        // More than the computer's ring holds: the rest waits in the DCE ring.
        std::vector<std::uint16_t> data;
        std::string want;
        for (int i = 0; i < 6000; ++i) {
            // i * 7 alone repeats after 256 octets. Adding i / 256 shifts each block by one, so
            // octet 0 is 0 and octet 256 is 1, and a lost or doubled block shows up in the
            // comparison.
            data.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
            want.push_back(static_cast<char>(data.back()));
        }
        for (std::size_t from = 0; from < data.size(); from += 2000) {
            line_gives(std::vector<std::uint16_t>(data.begin() + static_cast<long>(from),
                                                  data.begin() + static_cast<long>(from + 2000)));
            tick();
        }
        // The count is zero although the ring is full: held data is hidden from the computer.
        EXPECT_EQ(UART_CommReadCount(), 0) << int(flow);
        // 110 ticks are 1100 ms, just over the 1000 ms guard that S12=50 asks for. The same pause
        // follows the three characters.
        tick(110);
        computer_writes("+++");
        tick();
        tick(110);
        ASSERT_EQ(io_at_esc_detect, 1) << int(flow);
        EXPECT_EQ(UART_CommReadCount(), 0) << int(flow) << ": held in on-line command mode too";
        hold(false);
        tick();
        std::string got = computer_reads();
        // The first read empties the full ring; this tick gives the waiting OK its chance to
        // enter, hence the second read.
        tick();
        got += computer_reads();
        // The ring keeps one slot free to tell full from empty. Octets up to this count come
        // before the OK; the rest stays in the DCE ring until ATO.
        const std::size_t held = DTE_TX_SIZE - 1;
        EXPECT_TRUE(got == want.substr(0, held) + "\r\nOK\r\n") << int(flow) << ": " << rig::escape(got.substr(held - 4));
        computer_writes("ATO\r");
        got.clear();
        for (int i = 0; i < 20; ++i) {
            tick();
            got += computer_reads();
        }
        const std::size_t connect = got.find("CONNECT");
        ASSERT_NE(connect, std::string::npos) << int(flow) << ": " << rig::escape(got.substr(0, 40));
        // Skips to the end of the CONNECT line, whose text may vary. Echo is off, so the typed ATO
        // does not appear in front of it.
        const std::size_t rest = got.find("\r\n", connect) + 2;
        EXPECT_TRUE(got.substr(rest) == want.substr(held)) << int(flow) << ": " << got.size() - rest << " octets after ATO";
        EXPECT_EQ(io_dte_tx_lost.load(), 0u) << int(flow);
    }
}

// A key aborts from 125 ms after dialling began: 100 ms is too early, 125 ms is enough. The long
// row waits 65 586 ms, which in 16 bits would look like 50 ms and be ignored. Line feed does not
// abort even after 500 ms.
TEST_F(IoTask, KeystrokeAbortsDialling) {
    const struct {
        const char* name;
        int after_ms;
        const char* typed;
        std::uint32_t mode;
        bool aborted;
    } cases[] = {
        {"CR after 100 ms", 100, "\r", 0, false},
        {"CR after 125 ms", 125, "\r", 0, true},
        {"CR just over 65 536 ms after", 65536 + 50, "\r", 0, true},
        {"LF never aborts", 500, "\n", 0, false},
        {"speakerphone mode becomes voice", 200, "x", 3, true},
    };
    for (const auto& c : cases) {
        SetUp();
        at = std::make_unique<rig::MailRecorder>(TASK_AT);
        x_modem_state = MODEM_DIALLING;
        x_modem_mode = c.mode;
        send_io(IO_MSG_DIAL_WATCH);
        ntsim::clock_advance_ms(static_cast<std::uint64_t>(c.after_ms));
        computer_writes(c.typed);
        // The controller pass is called directly, since tick would first add 10 ms and blur the
        // 125 ms limit.
        UART_background();
        EXPECT_EQ(dp->count(DP_MSG_HANGUP), c.aborted ? 1u : 0u) << c.name;
        EXPECT_EQ(at->count(AT_MSG_CALL_END), c.aborted ? 1u : 0u) << c.name;
        EXPECT_EQ(io_state, c.aborted ? IO_COMMAND_ENTRY : IO_DIAL_WATCH) << c.name;
        if (c.aborted) {
            EXPECT_EQ(x_dial_residual, CALL_NO_CARRIER) << c.name;
            EXPECT_EQ(x_status.ud_termination, 80) << c.name;
            // An abort in mode 3 leaves mode 2; mode 0 stays as it was.
            EXPECT_EQ(x_modem_mode, c.mode == 3 ? 2u : c.mode) << c.name;
        }
    }
}

// Even values of S123 send nothing to the line and leave the two queued characters there. Value 1
// drops them and sends the break, 363 entries with the marks; values 3 and 5 send the break behind
// them, 365 entries.
TEST_F(IoTask, BreakFromTheComputerPerS123) {
    const struct {
        std::uint8_t s123;
        bool online_command;  // not sent: OK and on-line command mode
        bool flushed;         // queued data dropped first
    } cases[] = {{0, true, false}, {2, true, false}, {4, true, false}, {1, false, true}, {3, false, false}, {5, false, false}};
    for (const auto& c : cases) {
        SetUp();
        go_on_line();
        S[123] = c.s123;
        S[124] = 3;
        const std::uint16_t queued[2] = {'q', 'q'};
        io_write_dce_fifo(2, queued);
        send_io(IO_MSG_BREAK);
        std::vector<std::uint16_t> line = line_takes();
        std::size_t breaks = c.online_command ? 0 : 360;  // 9600 bit/s x 0.3 s / 8
        std::size_t data = c.flushed ? 0 : 2;
        std::size_t marks = c.online_command ? 0 : 3;  // the line back at mark
        EXPECT_EQ(line.size(), data + breaks + marks) << int(c.s123);
        // A line of the wrong length has already failed above; going on would index past its end.
        if (breaks != 0 && line.size() == data + breaks + marks) {
            // An entry equal to the bare flag has a zero octet, which holds the line at space.
            EXPECT_EQ(line[data], DCE_FLAG_RAW) << int(c.s123);
            EXPECT_EQ(line[data + breaks - 1], DCE_FLAG_RAW) << int(c.s123);
            EXPECT_EQ(std::vector<std::uint16_t>(line.end() - 3, line.end()), std::vector<std::uint16_t>(3, 0x20FF))
                << int(c.s123);
        }
        EXPECT_EQ(at->count(AT_MSG_OK), c.online_command ? 1u : 0u) << int(c.s123);
        // A break that was sent has fitted into the ring whole, so the lead is down again before
        // the mail returns. In the rows that send nothing it stays set.
        EXPECT_EQ(io_uart_status & LEAD_SENDING_BREAK, c.online_command ? LEAD_SENDING_BREAK : 0) << int(c.s123);
    }
}

// 60 000 bit/s for 0.9 s is 54 000 bits, or 6750 octets, and three marks make 6753. The product 60
// 000 x 9 = 540 000 on the way there does not fit 16 bits. The ring holds 1023 entries, so the
// break needs at least seven fillings.
TEST_F(IoTask, LongBreakIsSpreadOverTicksAndUses32BitLength) {
    go_on_line();
    S[123] = 3;
    S[124] = 9;
    x_line_rate = 33;  // 60 000 bit/s: 6750 octets
    send_io(IO_MSG_BREAK);
    std::vector<std::uint16_t> sent = line_takes();
    int ticks = 0;
    // The lead stays up while space is still owed. The limit of 20 turns a break that does not end
    // into a failure and not a hang.
    while ((io_uart_status & LEAD_SENDING_BREAK) && ticks++ < 20) {
        tick();
        for (std::uint16_t e : line_takes()) sent.push_back(e);
    }
    // An assertion, because the counts below step 6750 entries into the vector.
    ASSERT_EQ(sent.size(), 6753u);
    EXPECT_EQ(std::count(sent.begin(), sent.begin() + 6750, DCE_FLAG_RAW), 6750);
    EXPECT_EQ(std::count(sent.begin() + 6750, sent.end(), 0x20FF), 3);
    EXPECT_EQ(io_break_length, 0);
    EXPECT_GT(ticks, 1);
}

// A break on a plain call leaves the line at mark before the data that
// follows it, whatever room the ring towards the DSP had when the space
// ended: the far receiver finds the characters' start bits again.
TEST_F(IoTask, DataAfterABreakFollowsAMark) {
    // The ring takes 1023 entries, and these fillings surround the point where 360 of space and 3
    // marks just fit. With 660 queued there is room for exactly 363. With 662 the space fits and
    // one slot is left, so the marks must wait. With 1020 even the space has to be spread over
    // ticks.
    for (std::uint32_t queued : {0u, 600u, 660u, 662u, 1020u}) {
        SetUp();
        go_on_line();
        S[123] = 3;
        S[124] = 3;
        std::vector<std::uint16_t> before(queued, 'q');
        io_dce_tx_write(before.data(), queued);
        send_io(IO_MSG_BREAK);
        // Typed before the first tick, so the data is already waiting while the break goes out and
        // would overtake it if the order were not kept.
        computer_writes("after");
        std::vector<std::uint16_t> line;
        for (int i = 0; i < 10; ++i) {
            tick();
            // The DSP takes everything queued once a tick.
            auto taken = line_takes();
            line.insert(line.end(), taken.begin(), taken.end());
        }
        ASSERT_EQ(line.size(), queued + 360 + 3 + 5) << queued;
        EXPECT_EQ(std::count(line.begin() + queued, line.begin() + queued + 360, DCE_FLAG_RAW), 360) << queued;
        EXPECT_EQ(std::vector<std::uint16_t>(line.begin() + queued + 360, line.begin() + queued + 363),
                  std::vector<std::uint16_t>(3, 0x20FF))
            << queued;
        EXPECT_EQ(std::vector<std::uint16_t>(line.end() - 5, line.end()),
                  (std::vector<std::uint16_t>{'a', 'f', 't', 'e', 'r'}))
            << queued;
    }
}

// The computer ends its break early (LCR bit 6 cleared while space is still
// going out): the line returns to mark all the same before its data.
TEST_F(IoTask, BreakEndedEarlyByTheComputerStillEndsWithAMark) {
    // With 1020 queued three entries of space get in, and three marks must follow: 1020 + 3 + 3 +
    // 5 = 1031. With 1023 the ring is full, no space reaches the line, and no mark is owed: 1023 +
    // 5 = 1028.
    for (std::uint32_t queued : {1020u, 1023u}) {
        SetUp();
        go_on_line();
        S[123] = 3;
        S[124] = 3;
        std::vector<std::uint16_t> before(queued, 'q');
        io_dce_tx_write(before.data(), queued);
        send_io(IO_MSG_BREAK);
        const std::size_t space = 1023 - queued;  // what fitted before the break lead went
        V16550_Write_LCR(0x03);
        EXPECT_EQ(io_uart_status & LEAD_SENDING_BREAK, 0);
        computer_writes("after");
        std::vector<std::uint16_t> line;
        for (int i = 0; i < 3; ++i) {
            tick();
            auto taken = line_takes();
            line.insert(line.end(), taken.begin(), taken.end());
        }
        ASSERT_EQ(line.size(), queued + space + (space != 0 ? 3 : 0) + 5) << queued;
        EXPECT_EQ(std::count(line.begin() + queued, line.begin() + static_cast<long>(queued + space), DCE_FLAG_RAW),
                  static_cast<long>(space))
            << queued;
        if (space != 0) {
            // The marks sit directly before the five characters, so they occupy places 8 to 6 from
            // the end.
            EXPECT_EQ(std::vector<std::uint16_t>(line.end() - 8, line.end() - 5), std::vector<std::uint16_t>(3, 0x20FF))
                << queued;
        }
        EXPECT_EQ(std::vector<std::uint16_t>(line.end() - 5, line.end()),
                  (std::vector<std::uint16_t>{'a', 'f', 't', 'e', 'r'}))
            << queued;
    }
}

// The inactivity timer: S30 minutes without data either way clear the call
// (termination 25) and the period starts again from that clear-down; data
// either way starts it again; S30=0 switches it off.
TEST_F(IoTask, InactivityTimerClearsDownAfterS30QuietMinutes) {
    // With S30=1 the quiet call is cleared at about 60 s and again at about 120 s, so the count is
    // 1 at 62, 90 and 118 s and 2 at 122 s. Data at 40 s moves the first clear-down to about 100
    // s, between the checks at 98 and 102.
    const struct {
        std::uint8_t s30;
        int data_at_s;                  // 0: none
        std::vector<int> checks_s;      // seconds since the start
        std::vector<unsigned> cleared;  // clear-downs by then
    } rows[] = {
        {0, 0, {150}, {0}},
        {1, 0, {58, 62, 90, 118, 122}, {0, 1, 1, 1, 2}},
        {1, 40, {62, 98, 102}, {0, 0, 1}},
        {2, 0, {118, 122}, {0, 1}},
    };
    for (const auto& r : rows) {
        SetUp();
        x_start_minute_clock();
        go_on_line();
        send_io(IO_MSG_DRAIN);  // as after the CONNECT report: the period starts
        tick();
        ASSERT_EQ(io_state, IO_ASYNC_DATA);
        S[30] = r.s30;
        x_status.ud_termination = 0;
        int now = 0;
        for (std::size_t i = 0; i < r.checks_s.size(); ++i) {
            // The time runs on from one check to the next within the same call.
            for (; now < r.checks_s[i]; ++now) {
                if (now == r.data_at_s) computer_writes("x");
                // The minute clock does not move with tick; it is brought up to date here once for
                // each simulated second.
                x_update_minute_clock();
                tick(1, 1000);
                // Takes what was typed off the line side, as the DSP would.
                line_takes();
            }
            EXPECT_EQ(dp->count(DP_MSG_CLEARDOWN), r.cleared[i]) << int(r.s30) << " at " << now << " s";
        }
        EXPECT_EQ(x_status.ud_termination, r.cleared.back() != 0 ? 25 : 0) << int(r.s30);
    }
}

// The modem sleeps once S89 seconds have passed, 10 included and 9 not. The pair with S89=100
// guards against 16-bit time: 100 000 ms would be cut to 34 464, and the modem would already sleep
// after 70 s.
TEST_F(IoTask, SleepAfterS89SecondsWhenIdle) {
    const struct {
        std::uint8_t s89;
        int quiet_s;  // seconds without a character
        bool sleeps;
    } cases[] = {{0, 300, false}, {10, 9, false}, {10, 10, true}, {100, 70, false}, {100, 100, true}};
    for (const auto& c : cases) {
        SetUp();
        x_modem_state = MODEM_IDLE;
        S[89] = c.s89;
        // This first tick lets the idle period begin. The one after the quiet time completes the
        // sleep, which takes a further pass once it has been decided.
        tick();
        tick(c.quiet_s, 1000);
        tick();
        EXPECT_EQ(dp->count(DP_MSG_SLEEP), c.sleeps ? 1u : 0u) << int(c.s89) << "/" << c.quiet_s;
        EXPECT_EQ(VMODEM_Timer_Active, c.sleeps ? 0 : 1) << int(c.s89) << "/" << c.quiet_s;
    }
}

// The whole cycle on the driver's own timer. Advancing the clock makes it tick, and after ten
// quiet seconds the io task asks the data pump and stops the tick. A written character then starts
// the wake-up, which runs as the clock moves on.
TEST_F(IoTask, SleepCycleWakesOnAKeystroke) {
    x_modem_state = MODEM_IDLE;
    S[89] = 10;
    rig::ModemDriver driver;
    driver.start_timer();  // the modem timer ticks from here on
    ntsim::clock_advance_ms(11000);
    ASSERT_EQ(io_state, IO_WAKING);
    ASSERT_EQ(VMODEM_Timer_Active, 0);
    EXPECT_EQ(dp->count(DP_MSG_SLEEP), 1u);
    EXPECT_EQ(dp->count(DP_MSG_MAY_SLEEP), 1u);
    // KeCancelTimer returns false for a timer that is not queued, which shows that it was already
    // cancelled.
    EXPECT_FALSE(KeCancelTimer(&driver.fields().ModemTimer)) << "the sleep cancelled the modem timer";
    std::uint8_t a = 'A';
    V16550_Write_THR(a);
    EXPECT_EQ(VMODEM_Timer_Active, 0) << "the wake-up thread sets the timer again, not the writer";
    dp->clear();
    // Time for the wake-up thread to run and for the ticks after it to take the character to the
    // at task.
    ntsim::clock_advance_ms(30);
    EXPECT_EQ(VMODEM_Timer_Active, 1);
    EXPECT_EQ(dp->count(DP_MSG_WAKE), 1u);
    EXPECT_EQ(io_state, IO_COMMAND) << "awake, through command entry";
    EXPECT_EQ(computer_reads(), "A");  // the at task echoed it
}

TEST_F(IoTask, CharacterWhileFallingAsleepKeepsTheTickRunning) {
    x_modem_state = MODEM_IDLE;
    S[89] = 10;
    rig::ModemDriver driver;
    driver.start_timer();
    // The driver is still needed, because the wake-up sets its timer again.
    KeCancelTimer(&driver.fields().ModemTimer);  // the test ticks by hand
    tick();
    tick(10, 1000);
    ASSERT_EQ(io_state, IO_GOING_TO_SLEEP);
    computer_writes("A");
    // This pass publishes the character while the io task is about to sleep, so it wakes the data
    // pump and does not stop the tick.
    tick();
    EXPECT_EQ(dp->count(DP_MSG_WAKE), 1u);
    EXPECT_EQ(io_state, IO_COMMAND_ENTRY);
    // Runs the wake-up work that the pass left pending.
    ntsim::run_due();
    EXPECT_EQ(VMODEM_Timer_Active, 1) << "the wake-up asked for in the same pass sets the timer again";
    // True means the timer was queued again.
    EXPECT_TRUE(KeCancelTimer(&driver.fields().ModemTimer));
    EXPECT_EQ(computer_reads(), "A");
}

// The data pump may keep the modem awake: the io task then asks again each
// tick, and the first character the computer types wakes it, goes to the at
// task and is answered like any other.
TEST_F(IoTask, AKeystrokeWakesAModemTheDataPumpKeptAwake) {
    x_modem_state = MODEM_IDLE;
    S[89] = 10;
    // An answer of 1 to the request keeps the modem awake; the io task stays in its going-to-sleep
    // state, and the tick goes on.
    dp->script_result_byte(DP_MSG_MAY_SLEEP, 1);
    tick();
    tick(10, 1000);
    tick(3);
    ASSERT_EQ(io_state, IO_GOING_TO_SLEEP);
    EXPECT_GE(dp->count(DP_MSG_MAY_SLEEP), 3u);
    EXPECT_EQ(VMODEM_Timer_Active, 1);
    computer_writes("AT\r");
    tick(5);
    EXPECT_EQ(dp->count(DP_MSG_WAKE), 1u);
    EXPECT_EQ(io_state, IO_COMMAND);
    // The echo of the typed line, carriage return included, comes first, then the framed OK. The A
    // that woke the modem is part of the command.
    EXPECT_EQ(rig::escape(computer_reads()), rig::escape("AT\r\r\nOK\r\n"));
}

// S113=100 allows 100 seconds. Cut to 16 bits, 100 000 ms would be 34 464 and the call would end
// before the first check at 70 s. The second check comes at 101 s, just past the true limit.
TEST_F(IoTask, VoiceWaitForACharacterTimesOutIn32Bits) {
    S[113] = 100;
    send_io(IO_MSG_WAIT_CHAR);
    tick(70, 1000);
    EXPECT_EQ(dp->count(DP_MSG_HANGUP), 0u);
    tick(31, 1000);
    EXPECT_EQ(dp->count(DP_MSG_HANGUP), 1u);
    EXPECT_EQ(x_status.ud_termination, 25);
    EXPECT_LE(io_state, IO_COMMAND);  // back in command mode
}

// When the carrier is lost, DCD drops if S51 is 1 and stays up if it is 0; DSR drops with S81=1.
// The queues towards the line, from the line and from the computer are emptied in each row. Data
// not yet read by the computer goes too, unless S117 is 0x30.
TEST_F(IoTask, CallEndLeadsAndRings) {
    const struct {
        std::uint8_t s51, s81, s117;
        bool dcd, dsr, dte_kept;
    } cases[] = {
        {1, 0, 0x00, false, true, false},
        {0, 0, 0x00, true, true, false},
        {1, 1, 0x00, false, false, false},
        {1, 0, 0x30, false, true, true},  // board keeps the data for the computer
    };
    for (const auto& c : cases) {
        SetUp();
        S[51] = c.s51;
        S[81] = c.s81;
        S[117] = c.s117;
        go_on_line();
        // Leads, XOFF and all four directions of data are set up first, so that whatever is off or
        // empty afterwards was cleared by the call's end.
        UART_cd_on();
        UART_dsr_on();
        UART_xoff_on();
        const std::uint16_t entries[2] = {1, 2};
        io_write_dce_fifo(2, entries);
        io_dce_rx_write(entries, 2);
        io_put_dte_tx_char('d');
        computer_writes("u");
        // Publishes the typed character without a full tick, which would let the io task carry it
        // on to the line before the call ends.
        UART_CopyDteTxData();
        send_io(IO_MSG_CARRIER_LOST);
        EXPECT_EQ(io_state, IO_COMMAND_ENTRY);
        EXPECT_EQ((io_uart_status & LEAD_DCD) != 0, c.dcd);
        EXPECT_EQ((io_uart_status & LEAD_DSR) != 0, c.dsr);
        EXPECT_EQ(io_uart_status & LEAD_XOFF, 0);
        EXPECT_EQ(io_get_dce_queue_count() + io_get_dce_rx_count() + io_get_dte_rx_bytes(), 0u);
        EXPECT_EQ(computer_reads(), c.dte_kept ? "d" : "");
        EXPECT_EQ(at->count(AT_MSG_CALL_END), 1u);
    }
}

// The end of a call that never carried data (ATH0 after ATH1) keeps what
// the computer has not read yet: the echo of the command comes before OK.
TEST_F(IoTask, CallEndInCommandModeKeepsTheEcho) {
    S[87] = 1;
    x_modem_state = MODEM_OFF_HOOK;
    // Settles the io task in command mode before the command is typed.
    tick(2);
    computer_writes("ATH0\r");
    tick();
    EXPECT_EQ(dp->count(DP_MSG_HANGUP_IO), 1u);
    // The data pump finds the line clear within the same pass.
    x_modem_state = MODEM_IDLE;
    // The result of the call that the at task then reports, here as OK.
    x_dial_residual = CALL_OK;
    send_io(IO_MSG_CARRIER_LOST);
    EXPECT_EQ(computer_reads(), "ATH0\r\r\nOK\r\n");
}

TEST_F(IoTask, CarrierDetectRisesOnlyAfterTheComputerReadConnect) {
    S[51] = 1;
    x_modem_state = MODEM_ON_LINE;
    x_line_rate = 8;
    S[56] = 0;
    // No recorder is installed, so the report and the request to drain both happen within this
    // mail.
    send_io(IO_MSG_CONNECT);  // the at task reports and asks for the drain
    ASSERT_EQ(io_state, IO_DRAIN);
    // Nothing has been read yet: however many ticks pass, the unread CONNECT keeps DCD down.
    // Reading it empties the ring, and the next tick raises the lead and enters data mode.
    tick(5);
    EXPECT_EQ(io_uart_status & LEAD_DCD, 0);
    EXPECT_EQ(computer_reads(), "\r\nCONNECT 9600 NoEC\r\n");
    tick();
    EXPECT_EQ(io_uart_status & LEAD_DCD, LEAD_DCD);
    EXPECT_EQ(io_state, IO_ASYNC_DATA);
}

// After a V.34 connection the DCE receive ring is emptied of what arrived
// before the connection stood, once; what the far modem sends while the
// computer is slow to read CONNECT, or while it sits in on-line command
// mode, all reaches the computer.
TEST_F(IoTask, NoLineDataIsLostWhileTheComputerReadsConnectLate) {
    S[51] = 1;
    x_modem_state = MODEM_ON_LINE;
    x_line_rate = 8;
    S[56] = 0;
    // With this set, the connect discards what the receive ring holds, here the two 0x7E.
    V34Mode = 1;
    line_gives({0x7E, 0x7E});  // left over from the start-up
    send_io(IO_MSG_CONNECT);
    ASSERT_EQ(io_state, IO_DRAIN);
    std::string connect = "\r\nCONNECT 9600 NoEC\r\n";
    // The computer holds off for 300 ms while the far end starts sending.
    for (int i = 0; i < 30; ++i) {
        // One octet a tick for 30 ticks: a to z, then a to d. They must wait in the DCE ring
        // behind the unread CONNECT.
        line_gives({static_cast<std::uint16_t>('a' + i % 26)});
        tick();
    }
    // An exact match: neither the leftovers nor the new letters have slipped in with the report.
    EXPECT_EQ(computer_reads(), connect);
    tick(3);
    line_gives({'!'});
    tick(3);
    ASSERT_EQ(io_state, IO_ASYNC_DATA);
    std::string expected;
    for (int i = 0; i < 30; ++i) expected.push_back(static_cast<char>('a' + i % 26));
    expected += "!";
    EXPECT_EQ(computer_reads(), expected);

    // Back on line from on-line command mode: what came meanwhile is kept.
    send_io(IO_MSG_ONLINE_COMMAND);
    tick();
    line_gives({'x', 'y'});
    tick();
    // The return goes through the same drain state as the first connect, but must not empty the
    // ring again, or x and y would be lost.
    send_io(IO_MSG_ONLINE);
    ASSERT_EQ(io_state, IO_DRAIN);
    tick();
    EXPECT_EQ(computer_reads(), connect);
    tick(3);
    EXPECT_EQ(io_state, IO_ASYNC_DATA);
    EXPECT_EQ(computer_reads(), "xy");
    // Put back by hand, as neither SetUp nor TearDown assigns it.
    V34Mode = 0;
}

// A value of 0 keeps the lead on even when idle; with 1 it follows the call. S51 governs DCD and
// S81 governs DSR, so the idle row with S51=1 and S81=0 shows DCD off and DSR on.
TEST_F(IoTask, LineSettingsFollowS51AndS81) {
    const struct {
        std::uint8_t s51, s81;
        std::uint32_t state;
        bool dcd, dsr;
    } cases[] = {
        {0, 0, MODEM_IDLE, true, true},
        {1, 0, MODEM_IDLE, false, true},
        {1, 1, MODEM_IDLE, false, false},
        {1, 1, MODEM_ON_LINE, true, true},
    };
    for (const auto& c : cases) {
        SetUp();
        S[51] = c.s51;
        S[81] = c.s81;
        x_modem_state = c.state;
        // The leads change within the mail itself, with no tick needed.
        send_io(IO_MSG_LINE_SETTINGS);
        EXPECT_EQ((io_uart_status & LEAD_DCD) != 0, c.dcd);
        EXPECT_EQ((io_uart_status & LEAD_DSR) != 0, c.dsr);
    }
}

}  // namespace
