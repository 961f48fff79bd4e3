// Compression and decompression throughput of our V.42bis beside spandsp's,
// on the same text in one run: v42bis_bench [text files...] (default: the
// licence texts of the system). Both sides work as LAPM drives them: frames
// of at most 128 octets, both directions compressed, N2 = 2048, N7 = 32.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testkit/spandsp_peer.h"
#include "testkit/v42bis_fixtures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t N2 = 2048;
constexpr std::uint8_t N7 = 32;
constexpr std::uint16_t FRAME = 128;
constexpr int ROUNDS = 15;

// Appends into a buffer reserved beforehand.
struct Sink {
    Bytes data;
    static void put(void* user, const std::uint8_t* msg, int len) {
        auto* s = static_cast<Sink*>(user);
        s->data.insert(s->data.end(), msg, msg + len);
    }
};

void ours_compress(const Bytes& text, Bytes& out) {
    v42::start(N2, N7);
    out.clear();
    std::uint8_t field[FRAME];
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::uint16_t len = 0;
        auto n = static_cast<std::uint16_t>(std::min<std::size_t>(text.size() - pos, 4096));
        pos += modem::v42bis_encode(&text[pos], n, field, len, FRAME);
        out.insert(out.end(), field, field + len);
    }
    std::uint16_t len = 0;
    modem::v42bis_flush(field, len);
    out.insert(out.end(), field, field + len);
}

void ours_decompress(const Bytes& in, Bytes& out) {
    v42::start(N2, N7);
    out.clear();
    std::uint8_t ring[4095];
    for (std::size_t pos = 0; pos < in.size();) {
        auto n = static_cast<std::uint16_t>(std::min<std::size_t>(in.size() - pos, FRAME));
        std::uint16_t delivered = 0;
        std::uint16_t left = modem::v42bis_decode(&in[pos], sizeof ring, n, ring, delivered);
        out.insert(out.end(), ring, ring + delivered);
        if (modem::v42bis_DeError) return;
        pos += n - left;
    }
}

// spandsp compressing (or decompressing) `in` in frames into `out`.
void spandsp_run(bool compress, const Bytes& in, Sink& out) {
    out.data.clear();
    Sink unused;
    v42::SpandspContext c(N2, N7, Sink::put, compress ? &out : &unused, FRAME, Sink::put, compress ? &unused : &out);
    auto step = compress ? v42bis_compress : v42bis_decompress;
    for (std::size_t pos = 0; pos < in.size(); pos += FRAME)
        step(c.state.get(), &in[pos], static_cast<int>(std::min<std::size_t>(in.size() - pos, FRAME)));
    (compress ? v42bis_compress_flush : v42bis_decompress_flush)(c.state.get());
}

template <typename F>
void time_best(double& best, F&& run) {
    auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
    Bytes text;
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        text.insert(text.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (argc == 1) text = v42::english_text();
    if (text.empty()) {
        std::fprintf(stderr, "usage: v42bis_bench [text files...] (no text found)\n");
        return 2;
    }

    Bytes ours_c, ours_d;
    Sink theirs_c, theirs_d;
    ours_c.reserve(text.size() * 2);
    ours_d.reserve(text.size() + 4096);
    theirs_c.data.reserve(text.size() * 2);
    theirs_d.data.reserve(text.size() + 4096);

    // Best of several interleaved rounds, so that both sides see the same
    // machine load.
    double t[4] = {1e9, 1e9, 1e9, 1e9};
    for (int round = 0; round < ROUNDS; ++round) {
        time_best(t[0], [&] { ours_compress(text, ours_c); });
        time_best(t[1], [&] { ours_decompress(ours_c, ours_d); });
        time_best(t[2], [&] { spandsp_run(true, text, theirs_c); });
        time_best(t[3], [&] { spandsp_run(false, theirs_c.data, theirs_d); });
    }
    bool ok = ours_d == text && theirs_d.data == text;

    double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("V.42bis, N2 %u, N7 %u, %zu characters of text, best of %d rounds\n", N2, N7, text.size(), ROUNDS);
    std::string build = MODEM_BUILD_TYPE;
    if (build.empty() || build == "Debug")
        std::printf("note: this build is not optimised (build type \"%s\"); spandsp is\n", build.c_str());
    std::printf("%-8s %12s %14s %12s\n", "", "compress", "decompress", "ratio");
    std::printf("%-8s %7.1f MB/s %9.1f MB/s %12.3f\n", "ours", mb / t[0], mb / t[1],
                static_cast<double>(ours_c.size()) / static_cast<double>(text.size()));
    std::printf("%-8s %7.1f MB/s %9.1f MB/s %12.3f\n", "spandsp", mb / t[2], mb / t[3],
                static_cast<double>(theirs_c.data.size()) / static_cast<double>(text.size()));
    std::printf("ours / spandsp: compress %.2f, decompress %.2f\n", t[2] / t[0], t[3] / t[1]);
    if (!ok) std::printf("round trip FAILED\n");
    return ok ? 0 : 1;
}
