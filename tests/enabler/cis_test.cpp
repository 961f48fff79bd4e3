// Reading the card's CIS through a mapped 4096-byte window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "enabler/cis.h"
#include "platform/nt/ntmm.h"
#include "sim/memory.h"
#include "testkit/rom_device.h"
#include "tests/enabler/machine.h"

namespace {

using enabler_test::join;
using enabler_test::manfid;
using enabler_test::tuple;
using enabler_test::vers1;
using kelmen::CisWindow;

// Base and length bound both the mapping made in SetUp and the address range checked by
// expect_reads_inside_window, so changing either moves both together.
constexpr std::uint64_t kPhysical = 0x80000000;
constexpr ULONG kLength = 4096;

// A ROM holding a CIS at the start of the window.
class Rom : public testkit::RomDevice {
public:
    Rom() : RomDevice(kPhysical, kLength) {}
};

// Each test gets its own ROM, mapped afresh. The tests change what the readers see by rewriting
// the ROM's bytes through load, so the mapping stays the same for the whole test.
class Cis : public ::testing::Test {
protected:
    void SetUp() override {
        ntsim::mm_reset();
        sim::mem_detach_all();
        sim::mem_attach(&rom);
        PHYSICAL_ADDRESS p;
        p.QuadPart = kPhysical;
        window = CisWindow{static_cast<UCHAR*>(MmMapIoSpace(p, kLength, MmNonCached)), kLength};
        // The log is emptied after the mapping is made, so it starts with the accesses of the test
        // itself.
        sim::mem_log().clear();
        sim::mem_log_enable(true);
    }
    void TearDown() override {
        sim::mem_log_enable(false);
        sim::mem_detach_all();
        ntsim::mm_reset();
    }
    // Places the bytes at offset (default: the start of the window).
    void load(const std::vector<std::uint8_t>& cis, std::size_t offset = 0) {
        // 0xFF is the end tuple's code, so a chain that steps past the supplied bytes meets an end
        // at once. The fill also wipes whatever an earlier load in the same test left behind.
        std::fill(rom.bytes.begin(), rom.bytes.end(), 0xFF);
        // Bytes beyond the window are cut off. The offset must not exceed kLength, because the
        // unsigned subtraction would wrap and the limit would vanish.
        std::copy_n(cis.begin(), std::min(cis.size(), kLength - offset), rom.bytes.begin() + static_cast<long>(offset));
    }
    // The ASSERTs leave only this helper, not the calling test. A caller that must stop on a
    // failure has to wrap the call, as the random test does.
    void expect_reads_inside_window() {
        EXPECT_EQ(ntsim::mm_stray_accesses(), 0u);
        for (const sim::MemAccess& a : sim::mem_log()) {
            ASSERT_GE(a.address, kPhysical);
            ASSERT_LT(a.address, kPhysical + kLength);
        }
    }

