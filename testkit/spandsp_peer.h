// spandsp's V.42bis as an independent peer for our coder.
#pragma once

// spandsp's telephony header turns lrint into a macro under C++: the
// standard headers come first and the macros go afterwards.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/async.h>
#include <spandsp/logging.h>
#include <spandsp/v42bis.h>
#include <spandsp/private/logging.h>
#include <spandsp/private/v42bis.h>
}
#undef lrint
#undef lrintf

namespace v42 {

// A spandsp V.42bis context in storage of our own: this spandsp's
// v42bis_free does not release a context that v42bis_init allocated.
struct SpandspContext {
    SpandspContext(int n2, int n7, put_msg_func_t encoded, void* encoded_user, int max_frame, put_msg_func_t decoded,
                   void* decoded_user) {
        v42bis_init(state.get(), V42BIS_P0_BOTH_DIRECTIONS, n2, n7, encoded, encoded_user, max_frame, decoded,
                    decoded_user, 1024);
    }
    ~SpandspContext() { v42bis_release(state.get()); }
    SpandspContext(const SpandspContext&) = delete;
    SpandspContext& operator=(const SpandspContext&) = delete;

    std::unique_ptr<v42bis_state_t> state = std::make_unique<v42bis_state_t>();
};

// One spandsp V.42bis context with both directions on (P0 = 3). What its
// compressor and decompressor hand out is collected.
class SpandspPeer {
public:
    SpandspPeer(int n2, int n7, int mode = V42BIS_COMPRESSION_MODE_DYNAMIC, int max_frame = 128)
        : context_(n2, n7, take_frame, &compressed_frames, max_frame, take_chars, &decompressed),
          state_(context_.state.get()) {
        v42bis_compression_control(state_, mode);
    }

    void compress(const std::uint8_t* p, std::size_t n) { v42bis_compress(state_, p, static_cast<int>(n)); }
    void compress_flush() { v42bis_compress_flush(state_); }
    void decompress(const std::uint8_t* p, std::size_t n) { v42bis_decompress(state_, p, static_cast<int>(n)); }
    void decompress_flush() { v42bis_decompress_flush(state_); }

    std::vector<std::vector<std::uint8_t>> compressed_frames;  // as the compressor hands them out
    std::vector<std::uint8_t> decompressed;

private:
    static void take_frame(void* user, const std::uint8_t* msg, int len) {
        static_cast<std::vector<std::vector<std::uint8_t>>*>(user)->emplace_back(msg, msg + len);
    }
    static void take_chars(void* user, const std::uint8_t* msg, int len) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(user);
        v->insert(v->end(), msg, msg + len);
    }

    SpandspContext context_;
    v42bis_state_t* state_;
};

}  // namespace v42
