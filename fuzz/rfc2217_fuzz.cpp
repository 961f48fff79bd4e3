// libFuzzer target: the Telnet and RFC 2217 engine fed arbitrary client
// bytes, interleaved with COM-port data, modem and line events and draining,
// as the server's loop does. The buffers must stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "apps/tarnsim/rfc2217.h"

namespace {

using namespace tarnsim::rfc2217;

// A COM port without hardware: writes are taken whole, reads give nothing, and the settings last
// accepted are kept so that the engine reads back what it set.
class Port : public ComPort {
public:
    bool open() override { return true; }
    void close() override {}
    std::size_t read(std::uint8_t*, std::size_t) override { return 0; }
    std::size_t write(const std::uint8_t*, std::size_t size) override { return size; }
    PortSettings settings() override { return settings_; }
    bool set_settings(const PortSettings& s) override {
        // Gives the engine refusals to handle: 115200 baud is taken, 2000000 is not, and a refused
        // request leaves settings_ as it was.
        if (s.baud_rate > 1000000 || s.outbound == OutboundFlow::dcd) return false;
        settings_ = s;
        return true;
    }
    bool set_dtr(bool) override { return true; }
    bool set_rts(bool) override { return true; }
    bool set_break(bool) override { return true; }
    void purge(bool, bool) override {}
    std::uint8_t modem_lines() override { return lines; }
    std::uint8_t lines = MODEM_DSR | MODEM_CTS;

private:
    PortSettings settings_;
};

constexpr std::size_t kClient = 4096;
constexpr std::size_t kPort = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Port port;
    Engine engine(port, "fuzz", kClient, kPort);
    engine.start();
    std::size_t i = 0;
    // Gives zeros past the end of the input, so an event whose operands are cut off still runs.
    auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        const std::uint8_t op = next();
        // The low two bits choose the step and the upper six a length of 1 to 64: 0x0D is step 1
        // with 4 octets.
        const std::size_t want = (op >> 2) + 1u;
        switch (op & 3) {
        case 0:
        case 1: {  // client bytes, the common case
            std::size_t n = want;
            if (n > size - i) n = size - i;
            // The engine is offered no more than it reports room for, as the bounds check below
            // counts on. With no room n is 0, and the loop still moves on by the octet of the
            // step.
            if (n > engine.port_room()) n = engine.port_room();
            engine.receive({data + i, n});
            i += n;
            break;
        }
        case 2: {  // COM-port data
            std::size_t n = want;
            if (n > size - i) n = size - i;
            if (n > engine.data_room()) n = engine.data_room();
            engine.send_data({data + i, n});
            i += n;
            break;
        }
        case 3: {  // events, then the buffers drained
            const std::uint8_t v = next();
            if (v & 1) engine.modem_event(next(), next());
            else engine.line_event(next());
            // Takes all, half or a third of the pending client bytes, rounded down: v = 4 gives a
            // divisor of 2, so 5 pending bytes leave 3. Partial draining lets the buffer fill up
            // across steps.
            engine.client_consumed(engine.client_pending().size() / (v % 3 + 1));
            engine.port_consumed(engine.port_pending().size());
            break;
        }
        }
        // Checked after every step, so the abort comes at the step that overran; a buffer filled
        // exactly to its limit passes.
        if (engine.client_pending().size() > kClient || engine.port_pending().size() > kPort) std::abort();
    }
    return 0;
}
