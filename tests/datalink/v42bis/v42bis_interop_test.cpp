// Our V.42bis against spandsp's, both ways.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>

#include "testkit/spandsp_peer.h"
#include "testkit/v42bis_fixtures.h"

namespace {

using v42::Bytes;
using namespace modem;

// Runs the same data through our V.42bis codec and a spandsp peer and expects it back unchanged,
// with either side as encoder. The parameterized fixture covers dictionary size N2, string length
// N7 and kind of data; separate tests cover the compression ratio, a mode change after a flush,
// and a restart after an error. Our codec keeps its state in global v42bis_ variables, so a
// session has to be started afresh with the same N2 and N7 as the peer it talks to.
enum class Data { Text, Random, EscapeDense };

// Loads the sample once and hands out a reference to it. It can be empty, in which case the tests
// skip.
const Bytes& text() {
    static const Bytes t = v42::english_text();
    return t;
}

// Large enough for every dictionary size to fill and be recycled many times.
Bytes make(Data kind) {
    switch (kind) {
        case Data::Text: return text();
        case Data::Random: return v42::random_bytes(60000, 7);
        case Data::EscapeDense: return v42::escape_dense(text(), 60000, 11);
    }
    return {};
}

// The computer's data arrives in bursts of 1 to 300 characters; the sender
// flushes when a burst is used up, so every burst must come out complete.
std::vector<std::size_t> bursts(std::size_t total, unsigned seed) {
    // The fixed seed makes a failing burst repeatable. The result holds end offsets, not lengths.
    std::mt19937 gen(seed);
    std::vector<std::size_t> ends;
    for (std::size_t pos = 0; pos < total;) {
        // Each step is 1 to 300, cut at the total: from 400 of 500, a step of 250 ends at 500 and
        // stops the loop.
        pos = std::min(total, pos + 1 + gen() % 300);
        ends.push_back(pos);
    }
    return ends;
}

using Param = std::tuple<std::uint16_t, std::uint8_t, Data>;

class V42bisInterop : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        // The text is checked for every kind of data, so Random is skipped too when there is no
        // sample.
        if (text().empty()) GTEST_SKIP() << "no English text sample on this system";
        std::tie(n2, n7, kind) = GetParam();
        data = make(kind);
        v42::start(n2, n7);
    }

    std::uint16_t n2 = 0;
    std::uint8_t n7 = 0;
    Data kind = Data::Text;
    Bytes data;
};

TEST_P(V42bisInterop, OursToSpandsp) {
    v42::SpandspPeer peer(n2, n7);
    v42::Sender tx;
    std::size_t pos = 0, sent_frames = 0;
    for (std::size_t end : bursts(data.size(), n2 + n7)) {
        tx.send(&data[pos], end - pos);
        tx.flush();
        pos = end;
        // The sender keeps its old frames, so the index lives across bursts and each frame reaches
        // the peer once, in order.
        for (; sent_frames < tx.frames.size(); ++sent_frames)
            peer.decompress(tx.frames[sent_frames].data(), tx.frames[sent_frames].size());
        peer.decompress_flush();
        // The count is cumulative: a character held back by either side shows at its own burst,
        // not only at the end.
        ASSERT_EQ(peer.decompressed.size(), pos) << "burst ending at " << pos << " not delivered whole";
    }
    EXPECT_FALSE(tx.oversize);
    EXPECT_TRUE(peer.decompressed == data);
    EXPECT_EQ(v42bis_EnDictFull, 1) << "the dictionary was never recycled";
}

TEST_P(V42bisInterop, SpandspToOurs) {
    for (int mode : {V42BIS_COMPRESSION_MODE_DYNAMIC, V42BIS_COMPRESSION_MODE_ALWAYS}) {
        SCOPED_TRACE(mode == V42BIS_COMPRESSION_MODE_DYNAMIC ? "dynamic" : "always compressed");
        // The previous mode left our decoder with a filled dictionary, while the new peer begins
        // with an empty one.
        v42::start(n2, n7);
        v42::SpandspPeer peer(n2, n7, mode);
        Bytes got;
        std::size_t pos = 0, taken_frames = 0;
        for (std::size_t end : bursts(data.size(), n2 * n7)) {
            peer.compress(&data[pos], end - pos);
            peer.compress_flush();
            pos = end;
            // Decoded characters are appended to got, which is why its size can be compared with
            // pos below.
            for (; taken_frames < peer.compressed_frames.size(); ++taken_frames)
                ASSERT_TRUE(v42::receive(peer.compressed_frames[taken_frames], got)) << "decoding error";
            ASSERT_EQ(got.size(), pos) << "burst ending at " << pos << " not delivered whole";
        }
        EXPECT_TRUE(got == data);
        EXPECT_EQ(v42bis_DeDictFull, 1) << "the dictionary was never recycled";
    }
}

