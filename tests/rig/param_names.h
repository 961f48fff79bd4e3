// Names for the cases of parameterised tests: readable, and the same at every
// run, so that test lists can be compared.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace rig {

// text as a test name: letters and digits kept, anything else an underscore.
inline std::string test_name(std::string_view text) {
    std::string name(text);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Names each case by its `name` field:
// INSTANTIATE_TEST_SUITE_P(Group, Suite, ::testing::Values(...), rig::ByName());
struct ByName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return test_name(info.param.name);
    }
};

}  // namespace rig