    Rom rom;
    CisWindow window{};
};

TEST_F(Cis, TupleSearch) {
    // Each tuple takes two bytes plus its body: the first spans offsets 0 to 3, the empty one 4 to
    // 5, and code 0x20 starts at 6. Were code 0 treated as a single byte without a link, the
    // search would go out of step.
    load(join({tuple(0x01, {1, 2}), tuple(0x00, {}), tuple(0x20, {5, 1, 0x81, 0x10, 0x82}), {0xFF}}));
    ULONG at = 0;
    EXPECT_EQ(kelmen::CISReadTuple(0, window, 0, 0xFF, &at), 1) << "any tuple: the first";
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(kelmen::CISReadTuple(0, window, 0, 0x20, &at), 1) << "code 0 is a tuple with a link byte";
    EXPECT_EQ(at, 6u);
    EXPECT_EQ(kelmen::CISReadTuple(0, window, 0, 0x15, &at), 0);
    EXPECT_EQ(kelmen::CISReadTuple(2, window, 0, 0x20, &at), -2);

    // 256 tuples before the wanted one.
    std::vector<std::uint8_t> many;
    // These take 512 bytes, well inside the window, so the -1 below comes from the limit on tuples
    // looked at and not from the window's end. It differs from 0, the answer for a chain that
    // ended without a match.
    for (int i = 0; i < 256; ++i) many.insert(many.end(), {0x01, 0x00});
    load(join({many, manfid(0x0105, 0x81, 0x1082), {0xFF}}));
    EXPECT_EQ(kelmen::CISReadTuple(0, window, 0, 0x20, &at), -1);
    // Dropping the last two bytes removes one filler tuple, which leaves 255 before the wanted
    // one.
    load(join({std::vector<std::uint8_t>(many.begin(), many.end() - 2), manfid(0x0105, 0x81, 0x1082), {0xFF}}));
    EXPECT_EQ(kelmen::CISReadTuple(0, window, 0, 0x20, &at), 1) << "the 256th tuple is still looked at";

    // Selector 1: every other byte.
    std::vector<std::uint8_t> wide;
    // Byte n of the CIS lands at window offset 2n, with a zero after it.
    for (std::uint8_t b : join({tuple(0x01, {9}), manfid(0x0105, 0x81, 0x1082), {0xFF}})) wide.insert(wide.end(), {b, 0});
    load(wide);
    USHORT manf = 0;
    USHORT card = 0;
    EXPECT_EQ(kelmen::CISReadManfIDRev(1, window, 0, &manf, &card), 1);
    EXPECT_EQ(manf, 0x0105);
    expect_reads_inside_window();
}

TEST_F(Cis, IdentityFields) {
    // The function extension of type 2 stands before the one of type 4, so a reader that took the
    // first code 0x22 would return the 9s.
    load(join({vers1({"Mirsol", "CardBus Modem", "ABCDEFGHIJKLMNOPQRST"}), manfid(0x0105, 0x81, 0x1082),
               tuple(0x88, {0xDE, 0xAD, 0xBE, 0xEF}), tuple(0x22, {2, 6, 9, 9, 9, 9, 9, 9}),
               tuple(0x22, {4, 6, 0x00, 0x60, 0x8C, 0x12, 0x34, 0x56}), tuple(0x44, {0x00, 0x60, 0x21, 0x2A}),
               {0xFF}}));
    USHORT manf = 0;
    USHORT card = 0;
    USHORT type = 0;
    EXPECT_EQ(kelmen::CISReadManfIDRev(0, window, 0, &manf, &card), 1);
    EXPECT_EQ(kelmen::CISReadBrevonType(0, window, 0, &type), 1);
    EXPECT_EQ(manf, 0x0105);
    EXPECT_EQ(card, 0x81);
    EXPECT_EQ(type, 0x1082);

    UCHAR model[16];
    // The fill is not zero, so a missing terminator cannot be hidden by memory that happened to be
    // clear.
    std::memset(model, 0xAA, sizeof model);
    EXPECT_EQ(kelmen::CISReadBrevonModel(0, window, 0, model), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(model), "ABCDEFGHIJKLMNO") << "15 characters and a zero";

    UCHAR serial[4];
    EXPECT_EQ(kelmen::CISReadSerialNumber(0, window, 0, serial), 1);
    EXPECT_EQ(serial[3], 0xEF);

    UCHAR node[6];
    EXPECT_EQ(kelmen::CISReadNodeAddress(0, window, 0, node), 1);
    EXPECT_EQ(std::vector<UCHAR>(node, node + 6), (std::vector<UCHAR>{0x00, 0x60, 0x8C, 0x12, 0x34, 0x56}))
        << "the function extension of type 4, not the one of type 2";

    UCHAR date[3];
    UCHAR time[3];
    EXPECT_EQ(kelmen::CISReadManfDate(0, window, 0, date, time), 1);
    // The date and time are little-endian packed words. 0x2A21 >> 9 gives 21, with month 1 and day
    // 1 in the lower bits; 0x6000 >> 11 gives hour 12. Year and hour come last in their arrays.
    EXPECT_EQ(std::vector<UCHAR>(date, date + 3), (std::vector<UCHAR>{1, 1, 21}));
    EXPECT_EQ(std::vector<UCHAR>(time, time + 3), (std::vector<UCHAR>{0, 0, 12}));
    expect_reads_inside_window();
}

// Malformed chains: each reader answers without reading outside the window
// or past a tuple's body.
TEST_F(Cis, MalformedChains) {
    // The expected answers tell two failures apart: 0 when no matching tuple was found, -1 when
    // one was found but its body is unusable. The offset is both where the bytes are placed and
    // where the readers start.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> cis;
        std::size_t offset;
        int manf;   // CISReadManfIDRev
        int model;  // CISReadBrevonModel
        int node;   // CISReadNodeAddress
    };
    std::vector<std::uint8_t> near_end = manfid(0x0105, 0x81, 0x1082);
    // Loaded at kLength - 10, the body starts at 4088 and would end at 4128, 32 bytes beyond the
    // window.
    near_end[1] = 40;  // the body would run past the window
    std::vector<std::uint8_t> endless(kLength, 0x01);  // 16 tuples of 256 bytes and no end tuple
    // Link 0xFE is 254, and with the two header bytes each step is 256. Sixteen steps reach
    // exactly 4096, far below the limit of 256 tuples, so only the window's end can stop the
    // search.
    for (std::size_t at = 1; at < endless.size(); at += 256) endless[at] = 0xFE;
    const Case cases[] = {
        {"empty CIS", {0xFF}, 0, 0, 0, 0},
        {"manufacturer tuple too short for its fields", join({tuple(0x20, {5, 1}), {0xFF}}), 0, -1, 0, 0},
        {"a version string runs into 0xFF", join({tuple(0x15, {5, 0, 'a', 0, 'b', 0xFF}), {0xFF}}), 0, 0, -1, 0},
        {"only two version strings", join({vers1({"a", "b"}), {0xFF}}), 0, 0, -1, 0},
        {"version strings without their zero", join({tuple(0x15, {5, 0, 'a', 'b', 'c'}), {0xFF}}), 0, 0, -1, 0},
        {"no end tuple: the chain runs off the window", endless, 0, 0, 0, 0},
        {"a tuple reaching past the window", near_end, kLength - 10, 0, 0, 0},
        {"code byte in the last byte", {0x20}, kLength - 1, 0, 0, 0},
        {"node address tuple too short", join({tuple(0x89, {1, 2, 3}), {0xFF}}), 0, 0, 0, -1},
        {"function extension with link 0xFF", join({{0x22, 0xFF}, std::vector<std::uint8_t>(255, 0)}), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.cis, c.offset);
        // A marker value shows whether a failing reader wrote to its output.
        USHORT manf = 0x5A5A;
        USHORT card = 0x5A5A;
        UCHAR model[16] = {};
        UCHAR node[6] = {};
        EXPECT_EQ(kelmen::CISReadManfIDRev(0, window, static_cast<ULONG>(c.offset), &manf, &card), c.manf);
        if (c.manf != 1) {
            EXPECT_EQ(manf, 0x5A5A) << "nothing stored";
        }
        EXPECT_EQ(kelmen::CISReadBrevonModel(0, window, static_cast<ULONG>(c.offset), model), c.model);
        EXPECT_EQ(kelmen::CISReadNodeAddress(0, window, static_cast<ULONG>(c.offset), node), c.node);
    }
    // Nothing clears the log between cases, so this one check covers the reads of all of them.
    expect_reads_inside_window();
}

