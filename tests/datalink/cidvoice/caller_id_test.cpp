/*
 * Feeds caller ID messages to the receiver as line octets and compares the text the computer then
 * reads. A test starts reception, queues octets, ticks the I/O task until it is back in command
 * entry, and drains the computer side; receive_cid does this in one call. The S registers and the
 * modem mode choose the message format, the checksum test, the report form and the voice framing.
 * They are set after SetUp and before reception starts, and the table tests call SetUp again for
 * each row so that no row inherits another's state.
 */
#include <random>
#include <string>

#include "tests/datalink/cidvoice/fixture.h"

using namespace modem;

namespace {

using cidvoice::Bytes;
using cidvoice::bytes;
using cidvoice::checksummed;
using CallerId = cidvoice::CidVoiceTest;

// The single data message of the examples: March 15th, 10:45, ten digits.
Bytes example_sdmf() { return checksummed(0x04, bytes("03151045" "5551234567")); }

// Gives the dump without the line end that comes before it in a report, so callers add that
// themselves. Octets 0x04 0x12 become "MESG=0412".
std::string hex_dump(const Bytes& m) {
    std::string out = "MESG=";
    const char* digits = "0123456789ABCDEF";
    for (auto b : m) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out + "\r\n";
}

// A multiple-data-message parameter.
Bytes param(std::uint8_t type, const std::string& value) {
    Bytes p;
    p.reserve(2 + value.size());
    p.push_back(type);
    // The length octet holds only 8 bits, so a value must stay within 255 characters. param(3,
    // "123") gives 03 03 31 32 33.
    p.push_back(static_cast<std::uint8_t>(value.size()));
    for (char c : value) p.push_back(static_cast<std::uint8_t>(c));
    return p;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A Japanese-format message around the data octets, as the line brings it:
// DLE SOH, header, DLE STX, type, length, data, DLE ETX and two CRC octets,
// with even parity.
Bytes japanese(const Bytes& data) {
    // The data length stands at index 6, without a parity bit; a test that needs bit 7 there sets
    // it afterwards. The two octets after DLE ETX are the same whatever the data.
    Bytes m{0x90, 0x81, 0x87, 0x90, 0x82, 0xC0, static_cast<std::uint8_t>(data.size())};
    m.insert(m.end(), data.begin(), data.end());
    m.insert(m.end(), {0x90, 0x83, 0x12, 0x34});
    return m;
}

TEST_F(CallerId, SingleDataMessageByReportForm) {
    Bytes good = example_sdmf();
    Bytes bad = good;
    // Flips one bit of the last octet, the checksum, so type, length and digits still decode to
    // the same report.
    bad.back() ^= 1;
    const std::string decoded = "\r\nDATE=0315\r\nTIME=1045\r\nNMBR=5551234567\r\n";
    const struct {
        std::uint8_t s65;
        const Bytes* message;
        std::string report;
    } cases[] = {
        {1, &good, decoded},
        {1, &bad, ""},           // the checksum is tested: dropped silently
        {0, &bad, decoded},      // not tested
        {3, &bad, decoded},
        {2, &good, "\r\n" + hex_dump(good)},
        {2, &bad, "\r\n" + hex_dump(bad)},
    };
    for (const auto& c : cases) {
        SetUp();
        S[65] = c.s65;
        EXPECT_EQ(rig::escape(receive_cid(*c.message)), rig::escape(c.report)) << int(c.s65);
        EXPECT_EQ(io_state, IO_COMMAND_ENTRY);
        // The end of reception is told exactly once, also when the message was dropped.
        EXPECT_EQ(dp->count(DP_MSG_CID_END), 1u);
    }
    // Anchors the helper that builds the expected dumps: type 0x04, then length 0x12, which is 18
    // for eight date and time digits and ten number digits.
    EXPECT_EQ(hex_dump(good).substr(0, 9), "MESG=0412");
}

TEST_F(CallerId, MessageFoundAmongLineNoiseAndSplitAcrossTicks) {
    S[65] = 1;
    start_caller_id();
    // None of these is 0x04 or 0x80, which would be taken as the start of a message.
    line_sends({0x55, 0x55, 0xFF, 0x12});  // channel seizure and marks
    Bytes m = example_sdmf();
    // Seven octets are the type, the length and "03151", so the receiver has to keep a partial
    // message over the tick and send nothing yet.
    line_sends(Bytes(m.begin(), m.begin() + 7));
    tick();
    EXPECT_EQ(io_state, IO_CALLER_ID);
    EXPECT_EQ(computer_reads(), "");
    line_sends(Bytes(m.begin() + 7, m.end()));
    tick();

    EXPECT_EQ(io_state, IO_COMMAND_ENTRY);
    EXPECT_EQ(computer_reads(), "\r\nDATE=0315\r\nTIME=1045\r\nNMBR=5551234567\r\n");
}

// In the row with the reason of length 2, the octets are 08 02 'O' 07 02 'A' 'B'. Trusting that
// length would swallow the 07 and lose the name, so the receiver steps on by three octets. The
// date row works the same way: its length says 2, but ten octets are passed.
TEST_F(CallerId, MultipleDataMessageParameters) {
    const Bytes clip_calltype = param(0x11, "\x01");  // a parameter type not reported
    const struct {
        const char* name;
        std::uint8_t s127;
        Bytes data;
        std::string report;
    } cases[] = {
        {"date, number, name", 0,
         concat({param(1, "10011750"), param(2, "5551234"), param(7, "DOE JOHN")}),
         "DATE=1001\r\nTIME=1750\r\nNMBR=5551234\r\nNAME=DOE JOHN\r\n"},
        {"dialled number", 0, param(3, "123"), "NMBR=123\r\n"},
        {"reasons for no number and no name", 0, concat({param(4, "P"), param(8, "O")}),
         "NMBR=P\r\nNAME=O\r\n"},
        {"reason parameters count as three octets whatever their length says", 0,
         concat({Bytes{8, 2, 'O'}, param(7, "AB")}),
         "NAME=O\r\nNAME=AB\r\n"},
        {"date counts as ten octets whatever its length says", 0,
         concat({Bytes{1, 2}, bytes("10011750"), param(7, "A")}), "DATE=1001\r\nTIME=1750\r\nNAME=A\r\n"},
        {"an unlisted type is passed over whole with S127 nibble 4", 0x24,
         concat({clip_calltype, param(2, "99")}), "NMBR=99\r\n"},
        // Its length octet is never read as the next type (here 1, a date
        // that would run past the message and end the report).
        {"and without it", 0, concat({clip_calltype, param(7, "A")}), "NAME=A\r\n"},
        {"an empty one too", 0, concat({param(0x11, ""), param(7, "A")}), "NAME=A\r\n"},
        {"empty name", 0, param(7, ""), "NAME=\r\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        S[65] = 1;
        S[127] = c.s127;
        // One line end opens the whole report, however many lines follow, so the table leaves it
        // out.
        EXPECT_EQ(rig::escape(receive_cid(checksummed(0x80, c.data))), rig::escape("\r\n" + c.report)) << c.name;
    }
}

// A message that gives no report line sends nothing: no line end alone, and
// in voice mode no DLE X and DLE period around nothing.
TEST_F(CallerId, MessageWithoutReportLinesSendsNothing) {
    // The first row announces 40 characters where two follow, and the third has three digits where
    // a date needs four, so neither yields even one line.
    const struct {
        const char* name;
        std::uint8_t s127;
        Bytes message;
    } cases[] = {
        {"every parameter runs past the message", 0, checksummed(0x80, Bytes{7, 40, 'A', 'B'})},
        {"only unlisted parameters", 0, checksummed(0x80, param(0x11, "\x01"))},
        {"single data message of 3 octets", 0, checksummed(0x04, bytes("031"))},
        {"Japanese parameter of another type", 1, japanese({0x09, 0x01, 0x31})},
    };
    for (const auto& c : cases) {
        for (std::uint8_t mode : {0, 2}) {
            SetUp();
            S[65] = 0;
            S[127] = c.s127;
            x_modem_mode = mode;
            // A checksum test would also give silence, but S65 is 0 here, so the silence comes
            // from the content alone.
            EXPECT_EQ(rig::escape(receive_cid(c.message)), "") << c.name << " mode " << int(mode);
            EXPECT_EQ(io_state, IO_COMMAND_ENTRY) << c.name;
            EXPECT_EQ(dp->count(DP_MSG_CID_END), 1u) << c.name;
        }
    }
}

TEST_F(CallerId, VoiceModeFramesTheReportAndShieldsDle) {
    x_modem_mode = MODE_VOICE;
    S[65] = 0;
    // The character after \x10 must not be a hex digit, or the compiler would take it into the
    // escape; X and the full stop both end it.
    EXPECT_EQ(rig::escape(receive_cid(checksummed(0x80, param(8, "O")))), rig::escape("\x10X\r\nNAME=O\r\n\x10."));
    // A DLE from the line reaches the computer doubled, so that the caller
    // cannot end the report or forge an event; outside voice mode it passes
    // as it stands.
    SetUp();
    x_modem_mode = MODE_VOICE;
    // The parameter's length stays 4, as the line sent it; the doubling happens on the way to the
    // computer, which gets five characters for the name.
    EXPECT_EQ(rig::escape(receive_cid(checksummed(0x80, param(7, "A\x10.B")))),
              rig::escape("\x10X\r\nNAME=A\x10\x10.B\r\n\x10."));
    SetUp();
    x_modem_mode = MODE_DATA;
    EXPECT_EQ(rig::escape(receive_cid(checksummed(0x80, param(7, "A\x10.B")))), rig::escape("\r\nNAME=A\x10.B\r\n"));
}

// A recognised start extends the wait: 0x04 moves the end from 2000 to 4000 ms, and in the
// Japanese format 0x87 moves it from 4000 to 5000. DLE SOH alone does not count as a start.
TEST_F(CallerId, TimeLimits) {
    const struct {
        const char* name;
        std::uint8_t s127;
        Bytes octets;
        int ends_ms;  // reception ends on the first tick at or after this
    } cases[] = {
        {"no message start", 0, {0x55, 0x01}, 2000},
        {"message started, never complete", 0, {0x04, 0x12, '0'}, 4000},
        {"Japanese, no first octet", 1, {0x90, 0x81}, 4000},
        {"Japanese, started, never complete", 1, {0x90, 0x81, 0x87}, 5000},
    };
    for (const auto& c : cases) {
        SetUp();
        S[127] = c.s127;
        start_caller_id();
        const std::uint32_t start = x_current_time();
        line_sends(c.octets);
        // The cap on ticks ends the loop even if reception never does; the time check below then
        // fails instead of the test hanging.
        for (int i = 0; i < 1000 && io_state == IO_CALLER_ID; ++i) tick();
        EXPECT_NEAR(static_cast<int>(x_current_time() - start), c.ends_ms, 15) << c.name;
        EXPECT_EQ(computer_reads(), "") << c.name;
        EXPECT_EQ(dp->count(DP_MSG_CID_END), 1u) << c.name;
    }
}

// The largest length, 129, splits into 4 date digits, 4 time digits and 121 for the number. With
// five octets the date is complete but only one digit is left for the time, so the report stops
// after the date.
TEST_F(CallerId, OverlongAndTruncatedMessages) {
    const struct {
        const char* name;
        std::uint8_t s127;
        Bytes message;
        std::string report;
    } cases[] = {
        {"length 130 does not fit: dropped", 0, checksummed(0x80, Bytes(130, 7)), ""},
        {"length 255 does not fit: dropped", 0, checksummed(0x04, Bytes(255, '1')), ""},
        {"length 129 is the largest", 0, checksummed(0x04, Bytes(129, '1')),
         "\r\nDATE=1111\r\nTIME=1111\r\nNMBR=" + std::string(121, '1') + "\r\n"},
        {"single data message of 5 octets: the date only", 0, checksummed(0x04, bytes("03151")), "\r\nDATE=0315\r\n"},
        {"single data message of 3 octets: nothing", 0, checksummed(0x04, bytes("031")), ""},
        {"single data message of 8 octets: empty number", 0, checksummed(0x04, bytes("03151045")),
         "\r\nDATE=0315\r\nTIME=1045\r\nNMBR=\r\n"},
        {"a parameter running past the message ends the report", 0,
         checksummed(0x80, concat({param(8, "O"), Bytes{7, 40, 'A', 'B'}})), "\r\nNAME=O\r\n"},
        {"a date cut short", 0, checksummed(0x80, concat({param(4, "P"), Bytes{1, 8, '1', '0'}})), "\r\nNMBR=P\r\n"},
        {"an unlisted type as the last octet", 0x04, checksummed(0x80, Bytes{0x11}), ""},
        // A number parameter that would be reported were the message taken.
        {"Japanese length 124 does not fit", 1,
         [] {
             Bytes data{0x82, 122};
             data.resize(124, 0xB1);
             return japanese(data);
         }(),
         ""},
        {"Japanese length 0xFB (123 with bit 7) fits", 1,
         [] {
             // Type and length octet plus 121 digits make 123, the most that fits. resize fills
             // only the new places, with 0xB1, which is '1' with bit 7 set.
             Bytes data{0x82, 121};
             data.resize(123, 0xB1);
             Bytes m = japanese(data);
             // 0xFB is 0x80 + 123: bit 7 has to be taken off before the length is compared with
             // the limit, or the message would be dropped as too long.
             m[6] = 0xFB;
             return m;
         }(),
         "\r\nNMBR=" + std::string(121, '1') + "\r\n"},
        {"Japanese parameter longer than the data", 1, japanese({0x82, 0x05, 0xB1}), ""},
        {"Japanese message without data", 1, japanese({}), ""},
    };
    for (const auto& c : cases) {
        SetUp();
        // With the checksum untested, a row that gives no report shows the effect of its lengths
        // and not of a bad checksum.
        S[65] = 0;
        S[127] = c.s127;
        EXPECT_EQ(rig::escape(receive_cid(c.message)), rig::escape(c.report)) << c.name;
        EXPECT_EQ(io_state, IO_COMMAND_ENTRY) << c.name;
    }
}

TEST_F(CallerId, JapaneseFormat) {
    // Type, length 10, then the digits 0 to 9, some with bit 7 set and some without: 0xB1 and 0x31
    // must both come out as '1'.
    const Bytes number{0x82, 0x0A, 0x30, 0xB1, 0xB2, 0x33, 0xB4, 0x35, 0x36, 0xB7, 0xB8, 0x39};
    const Bytes message = japanese(number);
    const struct {
        const char* name;
        std::uint8_t s65;
        Bytes message;
        std::string report;
    } cases[] = {
        {"number, bit 7 cleared", 0, message, "\r\nNMBR=0123456789\r\n"},
        {"types 0x05 and 0x84 are numbers too", 1, japanese({0x05, 0x01, 0xC3}), "\r\nNMBR=C\r\n"},
        {"type 0x84", 1, japanese({0x84, 0x01, 0x50}), "\r\nNMBR=P\r\n"},
        {"other types give no report", 0, japanese({0x09, 0x01, 0x31}), ""},
        {"dump from the header octet", 2, message,
         "\r\n" + hex_dump(Bytes(message.begin() + 2, message.end()))},
        {"octets before 0xC0 are ignored; 0x82 and 0xC0 are stored at 0xC0", 2,
         Bytes{0x87, 0x90, 0x11, 0xC0, 0x00, 0x90, 0x83, 0x01, 0x02},
         "\r\n" + hex_dump({0x87, 0x90, 0x82, 0xC0, 0x00, 0x90, 0x83, 0x01, 0x02})},
    };
    for (const auto& c : cases) {
        SetUp();
        S[127] = 0x21;  // low nibble 1
        S[65] = c.s65;
        EXPECT_EQ(rig::escape(receive_cid(c.message)), rig::escape(c.report)) << c.name;
    }
}

// The wait is for room for the longest possible report, not for the one at hand. This report has
// only 41 characters and would fit in the space left, but it is held until the full CID_REPORT_MAX
// is free.
TEST_F(CallerId, ReportWaitsUntilTheComputerHasMadeRoom) {
    // The ring takes DTE_TX_SIZE - 1 characters, so this filler leaves it one place short of the
    // room needed.
    const std::string filler(DTE_TX_SIZE - 1 - (CID_REPORT_MAX - 1), 'x');
    io_dte_tx_write(reinterpret_cast<const std::uint8_t*>(filler.data()), static_cast<std::uint32_t>(filler.size()));
    start_caller_id();
    line_sends(example_sdmf());
    tick(5);
    EXPECT_EQ(io_state, IO_CALLER_ID);
    // This count is the free room, not the characters waiting. It is unchanged after five ticks,
    // so no part of the report went out early.
    EXPECT_EQ(io_get_dte_tx_count(), CID_REPORT_MAX - 1);
    EXPECT_EQ(computer_reads(), filler);
    tick();
    EXPECT_EQ(io_state, IO_COMMAND_ENTRY);
    // Reading the filler above emptied the ring, and a single tick then sends the report whole.
    EXPECT_EQ(computer_reads(), "\r\nDATE=0315\r\nTIME=1045\r\nNMBR=5551234567\r\n");
    EXPECT_EQ(io_dte_tx_lost.load(), 0u);
}

// Random octets from the line, in every format and report form: nothing is
// stored or read outside the message buffer (the sanitizers watch), and no
// report is longer than the room the receiver waits for.
TEST_F(CallerId, RandomLineOctetsStayInBounds) {
    // The fixed seed makes a failing round come back the same on the next run.
    std::mt19937 rng(2112);
    std::size_t longest = 0;
    for (int round = 0; round < 3000; ++round) {
        SetUp();
        S[65] = static_cast<std::uint8_t>(rng() % 4);
        S[127] = static_cast<std::uint8_t>((rng() % 3 == 0) ? 1 : (rng() % 2) * 4);
        x_modem_mode = rng() % 2 == 0 ? MODE_VOICE : MODE_DATA;
        Bytes octets;
        // A plausible start half of the time, so that messages complete.
        if (rng() % 2 == 0) {
            octets = (S[127] & 0x0F) == 1 ? Bytes{0x87, 0x90, 0xC0} : Bytes{rng() % 2 == 0 ? std::uint8_t{0x04} : std::uint8_t{0x80}};
            // Lengths run from 0 to 139, past both limits, 129 and 123 for the Japanese format, so
            // accepted and refused messages both occur.
            octets.push_back(static_cast<std::uint8_t>(rng() % 140));
        }
        std::size_t n = rng() % 300;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = static_cast<std::uint8_t>(rng());
            if (rng() % 4 == 0) b = static_cast<std::uint8_t>(rng() % 9);  // parameter types
            // Extra DLE octets exercise the doubling in voice mode, where a report grows beyond
            // the message it came from.
            if (rng() % 8 == 0) b = 0x10;
            octets.push_back(b);
        }
        std::string out = receive_cid(octets, 3);
        EXPECT_LE(out.size(), CID_REPORT_MAX);
        EXPECT_EQ(io_dte_tx_lost.load(), 0u);
        longest = std::max(longest, out.size());
    }
    // Guards the test itself: if no message ever completed, the checks above would pass on empty
    // output.
    EXPECT_GT(longest, 20u);
}

// The longest report: a multiple data message of 64 empty numbers in voice
// mode.
TEST_F(CallerId, LongestReportFitsTheRoomItWaitsFor) {
    x_modem_mode = MODE_VOICE;
    Bytes data;
    // 64 pairs are 128 octets, and the lone type after them makes 129, the largest length taken;
    // having no length octet, it adds no line. Empty numbers grow the most: two octets become the
    // seven characters of "NMBR=" and a line end. One name of 127 doubled DLE octets would give
    // only 261.
    for (int i = 0; i < 64; ++i) data.insert(data.end(), {2, 0});
    data.push_back(2);
    std::string out = receive_cid(checksummed(0x80, data));
    // DLE X, the opening line end, 64 lines of seven and DLE period: 454 characters.
    // CID_REPORT_MAX must not fall below this, or the receiver could start a report that does not
    // fit.
    EXPECT_EQ(out.size(), 2 + 2 + 64 * 7 + 2u);
    EXPECT_LE(out.size(), CID_REPORT_MAX);
}

}  // namespace
