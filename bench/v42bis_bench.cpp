// Compression and decompression throughput of our V.42bis beside spandsp's,
// on the same data in one run: v42bis_bench [ROUNDS] [text files...]
// (default: the licence texts of the system, then random octets of the same
// length). Both sides work as LAPM drives them: frames of at most 128
// octets, both directions compressed, N2 = 2048, N7 = 32. Each side's
// processor time (of this thread) is summed over ROUNDS interleaved rounds
// (default 200), so that the load of the machine falls on both alike and
// the figures hold still; the compressed sizes are printed as they are.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testkit/spandsp_peer.h"
#include "testkit/v42bis_fixtures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t N2 = 2048;
constexpr std::uint8_t N7 = 32;
constexpr std::uint16_t FRAME = 128;
constexpr int ROUNDS = 200;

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

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
void time_add(double& total, F&& run) {
    const double t0 = thread_seconds();
    run();
    total += thread_seconds() - t0;
}

// Times both sides on data; false when a round trip fails.
bool measure(const char* what, const Bytes& data, int rounds) {
    Bytes ours_c, ours_d;
    Sink theirs_c, theirs_d;
    ours_c.reserve(data.size() * 2);
    ours_d.reserve(data.size() + 4096);
    theirs_c.data.reserve(data.size() * 2);
    theirs_d.data.reserve(data.size() + 4096);

    double t[4] = {0, 0, 0, 0};
    for (int round = 0; round < rounds; ++round) {
        time_add(t[0], [&] { ours_compress(data, ours_c); });
        time_add(t[1], [&] { ours_decompress(ours_c, ours_d); });
        time_add(t[2], [&] { spandsp_run(true, data, theirs_c); });
        time_add(t[3], [&] { spandsp_run(false, theirs_c.data, theirs_d); });
    }
    const bool ok = ours_d == data && theirs_d.data == data;
    const double mb = static_cast<double>(data.size()) * rounds / 1e6;
    std::printf("%s: %zu octets, %d rounds (thread processor time)\n", what, data.size(), rounds);
    std::printf("  %-8s %12s %14s %18s\n", "", "compress", "decompress", "compressed size");
    std::printf("  %-8s %7.1f MB/s %9.1f MB/s %11zu octets\n", "ours", mb / t[0], mb / t[1], ours_c.size());
    std::printf("  %-8s %7.1f MB/s %9.1f MB/s %11zu octets\n", "spandsp", mb / t[2], mb / t[3],
                theirs_c.data.size());
    std::printf("  ours / spandsp: compress %.2fx, decompress %.2fx; size %+lld octets\n", t[2] / t[0], t[3] / t[1],
                static_cast<long long>(ours_c.size()) - static_cast<long long>(theirs_c.data.size()));
    if (!ok) std::printf("  round trip FAILED\n");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int first_file = 1;
    int rounds = ROUNDS;
    if (argc > 1 && std::atoi(argv[1]) > 0) {
        rounds = std::atoi(argv[1]);
        first_file = 2;
    }
    Bytes text;
    for (int i = first_file; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        text.insert(text.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (first_file == argc) text = v42::english_text();
    if (text.empty()) {
        std::fprintf(stderr, "usage: v42bis_bench [ROUNDS] [text files...] (no text found)\n");
        return 2;
    }
    Bytes random(text.size());
    std::mt19937 generator(42);
    for (std::uint8_t& o : random) o = static_cast<std::uint8_t>(generator());

    std::printf("V.42bis, N2 %u, N7 %u, frames of %u octets\n", N2, N7, FRAME);
    std::string build = MODEM_BUILD_TYPE;
    if (build.empty() || build == "Debug")
        std::printf("note: this build is not optimised (build type \"%s\"); spandsp is\n", build.c_str());
    bool ok = measure("text", text, rounds);
    ok = measure("random octets", random, rounds) && ok;
    return ok ? 0 : 1;
}
