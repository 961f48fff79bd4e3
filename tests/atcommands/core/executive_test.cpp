/*
 * Checks the low-level services that the rest of the controller builds on: elapsed-time
 * arithmetic, mail between tasks, start and reset order, text conversion and parity. The clock
 * tests drive a simulated clock by hand, so wraps and minute boundaries fall on exact
 * milliseconds. The mailbox tests put recorders in place of the tasks and compare one shared log
 * of "task:message" entries, which proves order as well as content. The text and parity tests call
 * plain functions, although parity also depends on the global register S19.
 */
#include <cstring>
#include <string>

#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "platform/nt/ntkern.h"
#include "tests/rig/rig.h"

using namespace modem;

namespace {

// The equalities in these tests need a clock that moves only when the test moves it, hence the
// read quantum of 0.
class ExactClock : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_read_quantum(0);
        ntsim::clock_set_ms(0);
    }
    // Only the quantum is put back; the virtual clock stays on at its last time, so a later test
    // must set its own start time.
    void TearDown() override { ntsim::clock_set_read_quantum(1); }
};

TEST_F(ExactClock, ElapsedTimeAcrossTheSixteenBitWrap) {
    // 65540 is 4 in 16 bits, and 4 - 65530 modulo 65536 is 10, so the wrap does no harm while the
    // result is cut to u16.
    ntsim::clock_set_ms(65536 + 4);
    EXPECT_EQ(static_cast<u16>(x_elapsed_time(65530)), 10);
    ntsim::clock_set_ms((1ULL << 32) + 4);
    EXPECT_EQ(x_current_time(), 4u);
    EXPECT_EQ(x_elapsed_time_long(0xFFFFFFFAu), 10u);
}

TEST_F(ExactClock, LongStampsAcrossAMinute) {
    ntsim::clock_set_ms(7000);
    x_start_minute_clock();
    // Five whole minutes pass and 59999 ms are left over. The stamp below packs the minute count
    // into its low 16 bits and that remainder, which stays under 60000, into the high 16.
    ntsim::clock_advance_ms(5 * 60000 + 59999);
    x_update_minute_clock();
    ASSERT_EQ(x_minute_count, 5);
    u32 stamp;
    x_set_current_time(&stamp);
    EXPECT_EQ(stamp, 5u | (59999u << 16));

    ntsim::clock_advance_ms(11);  // 10 ms into minute 6
    x_update_minute_clock();
    ASSERT_EQ(x_minute_count, 6);
    // The minute count went from 5 to 6, yet only 11 ms have passed, so the millisecond halves
    // must be compared too. The long time is coarser than milliseconds: 11 ms reads as 1 and,
    // below, 101 ms as 2.
    EXPECT_EQ(x_elapsed_minutes(stamp), 0);
    EXPECT_EQ(x_elapsed_long_time(stamp), 1);

    ntsim::clock_advance_ms(90);  // 100 ms into minute 6
    x_update_minute_clock();
    EXPECT_EQ(x_elapsed_long_time(stamp), 2);

    // Now 60100 ms have passed since the stamp. The counts differ by 2, but 99 is less than 59999,
    // so one minute is borrowed and the answer is 1.
    ntsim::clock_advance_ms(59999);  // 99 ms into minute 7
    x_update_minute_clock();
    EXPECT_EQ(x_elapsed_minutes(stamp), 1);
}

TEST_F(ExactClock, MinuteClockCarriesTheRemainder) {
    ntsim::clock_set_ms(100);
    x_start_minute_clock();
    ntsim::clock_advance_ms(3 * 60000 + 250);
    x_update_minute_clock();
    EXPECT_EQ(x_minute_count, 3);
    // The base advances by whole minutes, from 100 to 180100, and not to the current time. That
    // keeps the 250 ms left over, so another 59750 ms completes minute 4.
    EXPECT_EQ(x_minute_timer_long, 100u + 3 * 60000);
    ntsim::clock_advance_ms(59750);
    x_update_minute_clock();
    EXPECT_EQ(x_minute_count, 4);
}

TEST(Clock, SleepEndsOnTheVirtualClock) {
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_read_quantum(1);
    ntsim::clock_set_ms(1000);
    u32 before = x_current_time();
    x_sleep(5000);
    // Time may run past the request because the read quantum is not zero here, so only a lower
    // bound is checked.
    EXPECT_GE(x_current_time() - before, 5000u);
}

TEST(Mailbox, UnknownTaskCallsNothing) {
    rig::MailRecorder dp(TASK_DP), at(TASK_AT), io(TASK_IO);
    // The second argument is the task. The known ones are 1 to 3, so 4 and 0 lie just outside
    // either end, and the send returns 0.
    EXPECT_EQ(x_send_mail(7, 4, 0, 0), 0u);
    EXPECT_EQ(x_send_mail(7, 0, 0, 0), 0u);
    EXPECT_TRUE(dp.mails().empty() && at.mails().empty() && io.mails().empty());
}

TEST(Mailbox, ResetGoesToIoThenAtThenDp) {
    rig::MailRecorder dp(TASK_DP), at(TASK_AT), io(TASK_IO);
    rig::mail_log().clear();
    UART_reset();
    EXPECT_EQ(rig::mail_log(), (std::vector<std::string>{"3:1", "2:1", "1:1"}));
}

TEST(Mailbox, BackgroundTicksDpThenIo) {
    rig::MailRecorder dp(TASK_DP), io(TASK_IO);
    rig::mail_log().clear();
    UART_background();
    EXPECT_EQ(rig::mail_log(), (std::vector<std::string>{"1:2", "3:2"}));
}