// Random chains: every reader ends, stays in the window and leaves the model
// text terminated.
TEST_F(Cis, RandomChainsStayInsideTheWindow) {
    // The fixed seed makes every run use the same chains, so a failure can be repeated.
    std::mt19937 rng(20240607);
    const UCHAR codes[] = {0x15, 0x20, 0x22, 0x44, 0x88, 0x89, 0x01, 0x00};
    for (int round = 0; round < 400; ++round) {
        std::vector<std::uint8_t> cis(kLength);
        for (auto& b : cis) b = static_cast<std::uint8_t>(rng());
        // Bias toward the wanted codes and short links so chains go deep.
        for (std::size_t at = rng() % 8; at + 1 < cis.size(); at += 2 + cis[at + 1]) {
            cis[at] = codes[rng() % std::size(codes)];
            // The loop's step reads this new link, so tuples are 2 to 25 bytes apart.
            cis[at + 1] = static_cast<std::uint8_t>(rng() % 24);
            // Type 4 in the first body byte lets a function extension pass for a node address.
            // With link 0 this byte is the next tuple's code, which the next pass overwrites.
            if (rng() % 4 == 0 && at + 2 < cis.size()) cis[at + 2] = 4;
        }
        load(cis);
        // The start often falls inside a tuple's body, so the readers also take body bytes for
        // codes and links.
        const auto start = static_cast<ULONG>(rng() % kLength);
        USHORT a, b;
        UCHAR model[16];
        UCHAR bytes[6];
        UCHAR date[3];
        for (UCHAR selector : {0, 1}) {
            kelmen::CISReadManfIDRev(selector, window, start, &a, &b);
            kelmen::CISReadBrevonType(selector, window, start, &a);
            std::memset(model, 0xAA, sizeof model);
            // The terminator is required only when the reader reports success; after another
            // answer the buffer's contents are not checked.
            if (kelmen::CISReadBrevonModel(selector, window, start, model) == 1) {
                ASSERT_NE(std::memchr(model, 0, sizeof model), nullptr);
            }
            kelmen::CISReadSerialNumber(selector, window, start, bytes);
            kelmen::CISReadNodeAddress(selector, window, start, bytes);
            kelmen::CISReadManfDate(selector, window, start, date, bytes);
        }
        // The wrapper turns a failure inside the helper into the end of this test, instead of
        // letting the remaining rounds run on.
        ASSERT_NO_FATAL_FAILURE(expect_reads_inside_window());
        sim::mem_log().clear();
    }
}

}  // namespace
