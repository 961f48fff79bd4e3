// The dialling blacklist. Times are minutes of the minute clock; the country
// block of S holds the rules (S161-S166, S188-S190).
#include "controller/datapump/blacklist.h"
#include "controller/core/reset.h"

#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/datapump/dp_internal.h"

namespace modem {

// Refuses or delays redialling of numbers that failed before, by the limits held in S.
// dp_check_list judges a dial string before the call and dp_update_blacklist records the outcome
// afterwards; both reduce the string to the shared dialed_number, which dp_search_list then looks
// up. A separate count, dp_failures, bars calls after too many failures in a row.
// dp_blacklist_periodic frees what has expired, and dp_init_blacklist must run first because the
// stamps need the minute clock.
dp_blacklist_entry dp_blacklist[BLACKLIST_ENTRIES];
char dialed_number[BLACKLIST_NUMBER + 1];
std::uint8_t dp_failures;
std::uint32_t dp_time_blacklisted;
std::uint8_t dp_blacklist_calls;

namespace {

bool used(const dp_blacklist_entry& e) { return e.number[0] != '\0'; }

// Under these two values of S[137] an entry keeps the stamp of its first failure, and S[166]
// counts single minutes. Otherwise each failure renews the stamp and S[166] counts tens of
// minutes.
bool keeps_first_stamp() { return S[137] == 16 || S[137] == 21; }

// Expiry in minutes.
std::uint16_t expiry_minutes() {
    // S[166] = 6 gives 6 minutes or 60; the largest product used, 2540, fits the 16-bit result.
    return keeps_first_stamp() ? S[166] : static_cast<std::uint16_t>(S[166] * 10u);
}

// 255 in S[189] switches this bar off.
bool global_bar() { return S[189] != 255 && dp_failures >= S[189]; }

// The entries under the delay rules: every one whose failures passed the
// allowed count, until it is freed.
void recount() {
    std::uint8_t n = 0;
    for (const dp_blacklist_entry& e : dp_blacklist) {
        // The comparison is strict, as in dp_check_delay: with S[188] = 2, the third failure of
        // weight 1 is the first to count.
        if (used(e) && e.count > S[188]) ++n;
    }
    dp_blacklist_calls = n;
}

void free_entry(dp_blacklist_entry& e) {
    // The empty number alone marks the entry as free.
    e.number[0] = '\0';
    e.last_result = 0;
    e.count = 0;
    e.stamp = 0;
}

// Only the first 20 characters count, which is also where dp_filter_modifiers cuts a number.
bool same_number(const char* a, const char* b) {
    for (int i = 0; i < BLACKLIST_NUMBER; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

// The listing's text, sent a line at a time.
class Listing {
public:
    void add(const char* text) {
        while (*text) add(*text++);
    }
    void add(char c) {
        // Characters past the 64th are dropped, so column in pad_to must not exceed 64 or its loop
        // would never end.
        if (n_ < sizeof line_) line_[n_++] = c;
    }
    void add_number(std::uint32_t v) {
        char digits[11];
        u16 count = at_dtoa(v, digits, 10);
        for (u16 i = 0; i < count; ++i) add(digits[i]);
    }
    void pad_to(std::size_t column) {
        while (n_ < column) add(' ');
    }
    void end_line() {
        add(static_cast<char>(S[3]));
        add(static_cast<char>(S[4]));
        dp_send_text(line_, static_cast<std::uint16_t>(n_));
        n_ = 0;
    }

private:
    char line_[64];
    std::size_t n_ = 0;
};

// "m:s min": the minutes and seconds left of a wait of total minutes since
// stamp; an entry whose wait has passed shows no time left.
void add_remaining(Listing& out, std::uint32_t stamp, std::uint16_t total) {
    // The upper half of a stamp is the millisecond within the minute. With total 10, 3 minutes
    // elapsed, stamp_ms 50000 and now_ms 20000, the minutes are 10 - 3 - 1 = 6 and the rest 30000
    // ms, printed as "6:30 min".
    std::uint16_t stamp_ms = static_cast<std::uint16_t>(stamp >> 16);
    std::uint16_t now_ms = static_cast<std::uint16_t>(x_elapsed_time(x_minute_timer));
    int minutes = static_cast<int>(total) - static_cast<int>(x_elapsed_minutes(stamp));
    if (stamp_ms != now_ms) --minutes;
    std::uint32_t rest_ms = now_ms <= stamp_ms ? stamp_ms - now_ms : 60000u - (now_ms - stamp_ms);
    std::uint32_t seconds = rest_ms / 1000u;
    if (minutes < 0) {
        minutes = 0;
        seconds = 0;
    }
    // A wait that is over, or has less than a second left, prints as 0:1.
    if (minutes == 0 && seconds == 0) seconds = 1;
    out.add_number(static_cast<std::uint32_t>(minutes));
    out.add(':');
    out.add_number(seconds);
    out.add(" min");
}

}  // namespace

void dp_init_blacklist() {
    for (dp_blacklist_entry& e : dp_blacklist) free_entry(e);
    dp_failures = 0;
    dp_blacklist_calls = 0;
    x_start_minute_clock();
}

// Keeps digits, *, # and capital A to D: "T9,555-0123" becomes "95550123" and returns 8. The
// result overwrites dialed_number.
std::uint8_t dp_filter_modifiers(const char* dial) {
    std::uint8_t n = 0;
    for (; *dial && n < BLACKLIST_NUMBER; ++dial) {
        char c = *dial;
        if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')) dialed_number[n++] = c;
    }
    dialed_number[n] = '\0';
    return n;
}

std::uint8_t dp_search_list(const char* number) {
    // An empty number is answered before the table is scanned, so it does not report a full list.
    if (number[0] == '\0') return BLACKLIST_NOT_FOUND;
    bool full = true;
    for (std::uint8_t i = 0; i < BLACKLIST_ENTRIES; ++i) {
        if (!used(dp_blacklist[i])) {
            full = false;
        } else if (same_number(dp_blacklist[i].number, number)) {
            return i;
        }
    }
    // Both codes lie above the last index, so callers test for a hit with index <
    // BLACKLIST_ENTRIES.
    return full ? BLACKLIST_FULL : BLACKLIST_NOT_FOUND;
}

std::uint8_t dp_get_delay(std::uint8_t index) {
    // The delay in minutes depends on how the last call failed; any other result gives no delay.
    switch (dp_blacklist[index].last_result) {
        case 1: return S[163];
        case 3: return S[165];
        default: return 0;
    }
}

bool dp_check_delay(std::uint8_t index) {
    const dp_blacklist_entry& e = dp_blacklist[index];
    if (e.count <= S[188]) return false;
    return x_elapsed_minutes(e.stamp) < dp_get_delay(index);
}

bool dp_check_list(const char* dial) {
    dp_filter_modifiers(dial);
    std::uint8_t index = dp_search_list(dialed_number);
    bool listed = index < BLACKLIST_ENTRIES;
    // A number not in the list clears the count of consecutive failures.
    if (!listed) dp_failures = 0;
    // This test follows the reset above, so with S[189] above 0 only a listed number can meet this
    // bar.
    if (global_bar()) {
        x_dial_residual = CALL_BLACKLISTED;
        return true;
    }
    // A new number is refused while no entry is free, since its failure could not be recorded.
    if (index == BLACKLIST_FULL) {
        x_dial_residual = CALL_BLACKLIST_FULL;
        return true;
    }
    if (!listed) return false;
    // Tested before the delay, so a number under both rules is reported as blacklisted.
    if (dp_blacklist[index].count >= S[162]) {
        x_dial_residual = CALL_BLACKLISTED;
        return true;
    }
    if (dp_check_delay(index)) {
        x_dial_residual = CALL_DELAYED;
        return true;
    }
    return false;
}

void dp_update_blacklist(const char* dial, std::uint32_t result) {
    if (S[189] != 255) {
        if (result == 0) {
            dp_failures = 0;
        } else if (++dp_failures == S[189]) {
            x_set_current_time(&dp_time_blacklisted);
        }
    }
    // The run of failures is counted before this return, so even a string without dialable
    // characters affects it.
    if (dp_filter_modifiers(dial) == 0) return;
    std::uint8_t index = dp_search_list(dialed_number);
    std::uint8_t weight = result == 3 ? S[190] : 1;
    if (index < BLACKLIST_ENTRIES) {
        dp_blacklist_entry& e = dp_blacklist[index];
        if (result == 0) {
            free_entry(e);
        } else {
            e.last_result = result;
            e.count = static_cast<std::uint8_t>(e.count + weight);
            if (!keeps_first_stamp()) x_set_current_time(&e.stamp);
        }
    } else if (result != 0) {
        // The first free entry takes the number; with none free the failure leaves no entry.
        for (dp_blacklist_entry& e : dp_blacklist) {
            if (used(e)) continue;
            for (int i = 0; i <= BLACKLIST_NUMBER; ++i) e.number[i] = dialed_number[i];
            e.last_result = result;
            e.count = weight;
            x_set_current_time(&e.stamp);
            break;
        }
    }
    recount();
}

void dp_blacklist_periodic() {
    if (S[166] == 255) return;
    std::uint16_t limit = expiry_minutes();
    if (global_bar() && x_elapsed_minutes(dp_time_blacklisted) >= limit) dp_failures = 0;
    for (std::uint8_t i = 0; i < BLACKLIST_ENTRIES; ++i) {
        dp_blacklist_entry& e = dp_blacklist[i];
        // An entry still under its delay stays even past the expiry limit, because freeing it
        // would end the delay early.
        if (used(e) && !dp_check_delay(i) && x_elapsed_minutes(e.stamp) >= limit) free_entry(e);
    }
    recount();
}

void dp_show_blacklist() {
    Listing out;
    out.end_line();
    if (global_bar()) {
        out.add("Blacklisted");
        out.end_line();
        return;
    }
    enum Group { BLACKLISTED, DELAYED, FAILED };
    auto group_of = [](std::uint8_t i) {
        if (dp_blacklist[i].count >= S[162]) return BLACKLISTED;
        return dp_check_delay(i) ? DELAYED : FAILED;
    };
    static constexpr const char* kHeaders[3] = {"Blacklisted:", "Delayed:", "Failed:"};
    // One pass over the table for each group, with the header printed only once a member is found.
    for (int g = BLACKLISTED; g <= FAILED; ++g) {
        bool header = false;
        for (std::uint8_t i = 0; i < BLACKLIST_ENTRIES; ++i) {
            const dp_blacklist_entry& e = dp_blacklist[i];
            if (!used(e) || group_of(i) != g) continue;
            if (!header) {
                out.add(kHeaders[g]);
                out.end_line();
                header = true;
            }
            out.add(e.number);
            if (g != FAILED) {
                out.pad_to(30);
                // Up to S[188] failures no wait applies, so no time is printed. Beyond that, a
                // blacklisted number waits for its expiry and a delayed one for its redial delay.
                if (e.count > S[188]) {
                    if (g == BLACKLISTED && S[166] == 255) {
                        out.add("Forever");
                    } else {
                        add_remaining(out, e.stamp, g == BLACKLISTED ? expiry_minutes() : dp_get_delay(i));
                    }
                }
            }
            out.end_line();
        }
    }
}

// Every global of this file back to its value at program start.
void blacklist_reset_globals() {
    reset_value(dp_blacklist);
    reset_value(dialed_number);
    reset_value(dp_failures);
    reset_value(dp_time_blacklisted);
    reset_value(dp_blacklist_calls);
}

}  // namespace modem
