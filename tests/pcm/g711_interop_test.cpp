// The design's G.711 levels and code conversions against spandsp's G.711,
// an independent implementation used as a test peer only.
#include <gtest/gtest.h>

#include <spandsp.h>

#include "controller/pcm/constellation_tables.h"

namespace {

using namespace modem::pcm_tables;

// A positive magnitude index as a G.711 octet: mu-law inverts every bit,
// A-law the even bits (and marks the positive sign).
std::uint8_t mu_octet(int c) { return static_cast<std::uint8_t>(0xFF ^ c); }
std::uint8_t a_octet(int c) { return static_cast<std::uint8_t>(0xD5 ^ c); }

TEST(G711, LevelsAndConversionsMatchSpandsp) {
    for (int c = 0; c < 128; ++c) {
        const auto i = static_cast<std::size_t>(c);
        EXPECT_EQ(uI2LinTbl[i], ulaw_to_linear(mu_octet(c))) << c;
        EXPECT_EQ(aI2LinTable[i], alaw_to_linear(a_octet(c))) << c;
        EXPECT_EQ(mu_octet(c), linear_to_ulaw(uI2LinTbl[i]));
        EXPECT_EQ(a_octet(Mu2ATbl[i]), ulaw_to_alaw(mu_octet(c))) << "mu-law " << c;
        EXPECT_EQ(mu_octet(A2MuTbl[c]), alaw_to_ulaw(a_octet(c))) << "A-law " << c;
    }
}

}  // namespace
