// A small telephone exchange for the simulated machine. Each line has a
// number and a link to the card on it. Off hook gives dial tone; digits, DTMF
// or pulses, are collected; a complete number rings the line it names with its
// country's cadence while the caller hears ringback; a number that names no
// line, or a line that is off hook, gives busy tone; when the called line goes
// off hook the two are through and whatever one modem sends reaches the other
// until either hangs up, after which the other hears its carrier go.
//
// Faults for tests: a dead line (no dial tone), a number that is always busy,
// one that rings back but never rings, carrier loss in mid-call, a retrain
// with a new line rate ceiling, and damage to the octets of one direction
// (bit errors and lost frames).
//
// The exchange runs on its own process's clock (the device clock of the
// kernel stand-in); poll() takes what the lines sent and plays the cadences.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/line.h"

namespace sim {

// On and off times in ms, starting with on; empty is a steady tone.
using Cadence = std::vector<std::uint32_t>;

struct CountryTones {
    const char* name;
    Cadence ring;
    Cadence ringback;
    Cadence busy;
};

extern const CountryTones kNorthAmerica;
extern const CountryTones kUnitedKingdom;
extern const CountryTones kGermany;
extern const CountryTones kJapan;

// The caller-ID signal a line's subscription gives it between the first and
// the second ring: none, the single data message (date, time, number) or the
// multiple data message (date and time, number, name).
enum class CallerIdFormat { none, single, multiple };

class Exchange {
public:
    // Digits after which, with no number complete, the caller hears busy.
    static constexpr std::uint32_t kDigitTimeoutMs = 5000;
    static constexpr std::uint8_t kFullRate = 18;

    enum class State {
        idle,       // on hook
        ringing,    // on hook, called
        dial_tone,  // off hook, no digit yet
        dialling,   // digits, no complete number yet
        busy,       // hears busy tone
        ringback,   // hears ringback while the called line rings
        talking,    // through to the other line
        released,   // the other line hung up: hears busy tone
        dead,       // off hook on a line without dial tone
    };

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Adds a line; returns its index.
    int add_line(std::string number, std::unique_ptr<LineLink> link, const CountryTones& tones = kNorthAmerica);

    // Takes the messages of every line and plays the cadences due.
    void poll();
    // Every line on hook and not rung: nothing is timed until a line sends.
    bool at_rest() const;

    State state(const std::string& number) const;
    // Digits collected since the line went off hook.
    std::string dialled(const std::string& number) const;
    // The number the line is through to or calling, or "".
    std::string peer(const std::string& number) const;

    // The caller ID a line receives (format) and the name it presents when it
    // calls (at most 15 characters go out). A line starts with the multiple
    // data message and the name "LINE " followed by its number.
    void set_caller_id(const std::string& number, CallerIdFormat format);
    void set_caller_name(const std::string& number, std::string name);
    // The date and time caller ID sends, "MMDD" and "HHMM"; empty strings
    // mean the system clock's (UTC).
    void set_caller_id_time(std::string month_day, std::string hour_minute);
    // The message (type, length, data, checksum) for a call from number with
    // name, in format; empty for none.
    static std::vector<std::uint8_t> caller_id_message(CallerIdFormat format, const std::string& date_time,
                                                       const std::string& number, const std::string& name);

    // Faults, by line number.
    void fault_no_dial_tone(const std::string& number, bool on);
    void fault_busy(const std::string& number, bool on);
    void fault_no_answer(const std::string& number, bool on);
    // The modem signal of the call the line is in goes in both directions.
    void cut_carrier(const std::string& number);
    // The line's end of its call retrains; both ends learn the new ceiling.
    void retrain(const std::string& number, std::uint8_t max_rate = kFullRate);
    // Octets sent from the line: after skip octets, the next count are XORed
    // with mask (a frame holding one is marked damaged).
    void corrupt_octets(const std::string& from, std::uint32_t skip, std::uint32_t count, std::uint8_t mask);
    // The next count frames sent from the line vanish, from their first octet
    // to their last.
    void lose_frames(const std::string& from, std::uint32_t count);
    // A noisy line in the direction from the line, in proportion to what it
    // carries: on average one octet in octets_per_error gets one bit turned
    // over and one frame in frames_per_loss vanishes (0: never), drawn from a
    // generator started at seed.
    void noise(const std::string& from, std::uint32_t octets_per_error, std::uint32_t frames_per_loss,
               std::uint32_t seed);
    // What the faults did to the octets sent from the line so far.
    struct Damage {
        std::uint64_t octets = 0;       // octets changed
        std::uint64_t frames_lost = 0;  // frames that vanished
    };
    Damage damage_done(const std::string& from) const;
    void fault_clear();

private:
    struct Player {
        const Cadence* cadence = nullptr;
        std::size_t segment = 0;
        std::uint64_t next_ms = 0;
        bool on = false;
        bool active() const { return cadence != nullptr; }
    };
    struct DataFault {
        std::uint32_t skip = 0;
        std::uint32_t corrupt = 0;
        std::uint8_t mask = 0;
        std::uint32_t lose = 0;
        bool losing = false;
        bool in_frame = false;
        bool damaged = false;
        std::uint32_t octets_per_error = 0;
        std::uint32_t frames_per_loss = 0;
        std::minstd_rand random;
        Damage done;
        bool noisy() const { return octets_per_error != 0 || frames_per_loss != 0; }
    };
    struct Line {
        std::string number;
        std::unique_ptr<LineLink> link;
        const CountryTones* tones;
        State state = State::idle;
        bool off_hook = false;
        std::string digits;
        std::uint64_t last_digit_ms = 0;
        int peer = -1;
        bool cut = false;
        ToneKind tone = ToneKind::none;
        Player tone_player;
        Player ring_player;
        bool no_dial_tone = false;
        bool always_busy = false;
        bool no_answer = false;
        DataFault data_fault;
        CallerIdFormat cid_format = CallerIdFormat::multiple;
        std::string cid_name;
        std::uint64_t cid_due_ms = 0;  // when the caller-ID signal goes out; 0 none pending
        bool cid_sent = false;         // this ringing has had its caller ID
    };

    int find(const std::string& number) const;
    Line& line(const std::string& number);
    void take(int index, LineMessage& m);
    void off_hook(int index);
    void on_hook(int index);
    void digit(int index, char d);
    void route(int index);
    void to_busy(int index);
    void start_tone(Line& l, ToneKind kind, const Cadence* cadence);
    void stop_tone(Line& l);
    void start_ring(Line& l);
    void stop_ring(Line& l);
    void play(Line& l);
    void damage(DataFault& f, std::vector<std::uint8_t>& octets);
    void caller_id_after_ring(Line& l, std::uint64_t now);
    void send_caller_id(Line& l);
    std::string caller_id_date_time() const;
    void send(Line& l, LineKind kind, std::uint8_t a = 0, std::uint16_t b = 0);
    static bool step(Player& p, std::uint64_t now);
    static void start(Player& p, const Cadence* cadence, std::uint64_t now);

    std::vector<Line> lines_;
    std::string cid_month_day_;
    std::string cid_hour_minute_;
};

}  // namespace sim
