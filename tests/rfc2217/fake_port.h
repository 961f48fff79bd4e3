// A COM port for the RFC 2217 tests: it keeps what it is told, logs the
// calls that change something, and refuses what a Win32 COM port refuses
// (a rate out of its range, DCD flow control, which a DCB cannot express).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "apps/tarnsim/rfc2217.h"

namespace tarnsim::rfc2217 {

// Readable settings in test failures.
inline void PrintTo(const PortSettings& s, std::ostream* os) {
    *os << s.baud_rate << " " << int(s.data_bits) << " " << to_string(s.parity) << " " << to_string(s.stop_bits)
        << " out " << to_string(s.outbound) << " in " << to_string(s.inbound);
}

}  // namespace tarnsim::rfc2217

namespace rfc2217test {

class FakePort : public tarnsim::rfc2217::ComPort {
public:
    bool open() override {
        if (busy || is_open) return false;
        is_open = true;
        ++opens;
        dtr = rts = true;
        return true;
    }
    void close() override {
        is_open = false;
        ++closes;
    }
    std::size_t read(std::uint8_t* data, std::size_t size) override {
        std::size_t n = 0;
        if (endless) {
            for (; n < size; ++n) data[n] = static_cast<std::uint8_t>('a' + n % 26);
            return n;
        }
        for (; n < size && n < to_read.size(); ++n) data[n] = to_read[n];
        to_read.erase(to_read.begin(), to_read.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::size_t write(const std::uint8_t* data, std::size_t size) override {
        const std::size_t n = size < write_limit ? size : write_limit;
        written.insert(written.end(), data, data + n);
        if (echo) to_read.insert(to_read.end(), data, data + n);
        return n;
    }
    tarnsim::rfc2217::PortSettings settings() override { return current; }
    bool set_settings(const tarnsim::rfc2217::PortSettings& s) override {
        if (s.baud_rate < 50 || s.baud_rate > 1000000 || s.outbound == tarnsim::rfc2217::OutboundFlow::dcd)
            return false;
        current = s;
        return true;
    }
    bool set_dtr(bool on) override {
        log.push_back(on ? "dtr on" : "dtr off");
        if (refuse_leads) return false;
        dtr = on;
        // A modem hangs up when DTR drops: the carrier goes.
        if (!on && drop_cd_with_dtr) lines &= static_cast<std::uint8_t>(~tarnsim::rfc2217::MODEM_CD);
        return true;
    }
    bool set_rts(bool on) override {
        log.push_back(on ? "rts on" : "rts off");
        if (refuse_leads) return false;
        rts = on;
        return true;
    }
    bool set_break(bool on) override {
        log.push_back(on ? "break on" : "break off");
        brk = on;
        return true;
    }
    void purge(bool receive, bool transmit) override {
        log.push_back(std::string("purge") + (receive ? " rx" : "") + (transmit ? " tx" : ""));
        if (receive) to_read.clear();
    }
    std::uint8_t modem_lines() override { return lines; }

    bool busy = false;
    bool is_open = false;
    int opens = 0;
    int closes = 0;
    bool echo = false;
    bool endless = false;
    bool drop_cd_with_dtr = false;
    // set_dtr and set_rts fail, as EscapeCommFunction does on a port whose
    // card went.
    bool refuse_leads = false;
    std::size_t write_limit = SIZE_MAX;
    std::vector<std::uint8_t> to_read;
    std::vector<std::uint8_t> written;
    tarnsim::rfc2217::PortSettings current;
    bool dtr = false;
    bool rts = false;
    bool brk = false;
    std::uint8_t lines = tarnsim::rfc2217::MODEM_DSR | tarnsim::rfc2217::MODEM_CTS;
    std::vector<std::string> log;
};

}  // namespace rfc2217test
