// The fuzz target's input function run in the ordinary suite: over its seed
// corpus and over pseudo-random streams built from Telnet's and RFC 2217's
// bytes, so that the sanitizer build checks the parser on every run.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(Rfc2217FuzzReplay, SeedCorpusRunsClean) {
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 3);
}

TEST(Rfc2217FuzzReplay, RandomStreamsOfProtocolBytesRunClean) {
    // Mostly the bytes that steer the parser, so that commands, options and
    // subnegotiations occur often.
    static constexpr std::uint8_t kAlphabet[] = {255, 255, 255, 250, 240, 251, 252, 253, 254, 44, 44, 0,
                                                 1,   3,   5,   7,   8,   9,   10,  11,  12,  13, 'A', '\r'};
    std::mt19937 random(2217);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kAlphabet) - 1);
    std::uniform_int_distribution<std::size_t> length(1, 600);
    std::uniform_int_distribution<int> any(0, 255);
    for (int run = 0; run < 3000; ++run) {
        std::vector<std::uint8_t> input(length(random));
        for (auto& b : input) b = any(random) < 32 ? static_cast<std::uint8_t>(any(random)) : kAlphabet[pick(random)];
        ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0) << "run " << run;
    }
}

}  // namespace
