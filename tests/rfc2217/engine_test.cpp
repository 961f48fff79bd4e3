// The RFC 2217 engine against a client written from the RFCs: option
// negotiation, every COM-PORT-OPTION command with its reply, notifications
// with the client's masks, data escaping, and malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/tarnsim/rfc2217.h"
#include "tests/rfc2217/fake_port.h"
#include "tests/rfc2217/test_client.h"

namespace {

using namespace tarnsim::rfc2217;
using namespace rfc2217test;
using Events = std::vector<Event>;

// Plays both neighbours of the engine by hand. Client bytes go in through receive, and whatever
// the engine queues stays in client_pending or port_pending until a helper consumes it, so a test
// sees exactly what one step produced. port is declared before engine because the engine is
// constructed from it.
class Rfc2217Engine : public ::testing::Test {
protected:
    // What the server sent since the last call, as events.
    Events take() {
        // Copies what is pending and then consumes exactly that many bytes, so the next call
        // starts with what the engine queues after this one.
        const auto pending = engine.client_pending();
        Bytes raw(pending.begin(), pending.end());
        engine.client_consumed(raw.size());
        return parser.parse(raw);
    }
    // Skips the parser, for tests that check the escaping on the wire: the doubled IACs and the
    // NUL after a CR must stay visible.
    Bytes take_raw() {
        const auto pending = engine.client_pending();
        Bytes raw(pending.begin(), pending.end());
        engine.client_consumed(raw.size());
        return raw;
    }
    // Returns the answers to b together with anything still untaken from earlier, so tests call
    // take first when they want b's answers alone.
    Events send(const Bytes& b) {
        engine.receive(b);
        return take();
    }
    // The port's side of take_raw: client data with the Telnet escapes removed, in the order the
    // port would get it.
    Bytes to_port() {
        const auto pending = engine.port_pending();
        Bytes out(pending.begin(), pending.end());
        engine.port_consumed(out.size());
        return out;
    }
    // A client that agreed to everything; the opening notification taken.
    void open() {
        // start queues the engine's offers, which are thrown away here because agree_all answers
        // them without looking. The one event left must be the modem state, code 107. A failed
        // ASSERT returns from open alone, not from the test that called it.
        engine.start();
        take();
        const Events e = send(agree_all());
        ASSERT_EQ(e, (Events{reply(NOTIFY_MODEMSTATE + SERVER_OFFSET, {MODEM_DSR | MODEM_CTS})}))
            << to_string(e);
        ASSERT_TRUE(engine.com_port_enabled());
    }

