// A COM port served over Telnet with the COM-PORT-OPTION (RFC 854, 855,
// 2217): the protocol engine. It is a pure state machine over bounded
// buffers: the caller hands it what the client sent and what the COM port
// received, and takes from it what goes to the client and to the COM port.
// It reaches the COM port's settings and leads only through ComPort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnsim::rfc2217 {

// Telnet commands (RFC 854).
enum : std::uint8_t {
    SE = 240,
    NOP = 241,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255,
};

// Telnet options this server speaks.
enum : std::uint8_t {
    OPT_BINARY = 0,
    OPT_ECHO = 1,
    OPT_SGA = 3,
    OPT_COM_PORT = 44,
};

// COM-PORT-OPTION commands as the client sends them; the server answers
// with the same command plus SERVER_OFFSET.
enum ComCommand : std::uint8_t {
    SIGNATURE = 0,
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    FLOWCONTROL_SUSPEND = 8,
    FLOWCONTROL_RESUME = 9,
    SET_LINESTATE_MASK = 10,
    SET_MODEMSTATE_MASK = 11,
    PURGE_DATA = 12,
};
constexpr std::uint8_t SERVER_OFFSET = 100;

// SET-CONTROL values.
enum ControlValue : std::uint8_t {
    CONTROL_OUTBOUND_QUERY = 0,
    CONTROL_FLOW_NONE = 1,  // outbound and inbound
    CONTROL_FLOW_XON_XOFF = 2,
    CONTROL_FLOW_HARDWARE = 3,
    CONTROL_BREAK_QUERY = 4,
    CONTROL_BREAK_ON = 5,
    CONTROL_BREAK_OFF = 6,
    CONTROL_DTR_QUERY = 7,
    CONTROL_DTR_ON = 8,
    CONTROL_DTR_OFF = 9,
    CONTROL_RTS_QUERY = 10,
    CONTROL_RTS_ON = 11,
    CONTROL_RTS_OFF = 12,
    CONTROL_INBOUND_QUERY = 13,
    CONTROL_INBOUND_NONE = 14,
    CONTROL_INBOUND_XON_XOFF = 15,
    CONTROL_INBOUND_HARDWARE = 16,
    CONTROL_FLOW_DCD = 17,  // outbound only
    CONTROL_INBOUND_DTR = 18,
    CONTROL_FLOW_DSR = 19,  // outbound only
};

// Modem-state bits (the high nibble is also what GetCommModemStatus
// answers: MS_CTS_ON 0x10, MS_DSR_ON 0x20, MS_RING_ON 0x40, MS_RLSD_ON 0x80).
enum : std::uint8_t {
    MODEM_CD = 0x80,
    MODEM_RI = 0x40,
    MODEM_DSR = 0x20,
    MODEM_CTS = 0x10,
    MODEM_DELTA_CD = 0x08,
    MODEM_RI_TRAILING_EDGE = 0x04,
    MODEM_DELTA_DSR = 0x02,
    MODEM_DELTA_CTS = 0x01,
    MODEM_LINES = 0xF0,
    MODEM_DELTAS = 0x0F,
};

// Line-state bits.
enum : std::uint8_t {
    LINE_TIMEOUT = 0x80,
    LINE_SHIFT_EMPTY = 0x40,
    LINE_HOLDING_EMPTY = 0x20,
    LINE_BREAK = 0x10,
    LINE_FRAMING_ERROR = 0x08,
    LINE_PARITY_ERROR = 0x04,
    LINE_OVERRUN = 0x02,
    LINE_DATA_READY = 0x01,
};

// PURGE-DATA values.
enum : std::uint8_t {
    PURGE_RECEIVE = 1,   // what the COM port received and the client has not
    PURGE_TRANSMIT = 2,  // what the client sent and the COM port has not sent
    PURGE_BOTH = 3,
};

// Values as the protocol numbers them.
enum class Parity : std::uint8_t { none = 1, odd = 2, even = 3, mark = 4, space = 5 };
enum class StopBits : std::uint8_t { one = 1, two = 2, one_and_half = 3 };
// What holds the COM port's transmitter back.
enum class OutboundFlow : std::uint8_t { none, xon_xoff, cts, dcd, dsr };
// What the COM port uses to hold the modem's transmitter back.
enum class InboundFlow : std::uint8_t { none, xon_xoff, rts, dtr };

const char* to_string(Parity p);
const char* to_string(StopBits s);
const char* to_string(OutboundFlow f);
const char* to_string(InboundFlow f);

// The COM port's settings as GetCommState / SetCommState carry them.
struct PortSettings {
    std::uint32_t baud_rate = 9600;
    std::uint8_t data_bits = 8;
    Parity parity = Parity::none;
    StopBits stop_bits = StopBits::one;
    OutboundFlow outbound = OutboundFlow::none;
    InboundFlow inbound = InboundFlow::none;
    bool operator==(const PortSettings&) const = default;
};

// The COM port as the server uses it. Every call returns at once.
class ComPort {
public:
    virtual ~ComPort() = default;

    // Opens the port for a client (raising DTR and RTS, as a program opening
    // the device does); false when it is in use.
    virtual bool open() = 0;
    virtual void close() = 0;
    // Data: what fits, at once; the count moved.
    virtual std::size_t read(std::uint8_t* data, std::size_t size) = 0;
    virtual std::size_t write(const std::uint8_t* data, std::size_t size) = 0;

