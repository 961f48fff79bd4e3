// The COM port as the RFC 2217 server reaches it: the runner's one port,
// through the Win32 serial calls, with the events a WaitCommEvent reports
// turned into the protocol's modem-state and line-state notifications (the
// bridge's one wait on the port watches them while a client has it). The
// port is used by one side at a time: a client gets it only while no
// program holds the pseudo-terminal's end of it.
#pragma once

#include <cstddef>
#include <utility>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/rfc2217_server.h"

namespace tarnsim {

class Rfc2217Port : public rfc2217::ComPort {
public:
    explicit Rfc2217Port(ComBridge& com) : com_(com) {}
    ~Rfc2217Port() override { close(); }
    Rfc2217Port(const Rfc2217Port&) = delete;
    Rfc2217Port& operator=(const Rfc2217Port&) = delete;

    bool open() override;
    void close() override;
    std::size_t read(std::uint8_t* data, std::size_t size) override;
    std::size_t write(const std::uint8_t* data, std::size_t size) override;
    rfc2217::PortSettings settings() override;
    bool set_settings(const rfc2217::PortSettings& settings) override;
    bool set_dtr(bool on) override;
    bool set_rts(bool on) override;
    bool set_break(bool on) override;
    void purge(bool receive, bool transmit) override;
    std::uint8_t modem_lines() override;

    // true while a client has the port.
    bool is_open() const { return open_; }
    // The client's bytes dropped while the port did not answer, since the
    // last call.
    std::size_t take_dropped() { return std::exchange(dropped_, 0); }
    // Moves the port on and hands the events its wait reported to the
    // server.
    void pump(rfc2217::Server& server);

private:
    ComBridge& com_;
    bool open_ = false;
    std::size_t dropped_ = 0;
    bool dtr_ = true;
    bool rts_ = true;
};

}  // namespace tarnsim
