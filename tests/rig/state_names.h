// Checks of a state machine's names: the names that traces and test failures
// print must tell the states apart.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace rig {

// Every number below `limit` that is a state has a name of its own; the
// numbers that are none print as "?".
template <typename State>
void expect_distinct_state_names(const char* (*name)(State), std::uint32_t limit) {
    std::map<std::string, std::uint32_t> seen;
    for (std::uint32_t n = 0; n < limit; ++n) {
        std::string text = name(static_cast<State>(n));
        EXPECT_FALSE(text.empty()) << "state " << n;
        if (text == "?") continue;
        auto [at, fresh] = seen.emplace(text, n);
        EXPECT_TRUE(fresh) << "states " << at->second << " and " << n << " are both \"" << text << "\"";
    }
    EXPECT_FALSE(seen.empty());
}

// What a state prints as in a failed comparison.
template <typename State>
std::string printed(State state) {
    std::ostringstream out;
    out << state;
    return out.str();
}

}  // namespace rig