// Builds names such as N2_512_N7_6_Text. googletest accepts only letters, digits and underscores
// here, and kinds must stay in the order of Data.
std::string case_name(const ::testing::TestParamInfo<Param>& param) {
    static const char* const kinds[] = {"Text", "Random", "EscapeDense"};
    return "N2_" + std::to_string(std::get<0>(param.param)) + "_N7_" + std::to_string(std::get<1>(param.param)) +
           "_" + kinds[static_cast<int>(std::get<2>(param.param))];
}

INSTANTIATE_TEST_SUITE_P(Configurations, V42bisInterop,
                         ::testing::Combine(::testing::Values(512, 1024, 2048), ::testing::Values(6, 32),
                                            ::testing::Values(Data::Text, Data::Random, Data::EscapeDense)),
                         case_name);

// English text compresses as well as spandsp compresses it, within 2%.
TEST(V42bisRatio, EnglishTextWithinTwoPercentOfSpandsp) {
    const Bytes& t = text();
    if (t.empty()) GTEST_SKIP() << "no English text sample on this system";
    for (std::uint16_t n2 : {512, 1024, 2048}) {
        v42::start(n2, 32);
        v42::Sender tx;
        tx.send(t.data(), t.size());
        tx.flush();
        v42::SpandspPeer peer(n2, 32);
        peer.compress(t.data(), t.size());
        peer.compress_flush();
        std::size_t theirs = 0;
        for (const auto& f : peer.compressed_frames) theirs += f.size();
        // Below 1 means ours is smaller; 10200 octets against 10000 gives 1.02 and still passes.
        double ratio = static_cast<double>(tx.stream().size()) / static_cast<double>(theirs);
        EXPECT_LE(ratio, 1.02) << "N2 " << n2 << ": ours " << tx.stream().size() << " octets, spandsp " << theirs;
    }
}

// Our encoder's FLUSH followed by ETM (see flush_then_transparent) is
// decoded the same by spandsp.
TEST(V42bisInteropModes, FlushThenTransparent) {
    if (text().empty()) GTEST_SKIP() << "no English text sample on this system";
    v42::Sender tx;
    Bytes sent = v42::flush_then_transparent(tx, text());
    ASSERT_FALSE(sent.empty());
    // These values must match those the encoder ran with in flush_then_transparent.
    v42::SpandspPeer peer(2048, 32);
    for (const auto& f : tx.frames) peer.decompress(f.data(), f.size());
    peer.decompress_flush();
    EXPECT_TRUE(peer.decompressed == sent);
}

// After a decoding error both ends restart V.42bis (the destructive break):
// what the peer sends afterwards is decoded exactly, and nothing is delivered
// in between.
TEST(V42bisRecovery, BothEndsRestartAfterADecodingError) {
    const Bytes& t = text();
    if (t.empty()) GTEST_SKIP() << "no English text sample on this system";
    v42::start(1024, 32);
    // Held by pointer so that the restart below can replace the whole peer.
    auto peer = std::make_unique<v42::SpandspPeer>(1024, 32);
    Bytes first(t.begin(), t.begin() + 20000);
    peer->compress(first.data(), first.size());
    peer->compress_flush();
    Bytes got;
    for (const auto& f : peer->compressed_frames) ASSERT_TRUE(v42::receive(f, got));
    ASSERT_TRUE(got == first);
    // In transparent mode the damaged frame would be taken as plain characters, not as a codeword.
    ASSERT_EQ(v42bis_DeTransparent, 0);

    // A damaged frame: the codeword of the entry about to be created.
    std::uint16_t bad = static_cast<std::uint16_t>(v42bis_DeC1 - v42bis_DeBase);
    // Codewords go least significant bit first, so the low octet leads: 700 (0x2BC) becomes 0xBC,
    // 0x02.
    Bytes frame = {static_cast<std::uint8_t>(bad), static_cast<std::uint8_t>(bad >> 8)};
    ASSERT_FALSE(v42::receive(frame, got));
    EXPECT_EQ(v42bis_DeError, 1);

    // Frames still in flight are discarded.
    peer->compressed_frames.clear();
    // The peer knows nothing of the error and goes on compressing with its old dictionary.
    peer->compress(&t[20000], 3000);
    peer->compress_flush();
    std::size_t before = got.size();
    for (const auto& f : peer->compressed_frames) EXPECT_FALSE(v42::receive(f, got));
    EXPECT_EQ(got.size(), before);

    // Destructive break: both ends start V.42bis afresh.
    v42bis_init_variables();
    // A new peer brings an empty dictionary to match our restarted decoder; restarting one end
    // alone would leave them out of step.
    peer = std::make_unique<v42::SpandspPeer>(1024, 32);
    Bytes rest(t.begin() + 30000, t.end());
    peer->compress(rest.data(), rest.size());
    peer->compress_flush();
    Bytes after;
    for (const auto& f : peer->compressed_frames) ASSERT_TRUE(v42::receive(f, after));
    EXPECT_TRUE(after == rest);
}

}  // namespace