    FakePort port;
    Engine engine{port, "tarnsim COM1"};
    Parser parser;
};

// Spells out the opening exchange that open takes for granted. The comparison is ordered, so the
// five offers must come in just this sequence.
TEST_F(Rfc2217Engine, OffersBinarySgaAndComPortAndNotifiesModemLinesOnceAgreed) {
    engine.start();
    EXPECT_EQ(take(), (Events{verb(WILL, OPT_BINARY), verb(DO, OPT_BINARY), verb(WILL, OPT_SGA), verb(DO, OPT_SGA),
                              verb(DO, OPT_COM_PORT)}));
    EXPECT_FALSE(engine.com_port_enabled());
    // Answers to our own offers are not answered again.
    EXPECT_EQ(send(option(WILL, OPT_BINARY) + option(DO, OPT_BINARY)), Events{});
    // Binary is agreed per direction: the client's WILL turns on what it sends, its DO what it
    // receives.
    EXPECT_TRUE(engine.binary_from_client());
    EXPECT_TRUE(engine.binary_to_client());
    port.lines = MODEM_CD | MODEM_DSR;  // read at start: not yet seen
    // The client's WILL for the COM port releases the notification. It carries DSR and CTS without
    // CD, and no delta bits, because it reports the lines as start read them.
    EXPECT_EQ(send(option(WILL, OPT_COM_PORT)), (Events{reply(107, {MODEM_DSR | MODEM_CTS})}));
}

TEST_F(Rfc2217Engine, NegotiationAcceptsOurOptionsRefusesOthersAndNeverLoops) {
    struct Case {
        const char* what;
        Bytes in;
        Events out;
    };
    // The rows share one connection and build on each other. Binary is on after open, so a further
    // WILL gets no answer; WONT turns it off and is confirmed with DONT; only then does the next
    // WILL earn a DO. Answering changes of state and nothing else is what keeps two peers from
    // acknowledging each other for ever.
    const Case cases[] = {
        {"client offers echo", option(WILL, OPT_ECHO), {verb(DONT, OPT_ECHO)}},
        {"client asks us to echo", option(DO, OPT_ECHO), {verb(WONT, OPT_ECHO)}},
        {"unknown option offered", option(WILL, 99), {verb(DONT, 99)}},
        {"unknown option asked", option(DO, 24), {verb(WONT, 24)}},
        {"refusals of what is off are not answered", option(WONT, 99) + option(DONT, 24), {}},
        {"client asks us for the COM port", option(DO, OPT_COM_PORT), {verb(WILL, OPT_COM_PORT)}},
        {"an option already on is not answered", option(WILL, OPT_BINARY), {}},
        {"client stops binary", option(WONT, OPT_BINARY), {verb(DONT, OPT_BINARY)}},
        {"then offers it again", option(WILL, OPT_BINARY), {verb(DO, OPT_BINARY)}},
        {"client refuses SGA on our side", option(DONT, OPT_SGA), {verb(WONT, OPT_SGA)}},
    };
    open();
    for (const Case& c : cases) {
        const Events e = send(c.in);
        EXPECT_EQ(e, c.out) << c.what << ": " << to_string(e);
    }
}

TEST_F(Rfc2217Engine, RefusalOfOurOfferIsAcceptedSilently) {
    engine.start();
    take();
    // Refusals leave the options in the off state they already had, so there is no change to
    // confirm.
    EXPECT_EQ(send(option(DONT, OPT_BINARY) + option(WONT, OPT_BINARY) + option(WONT, OPT_COM_PORT)), Events{});
    EXPECT_FALSE(engine.binary_to_client());
    EXPECT_FALSE(engine.com_port_enabled());
    // Without the COM-PORT-OPTION its commands are not obeyed.
    EXPECT_EQ(send(com(SET_BAUDRATE, {0, 0, 0x4B, 0})), Events{});
    // The request was for 0x4B00, that is 19200; the port still holds its initial 9600.
    EXPECT_EQ(port.current.baud_rate, 9600u);
    // CD is a real change from the initial lines, yet without the agreed option it must not
    // produce a notification.
    engine.modem_event(MODEM_CD);
    EXPECT_EQ(take(), Events{});
}

TEST_F(Rfc2217Engine, EveryCommandIsObeyedAndAnsweredWithServerCode) {
    struct Case {
        const char* what;
        Bytes in;
        Events out;
    };
    // Order matters, since each row sees the settings left by the rows before it. A rate of 0xE100
    // (57600) is set, then a query with 0 and a refused 0x7F000000 both answer 57600, because a
    // reply gives what the port holds. Flow works the same way: control 3 sets both directions, so
    // the inbound query 13 answers 16; 15 changes inbound only, so the outbound query 0 still
    // answers 3.
    const Case cases[] = {
        {"signature asked", com(SIGNATURE), {reply(100, bytes("tarnsim COM1"))}},
        {"client's signature kept, not answered", com(SIGNATURE, bytes("pc")), {}},
        {"baud rate set", com(SET_BAUDRATE, {0, 0, 0xE1, 0}), {reply(101, {0, 0, 0xE1, 0})}},
        {"baud rate asked", com(SET_BAUDRATE, {0, 0, 0, 0}), {reply(101, {0, 0, 0xE1, 0})}},
        {"baud rate the port refuses", com(SET_BAUDRATE, {0x7F, 0, 0, 0}), {reply(101, {0, 0, 0xE1, 0})}},
        {"baud rate with IAC in it", com(SET_BAUDRATE, {0, 0, 0xFF, 0}), {reply(101, {0, 0, 0xFF, 0})}},
        {"data size 7", com(SET_DATASIZE, {7}), {reply(102, {7})}},
        {"data size asked", com(SET_DATASIZE, {0}), {reply(102, {7})}},
        {"data size 9 out of range", com(SET_DATASIZE, {9}), {reply(102, {7})}},
        {"data size 4 out of range", com(SET_DATASIZE, {4}), {reply(102, {7})}},
        {"parity even", com(SET_PARITY, {3}), {reply(103, {3})}},
        {"parity 6 out of range", com(SET_PARITY, {6}), {reply(103, {3})}},
        {"stop size 1.5", com(SET_STOPSIZE, {3}), {reply(104, {3})}},
        {"stop size 0 asks", com(SET_STOPSIZE, {0}), {reply(104, {3})}},
        {"outbound flow asked", com(SET_CONTROL, {0}), {reply(105, {1})}},
        {"hardware flow both ways", com(SET_CONTROL, {3}), {reply(105, {3})}},
        {"inbound flow asked", com(SET_CONTROL, {13}), {reply(105, {16})}},
        {"inbound xon/xoff only", com(SET_CONTROL, {15}), {reply(105, {15})}},
        {"outbound still hardware", com(SET_CONTROL, {0}), {reply(105, {3})}},
        {"DCD flow the port refuses", com(SET_CONTROL, {17}), {reply(105, {3})}},
        {"DSR flow", com(SET_CONTROL, {19}), {reply(105, {19})}},
        {"DTR inbound flow", com(SET_CONTROL, {18}), {reply(105, {18})}},
        {"no flow at all", com(SET_CONTROL, {1}), {reply(105, {1})}},
        {"xon/xoff both ways", com(SET_CONTROL, {2}), {reply(105, {2})}},
        {"DTR asked", com(SET_CONTROL, {7}), {reply(105, {8})}},
        {"DTR off", com(SET_CONTROL, {9}), {reply(105, {9})}},
        {"DTR on", com(SET_CONTROL, {8}), {reply(105, {8})}},
        {"RTS off", com(SET_CONTROL, {12}), {reply(105, {12})}},
        {"RTS asked", com(SET_CONTROL, {10}), {reply(105, {12})}},
        {"break on", com(SET_CONTROL, {5}), {reply(105, {5})}},
        {"break asked", com(SET_CONTROL, {4}), {reply(105, {5})}},
        {"break off", com(SET_CONTROL, {6}), {reply(105, {6})}},
        {"control value unknown", com(SET_CONTROL, {20}), {}},
        {"line-state mask", com(SET_LINESTATE_MASK, {0x1E}), {reply(110, {0x1E})}},
        {"modem-state mask", com(SET_MODEMSTATE_MASK, {0x88}), {reply(111, {0x88})}},
        {"modem state polled", com(NOTIFY_MODEMSTATE), {reply(107, {0})}},
        {"purge receive", com(PURGE_DATA, {1}), {reply(112, {1})}},
        {"purge transmit", com(PURGE_DATA, {2}), {reply(112, {2})}},
        {"purge both", com(PURGE_DATA, {3}), {reply(112, {3})}},
        {"purge 0 undefined", com(PURGE_DATA, {0}), {}},
        {"purge 4 undefined", com(PURGE_DATA, {4}), {}},
        {"unknown command", com(13, {1}), {}},
        {"a server command sent back", com(101, {0, 0, 0x25, 0x80}), {}},
        {"suspend", com(FLOWCONTROL_SUSPEND), {}},
        {"resume", com(FLOWCONTROL_RESUME), {}},
        {"line state polled", com(NOTIFY_LINESTATE), {}},
        {"baud rate truncated", com(SET_BAUDRATE, {0, 0, 0x4B}), {}},
        {"value missing", com(SET_DATASIZE) + com(SET_CONTROL) + com(PURGE_DATA), {}},
    };
    // Called once, outside the loop, so that settings carry over from row to row.
    open();
    for (const Case& c : cases) {
        const Events e = send(c.in);
        EXPECT_EQ(e, c.out) << c.what << ": " << to_string(e);
    }
    // What the last accepted row of each kind left behind: 0xFF00 is 65280 from the rate with IAC
    // in it, parity 3 is even, stop size 3 is one and a half, and control 2 put xon/xoff on both
    // directions after the other flow rows.
    const PortSettings expected{0xFF00, 7, Parity::even, StopBits::one_and_half, OutboundFlow::xon_xoff,
                                InboundFlow::xon_xoff};
    EXPECT_EQ(port.current, expected);
    // A signature command with text stores the client's name; the empty one before it was a
    // question and stored nothing.
    EXPECT_EQ(engine.client_signature(), "pc");
    // Only actions reach the log. The lead and break queries add no entry, and neither do the
    // undefined purge values 0 and 4.
    EXPECT_EQ(port.log, (std::vector<std::string>{"dtr off", "dtr on", "rts off", "break on", "break off",
                                                  "purge rx", "purge tx", "purge rx tx"}));
    EXPECT_TRUE(port.dtr);
    // The row that turned RTS off is not undone by a later row, while DTR was switched back on.
    EXPECT_FALSE(port.rts);
}

// A lead the port failed to set keeps the state it had: the answer and
// later queries say what the port holds, not what was asked.
TEST_F(Rfc2217Engine, ALeadThePortFailedToSetKeepsItsState) {
    open();
    // Makes the fake port fail lead changes. Both leads are on at this point, so a request for off
    // has to be answered with on.
    port.refuse_leads = true;
    EXPECT_EQ(send(com(SET_CONTROL, {CONTROL_DTR_OFF})), (Events{reply(105, {CONTROL_DTR_ON})}));
    EXPECT_EQ(send(com(SET_CONTROL, {CONTROL_DTR_QUERY})), (Events{reply(105, {CONTROL_DTR_ON})}));
    EXPECT_EQ(send(com(SET_CONTROL, {CONTROL_RTS_OFF})), (Events{reply(105, {CONTROL_RTS_ON})}));
    EXPECT_EQ(send(com(SET_CONTROL, {CONTROL_RTS_QUERY})), (Events{reply(105, {CONTROL_RTS_ON})}));
    // Lets both leads really go off, so that the second half can test the failure from the
    // opposite state.
    port.refuse_leads = false;
    EXPECT_EQ(send(com(SET_CONTROL, {CONTROL_DTR_OFF})), (Events{reply(105, {CONTROL_DTR_OFF})}));
    EXPECT_EQ(send(com(SET_CONTROL, {CONTROL_RTS_OFF})), (Events{reply(105, {CONTROL_RTS_OFF})}));
    port.refuse_leads = true;
    EXPECT_EQ(send(com(SET_CONTROL, {CONTROL_DTR_ON})), (Events{reply(105, {CONTROL_DTR_OFF})}));
    EXPECT_EQ(send(com(SET_CONTROL, {CONTROL_RTS_ON})), (Events{reply(105, {CONTROL_RTS_OFF})}));
    EXPECT_FALSE(port.dtr);
    EXPECT_FALSE(port.rts);
}

TEST_F(Rfc2217Engine, PurgeOfTransmitDropsWhatTheClientSentAndThePortHasNotTaken) {
    open();
    // Nine bytes now wait for the port. Nothing has taken them, so the transmit purge must empty
    // the queue as well as reach the port.
    engine.receive(bytes("ATDT1002\r"));
    EXPECT_EQ(send(com(PURGE_DATA, {PURGE_TRANSMIT})), (Events{reply(112, {2})}));
    EXPECT_EQ(to_port(), Bytes{});
    // Data and purge arrive in one call. A receive purge concerns the other direction, so the
    // three bytes must survive it.
    engine.receive(bytes("AT\r") + com(PURGE_DATA, {PURGE_RECEIVE}));
    EXPECT_EQ(to_port(), bytes("AT\r"));
}

TEST_F(Rfc2217Engine, ModemStateNotificationsFollowTheMask) {
    struct Step {
        const char* what;
        // Since 0 already means unchanged, 0xFF stands in the table for setting the mask to zero.
        std::uint8_t mask;  // 0: unchanged
        std::uint8_t lines;
        // Edges the port itself reported, on top of those the engine finds by comparing lines with
        // the previous step.
        std::uint8_t deltas;
        Events out;
    };
    // The engine remembers the lines even when the mask hides a change: CTS drops unseen in the
    // third step and is not reported in the fourth. A notification holds only masked bits, so CD
    // dropping under a mask of CD gives 0, as the delta bit is masked out and the state bit is now
    // clear. Under the delta mask alone, CD rising gives just the delta.
    const Step steps[] = {
        {"carrier up, full mask", 0, MODEM_CD | MODEM_DSR | MODEM_CTS, 0,
         {reply(107, {MODEM_CD | MODEM_DSR | MODEM_CTS | MODEM_DELTA_CD})}},
        {"nothing changed", 0, MODEM_CD | MODEM_DSR | MODEM_CTS, 0, {}},
        {"CTS drops, mask CD only", MODEM_CD, MODEM_CD | MODEM_DSR, 0, {}},
        {"CD drops, mask CD only: its state changed", 0, MODEM_DSR, 0, {reply(107, {0})}},
        {"CD up, mask delta CD only", MODEM_DELTA_CD, MODEM_CD | MODEM_DSR, 0, {reply(107, {MODEM_DELTA_CD})}},
        {"ring starts, mask RI and its edge", MODEM_RI | MODEM_RI_TRAILING_EDGE, MODEM_CD | MODEM_DSR | MODEM_RI,
         0, {reply(107, {MODEM_RI})}},
        {"ring ends: trailing edge", 0, MODEM_CD | MODEM_DSR, 0, {reply(107, {MODEM_RI_TRAILING_EDGE})}},
        {"a ring the port reported but polling missed", 0, MODEM_CD | MODEM_DSR, MODEM_RI_TRAILING_EDGE,
         {reply(107, {MODEM_RI_TRAILING_EDGE})}},
        {"mask zero: nothing", 0xFF, 0, 0, {}},
    };
    open();
    for (const Step& s : steps) {
        if (s.mask == 0xFF) {
            send(com(SET_MODEMSTATE_MASK, {0}));
        } else if (s.mask != 0) {
            // send also takes the reply to the mask command, so the events read below come from
            // modem_event alone.
            send(com(SET_MODEMSTATE_MASK, {s.mask}));
        }
        engine.modem_event(s.lines, s.deltas);
        const Events e = take();
        EXPECT_EQ(e, s.out) << s.what << ": " << to_string(e);
    }
}

TEST_F(Rfc2217Engine, LineStateNotificationsOnlyForMaskedBits) {
    open();
    // The line-state mask is zero after start, whereas the modem-state mask starts at 0xFF.
    engine.line_event(LINE_BREAK | LINE_DATA_READY);
    EXPECT_EQ(take(), Events{}) << "the mask starts empty";
    send(com(SET_LINESTATE_MASK, {LINE_BREAK | LINE_FRAMING_ERROR | LINE_PARITY_ERROR | LINE_OVERRUN}));
    // The same event as before, now with BREAK in the mask. DATA_READY is not, so it is stripped
    // from the notification.
    engine.line_event(LINE_BREAK | LINE_DATA_READY);
    EXPECT_EQ(take(), (Events{reply(106, {LINE_BREAK})}));
    // Neither bit is in the mask, so nothing is sent at all, not a notification with value 0.
    engine.line_event(LINE_DATA_READY | LINE_HOLDING_EMPTY);
    EXPECT_EQ(take(), Events{});
}

TEST_F(Rfc2217Engine, DataIsEscapedBothWaysAndCrNulOnlyInNvtMode) {
    engine.start();
    take();
    // NVT mode (nothing agreed yet): CR NUL is a CR; a CR is sent as CR NUL.
    engine.receive(bytes("AT\r") + Bytes{0} + bytes("\r\n") + Bytes{IAC, IAC, 0x41, 0});
    // The NUL after the first CR is dropped, CR LF passes whole, the IAC pair becomes one 0xFF,
    // and the NUL after 0x41 stays because it does not follow a CR.
    EXPECT_EQ(to_port(), (bytes("AT\r\r\n") + Bytes{0xFF, 0x41, 0}));
    // On the way out a CR gets its NUL even when LF follows, so the client sees CR NUL LF.
    engine.send_data(bytes("OK\r\n") + Bytes{0xFF});
    EXPECT_EQ(take_raw(), (bytes("OK\r") + Bytes{0} + bytes("\n") + Bytes{IAC, IAC}));

    // Switches both directions to binary. send also removes the modem notification this triggers,
    // which would otherwise show up in take_raw below.
    send(agree_all());
    engine.receive(bytes("\r") + Bytes{0, IAC, IAC, IAC, IAC});
    // In binary the NUL after CR is data and is kept; doubled IACs are still undone, so four of
    // them give two bytes.
    EXPECT_EQ(to_port(), (bytes("\r") + Bytes{0, 0xFF, 0xFF}));
    engine.send_data(bytes("\r") + Bytes{0, 0xFF});
    EXPECT_EQ(take_raw(), (bytes("\r") + Bytes{0, IAC, IAC}));
}

TEST_F(Rfc2217Engine, SequencesSplitAtEveryByteGiveTheSameResult) {
    // One of each kind of sequence: a rate whose value contains 0xFF (0x1FF00, or 130816), an
    // escaped data byte, a plain byte, an option request and a lead command.
    const Bytes stream = com(SET_BAUDRATE, {0, 1, 0xFF, 0}) + Bytes{IAC, IAC} + bytes("x") +
                         option(DO, OPT_ECHO) + com(SET_CONTROL, {CONTROL_DTR_OFF});
    const Events expected{reply(101, {0, 1, 0xFF, 0}), verb(WONT, OPT_ECHO), reply(105, {9})};
    // Runs from 0 to the full size inclusive, so an empty first piece and an empty second piece
    // are covered too.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // Starts a new client for each cut, which resets the engine but not the fake port. The
        // rate and DTR left by the previous pass do no harm, as the expected replies are the same.
        open();
        engine.receive({stream.data(), cut});
        engine.receive({stream.data() + cut, stream.size() - cut});
        EXPECT_EQ(take(), expected) << "cut at " << cut;
        EXPECT_EQ(to_port(), (Bytes{0xFF, 'x'})) << "cut at " << cut;
    }
}