    virtual PortSettings settings() = 0;
    // false when the port refuses them; it keeps what it had.
    virtual bool set_settings(const PortSettings& settings) = 0;
    virtual bool set_dtr(bool on) = 0;
    virtual bool set_rts(bool on) = 0;
    virtual bool set_break(bool on) = 0;
    virtual void purge(bool receive, bool transmit) = 0;
    // CD, RI, DSR and CTS as MODEM_* bits (the high nibble).
    virtual std::uint8_t modem_lines() = 0;
};

// A byte queue of fixed capacity.
class ByteQueue {
public:
    explicit ByteQueue(std::size_t capacity) : capacity_(capacity) {}
    std::size_t size() const { return bytes_.size() - head_; }
    std::size_t room() const { return capacity_ - size(); }
    bool empty() const { return size() == 0; }
    // The caller asks room() first; push never grows past the capacity.
    void push(std::uint8_t byte);
    std::span<const std::uint8_t> view() const { return {bytes_.data() + head_, size()}; }
    void consume(std::size_t count);
    void clear() { bytes_.clear(), head_ = 0; }

private:
    std::size_t capacity_;
    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;
};

class Engine {
public:
    static constexpr std::size_t kClientBuffer = 64 * 1024;
    static constexpr std::size_t kPortBuffer = 4096;
    // Room in the client buffer kept for replies and notifications; data
    // from the COM port never takes it.
    static constexpr std::size_t kReplyReserve = 1024;
    // The longest subnegotiation kept; longer ones are dropped whole.
    static constexpr std::size_t kSubnegotiationLimit = 256;

    Engine(ComPort& port, std::string signature, std::size_t client_buffer = kClientBuffer,
           std::size_t port_buffer = kPortBuffer);

    // A client connected (the port is open): forgets the previous client and
    // offers BINARY, SGA and COM-PORT-OPTION.
    void start();

    // Bytes from the client; at most port_room() of them at a time (a Telnet
    // byte never yields more than one byte for the port).
    void receive(std::span<const std::uint8_t> bytes);
    std::size_t port_room() const { return to_port_.room(); }
    // Data for the COM port.
    std::span<const std::uint8_t> port_pending() const { return to_port_.view(); }
    void port_consumed(std::size_t count) { to_port_.consume(count); }

    // How many bytes from the COM port send_data takes now; 0 while the
    // client has suspended the flow (FLOWCONTROL-SUSPEND asks for neither
    // data nor commands: the caller also holds client_pending() back).
    std::size_t data_room() const;
    void send_data(std::span<const std::uint8_t> bytes);
    // Bytes for the client.
    std::span<const std::uint8_t> client_pending() const { return to_client_.view(); }
    void client_consumed(std::size_t count) { to_client_.consume(count); }

    // The COM port's modem lines (MODEM_* high nibble) after a change; deltas
    // the port reported (MODEM_DELTA_*, MODEM_RI_TRAILING_EDGE) are added to
    // those the engine sees by comparing with the lines before.
    void modem_event(std::uint8_t lines, std::uint8_t deltas = 0);
    // Line-state bits (LINE_*) the COM port reported.
    void line_event(std::uint8_t state);

    // A reply or notification found no room: the client does not read.
    bool overflowed() const { return overflowed_; }
    bool com_port_enabled() const;
    bool binary_to_client() const;
    bool binary_from_client() const;
    bool suspended() const { return suspended_; }
    std::uint8_t linestate_mask() const { return linestate_mask_; }
    std::uint8_t modemstate_mask() const { return modemstate_mask_; }
    const std::string& client_signature() const { return client_signature_; }

private:
    enum class Parse : std::uint8_t { data, iac, option, sb_option, sb, sb_iac };
    // RFC 1143's states of one side of an option.
    enum class Q : std::uint8_t { no, yes, want_yes, want_no };
    struct OptionState {
        Q us = Q::no;   // we perform it
        Q him = Q::no;  // the client performs it
    };

    void parse(std::uint8_t byte);
    void command(std::uint8_t byte);
    void negotiate(std::uint8_t verb, std::uint8_t option);
    OptionState* option_state(std::uint8_t option);
    void subnegotiation();
    void com_port_command(std::uint8_t command, std::span<const std::uint8_t> value);
    std::uint8_t control(std::uint8_t value, bool* answer);
    void deliver(std::uint8_t byte);

    void send_command(std::uint8_t verb, std::uint8_t option);
    void send_reply(std::uint8_t command, std::span<const std::uint8_t> value);
    void send_reply(std::uint8_t command, std::uint8_t value);
    bool put(std::span<const std::uint8_t> bytes);
    void enter_com_port();

    ComPort& port_;
    std::string signature_;
    ByteQueue to_client_;
    ByteQueue to_port_;

    Parse parse_ = Parse::data;
    std::uint8_t verb_ = 0;
    bool cr_ = false;  // a CR came last, in NVT mode
    std::uint8_t sb_option_ = 0;
    std::vector<std::uint8_t> sb_;
    bool sb_overflow_ = false;

    OptionState binary_;
    OptionState sga_;
    OptionState com_port_;

    bool overflowed_ = false;
    bool suspended_ = false;
    bool dtr_ = true;
    bool rts_ = true;
    bool break_ = false;
    std::uint8_t lines_ = 0;
    std::uint8_t linestate_mask_ = 0;
    std::uint8_t modemstate_mask_ = 0xFF;
    std::string client_signature_;
};

}  // namespace tarnsim::rfc2217
