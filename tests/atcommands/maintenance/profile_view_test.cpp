// &V: the active options, the main S-registers and the stored numbers.
#include <string>

#include "controller/core/eeprom.h"
#include "controller/core/maintenance.h"
#include "controller/core/regs.h"
#include "tests/rig/rig.h"

using namespace modem;
using rig::escape;

namespace {

using ProfileView = rig::ControllerTest;

const std::string kNumbersHeading = "\r\nTELEPHONE NUMBERS:\r\n";

TEST_F(ProfileView, NorthAmericanDefaults) {
    rig::SSnapshot before;
    // Echo is still on here, so the typed line leads the transcript.
    EXPECT_EQ(transcript("AT&V\r"),
              escape("AT&V\r"
                     "\r\nACTIVE PROFILE:           North America"
                     "\r\nB1 B2 E1 M1 N1 T Q0 V1 X4 &C1 &D2 &G0 &K3 &P1 &Q5 &S0 \r\n"
                     "%U0 \\J0 \\K5 \\N3 -C0 \r\n"
                     "S00:000 S03:013 S04:010 S05:008 S06:002 S07:050 S08:002 S10:020 S11:095 \r\n"
                     "S30:000 S36:007 S37:000 S48:007 S89:010 \r\n" +
                     kNumbersHeading + "&Z0= \r\n&Z1= \r\n&Z2= \r\n&Z3= \r\n\r\nOK\r\n"));
    EXPECT_TRUE(before.diff().empty());
}

TEST_F(ProfileView, ShowsChangedOptionsAndStoredNumbers) {
    // The slot number is the digit shown behind &Z, so this number must appear at &Z2 and the
    // other three stay empty.
    ASSERT_EQ(store_number(2, "5551234"), 1);
    // Sent as a line of its own and its output dropped, so that the echo of this command is not in
    // the next transcript.
    type("ATE0\r");
    output();
    // The view shows the state at its place in the line: P, &K0 and S7=5 stand before it and
    // appear, while S0=2 comes after it and S00 still reads 000.
    EXPECT_EQ(transcript("ATP&K0S7=5&VS0=2\r"),
              escape("\r\nACTIVE PROFILE:           North America"
                     "\r\nB1 B2 E0 M1 N1 P Q0 V1 X4 &C1 &D2 &G0 &K0 &P1 &Q5 &S0 \r\n"
                     "%U0 \\J0 \\K5 \\N3 -C0 \r\n"
                     "S00:000 S03:013 S04:010 S05:008 S06:002 S07:005 S08:002 S10:020 S11:095 \r\n"
                     "S30:000 S36:007 S37:000 S48:007 S89:010 \r\n" +
                     kNumbersHeading + "&Z0= \r\n&Z1= \r\n&Z2=5551234 \r\n&Z3= \r\n\r\nOK\r\n"));
    EXPECT_EQ(S[0], 2);  // the rest of the line ran
}

TEST_F(ProfileView, NonVerboseStillSendsTheLinesAsTheyAre) {
    type("ATE0V0\r");
    output();
    std::string out = transcript("AT&V\r");
    // The transcript is escaped, so CR LF takes four characters and the fifth is the first letter
    // of the heading. The numeric result ends as three characters: 0, a backslash and r.
    EXPECT_EQ(out.substr(0, 5), "\\r\\nA");
    EXPECT_EQ(out.substr(out.size() - 3), "0\\r");
}

// The digit that reproduces the option bytes, for each of the five options.
TEST_F(ProfileView, ReverseMappings) {
    // 99 means that no digit gives this combination. With S44 at 0 a set S45 has none, whatever
    // S46 holds.
    const struct {
        std::uint8_t s44, s45, s46, x;
    } xs[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 1, 0, 2}, {1, 0, 1, 3}, {1, 1, 1, 4}, {0, 1, 0, 99}, {0, 1, 1, 99}};
    for (const auto& c : xs) {
        S[44] = c.s44;
        S[45] = c.s45;
        S[46] = c.s46;
        EXPECT_EQ(x_value(), c.x) << int(c.s44) << int(c.s45) << int(c.s46);
    }

    const std::uint8_t k[][2] = {{0, 0}, {1, 4}, {2, 3}, {3, 99}};
    for (const auto& c : k) {
        S[88] = c[0];
        EXPECT_EQ(and_k_value(), c[1]);
    }

    // S56: &Q digit, \N digit.
    const std::uint8_t q[][3] = {{0, 6, 0}, {1, 99, 99}, {2, 8, 5}, {3, 5, 4}, {4, 8, 7},
                                 {5, 5, 6}, {6, 5, 3},   {7, 5, 2}, {8, 99, 99}};
    // S56 values 3, 5, 6 and 7 all read as &Q5 and differ in the \N digit alone. 1 and 8 belong to
    // no digit of either command.
    for (const auto& c : q) {
        S[56] = c[0];
        EXPECT_EQ(and_q_value(), c[1]) << int(c[0]);
        EXPECT_EQ(sl_n_value(), c[2]) << int(c[0]);
    }

    // The pair 36 and 64 gives 1 with S14 clear but 3 with its bit 0x40 set. Each row with 99
    // moves one register a step past the values that do give a digit.
    const struct {
        std::uint8_t s138, s139, s14, p;
    } ps[] = {{32, 64, 0, 1},    {36, 68, 0, 1}, {36, 64, 0x40, 3}, {39, 60, 0, 0}, {41, 65, 0x40, 2},
              {31, 64, 0, 99},   {37, 64, 0, 99}, {36, 69, 0, 99},  {42, 61, 0, 99}, {40, 66, 0, 99}};
    for (const auto& c : ps) {
        S[138] = c.s138;
        S[139] = c.s139;
        S[14] = c.s14;
        EXPECT_EQ(and_p_value(), c.p) << int(c.s138) << "," << int(c.s139);
    }
}

// B0 and &P2 store bytes that &V shows as B3 and &P3: the view reads the
// stored bytes as they are.
TEST_F(ProfileView, ViewReadsStoredBytesOfBAndP) {
    type("ATE0B0\r");
    output();
    std::string out = transcript("AT&V\r");
    // Looks for the line end as well, so that the match is the options line from its first entry.
    EXPECT_NE(out.find("\\r\\nB0 B3 E0 "), std::string::npos) << out;

    S[137] = 16;  // &P acts in Japan only
    type("AT&P2\r");
    output();
    out = transcript("AT&V\r");
    EXPECT_NE(out.find("&P3 "), std::string::npos) << out;
}

TEST_F(ProfileView, RegisterValuesHaveThreeDigits) {
    // Zeroed, since the pieces are appended at count. The register number gets two digits and its
    // value three, while 99 from a reverse mapping is printed as it stands.
    at_msg_buf msg{};
    putRegVal(&msg, 7, 5);
    putRegVal(&msg, 89, 255);
    putLeadParm(&msg, '\\', 'N', 99);
    EXPECT_EQ(std::string(msg.text, msg.count), "S07:005 S89:255 \\N99 ");
}

}  // namespace