TEST_F(Rfc2217Engine, MalformedSubnegotiationsAreDroppedAndTheStreamGoesOn) {
    struct Case {
        const char* what;
        Bytes in;
        Events out;
        Bytes port;
    };
    // Built by hand so that the payload passes the engine's limit by ten bytes while the frame
    // stays properly closed. The query that follows it in the table must still be answered, with
    // the unchanged data size 8.
    Bytes oversized{IAC, SB, OPT_COM_PORT, SIGNATURE};
    oversized.resize(oversized.size() + Engine::kSubnegotiationLimit + 10, 'x');
    oversized = oversized + Bytes{IAC, SE};
    const Case cases[] = {
        {"empty subnegotiation", Bytes{IAC, SB, OPT_COM_PORT, IAC, SE}, {}, {}},
        {"subnegotiation of an option never agreed", Bytes{IAC, SB, 24, 1, IAC, SE}, {}, {}},
        {"oversized, dropped whole", oversized + com(SET_DATASIZE, {0}), {reply(102, {8})}, {}},
        {"cut short by a command: the command is obeyed",
         Bytes{IAC, SB, OPT_COM_PORT, SET_CONTROL, CONTROL_DTR_OFF, IAC, DO, OPT_ECHO} + bytes("A"),
         {verb(WONT, OPT_ECHO)},
         bytes("A")},
        {"SE with no SB, NOP, and other NVT commands", Bytes{IAC, SE, IAC, NOP, IAC, 243, IAC, 246} + bytes("B"), {},
         bytes("B")},
        {"IAC then an undefined byte", Bytes{IAC, 17} + bytes("C"), {}, bytes("C")},
    };
    open();
    // The letter after a bad sequence shows that the stream is back in step: had the parser stayed
    // inside the sequence, A, B or C would not reach the port.
    for (const Case& c : cases) {
        const Events e = send(c.in);
        EXPECT_EQ(e, c.out) << c.what << ": " << to_string(e);
        EXPECT_EQ(to_port(), c.port) << c.what;
    }
    EXPECT_TRUE(port.log.empty()) << "the DTR command of the cut subnegotiation was obeyed";
    // Dropping an oversized subnegotiation must not count as an overflow of the client buffer.
    EXPECT_FALSE(engine.overflowed());
}

