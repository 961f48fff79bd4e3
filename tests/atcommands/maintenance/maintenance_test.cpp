// The "!" maintenance commands of the NT 4.0 builds.
#include <cstdio>
#include <string>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "port/serial/message_log.h"
#include "sim/pci.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

// Turns echo off for its tests, so a transcript holds the reply alone and can be compared whole.
// The message applet log is cleared too, since DigitalLineMessage counts its entries from zero.
class Maintenance : public rig::ControllerTest {
protected:
    void SetUp() override {
        rig::ControllerTest::SetUp();
        S[87] = 0;  // no echo
        nt4::msg_applet_log().clear();
    }
    // Takes the line without AT and the carriage return. The transcript comes back in escaped
    // form, which is why the expected texts here go through escape() as well.
    std::string at(const std::string& line) { return transcript("AT" + line + "\r"); }
};

const std::string kOk = escape("\r\nOK\r\n");
const std::string kError = escape("\r\nERROR\r\n");
std::string answer(const std::string& text) { return escape("\r\n" + text + "\r\n\r\nOK\r\n"); }
// A reply started afresh carries its own line ends inside the framing.
std::string afresh(const std::string& text) { return answer("\r\n" + text + "\r\n"); }

// The dump lines of count bytes: "\r\nAAAA xx xx ...", sixteen to a line.
std::string dump(const char* title, const std::uint8_t* data, int count) {
    // The row break comes before bytes 0, 16, 32 and so on, and one CR LF closes the last row. 84
    // bytes give rows 0000 to 0050, the last with four bytes.
    std::string out = std::string("\r\n") + title;
    char piece[16];
    for (int i = 0; i < count; ++i) {
        if (i % 16 == 0) {
            std::snprintf(piece, sizeof piece, "\r\n%04X", i);
            out += piece;
        }
        std::snprintf(piece, sizeof piece, " %02X", data[i]);
        out += piece;
    }
    return out + "\r\n";
}

TEST_F(Maintenance, ModemParametersDumpNineLines) {
    // The first and last of the 137 bytes dumped get marked values, so a dump shifted or cut short
    // by one shows.
    S[0] = 0xA5;
    S[136] = 0x3C;
    std::string raw;
    // Read raw, not through at(), because the checks below count positions in unescaped bytes.
    type("AT!XPAR=1\r");
    raw = output();
    const std::string expected = dump("MODEM PARAMETERS:", S, 137) + "\r\nOK\r\n";
    EXPECT_EQ(escape(raw), escape(expected));
    // Nine address lines, 0000 to 0080, the last with nine bytes.
    EXPECT_NE(raw.find("\r\n0000 A5 "), std::string::npos);
    EXPECT_NE(raw.find("\r\n0070 "), std::string::npos);
    std::size_t last = raw.find("\r\n0080 ");
    ASSERT_NE(last, std::string::npos);
    // From the row's start: 2 for CR LF, 4 address digits, then nine groups of a space and two hex
    // digits. The next CR LF must follow directly.
    EXPECT_EQ(raw.find("\r\n", last + 2), last + 2 + 4 + 9 * 3);
    EXPECT_EQ(raw.substr(last + 2 + 4 + 8 * 3, 3), " 3C");
    EXPECT_EQ(raw.find("\r\n0090"), std::string::npos);
}

TEST_F(Maintenance, HomologationDumpAndTheOtherForms) {
    const std::string homologation = escape(dump("HOMOLOGATION PARAMETERS:", S + 137, 84) + "\r\nOK\r\n");
    // Snapshot of the registers, to prove at the end that neither the dumps nor the refused forms
    // changed one.
    rig::SSnapshot before;
    EXPECT_EQ(at("!XPAR"), homologation);
    EXPECT_EQ(at("!XPAR=0"), homologation);
    EXPECT_EQ(at("!XPAR="), homologation);
    EXPECT_EQ(at("!XPAR=2"), kError);
    EXPECT_EQ(at("!XPAR?"), kError);
    // 256 is refused instead of being cut to eight bits, which would turn it into 0 and give the
    // homologation dump.
    EXPECT_EQ(at("!XPAR=256"), kError);
    EXPECT_EQ(at("!XPAR=?"), answer("!XPAR: (0,1)"));
    EXPECT_TRUE(before.diff().empty());
}

