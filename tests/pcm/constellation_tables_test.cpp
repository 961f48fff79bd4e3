// The design's fixed tables against the values quoted for them and their
// defining relations.
#include <gtest/gtest.h>

#include "controller/pcm/constellation_tables.h"

namespace {

using namespace modem::pcm_tables;

// Checks the fixed level, decision and power tables in two ways: single entries against quoted
// numbers, and whole ranges against the order or equality that ties one table to another. A wrong
// entry between the quoted ones shows up only if it breaks such a relation.
TEST(DesignTables, QuotedValuesAndRelations) {
    EXPECT_EQ(uLin[0], 396);
    EXPECT_EQ(uLin[63], 7932);
    EXPECT_EQ(uLin[64], 8316);
    EXPECT_EQ(sMuLin[0], 412);
    EXPECT_EQ(sMuLin[63], 8124);
    EXPECT_EQ(sMuLinB[0], 940);
    EXPECT_EQ(sMuLinB[55], 5308);
    // The 64 entries repeat codes 32 to 95 of the full tables, so entry 0 is code 32.
    for (int h = 0; h < 64; ++h) {
        EXPECT_EQ(uLin[static_cast<std::size_t>(h)], uI2LinTbl[static_cast<std::size_t>(32 + h)]);
        EXPECT_EQ(sMuLin[static_cast<std::size_t>(h)], uSTbl[static_cast<std::size_t>(32 + h)]) << "one set of mu-law decisions";
    }
    for (std::size_t i = 1; i < 56; ++i) EXPECT_LT(sMuLinB[i - 1], sMuLinB[i]);
    // Every third half-step decision level lies just above a half-step point.
    EXPECT_EQ(sMuLinB[1], (956 + 988) / 2);

    const std::pair<int, int> a_law[] = {{80, 4224}, {96, 8448}, {98, 9472}, {102, 11520},
                                         {104, 12544}, {106, 13568}, {110, 15616}};
    for (auto [c, v] : a_law) EXPECT_EQ(aI2LinTable[static_cast<std::size_t>(c)], v) << c;
    EXPECT_EQ(uI2LinTbl[127], 32124);
    EXPECT_EQ(aI2LinTable[127], 32256);
    // Each decision level lies strictly between its own code's level and the next one's, which
    // also proves the levels rise. Code 127 has no successor, hence the guard.
    for (std::size_t c = 0; c < 128; ++c) {
        EXPECT_GT(uSTbl[c], uI2LinTbl[c]);
        EXPECT_GT(aSTbl[c], aI2LinTable[c]);
        if (c < 127) {
            EXPECT_LT(uSTbl[c], uI2LinTbl[c + 1]);
            EXPECT_LT(aSTbl[c], aI2LinTable[c + 1]);
        }
    }

    // These are squared levels, 15124 * 15124 = 228735376, and each step down is about 0.5 dB.
    // Entries from 32 on are the A-law half.
    EXPECT_EQ(PowDev[0], 228735376);
    EXPECT_EQ(PowDev[1], 203804176);
    EXPECT_EQ(PowDev[2], 181710400);
    EXPECT_EQ(PowDev[3], 161900176);
    for (std::size_t k = 1; k < 32; ++k) {
        EXPECT_LT(PowDev[k], PowDev[k - 1]);
        EXPECT_LT(PowDev[32 + k], PowDev[32 + k - 1]);
        EXPECT_GT(PowDev[32 + k], PowDev[k]) << "the A-law 0 dBm0 level lies a little higher";
    }

    // The table is read from index 1, this list from 0.
    const int counts[] = {6, 7, 8, 8, 9, 11, 12, 13, 15, 16, 18, 21, 23, 26, 29, 32, 36, 41, 46, 51, 58, 64, 72, 81, 91};
    for (int k = 1; k <= 25; ++k) EXPECT_EQ(least_largest_count[static_cast<std::size_t>(k)], counts[k - 1]) << k;
}

}  // namespace
