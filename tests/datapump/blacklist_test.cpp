// The dialling blacklist: the redial rules, expiry, and the %B listing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datapump/blacklist.h"
#include "controller/datapump/dp_task.h"
#include "platform/nt/ntkern.h"
#include "tests/rig/rig.h"

namespace {

using namespace modem;

class Blacklist : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::clock_use_virtual(true);
        ntsim::clock_set_ms(1000);
        ntsim::clock_set_read_quantum(0);
        std::memset(S, 0, S_SIZE);
        S[3] = 13;
        S[4] = 10;
        S[137] = 25;
        S[161] = 1;    // blacklist on
        S[162] = 3;    // blacklisted at a weight of 3
        S[163] = 5;    // minutes of delay after a failure
        S[165] = 10;   // after a failure with ringback
        S[166] = 6;    // expiry in tens of minutes
        S[188] = 1;    // failures allowed before delays
        S[189] = 255;  // no bar on all dialling
        S[190] = 2;    // weight of a failure after ringback
        io = std::make_unique<rig::MailRecorder>(TASK_IO);
        dp_init_blacklist();
    }

    void TearDown() override {
        io.reset();
        ntsim::clock_set_read_quantum(1);
    }

    // Advances the clock as the data-pump task's ticks would see it.
    void minutes(double m) {
        ntsim::clock_advance_ms(static_cast<std::uint64_t>(m * 60000));
        x_update_minute_clock();
    }

    // The residual of a dial check: 0 when the call may go ahead.
    std::uint32_t check(const char* dial) {
        x_dial_residual = CALL_OK;
        return dp_check_list(dial) ? x_dial_residual : 0;
    }

    std::string listing() {
        dp_show_blacklist();
        return rig::escape(io->take_text());
    }

    std::unique_ptr<rig::MailRecorder> io;
};

TEST_F(Blacklist, FailuresFirstDelayThenBarANumber) {
    dp_update_blacklist("T5551", 1);
    EXPECT_EQ(check("T5551"), 0u) << "the first failure is allowed";
    dp_update_blacklist("T5551", 1);
    EXPECT_EQ(check("T5551"), 13u) << "delayed";
    minutes(5.1);
    EXPECT_EQ(check("T5551"), 0u) << "the delay has passed";
    dp_update_blacklist("T5551", 1);
    EXPECT_EQ(check("T5551"), 14u) << "blacklisted";
    minutes(30);
    EXPECT_EQ(check("T5551"), 14u);
    EXPECT_EQ(check("T5552"), 0u) << "other numbers may be dialled";
}

TEST_F(Blacklist, NumbersCompareByTheirFirst20DialableCharacters) {
    dp_update_blacklist("T55-1", 1);
    dp_update_blacklist("P551", 1);
    EXPECT_EQ(dp_blacklist[0].count, 2);
    EXPECT_STREQ(dp_blacklist[0].number, "551");
    EXPECT_EQ(dp_blacklist[1].number[0], '\0');

    dp_update_blacklist("T1234567890123456789012", 1);
    EXPECT_EQ(dp_search_list("12345678901234567890"), 1);
    dp_filter_modifiers("1234567890-1234567890-99");
    EXPECT_EQ(dp_search_list(dialed_number), 1);
    EXPECT_EQ(dp_search_list(""), BLACKLIST_NOT_FOUND);
}

TEST_F(Blacklist, SuccessFreesTheEntryAndAFullListRefusesNewNumbers) {
    dp_update_blacklist("5551", 1);
    dp_update_blacklist("5551", 0);
    EXPECT_EQ(dp_search_list("5551"), BLACKLIST_NOT_FOUND);

    for (int i = 0; i < BLACKLIST_ENTRIES; ++i) dp_update_blacklist(std::to_string(1000 + i).c_str(), 1);
    dp_update_blacklist("9999", 1);
    EXPECT_EQ(dp_search_list("9999"), BLACKLIST_FULL) << "not recorded";
    EXPECT_EQ(check("9999"), 15u);
    EXPECT_EQ(check("1000"), 0u);
}

