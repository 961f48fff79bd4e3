// The V.90 server's error-correcting data link, for the tests: spandsp's
// V.42 LAPM and V.42bis, an independent implementation of the standards,
// answering the modem's call; in V.90 the link is established at once,
// without the detection phase, as the modem does; after a fall-back to V.34
// with it. The modem's octets come up the
// line as its DSP framed them (HDLC frames by their flags, characters
// otherwise) and go into spandsp as the bits they were on the line; its
// bits go down the V.90 downstream as they come, or, after a fall-back to
// V.34, as the frames they carry.
//
// The V.42bis directions are those the modem asked for in its XID command
// (the parameter group 0xF0, P0), which spandsp's XID response accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/v90_digital_server.h"

namespace v90test {

class V42ServerLink : public sim::ServerDataLink {
public:
    // to_send: what the server sends the modem once the link is up.
    explicit V42ServerLink(std::vector<std::uint8_t> to_send);
    ~V42ServerLink() override;
    V42ServerLink(const V42ServerLink&) = delete;
    V42ServerLink& operator=(const V42ServerLink&) = delete;

    void start(bool v34) override;
    void upstream(const std::vector<std::uint8_t>& pairs) override;
    std::uint8_t next_bit() override;
    std::vector<std::uint8_t> next_octets(std::size_t max) override;

    bool connected() const { return connected_; }
    // The modem's V.42bis P0 (0: no compression).
    int p0() const { return p0_; }
    // Plain data received from the modem, and how much of to_send has gone.
    const std::vector<std::uint8_t>& received() const { return received_; }
    std::size_t plain_sent() const { return plain_sent_; }

private:
    struct Spandsp;
    void bits_of_frame(const std::vector<std::uint8_t>& frame);
    void note_xid(const std::vector<std::uint8_t>& frame);
    void link_up();
    static int get(void* user, std::uint8_t* msg, int max);
    static void put(void* user, const std::uint8_t* msg, int len);
    static void status(void* user, int s);
    static void take_coded(void* user, const std::uint8_t* msg, int len);
    static void take_plain(void* user, const std::uint8_t* msg, int len);
    static void take_frame(void* user, const std::uint8_t* frame, int len, int ok);

    std::unique_ptr<Spandsp> s_;
    std::vector<std::uint8_t> plain_;  // what the server sends, before V.42bis
    std::size_t plain_sent_ = 0;
    std::vector<std::uint8_t> out_;    // what LAPM sends, coded or plain
    std::size_t out_sent_ = 0;
    std::vector<std::uint8_t> received_;
    std::vector<std::uint8_t> frame_;  // upstream frame being collected
    std::vector<std::uint8_t> down_;   // V.34 downstream: octet pairs of whole frames or characters
    bool framed_ = false;              // LAPM frames have begun: no more characters
    int char_bits_ = -1;               // start-stop receiver: -1 hunting, else bits taken
    std::uint8_t char_ = 0;
    bool in_frame_ = false;
    bool started_ = false;
    bool connected_ = false;
    int p0_ = 0;
};

}  // namespace v90test
