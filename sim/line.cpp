#include "sim/line.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace sim {

namespace {

constexpr std::size_t kHeader = 6;

bool known_kind(std::uint8_t k) {
    return (k >= static_cast<std::uint8_t>(LineKind::hook) && k <= static_cast<std::uint8_t>(LineKind::caller_id)) ||
           (k >= static_cast<std::uint8_t>(LineKind::answer_tone) && k <= static_cast<std::uint8_t>(LineKind::pcm));
}

// The two queues of an in-process line; each end sends into one and takes
// from the other.
struct LocalLine {
    std::deque<LineMessage> queue[2];
    bool open[2] = {true, true};
};

class LocalLink : public LineLink {
public:
    LocalLink(std::shared_ptr<LocalLine> line, int side) : line_(std::move(line)), side_(side) {}
    ~LocalLink() override { line_->open[side_] = false; }

    void send(const LineMessage& m) override {
        if (!line_->open[1 - side_]) {
            ++dropped_;
            return;
        }
        line_->queue[1 - side_].push_back(m);
    }

    bool receive(LineMessage* out) override {
        auto& q = line_->queue[side_];
        if (q.empty()) return false;
        *out = std::move(q.front());
        q.pop_front();
        return true;
    }

    bool closed() const override { return !line_->open[1 - side_]; }

private:
    std::shared_ptr<LocalLine> line_;
    int side_;
};

class SocketLink : public LineLink {
public:
    explicit SocketLink(int fd) : fd_(fd) {}
    ~SocketLink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // A message the socket has no room for now waits, in order, for the
    // next send or receive: a line never loses a hook, digit or ring
    // message because the far end was slow to read.
    void send(const LineMessage& m) override {
        if (closed_) {
            ++dropped_;
            return;
        }
        if (pending_.size() >= kMaxPending) {
            ++dropped_;
            return;
        }
        pending_.push_back(encode(m));
        flush();
    }

    // The messages waiting are taken from the socket in batches, one system
    // call for all of them: a receive loop that finds one message costs one
    // call, not a second that finds the socket empty. A batch that did not
    // fill found the socket empty after it, so the loop's last receive
    // answers from that without asking again; the next receive asks.
    bool receive(LineMessage* out) override {
        flush();
        for (;;) {
            while (next_ < received_) {
                const mmsghdr& h = headers_[next_];
                const std::uint8_t* bytes = buffers_[next_];
                ++next_;
                if (h.msg_len == 0) {
                    closed_ = true;  // the far end is gone
                    next_ = received_ = 0;
                    return false;
                }
                // A packet longer than the buffer was cut and is refused with
                // the malformed ones.
                std::optional<LineMessage> m;
                if ((h.msg_hdr.msg_flags & MSG_TRUNC) == 0) m = decode(bytes, h.msg_len);
                if (m) {
                    *out = std::move(*m);
                    return true;
                }
                ++refused_;
            }
            const bool was_drained = drained_;
            next_ = received_ = 0;
            drained_ = false;
            if (closed_ || was_drained) return false;
            fill();
            if (received_ == 0) return false;
        }
    }
    bool closed() const override { return closed_; }
    int wait_fd() const override { return fd_; }

private:
    static constexpr std::size_t kMaxPending = 1 << 16;

    void flush() {
        while (!closed_ && !pending_.empty()) {
            const std::vector<std::uint8_t>& bytes = pending_.front();
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS) return;
                if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) closed_ = true;
                dropped_ += pending_.size();
                pending_.clear();
                return;
            }
            pending_.pop_front();
        }
    }

    // Takes what waits on the socket, up to a batch.
    void fill() {
        for (std::size_t i = 0; i < kBatch; ++i) {
            iovecs_[i] = iovec{buffers_[i], sizeof buffers_[i]};
            headers_[i] = mmsghdr{};
            headers_[i].msg_hdr.msg_iov = &iovecs_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd_, headers_, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closed_ = true;
            return;
        }
        received_ = static_cast<std::size_t>(n);
        drained_ = received_ < kBatch;
    }

    static constexpr std::size_t kBatch = 8;

    int fd_;
    bool closed_ = false;
    std::deque<std::vector<std::uint8_t>> pending_;
    std::uint8_t buffers_[kBatch][kHeader + 2 * kMaxLineOctets];
    iovec iovecs_[kBatch];
    mmsghdr headers_[kBatch];
    std::size_t received_ = 0;  // messages in the batch
    std::size_t next_ = 0;      // the next one to take
    bool drained_ = false;      // the batch emptied the socket
};

}  // namespace

std::vector<std::uint8_t> encode(const LineMessage& m) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeader + m.data.size());
    out.push_back(static_cast<std::uint8_t>(m.kind));
    out.push_back(m.a);
    out.push_back(static_cast<std::uint8_t>(m.b));
    out.push_back(static_cast<std::uint8_t>(m.b >> 8));
    out.push_back(static_cast<std::uint8_t>(m.c));
    out.push_back(static_cast<std::uint8_t>(m.c >> 8));
    out.insert(out.end(), m.data.begin(), m.data.end());
    return out;
}

std::optional<LineMessage> decode(const std::uint8_t* bytes, std::size_t length) {
    if (length < kHeader || !known_kind(bytes[0])) return std::nullopt;
    LineMessage m;
    m.kind = static_cast<LineKind>(bytes[0]);
    std::size_t data = length - kHeader;
    if (m.kind == LineKind::voice || m.kind == LineKind::pcm_offer || m.kind == LineKind::constellation ||
        m.kind == LineKind::pcm) {
        if (data > 2 * kMaxLineOctets) return std::nullopt;
    } else if (m.kind == LineKind::data || m.kind == LineKind::caller_id) {
        if (data % 2 != 0 || data > 2 * kMaxLineOctets) return std::nullopt;
    } else if (data != 0) {
        return std::nullopt;
    }
    m.a = bytes[1];
    m.b = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
    m.c = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
    m.data.assign(bytes + kHeader, bytes + length);
    return m;
}

std::pair<std::unique_ptr<LineLink>, std::unique_ptr<LineLink>> make_line_pair() {
    auto line = std::make_shared<LocalLine>();
    return {std::make_unique<LocalLink>(line, 0), std::make_unique<LocalLink>(line, 1)};
}

bool make_line_sockets(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0; }

std::unique_ptr<LineLink> make_socket_link(int fd) { return std::make_unique<SocketLink>(fd); }

}  // namespace sim
