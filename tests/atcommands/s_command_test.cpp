// The S command: reading, the write rules and their side effects.
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/regs.h"
#include "controller/core/s_command.h"
#include "port/serial/eeprom_image.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

class SCommand : public rig::ControllerTest {
protected:
    void SetUp() override {
        rig::ControllerTest::SetUp();
        // The EEPROM image and its update count live outside the fixture, so one test's writes
        // would otherwise show up in the next.
        nt4::eeprom_image_reset();
        // A country block to clamp against.
        S[148] = 1, S[149] = 5;
        // These limits explain the stored results below: S178 is the floor of S7, so ATS7=10
        // stores 30; S181 is the ceiling of S8, so 200 becomes 10; S142 is the floor of S11, so 20
        // becomes 70.
        S[176] = 2, S[177] = 70;
        S[178] = 30, S[179] = 60;
        S[180] = 2, S[181] = 10;
        S[182] = 1, S[183] = 255;
        S[142] = 70, S[143] = 90;
        S[168] = 1;
        S[172] = 1;
    }
    // The reply to a line, without its echo.
    std::string reply(const std::string& line) {
        std::string out = transcript(line + "\r");
        // Echo stays on in this fixture. The transcript is already escaped, so the echo has to be
        // measured in escaped form as well.
        return out.substr(escape(line + "\r").size());
    }
    std::vector<std::string> changes(const std::string& line) {
        rig::SSnapshot before;
        type(line + "\r");
        output();
        return before.diff();
    }
};

TEST_F(SCommand, Reading) {
    // ATS21? is composed from these two registers rather than read from one of its own.
    S[51] = 1;
    S[52] = 2;
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"ATS7?", "\r\n050\r\n\r\nOK\r\n"},
        {"ATS21?", "\r\n048\r\n\r\nOK\r\n"},  // &C1 &D2
        {"ATS60?", "\r\n000\r\n\r\nOK\r\n"},  // an option byte
        {"ATS48?", "\r\n007\r\n\r\nOK\r\n"},
        {"ATS111?", "\r\nERROR\r\n"},
        {"ATS?", "\r\n000\r\n\r\nOK\r\n"},  // no digits: S0
        {"ATS7", "\r\nOK\r\n"},             // neither = nor ?: nothing
        {"ATS7?S8?", "\r\n050\r\n\r\n002\r\n\r\nOK\r\n"},
        {"ATS7=", "\r\nERROR\r\n"},
        {"ATS65543=5", "\r\nERROR\r\n"},  // S7 after a 16-bit wrap
        {"ATS7=65590", "\r\nERROR\r\n"},  // 55 after a wrap
    };
    for (const auto& c : cases) EXPECT_EQ(reply(c.line), escape(c.reply)) << c.line;
    // None of the refused writes above may have reached S7.
    EXPECT_EQ(S[7], 50);
}

// A value past a limit is pulled to it, as 99 becomes 19 in S37, while an empty change list means
// that the write had no effect even though the value may look valid, as with S37=4. Some writes
// touch a second register: S24 also sets S89.
TEST_F(SCommand, WriteRules) {
    const struct {
        const char* line;
        std::vector<std::string> changes;
    } cases[] = {
        {"ATS0=1", {"S0: 0 -> 1"}},
        {"ATS0=9", {"S0: 0 -> 5"}},
        {"ATS0=0", {}},
        {"ATS1=3", {}},
        {"ATS2=200", {"S2: 43 -> 128"}},
        {"ATS3=200", {"S3: 13 -> 127"}},
        {"ATS5=65", {}},
        {"ATS5=127", {"S5: 8 -> 127"}},
        {"ATS6=200", {"S6: 2 -> 65"}},
        {"ATS7=10", {"S7: 50 -> 30"}},
        {"ATS8=200", {"S8: 2 -> 10"}},
        {"ATS11=20", {"S11: 95 -> 70"}},
        {"ATS14=0", {}},
        {"ATS24=3", {"S24: 0 -> 5", "S89: 10 -> 5"}},
        {"ATS24=0", {"S89: 10 -> 0"}},
        {"ATS89=99", {"S89: 10 -> 65"}},
        {"ATS35=1", {"S35: 0 -> 1"}},
        {"ATS37=4", {}},
        {"ATS37=99", {"S37: 0 -> 19"}},
        {"ATS48=99", {}},
        {"ATS60=5", {}},
        {"ATS90=5", {}},
        {"ATS95=3000", {"S95: 0 -> 255", "S96: 0 -> 7"}},
        {"ATS110=300", {"S110: 0 -> 255"}},
        {"ATS12=300", {"S12: 50 -> 255"}},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(changes(c.line), c.changes) << c.line;
    }
    SetUp();
    S[168] = 2;  // this country forbids changing S35
    EXPECT_EQ(changes("ATS35=1"), std::vector<std::string>{});
}

TEST_F(SCommand, S24AndS95ReadBack) {
    EXPECT_EQ(reply("ATS24=3S24?"), escape("\r\n005\r\n\r\nOK\r\n"));
    // 3000 is capped at 2047, which is 7 x 256 + 255, so S96 holds 7 and S95 holds 255. The read
    // joins them again.
    EXPECT_EQ(reply("ATS95=3000S95?"), escape("\r\n2047\r\n\r\nOK\r\n"));
    EXPECT_EQ(reply("ATS2=200S2?"), escape("\r\n128\r\n\r\nOK\r\n"));
}