TEST_F(Rfc2217Engine, TruncatedSubnegotiationAtTheEndIsForgottenByTheNextClient) {
    open();
    // Stops before IAC SE, leaving the engine in the middle of a command when the client changes.
    engine.receive(Bytes{IAC, SB, OPT_COM_PORT, SET_CONTROL, CONTROL_DTR_OFF});
    engine.start();  // the client went; another came
    take();
    // One opening notification and nothing else shows that the new client's bytes were read from a
    // fresh state, not as the rest of the old command.
    EXPECT_EQ(send(agree_all() + bytes("AT")), (Events{reply(107, {MODEM_DSR | MODEM_CTS})}));
    EXPECT_EQ(to_port(), bytes("AT"));
    EXPECT_TRUE(port.log.empty());
}

TEST_F(Rfc2217Engine, StartForgetsThePreviousClientsState) {
    open();
    // Moves each of the three values away from its default, so that a reset left out would be seen
    // below.
    send(com(SET_MODEMSTATE_MASK, {0}) + com(SET_LINESTATE_MASK, {0xFF}) + com(FLOWCONTROL_SUSPEND));
    EXPECT_TRUE(engine.suspended());
    // Checks more than it seems to: with the old mask of 0 still in force, the notification open
    // insists on would not come.
    open();
    EXPECT_FALSE(engine.suspended());
    EXPECT_EQ(engine.modemstate_mask(), 0xFF);
    EXPECT_EQ(engine.linestate_mask(), 0);
}

