// The backslash, percent and dash commands, "H and the loop tests.
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/eeprom.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dp_task.h"
#include "tests/atcommands/commands/command_table.h"

using namespace modem;
using namespace cmdtest;

namespace {

using BackslashCommands = CommandTest;

// Each row starts from a fresh controller, and its setup runs before the registers are recorded. A
// command that stores the value already there would show no change, so such rows first move the
// register away: S121 starts at 250, and \A3 gets 64 in the setup to make its write of 250
// visible.
TEST_F(BackslashCommands, BackslashCommands) {
    // The digit is often not the stored value, so both need checking: \N4 stores 3, \N3, \N5 and
    // \N7 all store 6, \Q3 stores 2 while \Q2 is refused, and \V without a number stores 2. \G1
    // and \X1 write the same register, S118.
    run({
        {"\\A", nullptr, OK, {"S121: 250 -> 64"}, {}},
        {"\\A1", nullptr, OK, {"S121: 250 -> 128"}, {}},
        {"\\A2", nullptr, OK, {"S121: 250 -> 192"}, {}},
        {"\\A3", [] { S[121] = 64; }, OK, {"S121: 64 -> 250"}, {}},
        {"\\A4", nullptr, ERR, {}, {}},
        {"\\G1", nullptr, OK, {"S118: 0 -> 1"}, {}},
        {"\\X1", nullptr, OK, {"S118: 0 -> 1"}, {}},
        {"\\X2", nullptr, ERR, {}, {}},
        {"\\J1", nullptr, OK, {"S111: 0 -> 1"}, {}},
        {"\\J2", nullptr, ERR, {}, {}},
        {"\\K0", nullptr, OK, {"S123: 5 -> 0"}, {}},
        {"\\K6", nullptr, ERR, {}, {}},
        {"\\N", nullptr, OK, {"S56: 6 -> 0"}, {}},
        {"\\N1", nullptr, OK, {"S56: 6 -> 1"}, {}},
        {"\\N2", nullptr, OK, {"S56: 6 -> 2"}, {}},
        {"\\N4", nullptr, OK, {"S56: 6 -> 3"}, {}},
        {"\\N3", [] { S[56] = 0; }, OK, {"S56: 0 -> 6"}, {}},
        {"\\N5", [] { S[56] = 0; }, OK, {"S56: 0 -> 6"}, {}},
        {"\\N7", [] { S[56] = 0; }, OK, {"S56: 0 -> 6"}, {}},
        {"\\N6", nullptr, ERR, {}, {}},
        {"\\Q", nullptr, OK, {"S88: 2 -> 0"}, {}},
        {"\\Q1", nullptr, OK, {"S88: 2 -> 1"}, {}},
        {"\\Q3", [] { S[88] = 0; }, OK, {"S88: 0 -> 2"}, {}},
        {"\\Q2", nullptr, ERR, {}, {}},
        {"\\T45", [] { S[30] = 0; }, OK, {"S30: 0 -> 45"}, {}},
        {"\\T", [] { S[30] = 9; }, OK, {"S30: 9 -> 0"}, {}},
        {"\\T255", [] { S[30] = 0; }, OK, {"S30: 0 -> 255"}, {}},
        {"\\T300", nullptr, ERR, {}, {}},
        {"\\T65581", nullptr, ERR, {}, {}},  // would be 45 in 16 bits
        {"\\V", nullptr, OK, {"S44: 1 -> 2"}, {}},
        {"\\V2", [] { S[44] = 2; }, OK, {"S44: 2 -> 1"}, {}},
        {"\\V3", nullptr, ERR, {}, {}},
        // Accepted and ignored.
        {"\\D1\\O\\U9\\Y\\Z0\\R\\R0", nullptr, OK, {}, {}},
        {"\\R1", nullptr, ERR, {}, {}},
        {"\\S", nullptr, ERR, {}, {}},
        {"\\W", nullptr, ERR, {}, {}},
        {"\\", nullptr, ERR, {}, {}},
    });
}

// Without a data call the answer is NO CARRIER and the line ends there; a fax call counts as none.
// During a data call the length goes to S124 and the break is mailed to the io task.
TEST_F(BackslashCommands, BreakOnlyOnADataCall) {
    // E0 behind the command is a probe. S87 going from 1 to 0 shows that the line went on after
    // \B5, and the empty change list of \B3E0 shows that it stopped. The accepted rows use 5
    // because S124 already holds 3, so storing 3 would leave no trace.
    run({
        {"\\B3E0", nullptr, NO_CARRIER, {}, {}},
        {"\\B3", [] { on_line(); x_modem_mode = MODE_FAX; }, NO_CARRIER, {}, {}},
        {"\\B5E0", on_line, OK, {"S87: 1 -> 0", "S124: 3 -> 5"}, {to_io(IO_MSG_BREAK)}},
        {"\\B05E0", on_line, OK, {"S87: 1 -> 0", "S124: 3 -> 5"}, {to_io(IO_MSG_BREAK)}},
        {"\\B", on_line, ERR, {}, {}},
        {"\\B0", on_line, ERR, {}, {}},
        {"\\B10", on_line, ERR, {}, {}},
        {"\\B65539", on_line, ERR, {}, {}},  // would be 3 in 16 bits
    });
}

TEST_F(BackslashCommands, PercentDashAndCompression) {
    // fresh() clears S161, so a row without this setup sees %B refused.
    const auto blacklist = [] { S[161] = 1; };
    // The change list covers registers only, so the EEPROM copy needs this check of its own after
    // the line. It also matters for the refused %U257: 257 cut to 8 bits would be 1, and the
    // stored 0 proves that nothing was written.
    const auto codec_law_stored = [](std::uint8_t law) {
        // The value is captured by copy, because run() calls the check long after this function
        // has returned.
        return [law] { EXPECT_EQ(read_eeprom(EE_CODEC_TYPE), law); };
    };
    // %E works on two registers: %E clears S42 and S125, %E1 sets S125, and %E2 sets S42 and
    // clears S125. With S168 at 0, -C0 is answered OK but leaves S35 at 1.
    run({
        // %B: only where the country keeps a dialling blacklist.
        {"%B", nullptr, ERR, {}, {}},
        {"%B", blacklist, OK, {}, {to_dp(DP_MSG_SHOW_BLACKLIST)}},
        {"%B0E1", [] { S[161] = 1; S[87] = 0; }, OK, {"S87: 0 -> 1"}, {to_dp(DP_MSG_SHOW_BLACKLIST)}},
        {"%B1", blacklist, ERR, {}, {}},
        {"%C", nullptr, OK, {"S57: 3 -> 0"}, {}},
        {"%C1", [] { S[57] = 0; }, OK, {"S57: 0 -> 3"}, {}},
        {"%C2", nullptr, ERR, {}, {}},
        {"\"H1", [] { S[57] = 0; }, OK, {"S57: 0 -> 3"}, {}},
        {"\"H", nullptr, OK, {"S57: 3 -> 0"}, {}},
        {"\"H2", nullptr, ERR, {}, {}},
        {"\"X", nullptr, ERR, {}, {}},
        {"%E", [] { S[125] = 1; }, OK, {"S42: 1 -> 0", "S125: 1 -> 0"}, {}},
        {"%E1", nullptr, OK, {"S125: 0 -> 1"}, {}},
        {"%E2", [] { S[42] = 0; S[125] = 1; }, OK, {"S42: 0 -> 1", "S125: 1 -> 0"}, {}},
        {"%E3", nullptr, ERR, {}, {}},
        // %U: the codec law, also kept in the EEPROM image.
        {"%U1", [] { S[209] = 0; write_eeprom(EE_CODEC_TYPE, 0); }, OK, {"S209: 0 -> 1"}, {}, codec_law_stored(1)},
        {"%U", [] { S[209] = 1; write_eeprom(EE_CODEC_TYPE, 1); }, OK, {"S209: 1 -> 0"}, {}, codec_law_stored(0)},
        {"%U257", [] { S[209] = 0; write_eeprom(EE_CODEC_TYPE, 0); }, ERR, {}, {}, codec_law_stored(0)},
        {"%U2", nullptr, ERR, {}, {}},
        {"%X", nullptr, ERR, {}, {}},
        {"%Z", nullptr, ERR, {}, {}},
        // -C: the calling tone, where the country lets it be chosen.
        {"-C", [] { S[168] = 1; S[35] = 1; }, OK, {"S35: 1 -> 0"}, {}},
        {"-C1", [] { S[168] = 1; S[35] = 0; }, OK, {"S35: 0 -> 1"}, {}},
        {"-C0", [] { S[35] = 1; }, OK, {}, {}},
        {"-C2", [] { S[168] = 1; }, ERR, {}, {}},
    });
}

// An empty reply means that the line ends without a result of its own. The E1 and E0 behind &T
// would change S87 if they ran, so their empty change lists show that the rest of the line is
// dropped.
TEST_F(BackslashCommands, LoopTests) {
    // Builds a row's setup. With ec and mode left at 0 it describes the plain call in which &T3
    // and &T6 are accepted; a nonzero value in either makes &T3 fail.
    const auto state = [](std::uint32_t st, std::uint32_t ec = 0, std::uint32_t mode = 0) {
        return [st, ec, mode] {
            x_modem_state = st;
            x_modem_ec = ec;
            x_modem_mode = mode;
        };
    };
    // &T1 is refused on line and &T6 is refused when idle, while &T3 works in both states but
    // sends a different message and answers OK only on line.
    run({
        // &T0 ends a test; nothing behind &T runs.
        {"&T", nullptr, OK, {}, {to_dp(DP_MSG_V54_END)}},
        {"&T0E1", [] { S[87] = 0; }, OK, {}, {to_dp(DP_MSG_V54_END)}},
        {"&T0", state(7), "", {}, {to_dp(DP_MSG_V54_END)}},
        {"&T", state(9), "", {}, {to_dp(DP_MSG_V54_END)}},
        {"&T1E0", nullptr, "", {}, {to_dp(DP_MSG_ANALOG_LOOP)}},
        {"&T1", state(MODEM_ON_LINE), ERR, {}, {}},
        {"&T3", nullptr, "", {}, {to_dp(DP_MSG_DIGITAL_LOOP)}},
        {"&T3", state(MODEM_ON_LINE), OK, {}, {to_dp(DP_MSG_DIGITAL_LOOP_ONLINE)}},
        {"&T3", state(MODEM_ON_LINE, 1), ERR, {}, {}},
        {"&T3", state(MODEM_ON_LINE, 0, 1), ERR, {}, {}},
        {"&T6", state(MODEM_ON_LINE), "", {}, {to_dp(DP_MSG_REMOTE_LOOP), to_io(IO_MSG_ONLINE)}},
        {"&T6", nullptr, ERR, {}, {}},
        {"&T6", state(MODEM_ON_LINE, 2), ERR, {}, {}},
        {"&T2", nullptr, ERR, {}, {}},
        {"&T4", nullptr, ERR, {}, {}},
    });
    // OK is on its way before the digital loop starts.
    fresh();
    on_line();
    // Echo is off so that the OK is the only text in the log.
    S[87] = 0;
    type("AT&T3\r");
    // This reads the raw log because mail_sent() leaves out IO_MSG_TEXT, so the table above cannot
    // see where the OK falls among the other mails.
    EXPECT_EQ(rig::mail_log(), (std::vector<std::string>{to_io(IO_MSG_TEXT), to_dp(DP_MSG_DIGITAL_LOOP_ONLINE)}));
}

}  // namespace
