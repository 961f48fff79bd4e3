// The dialling blacklist: recently failed numbers with their failure weight
// and the minute of their last failure, the country's redial rules, expiry
// and the listing.
#pragma once

#include <cstdint>

namespace modem {

inline constexpr int BLACKLIST_ENTRIES = 24;
inline constexpr int BLACKLIST_NUMBER = 20;  // dialable characters kept

struct dp_blacklist_entry {
    char number[BLACKLIST_NUMBER + 1];  // empty: a free entry
    std::uint32_t last_result;          // 1 failure, 3 failure after ringback
    std::uint8_t count;                 // failure weight
    std::uint32_t stamp;                // long time stamp of the last failure
};

extern dp_blacklist_entry dp_blacklist[BLACKLIST_ENTRIES];
extern char dialed_number[BLACKLIST_NUMBER + 1];
extern std::uint8_t dp_failures;
extern std::uint32_t dp_time_blacklisted;
// Entries whose failures put them under the delay rules; kept equal to the
// list by every change of it.
extern std::uint8_t dp_blacklist_calls;

// dp_search_list results beyond the indexes.
inline constexpr std::uint8_t BLACKLIST_NOT_FOUND = 255;
inline constexpr std::uint8_t BLACKLIST_FULL = 254;

void dp_init_blacklist();
std::uint8_t dp_filter_modifiers(const char* dial);
std::uint8_t dp_search_list(const char* number);
std::uint8_t dp_get_delay(std::uint8_t index);
bool dp_check_delay(std::uint8_t index);
bool dp_check_list(const char* dial);
// result: 0 success, 1 failure, 3 failure after ringback was heard.
void dp_update_blacklist(const char* dial, std::uint32_t result);
void dp_blacklist_periodic();
void dp_show_blacklist();

}  // namespace modem