TEST_F(Rfc2217Engine, SuspendStopsDataFromThePortButNotReplies) {
    open();
    EXPECT_GT(engine.data_room(), 0u);
    send(com(FLOWCONTROL_SUSPEND));
    // A data_room of 0 is how the engine tells its caller to stop reading the port; replies do not
    // depend on it, as the next query shows.
    EXPECT_EQ(engine.data_room(), 0u);
    EXPECT_EQ(send(com(SET_DATASIZE, {0})), (Events{reply(102, {8})}));
    send(com(FLOWCONTROL_RESUME));
    EXPECT_GT(engine.data_room(), 0u);
}

// A client that stops reading while the port sends bytes that go out as
// two (IAC doubled; CR followed by NUL in NVT mode): the data the engine
// takes never eats into the room kept for replies, so the client's
// commands are still answered and its notifications still sent.
TEST(Rfc2217EngineBounds, DoubledBytesToASlowClientLeaveTheReplyReserve) {
    struct Case {
        const char* what;
        bool binary;
        std::uint8_t byte;
    };
    // IAC doubles even in binary, while a CR grows only when binary towards the client is off, so
    // each case needs its own negotiation.
    for (const Case& c : {Case{"IAC, binary", true, IAC}, Case{"CR, NVT", false, '\r'}}) {
        SCOPED_TRACE(c.what);
        FakePort port;
        constexpr std::size_t kBuffer = 8192;
        // Built without the fixture to choose the buffer sizes. Nothing in this test calls
        // client_consumed, which is what makes the client a slow one.
        Engine engine(port, "sig", kBuffer, 64);
        engine.start();
        // In NVT mode the client refuses binary towards it.
        engine.receive(c.binary ? agree_all()
                                : option(DONT, OPT_BINARY) + option(WILL, OPT_BINARY) + option(WILL, OPT_SGA) +
                                      option(DO, OPT_SGA) + option(WILL, OPT_COM_PORT));
        ASSERT_EQ(engine.binary_to_client(), c.binary);
        // Fills whatever room is offered until there is none, though each byte takes two places.
        // The limit of 100 rounds ends the loop if the room never reaches 0, and the check after
        // it then fails.
        for (int i = 0; i < 100 && engine.data_room() > 0; ++i)
            engine.send_data(Bytes(engine.data_room(), c.byte));
        EXPECT_EQ(engine.data_room(), 0u);
        EXPECT_FALSE(engine.overflowed());
        EXPECT_LE(engine.client_pending().size(), kBuffer - Engine::kReplyReserve);
        // A reply and a notification still fit.
        engine.receive(com(SET_BAUDRATE, {0, 0, 0, 0}));
        // CD is new compared with the lines read at start, so this is a change that has to be
        // notified.
        engine.modem_event(MODEM_CD | MODEM_DSR | MODEM_CTS);
        EXPECT_FALSE(engine.overflowed());
    }
}

