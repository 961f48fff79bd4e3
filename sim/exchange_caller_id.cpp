// The exchange's caller-ID signal: between the first and the second ring the
// called line hears the channel seizure (alternating bits), marks and then
// the message, in 1200 bit/s FSK with start and stop bits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "sim/exchange.h"

namespace sim {

namespace {

constexpr std::uint8_t kSingleDataMessage = 0x04;
constexpr std::uint8_t kMultipleDataMessage = 0x80;
constexpr std::uint8_t kParamDateTime = 0x01;
constexpr std::uint8_t kParamNumber = 0x02;
constexpr std::uint8_t kParamName = 0x07;
constexpr std::size_t kNameMax = 15;
constexpr std::size_t kNumberMax = 20;

// The signal starts this long after a ring burst, in the first silence of
// at least kMinSilenceMs.
constexpr std::uint32_t kDelayMs = 500;
constexpr std::uint32_t kMinSilenceMs = 1500;
constexpr int kSeizureOctets = 30;  // 300 bits of alternating 0 and 1
constexpr int kMarkOctets = 23;     // 184 bits of marks

void append(std::vector<std::uint8_t>& m, const std::string& text, std::size_t max) {
    for (std::size_t i = 0; i < text.size() && i < max; ++i) m.push_back(static_cast<std::uint8_t>(text[i]));
}

}  // namespace

void Exchange::set_caller_id(const std::string& number, CallerIdFormat format) { line(number).cid_format = format; }

void Exchange::set_caller_name(const std::string& number, std::string name) { line(number).cid_name = std::move(name); }

void Exchange::set_caller_id_time(std::string month_day, std::string hour_minute) {
    cid_month_day_ = std::move(month_day);
    cid_hour_minute_ = std::move(hour_minute);
}

std::string Exchange::caller_id_date_time() const {
    if (cid_month_day_.size() == 4 && cid_hour_minute_.size() == 4) return cid_month_day_ + cid_hour_minute_;
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d", (tm.tm_mon + 1) % 100, tm.tm_mday % 100, tm.tm_hour % 100,
                  tm.tm_min % 100);
    return buf;
}

std::vector<std::uint8_t> Exchange::caller_id_message(CallerIdFormat format, const std::string& date_time,
                                                      const std::string& number, const std::string& name) {
    std::vector<std::uint8_t> m;
    if (format == CallerIdFormat::single) {
        m = {kSingleDataMessage, 0};
        append(m, date_time, 8);
        append(m, number, kNumberMax);
    } else if (format == CallerIdFormat::multiple) {
        m = {kMultipleDataMessage, 0, kParamDateTime, 8};
        append(m, date_time, 8);
        m.push_back(kParamNumber);
        m.push_back(static_cast<std::uint8_t>(std::min(number.size(), kNumberMax)));
        append(m, number, kNumberMax);
        m.push_back(kParamName);
        m.push_back(static_cast<std::uint8_t>(std::min(name.size(), kNameMax)));
        append(m, name, kNameMax);
    } else {
        return m;
    }
    m[1] = static_cast<std::uint8_t>(m.size() - 2);
    std::uint8_t sum = 0;
    for (std::uint8_t o : m) sum = static_cast<std::uint8_t>(sum + o);
    m.push_back(static_cast<std::uint8_t>(-sum));
    return m;
}

// After the first ring burst: the signal goes out in the silence that
// follows, once per ringing.
void Exchange::caller_id_after_ring(Line& l, std::uint64_t now) {
    if (l.cid_sent || l.cid_format == CallerIdFormat::none || l.state != State::ringing) return;
    std::uint32_t silence = (*l.ring_player.cadence)[l.ring_player.segment];
    if (silence < kMinSilenceMs) return;
    l.cid_sent = true;
    l.cid_due_ms = now + kDelayMs;
}

void Exchange::send_caller_id(Line& l) {
    if (!l.link || l.peer < 0) return;
    const Line& caller = lines_[static_cast<std::size_t>(l.peer)];
    std::vector<std::uint8_t> message =
        caller_id_message(l.cid_format, caller_id_date_time(), caller.number, caller.cid_name);
    LineMessage m;
    m.kind = LineKind::caller_id;
    for (int i = 0; i < kSeizureOctets; ++i) m.data.insert(m.data.end(), {0x55, octet_flag::raw});
    for (int i = 0; i < kMarkOctets; ++i) m.data.insert(m.data.end(), {0xFF, octet_flag::raw});
    for (std::uint8_t o : message) m.data.insert(m.data.end(), {o, 0});
    m.data.insert(m.data.end(), {0xFF, octet_flag::raw});
    l.link->send(m);
}

}  // namespace sim