// S41 keeps each value up to 255, even one that selects nothing. Values 8 and 11 set S37 and S58
// only while S172 is 1.
TEST_F(SCommand, S41Shortcuts) {
    const struct {
        std::uint16_t value;
        std::uint8_t bell;  // S172
        std::uint8_t s37;
        std::uint8_t s58;
    } cases[] = {
        {0, 1, 0, 9},  {1, 1, 11, 9}, {6, 1, 6, 9},   {7, 1, 5, 0},   {8, 1, 5, 1},  {8, 0, 77, 9},
        {9, 1, 9, 9},  {10, 1, 3, 0}, {11, 1, 3, 1},  {11, 0, 77, 9}, {12, 1, 2, 9}, {13, 1, 2, 9},
        {14, 1, 12, 9}, {15, 1, 13, 9}, {16, 1, 77, 9},
    };
    for (const auto& c : cases) {
        // 77 and 9 are markers: a case that expects them back says the shortcut left that register
        // alone.
        S[37] = 77;
        S[58] = 9;
        S[172] = c.bell;
        at_Srange(41, c.value);
        EXPECT_EQ(S[41], c.value) << c.value;
        EXPECT_EQ(S[37], c.s37) << c.value;
        EXPECT_EQ(S[58], c.s58) << c.value;
    }
    at_Srange(41, 300);
    EXPECT_EQ(S[41], 255);
}

// Only 7 and 128 are stored, and S36 then picks the mode. 128 with S36 at 0 or 2 is dropped whole,
// while S36 at 8 or 9 lets S48 change but picks no mode. S56 is the register +ES reads, where 3
// shows as 3,3,5.
TEST_F(SCommand, S48ChoosesTheErrorControlMode) {
    const struct {
        std::uint16_t value;
        std::uint8_t s36;
        std::uint8_t s48;
        std::uint8_t s56;
    } cases[] = {
        {7, 0, 7, 3},     {7, 2, 7, 3},     {7, 1, 7, 5},     {7, 3, 7, 5},     {7, 4, 7, 7},
        {7, 6, 7, 7},     {7, 5, 7, 6},     {7, 7, 7, 6},     {7, 8, 7, 99},    {128, 0, 0, 99},
        {128, 2, 0, 99},  {128, 1, 128, 0}, {128, 3, 128, 0}, {128, 4, 128, 2}, {128, 6, 128, 2},
        {128, 5, 128, 4}, {128, 7, 128, 4}, {128, 9, 128, 99}, {8, 1, 0, 99},
    };
    for (const auto& c : cases) {
        // With these starting values, an expected 0 in S48 or 99 in S56 means nothing was stored
        // there.
        S[48] = 0;
        S[56] = 99;
        S[36] = c.s36;
        at_Srange(48, c.value);
        EXPECT_EQ(S[48], c.s48) << c.value << " with S36 " << int(c.s36);
        EXPECT_EQ(S[56], c.s56) << c.value << " with S36 " << int(c.s36);
    }
}

// Country 16 holds S91 between 9 and 15, and vendor 0x13E0 raises the floor to 10. Country 30 has
// the same ceiling but lets 3 through, and its S184 then differs from S91: 15 gives 13 and 3 gives
// 8.
TEST_F(SCommand, S91ByCountry) {
    const struct {
        std::uint8_t country;
        std::uint16_t vendor;  // S129-130
        std::uint16_t value;
        std::uint8_t s91;
        std::uint8_t s184;
    } cases[] = {
        {16, 0, 20, 15, 15}, {16, 0, 3, 9, 9}, {16, 0x13E0, 9, 10, 10},
        {25, 0, 12, 4, 4},  // elsewhere S91 stays, and S184 follows it
        // India: then its transmit rule sets S184 from S91.
        {30, 0, 20, 15, 13}, {30, 0, 3, 3, 8},
    };
    for (const auto& c : cases) {
        S[137] = c.country;
        s_set16(129, c.vendor);
        S[91] = 4;
        // Starting S184 away from S91's 4 shows that it is written even when S91 does not change.
        S[184] = 0;
        at_Srange(91, c.value);
        EXPECT_EQ(S[91], c.s91) << int(c.country) << " " << c.value;
        EXPECT_EQ(S[184], c.s184) << int(c.country) << " " << c.value;
    }
    EXPECT_EQ(nt4::eeprom_update_count(), 0u);  // S117 is not of the family that stores it
}

TEST_F(SCommand, S91IsPatchedIntoTheStoredProfileOnTheJapaneseFamily) {
    // A valid stored profile: mark, S0-S111 at 3-114, their sum at 115.
    std::uint8_t sum = 0;
    nt4::eeprom_image()[2] = 0x55;
    for (int k = 0; k < 112; ++k) {
        // Register 91 lands at byte 94 with 91 x 7 = 637, which is 125 in eight bits. Writing 12
        // there changes the sum, so a checksum left as it was would fail the comparison below.
        nt4::eeprom_image()[3 + k] = static_cast<std::uint8_t>(k * 7);
        sum = static_cast<std::uint8_t>(sum + nt4::eeprom_image()[3 + k]);
    }
    nt4::eeprom_image()[115] = sum;
    S[137] = 16;
    S[117] = 0x72;
    EXPECT_EQ(reply("ATS91=12"), escape("\r\nOK\r\n"));
    EXPECT_EQ(nt4::eeprom_image()[94], 12);
    std::uint8_t check = 0;
    // The sum covers the same 112 bytes as above and also wraps at 256.
    for (int a = 3; a <= 114; ++a) check = static_cast<std::uint8_t>(check + nt4::eeprom_image()[a]);
    EXPECT_EQ(nt4::eeprom_image()[115], check) << "the profile still loads";
    EXPECT_EQ(nt4::eeprom_image()[2], 0x55);
    // The new byte and the new checksum go out in a single update.
    EXPECT_EQ(nt4::eeprom_update_count(), 1u);
    EXPECT_EQ(nt4::eeprom_written()[94], 12);
}

}  // namespace