TEST_F(Blacklist, GlobalBarAfterS189FailuresUntilExpiry) {
    S[189] = 2;
    dp_update_blacklist("5551", 1);
    dp_update_blacklist("5552", 1);
    EXPECT_EQ(check("5551"), 14u);
    EXPECT_EQ(listing(), "\\r\\nBlacklisted\\r\\n");
    // A number not in the list clears the count of failures and goes ahead.
    EXPECT_EQ(check("5553"), 0u);
    EXPECT_EQ(check("5551"), 0u);

    dp_update_blacklist("5551", 1);
    dp_update_blacklist("5552", 1);
    minutes(60);
    dp_blacklist_periodic();
    EXPECT_EQ(dp_failures, 0);
}

TEST_F(Blacklist, ListingGroupsEntriesWithTheTimeLeft) {
    S[166] = 255;  // never expires
    dp_update_blacklist("5551", 1);  // failed
    minutes(0.5);
    dp_update_blacklist("5552", 1);
    dp_update_blacklist("5552", 1);  // delayed 5 minutes
    dp_update_blacklist("5553", 3);
    dp_update_blacklist("5553", 3);  // blacklisted (weight 4)
    minutes(1.25);
    EXPECT_EQ(listing(),
              "\\r\\n"
              "Blacklisted:\\r\\n"
              "5553                          Forever\\r\\n"
              "Delayed:\\r\\n"
              "5552                          3:45 min\\r\\n"
              "Failed:\\r\\n"
              "5551\\r\\n");
}

TEST_F(Blacklist, ExpiryFreesEntriesAndTheTimeLeftNeverGoesBelowZero) {
    S[166] = 1;    // ten minutes
    S[163] = 30;   // a delay longer than the expiry
    dp_update_blacklist("5553", 1);
    dp_update_blacklist("5553", 1);
    dp_update_blacklist("5553", 1);
    dp_update_blacklist("5554", 1);
    minutes(12);
    dp_blacklist_periodic();
    EXPECT_EQ(dp_search_list("5554"), BLACKLIST_NOT_FOUND) << "expired";
    // Still in its delay, so kept, with its ten minutes long gone.
    EXPECT_EQ(listing(), "\\r\\nBlacklisted:\\r\\n5553                          0:1 min\\r\\n");
}

// An entry, and the bar on all dialling, expire in the minute their limit
// ends, not a minute later: in tens of minutes, or in minutes in country
// indexes 16 and 21.
TEST_F(Blacklist, EntriesExpireAtTheirMinute) {
    for (std::uint8_t country : {25, 16}) {
        SCOPED_TRACE(int(country));
        S[137] = country;
        S[166] = 2;
        S[189] = 1;
        const double limit = country == 16 ? 2 : 20;
        dp_init_blacklist();
        dp_update_blacklist("5551", 1);
        minutes(limit - 0.01);
        dp_blacklist_periodic();
        EXPECT_NE(dp_search_list("5551"), BLACKLIST_NOT_FOUND);
        EXPECT_EQ(dp_failures, 1);
        minutes(0.02);
        dp_blacklist_periodic();
        EXPECT_EQ(dp_search_list("5551"), BLACKLIST_NOT_FOUND);
        EXPECT_EQ(dp_failures, 0);
    }
}

TEST_F(Blacklist, DelayedEntriesKeepTheModemAwakeOnlyWhileListed) {
    std::uint8_t may_not_sleep = 0xEE;
    auto ask = [&] {
        dp_task(DP_MSG_MAY_SLEEP, reinterpret_cast<std::uintptr_t>(&may_not_sleep), 0);
        return may_not_sleep;
    };
    dp_update_blacklist("5551", 1);
    EXPECT_EQ(ask(), 0) << "one failure is allowed: no delay to time";
    dp_update_blacklist("5551", 0);
    EXPECT_EQ(dp_blacklist_calls, 0) << "an entry never delayed is not counted down";
    dp_update_blacklist("5552", 1);
    dp_update_blacklist("5552", 1);
    EXPECT_EQ(ask(), 1);
    minutes(61);
    dp_blacklist_periodic();
    EXPECT_EQ(dp_blacklist_calls, 0);
    EXPECT_EQ(ask(), 0);
}

}  // namespace