TEST(UartInit, RunsItsStepsInOrderAndReportsTheDsp) {
    for (std::uint8_t started : {0, 1}) {
        rig::MailRecorder dp(TASK_DP), at(TASK_AT), io(TASK_IO);
        // Scripts the byte that dp answers to message 0; UART_init must return it unchanged.
        dp.script_result_byte(0, started);
        rig::mail_log().clear();
        S[137] = 99;
        EXPECT_EQ(UART_init(), started);
        // Initialise io, at and dp, then the line settings: the steps after
        // the DSP start run whether it started or not.
        EXPECT_EQ(rig::mail_log(), (std::vector<std::string>{"3:0", "2:0", "1:0", "3:3"}));
        EXPECT_EQ(dp.mails()[0].p2, 1u);
        EXPECT_EQ(x_modem_state, 0u);
        EXPECT_EQ(x_line_rate, 10u);
    }
}

TEST(Text, NumberConversions) {
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    // Hexadecimal output is padded to an even number of digits, so 5 gives "05" and 0xABC gives
    // "0ABC"; decimal is not padded. The return value is the length, and base 8 yields 0.
    EXPECT_EQ(at_itoa(5, buf, 16), 2);
    EXPECT_STREQ(buf, "05");
    EXPECT_EQ(at_itoa(0xABC, buf, 16), 4);
    EXPECT_STREQ(buf, "0ABC");
    EXPECT_EQ(at_itoa(65535, buf, 10), 5);  // printed, not left empty
    EXPECT_STREQ(buf, "65535");
    EXPECT_EQ(at_itoa(9, buf, 10), 1);
    EXPECT_STREQ(buf, "9");
    EXPECT_EQ(at_itoa(12, buf, 8), 0);
    EXPECT_EQ(at_dtoa(0xFFFFFFFFu, buf, 10), 10);
    EXPECT_STREQ(buf, "4294967295");
    EXPECT_EQ(at_dtoa(0x12345u, buf, 16), 6);
    EXPECT_STREQ(buf, "012345");
    EXPECT_EQ(at_dtoa(1000000000u, buf, 10), 10);

    std::memset(buf, 'z', sizeof buf);
    // Unlike at_itoa, htoa neither pads nor terminates, so the caller must use the returned
    // length.
    EXPECT_EQ(htoa(0, buf), 1);
    EXPECT_EQ(buf[0], '0');
    EXPECT_EQ(buf[1], 'z');  // no terminator
    EXPECT_EQ(htoa(0x12c, buf), 3);
    EXPECT_EQ(std::string(buf, 3), "12c");

    u16 v = 0;
    EXPECT_EQ(at_atoi("123X", &v, 10), 3);
    EXPECT_EQ(v, 123);
    // All five digits are consumed but the value wraps: 70000 - 65536 = 4464. In base 16 below,
    // the lower-case "a" ends the number.
    EXPECT_EQ(at_atoi("70000", &v, 10), 5);
    EXPECT_EQ(v, static_cast<u16>(70000));
    EXPECT_EQ(at_atoi("1Fa", &v, 16), 2);
    EXPECT_EQ(v, 0x1F);
    // With base 8 the return is 8 for a text of two characters, so it is a digit count only for
    // bases 10 and 16.
    EXPECT_EQ(at_atoi("12", &v, 8), 8);
    EXPECT_EQ(v, 0);
}

TEST(Text, SprintfPrintsTheOneArgumentInEveryConversion) {
    char buf[32];
    // Both conversions print the same 300, as decimal and as lower-case hexadecimal, and each adds
    // a space after it.
    modem::sprintf(buf, "%d,%x", 300);
    EXPECT_STREQ(buf, "300 ,12c ");
    modem::sprintf(buf, "<%c>", 'Q');
    EXPECT_STREQ(buf, "<Q >");
    modem::sprintf(buf, "50%", 7);  // a lone '%' at the end converts nothing
    EXPECT_STREQ(buf, "50");
}

TEST(Text, StringRoutines) {
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(x_strcpy_len(buf, "abc", 0), buf);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'z');
    // The result points at the terminator, which is written after the copied characters, so the
    // buffer needs room for the length plus one.
    char* end = x_strcpy_len(buf, "abcdef", 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(end, buf + 3);
    x_strcat(buf, "XY");
    EXPECT_STREQ(buf, "abcXY");
    EXPECT_EQ(x_strlen(buf), 5);
    EXPECT_EQ(x_strcmp("abc", "abc"), 0);
    EXPECT_GT(x_strcmp("ab\xF0", "ab\x10"), 0);  // bytes compare unsigned
    EXPECT_LT(x_strcmp("ab", "abc"), 0);
}

TEST(Parity, FollowsS19) {
    // 0x41 has two one bits, so odd parity (1) sets bit 7 and even parity (2) leaves it clear.
    // Setting 3 sets the bit, while 0 and 7 clear it.
    const std::pair<u8, u8> cases[] = {{1, 0xC1}, {2, 0x41}, {3, 0xC1}, {0, 0x41}, {7, 0x41}};
    for (auto [s19, expected] : cases) {
        S[19] = s19;
        EXPECT_EQ(x_parity(0x41), expected) << "S19=" << int(s19);
        EXPECT_EQ(x_parity(0xC1), expected) << "bit 7 of the input is ignored";
    }
    S[19] = 0;
    for (int c = 0; c < 128; ++c) {
        EXPECT_EQ(__builtin_popcount(x_odd_parity[static_cast<std::size_t>(c)]) % 2, 1);
        EXPECT_EQ(__builtin_popcount(x_even_parity[static_cast<std::size_t>(c)]) % 2, 0);
        EXPECT_EQ(x_odd_parity[static_cast<std::size_t>(c)] & 0x7F, c);
    }
}

}  // namespace