TEST_F(Maintenance, BoardModelCodes) {
    const char* const codes[] = {"SORBEL1", "SORBEL2", "SORBEL3", "SORBEL4",
                                 "SORBEL5", "HALVEN1", "HALVEN2", "HALVEN3"};
    for (int i = 0; i < 8; ++i) {
        brevon_BrevonBoardType = static_cast<std::uint8_t>(0xE0 + i);
        EXPECT_EQ(at("!XBOARD"), answer(std::string("!XBOARD: ") + codes[i]));
    }
    // No board of type 0xE8 exists, whatever the range text says.
    for (std::uint8_t type : {0xE8, 0xDF, 0x00, 0xFF}) {
        // 0xDF and 0xE8 lie directly below and above the eight valid types, so both edges of the
        // range are tried.
        brevon_BrevonBoardType = type;
        EXPECT_EQ(at("!XBOARD"), kError) << int(type);
    }
    brevon_BrevonBoardType = 0xE0;
    EXPECT_EQ(at("!XBOARD=?"), answer("!XBOARD: (E0-E8)"));
    EXPECT_EQ(at("!XBOARD?"), kError);
    EXPECT_EQ(at("!XBOARD=1"), kError);

    EXPECT_EQ(at("!XMA"), answer("!XMA: SORBEL"));
    EXPECT_EQ(at("!XMA=?"), kOk);
    EXPECT_EQ(at("!XMA?"), kError);
    EXPECT_EQ(at("!XMA=1"), kError);
}

// Holds the four flags for one comparison. The order of the fields matters: pme_flags() and the
// table of cases fill them by position.
struct PmeFlags {
    std::uint8_t use, bios, nt4, wdm;
    bool operator==(const PmeFlags&) const = default;
};

PmeFlags pme_flags() { return {brevon_use_pme, brevon_pme_bios_actions, brevon_use_pme_for_NT4, brevon_use_pme_for_WDM}; }

void set_pme_flags(PmeFlags f) {
    brevon_use_pme = f.use;
    brevon_pme_bios_actions = f.bios;
    brevon_use_pme_for_NT4 = f.nt4;
    brevon_use_pme_for_WDM = f.wdm;
}

TEST_F(Maintenance, PowerManagementOptions) {
    // 7 is a value that none of the options stores, so a flag left alone can be told from one set
    // to 0 or 1.
    const PmeFlags start{7, 7, 7, 7};
    const struct {
        const char* value;
        bool ok;
        PmeFlags after;
    } cases[] = {
        {"0", true, {0, 0, 7, 7}},
        {"1", true, {1, 0, 7, 7}},
        {"2", true, {1, 1, 7, 7}},
        {"3", false, start},
        {"4", false, start},
        {"5", true, start},
        {"6", true, start},
        {"7", true, {7, 7, 1, 7}},
        {"8", true, {7, 7, 0, 7}},
        // The Plug-and-Play build's flag is stored, and ERROR answered.
        {"9", false, {7, 7, 7, 1}},
        {"A", false, {7, 7, 7, 0}},
        {"0A", false, {7, 7, 7, 0}},
        {"B", false, start},
        {"10", false, start},
        {"", false, start},
        {"G", false, start},
    };
    // The flags are put back before each case. The values are read as hexadecimal: A and 0A clear
    // the last flag, while 10 is sixteen, is refused and changes nothing.
    for (const auto& c : cases) {
        set_pme_flags(start);
        std::string line = std::string("!XPME=") + c.value;
        EXPECT_EQ(at(line), c.ok ? kOk : kError) << line;
        EXPECT_TRUE(pme_flags() == c.after) << line;
    }
    EXPECT_EQ(at("!XPME?"), afresh("!XPME: (0,1,2)"));
    EXPECT_EQ(at("!XPME=?"), afresh("!XPME: (0,1,2)"));
    EXPECT_EQ(at("!XPME"), kError);
}

// 5 and 6 reach the card's PME enable bit (bit 8 of the word at 0xFC), which
// is left alone unless the NT 4.0 flag is on.
TEST_F(Maintenance, PowerManagementEventOfTheCard) {
    // The identity bytes are low byte first, 5D 11 for 115D. The bit under test is bit 8 of a word
    // at 0xFC, hence bit 0 of the byte at 0xFD.
    sim::PciConfig& card = sim::pci_add_function(0, 5, 0, 0x115D, 0x0104);
    card[0x2C] = 0x5D;  // the rig's subsystem 115D:0450
    card[0x2D] = 0x11;
    card[0x2E] = 0x50;
    card[0x2F] = 0x04;
    // 8 turns the NT 4.0 flag off, so 5 still answers OK but the card's byte stays 0. After 7 the
    // same 5 sets the bit.
    EXPECT_EQ(at("!XPME=8;!XPME=5"), kOk);
    EXPECT_EQ(card[0xFD], 0x00);
    EXPECT_EQ(at("!XPME=7;!XPME=5"), kOk);
    EXPECT_EQ(card[0xFD], 0x01);
    EXPECT_EQ(at("!XPME=6"), kOk);
    EXPECT_EQ(card[0xFD], 0x00);
}

