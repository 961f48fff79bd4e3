/*
 * Drives two simulated cards through their port registers and steps the line between them in
 * virtual time. Host calls become register writes and reads: commands load parameters and then a
 * code, RAM access is built on commands, and data moves in small counted transfers. TwoLines joins
 * both cards to one exchange. Nothing moves on the line until run() advances the clock and polls,
 * so a test alternates host calls with run() or run_until().
 */
#include "tests/sim/line_fixture.h"

#include "platform/nt/hal.h"
#include "platform/nt/ntkern.h"

namespace linetest {

namespace {

void out(std::uint16_t port, std::uint8_t v) { WRITE_PORT_UCHAR(port_address<UCHAR>(port), v); }
std::uint8_t in(std::uint16_t port) { return READ_PORT_UCHAR(port_address<UCHAR>(port)); }

}  // namespace

void Host::wr(std::uint8_t reg, std::uint8_t value) {
    out(base_, reg);
    out(static_cast<std::uint16_t>(base_ + 1), value);
}

std::uint8_t Host::rd(std::uint8_t reg) {
    // The index goes to base + 2 for 0x80-0x9F and from 0xD0 up, otherwise to base; the data is
    // read at base + 1 either way. So 0x90 is selected through base + 2 and 0xB0 through base.
    bool second = (reg >= 0x80 && reg <= 0x9F) || reg >= 0xD0;
    out(static_cast<std::uint16_t>(second ? base_ + 2 : base_), reg);
    return in(static_cast<std::uint16_t>(base_ + 1));
}

void Host::command(std::uint8_t code, std::initializer_list<std::uint8_t> params) {
    wr(0xD8, 0x18);
    std::uint8_t reg = 0x36;
    for (std::uint8_t p : params) wr(reg--, p);
    // The code goes last, when its parameters are already in place.
    wr(0x37, code);
}

void Host::ram_write(std::uint16_t address, std::uint16_t value) {
    // Writing 0xBFFF to 0x80D puts 0, 0x08, 0x0D, 0xBF and 0xFF in registers 0x36 down to 0x32.
    command(0x01, {0, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

std::uint16_t Host::ram(std::uint16_t address) {
    command(0x04, {0, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
    EXPECT_EQ(rd(0x35), 1) << "RAM read reply";
    wr(0xD8, 0x08);
    // The reply reuses parameter registers: low octet in 0x33, high in 0x34.
    return static_cast<std::uint16_t>(rd(0x33) | (rd(0x34) << 8));
}

void Host::set_limits(const Limits& l) {
    ram_write(1, l.v32);
    ram_write(2, l.low);
    ram_write(0x80D, l.v34);
}

void Host::dtmf(std::uint8_t code) {
    ram_write(23, 90);
    ram_write(24, 90);
    command(0x0A, {code});
}

void Host::pulses(std::uint8_t count) {
    ram_write(25, 36);
    ram_write(26, 64);
    ram_write(27, 0);
    command(0x0B, {count});
}

std::size_t Host::transmit(const std::vector<std::uint8_t>& bytes, std::size_t from, bool frame, bool raw) {
    std::size_t at = from;
    if (at < bytes.size() && (rd(0xB6) & 0x01) == 0) wr(0xB0, 0);  // start transmission
    while (at < bytes.size() && (rd(0xB6) & 0x01) != 0) {
        std::size_t n = std::min<std::size_t>(6, bytes.size() - at);
        for (std::size_t i = 0; i < n; ++i) wr(static_cast<std::uint8_t>(0x80 + i), bytes[at + i]);
        // A ten-octet frame goes as counts 0x46 and 0x84; one of five octets carries both marks,
        // 0xC5. The start mark goes on the first transfer of every call, so a frame has to be
        // taken whole in one call.
        std::uint8_t flags = raw ? 0x20 : 0;
        if (frame && at == from) flags |= 0x40;
        if (frame && at + n == bytes.size()) flags |= 0x80;
        wr(0xB0, static_cast<std::uint8_t>(flags | n));
        at += n;
    }
    return at - from;
}

void Host::take_received(std::vector<std::uint8_t>* bytes, std::vector<std::uint8_t>* counts) {
    while (rd(0xB6) & 0x10) {
        std::uint8_t count = rd(0xB0);
        // Only the low five bits are the length; the flags above them reach the caller through
        // counts.
        for (int i = 0; i < (count & 0x1F); ++i) bytes->push_back(rd(static_cast<std::uint8_t>(0x90 + i)));
        if (counts) counts->push_back(count);
        (void)rd(0xB0);
    }
}

void TwoLines::SetUp() {
    ntsim::clock_use_virtual(true);
    ntsim::clock_set_ms(10000);
    auto [card_end_a, exchange_end_a] = sim::make_line_pair();
    auto [card_end_b, exchange_end_b] = sim::make_line_pair();
    link_a = std::move(card_end_a);
    link_b = std::move(card_end_b);
    exchange.add_line("1001", std::move(exchange_end_a));
    exchange.add_line("1002", std::move(exchange_end_b));
    card_a = std::make_unique<sim::DspCard>(kBaseA, 10);
    card_b = std::make_unique<sim::DspCard>(kBaseB, 11);
    card_a->attach_line(link_a.get());
    card_b->attach_line(link_b.get());
    // Each card's interrupt routed onto a line of its own.
    a.wr(0xCC, 0x0C);
    b.wr(0xCC, 0x0C);
}

void TwoLines::TearDown() {
    // The cards hold raw pointers to the links, and the links, declared later, would be destroyed
    // first. Resetting the cards here keeps those pointers valid for the cards' whole life.
    card_a.reset();
    card_b.reset();
}

void TwoLines::run(std::uint32_t ms) {
    for (std::uint32_t i = 0; i < ms; ++i) {
        ntsim::clock_advance_ms(1);
        exchange.poll();
        card_a->poll();
        card_b->poll();
    }
}

bool TwoLines::run_until(const std::function<bool()>& condition, std::uint32_t limit_ms) {
    for (std::uint32_t t = 0; t < limit_ms; ++t) {
        if (condition()) return true;
        run(1);
    }
    // Checks once more, since the last step may have met the condition.
    return condition();
}

void TwoLines::dial(Host& host, const std::string& number) {
    for (char c : number) {
        host.dtmf(static_cast<std::uint8_t>(c - '0'));
        // Lets the card start the digit before the wait for its end.
        run(1);
        EXPECT_TRUE(run_until([&] { return !host.digit_running(); }, 1000));
    }
}

bool TwoLines::call_and_connect(const Host::Limits& la, const Host::Limits& lb) {
    a.off_hook();
    run(10);
    dial(a, "1002");
    if (!run_until([&] { return b.ringing(); }, 100)) return false;
    b.off_hook();
    b.set_limits(lb);
    b.command(0x29, {0xFF, 1, 0x87, 0});
    b.command(0x0E, {0, 0});
    if (!run_until([&] { return a.answer_tone(); }, 100)) return false;
    a.set_limits(la);
    a.command(0x13);
    a.command(0x29, {0xFF, 1, 0x87, 0});
    a.command(0x0E, {1, 0});
    return run_until([&] { return a.connected() && b.connected(); }, 5000);
}

}  // namespace linetest