TEST(Rfc2217EngineBounds, AClientThatDoesNotReadOverflowsTheBoundedBufferInsteadOfGrowingIt) {
    FakePort port;
    Engine engine(port, "sig", 2048, 64);
    engine.start();
    engine.receive(agree_all());
    // Data from the port never takes the room kept for replies, even when
    // every byte doubles.
    Bytes ff(engine.data_room(), 0xFF);
    // Offers exactly the room the engine announced, in the worst case: each 0xFF leaves as two
    // bytes.
    engine.send_data(ff);
    EXPECT_FALSE(engine.overflowed());
    EXPECT_EQ(engine.data_room(), 0u);
    // Replies use the reserve, then overflow.
    const Bytes ask = com(SET_BAUDRATE, {0, 0, 0, 0});
    // Each query adds a reply that nobody reads. The limit of 200 makes a missing overflow fail at
    // the next check instead of looping for ever.
    for (int i = 0; i < 200 && !engine.overflowed(); ++i) engine.receive(ask);
    EXPECT_TRUE(engine.overflowed());
    // Overflow is reported by a flag; what is queued stays within the 2048 bytes given to the
    // constructor.
    EXPECT_LE(engine.client_pending().size(), 2048u);
    // The port side is bounded by what the caller may give.
    EXPECT_EQ(engine.port_room(), 64u);
    // The commands above took no port room, so all 64 bytes were still free. The caller must not
    // pass more data than port_room allows; this fills it exactly.
    engine.receive(Bytes(64, 'a'));
    EXPECT_EQ(engine.port_room(), 0u);
}

}  // namespace