TEST_F(Maintenance, ErrorStopsTheLine) {
    set_pme_flags({0, 0, 0, 0});
    // Option 9 stores its flag before it answers ERROR, so the flag is 1 while S12, behind the
    // error, keeps 50.
    EXPECT_EQ(at("!XPME=9;S12=60"), kError);
    EXPECT_EQ(brevon_use_pme_for_WDM, 1);
    EXPECT_EQ(S[12], 50);
    EXPECT_EQ(at("!XPME=7;S12=60"), kOk);
    EXPECT_EQ(S[12], 60);
}

TEST_F(Maintenance, RingOscillator) {
    EXPECT_EQ(at("!XROFF?"), answer("!XROFF: 00"));
    EXPECT_EQ(at("!XROFF=1"), kOk);
    EXPECT_EQ(brevon_kill_ring_osc, 1);
    EXPECT_EQ(at("!XROFF?"), answer("!XROFF: 01"));
    // Tried with the flag at 1, so that an empty value taken as 0 would show as a change.
    for (const char* bad : {"!XROFF=2", "!XROFF=", "!XROFF=11", "!XROFF"}) {
        EXPECT_EQ(at(bad), kError) << bad;
        EXPECT_EQ(brevon_kill_ring_osc, 1) << bad;
    }
    EXPECT_EQ(at("!XROFF=0"), kOk);
    EXPECT_EQ(brevon_kill_ring_osc, 0);
    EXPECT_EQ(at("!XROFF=?"), afresh("!XROFF: (0,1)"));
}

TEST_F(Maintenance, MseFactor) {
    EXPECT_EQ(at("!XMSES?"), answer("!XMSES: 450"));
    // 1000 is accepted although the range text answers 400..500. The refused values are an empty
    // one, a second parameter, and 65536, the first that does not fit 16 bits.
    EXPECT_EQ(at("!XMSES=1000"), kOk);
    EXPECT_EQ(brevon_dspMseFac, 1000u);
    EXPECT_EQ(at("!XMSES?"), answer("!XMSES: 1000"));
    for (const char* bad : {"!XMSES=", "!XMSES=500,1", "!XMSES=65536", "!XMSES"}) {
        EXPECT_EQ(at(bad), kError) << bad;
        EXPECT_EQ(brevon_dspMseFac, 1000u) << bad;
    }
    EXPECT_EQ(at("!XMSES=?"), afresh("!XMSES: 400..500"));
    // Only the low 16 bits are shown.
    brevon_dspMseFac = 0x10000 + 7;
    EXPECT_EQ(at("!XMSES?"), answer("!XMSES: 7"));
}

TEST_F(Maintenance, ReplyStartedAfreshWithoutVerboseFraming) {
    S[50] = 0;
    // Without verbose framing the leading line ends go, but the afresh reply keeps two at its end
    // where the plain one has one. The result is the digit 0 and a carriage return.
    EXPECT_EQ(at("!XROFF=?"), escape("!XROFF: (0,1)\r\n\r\n0\r"));
    EXPECT_EQ(at("!XROFF?"), escape("!XROFF: 00\r\n0\r"));
}

TEST_F(Maintenance, DigitalLineMessage) {
    brevon_show_message_for_digital_line = 0;
    EXPECT_EQ(at("!XDLP"), kOk);
    EXPECT_EQ(at("!XDLP?"), kError);
    EXPECT_TRUE(nt4::msg_applet_log().empty());

    brevon_show_message_for_digital_line = 1;
    EXPECT_EQ(at("!XDLP;!XDLP"), kOk);
    for (const char* form : {"!XDLP?", "!XDLP=1", "!XDLP=?"}) EXPECT_EQ(at(form), kError) << form;
    // Two messages from the accepted pair and one from each of the three refused forms make five.
    // The flag decides about the message, not about the answer.
    EXPECT_EQ(nt4::msg_applet_log(), (std::vector<std::uint32_t>(5, MSG_DIGITAL_LINE)));
    brevon_show_message_for_digital_line = 0;
}

TEST_F(Maintenance, CommandsShareALine) {
    EXPECT_EQ(at("!XMA;!XROFF?"), escape("\r\n!XMA: SORBEL\r\n\r\n!XROFF: 00\r\n\r\nOK\r\n"));
    // Without a semicolon the first command has already answered when the line fails, so its text
    // stands before ERROR.
    EXPECT_EQ(at("!XMA!XROFF?"), escape("\r\n!XMA: SORBEL\r\n\r\nERROR\r\n"));
}

}  // namespace
