// Our IMA ADPCM and caller-ID decoding against spandsp, an independent
// implementation of both, used as a test peer only.

// spandsp's telephony header turns lrint into a macro under C++: the
// standard headers come first and the macros go afterwards.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/async.h>
#include <spandsp/logging.h>
#include <spandsp/adsi.h>
#include <spandsp/ima_adpcm.h>
}
#undef lrint
#undef lrintf

#include "tests/datalink/cidvoice/voice_pump.h"

using namespace modem;

namespace {

using cidvoice::Bytes;

// --------------------------------------------------------------- IMA ADPCM

struct AdpcmFree {
    void operator()(ima_adpcm_state_t* s) const { ima_adpcm_free(s); }
};
using SpandspAdpcm = std::unique_ptr<ima_adpcm_state_t, AdpcmFree>;

// The IMA variant without block headers: the first sample in the low nibble,
// one predictor running across calls.
SpandspAdpcm spandsp_adpcm() { return SpandspAdpcm(ima_adpcm_init(nullptr, IMA_ADPCM_IMA4, VOICE_BLOCK)); }

// Sound of many kinds: silence, a tone, a sweep, noise, full-scale squares
// and steps at the limits.
std::vector<std::int16_t> test_sound(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i);
        switch ((i / 512) % 6) {
            case 0: s[i] = 0; break;
            case 1: s[i] = static_cast<std::int16_t>(12000 * std::sin(t * 0.17)); break;
            case 2: s[i] = static_cast<std::int16_t>(30000 * std::sin(t * t * 0.00003)); break;
            case 3: s[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 65536) - 32768); break;
            case 4: s[i] = (i / 7) % 2 == 0 ? std::int16_t{32767} : std::int16_t{-32768}; break;
            default: s[i] = (i / 64) % 2 == 0 ? std::int16_t{-32768} : std::int16_t{100}; break;
        }
    }
    return s;
}

TEST(ImaAdpcmInterop, CoderMatchesSpandspBlockByBlock) {
    for (unsigned seed : {1u, 2u, 3u}) {
        auto sound = test_sound(128 * 96, seed);
        auto peer = spandsp_adpcm();
        ima_adpcm_state ours{0, 0};
        for (std::size_t first = 0; first < sound.size(); first += 128) {
            std::uint8_t mine[64], theirs[64];
            io_ima_adpcm_coder(sound.data() + first, mine, 128, &ours);
            ASSERT_EQ(ima_adpcm_encode(peer.get(), theirs, sound.data() + first, 128), 64);
            ASSERT_EQ(Bytes(mine, mine + 64), Bytes(theirs, theirs + 64)) << "block at sample " << first;
        }
    }
}

TEST(ImaAdpcmInterop, DecoderMatchesSpandspOnAnyCodes) {
    std::mt19937 rng(7);
    Bytes codes(64 * 200);
    for (auto& c : codes) c = static_cast<std::uint8_t>(rng());
    // Runs of the largest codes drive the predictor and the step index to
    // their limits.
    std::fill(codes.begin() + 640, codes.begin() + 900, 0x77);
    std::fill(codes.begin() + 900, codes.begin() + 1200, 0xFF);
    auto peer = spandsp_adpcm();
    ima_adpcm_state ours{0, 0};
    for (std::size_t first = 0; first < codes.size(); first += 64) {
        std::int16_t mine[128], theirs[128];
        io_ima_adpcm_decoder(codes.data() + first, mine, 128, &ours);
        ASSERT_EQ(ima_adpcm_decode(peer.get(), theirs, codes.data() + first, 64), 128);
        ASSERT_EQ(std::vector<std::int16_t>(mine, mine + 128), std::vector<std::int16_t>(theirs, theirs + 128))
            << "block at octet " << first;
    }
}

class VoiceInterop : public cidvoice::VoiceTest {
protected:
    void SetUp() override {
        VoiceTest::SetUp();
        S[73] = VOICE_FORMAT_IMA_ADPCM;
    }
};

// Sound coded by spandsp goes from the computer, DLE-shielded, and reaches
// the DSP as the samples spandsp decodes from the same codes.
TEST_F(VoiceInterop, ComputerCodesReachTheDspAsSpandspDecodesThem) {
    auto sound = test_sound(128 * 12, 11);
    Bytes codes(sound.size() / 2);
    ima_adpcm_encode(spandsp_adpcm().get(), codes.data(), sound.data(), static_cast<int>(sound.size()));
    std::vector<std::int16_t> expected(sound.size());
    ima_adpcm_decode(spandsp_adpcm().get(), expected.data(), codes.data(), static_cast<int>(codes.size()));

    start_voice(IO_MSG_VOICE_TX);
    std::string shielded;
    for (auto c : codes) {
        shielded += static_cast<char>(c);
        if (c == 0x10) shielded += '\x10';
    }
    computer_writes(shielded);
    tick(30);
    ASSERT_EQ(pump.taken.size(), 12u);
    EXPECT_EQ(cidvoice::samples_of(pump.sent()), expected);
}

// Samples from the DSP reach the computer as the codes spandsp makes of them.
TEST_F(VoiceInterop, DspSamplesReachTheComputerAsSpandspCodesThem) {
    auto sound = test_sound(128 * 12, 12);
    Bytes expected(sound.size() / 2);
    ima_adpcm_encode(spandsp_adpcm().get(), expected.data(), sound.data(), static_cast<int>(sound.size()));
    for (std::size_t first = 0; first < sound.size(); first += 128)
        pump.to_deliver.push_back(cidvoice::octets_of({sound.begin() + first, sound.begin() + first + 128}));
    start_voice(IO_MSG_VOICE_RX);
    tick(30);
    std::string got = computer_reads();
    Bytes codes;
    for (std::size_t i = 0; i < got.size(); ++i) {
        codes.push_back(static_cast<std::uint8_t>(got[i]));
        if (got[i] == '\x10') ++i;  // DLE shielding
    }
    EXPECT_EQ(codes, expected);
}

// --------------------------------------------------------------- caller ID

struct AdsiTxFree {
    void operator()(adsi_tx_state_t* s) const { adsi_tx_free(s); }
};
struct AdsiRxFree {
    void operator()(adsi_rx_state_t* s) const { adsi_rx_free(s); }
};

// A spandsp transmitter and receiver joined by audio: the message as
// spandsp's receiver delivers it (checksum or CRC tested and taken off), and
// its fields as spandsp parses them.
class SpandspCallerId {
public:
    explicit SpandspCallerId(int standard)
        : tx_(adsi_tx_init(nullptr, standard)), rx_(adsi_rx_init(nullptr, standard, take, this)) {}

    // The header, then one field per (type, body) pair.
    Bytes build(std::uint8_t message_type, const std::vector<std::pair<std::uint8_t, std::string>>& fields) {
        std::uint8_t msg[256];
        int len = adsi_add_field(tx_.get(), msg, 0, message_type, nullptr, 0);
        for (const auto& [type, body] : fields) {
            len = adsi_add_field(tx_.get(), msg, len, type, reinterpret_cast<const std::uint8_t*>(body.data()),
                                 static_cast<int>(body.size()));
        }
        return Bytes(msg, msg + len);
    }

    Bytes over_the_line(const Bytes& message) {
        received_.clear();
        adsi_tx_put_message(tx_.get(), message.data(), static_cast<int>(message.size()));
        std::int16_t audio[160];
        for (int i = 0; i < 600 && received_.empty(); ++i) {
            int n = adsi_tx(tx_.get(), audio, 160);
            for (int k = n; k < 160; ++k) audio[k] = 0;
            adsi_rx(rx_.get(), audio, 160);
        }
        return received_;
    }

    std::vector<std::pair<std::uint8_t, std::string>> fields(const Bytes& message) {
        std::vector<std::pair<std::uint8_t, std::string>> out;
        std::uint8_t type;
        const std::uint8_t* body;
        int len;
        int pos = -1;
        while ((pos = adsi_next_field(rx_.get(), message.data(), static_cast<int>(message.size()), pos, &type, &body,
                                      &len)) > 0) {
            out.emplace_back(type, body ? std::string(body, body + len) : std::string());
        }
        return out;
    }

private:
    static void take(void* user, const std::uint8_t* msg, int len) {
        if (len > 0) static_cast<SpandspCallerId*>(user)->received_.assign(msg, msg + len);
    }

    std::unique_ptr<adsi_tx_state_t, AdsiTxFree> tx_;
    std::unique_ptr<adsi_rx_state_t, AdsiRxFree> rx_;
    Bytes received_;
};

// What our report must say for the fields spandsp found after the message
// type.
// A report without lines is nothing at all.
std::string expected_report(const std::vector<std::pair<std::uint8_t, std::string>>& fields) {
    std::string out;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const auto& [type, body] = fields[i];
        switch (type) {
            case 0x00:  // the single data message's one body
                out += "DATE=" + body.substr(0, 4) + "\r\nTIME=" + body.substr(4, 4) + "\r\nNMBR=" + body.substr(8) +
                       "\r\n";
                break;
            case 0x01: out += "DATE=" + body.substr(0, 4) + "\r\nTIME=" + body.substr(4, 4) + "\r\n"; break;
            case 0x02:
            case 0x03:
            case 0x04: out += "NMBR=" + body + "\r\n"; break;
            case 0x07:
            case 0x08: out += "NAME=" + body + "\r\n"; break;
            default: break;  // parameters we do not report
        }
    }
    return out.empty() ? out : "\r\n" + out;
}

std::string random_text(std::mt19937& rng, std::size_t n, const char* alphabet) {
    std::string s;
    std::size_t k = std::strlen(alphabet);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % k];
    return s;
}

class CallerIdInterop : public cidvoice::CidVoiceTest {
protected:
    // The message spandsp's receiver delivered, with the checksum that its
    // transmitter sent and its receiver removed.
    static Bytes with_checksum(Bytes m) {
        std::uint8_t sum = 0;
        for (auto b : m) sum = static_cast<std::uint8_t>(sum + b);
        m.push_back(static_cast<std::uint8_t>(-sum));
        return m;
    }
};

TEST_F(CallerIdInterop, SingleDataMessage) {
    SpandspCallerId peer(ADSI_STANDARD_CLASS);
    Bytes sent = peer.over_the_line(peer.build(CLASS_SDMF_CALLERID, {{0, "03151045" "5551234567"}}));
    ASSERT_EQ(sent.size(), 20u);
    S[65] = 1;
    EXPECT_EQ(rig::escape(receive_cid(with_checksum(sent))), rig::escape(expected_report(peer.fields(sent))));
}

// Random multiple data messages, North American (only the listed parameter
// types) and European (other types too, passed over whole), as spandsp
// builds, sends and parses them.
TEST_F(CallerIdInterop, MultipleDataMessages) {
    std::mt19937 rng(80);
    for (int round = 0; round < 40; ++round) {
        const bool clip = round % 2 == 1;
        SpandspCallerId peer(clip ? ADSI_STANDARD_CLIP : ADSI_STANDARD_CLASS);
        std::vector<std::pair<std::uint8_t, std::string>> fields;
        std::size_t total = 0;
        for (int f = 0, n = 1 + static_cast<int>(rng() % 5); f < n; ++f) {
            std::pair<std::uint8_t, std::string> field;
            switch (rng() % (clip ? 7 : 6)) {
                case 0: field = {1, random_text(rng, 8, "0123456789")}; break;
                case 1: field = {2, random_text(rng, 1 + rng() % 20, "0123456789")}; break;
                case 2: field = {3, random_text(rng, 1 + rng() % 20, "0123456789")}; break;
                case 3: field = {4, random_text(rng, 1, "OP")}; break;
                case 4: field = {7, random_text(rng, rng() % 20, "ABCDEFGHIJ KLMNOP")}; break;
                case 5: field = {8, random_text(rng, 1, "OP")}; break;
                default: field = {CLIP_CALLTYPE, std::string(1, static_cast<char>(1 + rng() % 3))}; break;
            }
            if (total + 2 + field.second.size() > CID_MAX_LENGTH) break;
            total += 2 + field.second.size();
            fields.push_back(field);
        }
        Bytes sent = peer.over_the_line(peer.build(CLASS_MDMF_CALLERID, fields));
        ASSERT_EQ(sent.size(), total + 2) << round;
        SetUp();
        S[65] = 1;
        S[127] = clip ? 4 : 0;
        EXPECT_EQ(rig::escape(receive_cid(with_checksum(sent))), rig::escape(expected_report(peer.fields(sent))))
            << round;
    }
}

// The Japanese format: spandsp frames the message (DLE SOH, header, DLE STX,
// type, length, parameters, DLE ETX); the line adds even parity, and the CRC
// follows (our receiver takes it without testing it).
TEST_F(CallerIdInterop, JapaneseFormat) {
    SpandspCallerId peer(ADSI_STANDARD_JCLIP);
    Bytes sent = peer.over_the_line(peer.build(JCLIP_MDMF_CALLERID, {{JCLIP_CALLER_NUMBER, "0312345678"}}));
    ASSERT_GT(sent.size(), 8u);
    auto fields = peer.fields(sent);
    ASSERT_EQ(fields.size(), 2u);
    ASSERT_EQ(fields[1].first, JCLIP_CALLER_NUMBER);

    Bytes line;
    for (auto b : sent) line.push_back(static_cast<std::uint8_t>(b | (__builtin_parity(b) << 7)));
    line.insert(line.end(), {0x5A, 0xA5});
    S[127] = 1;
    S[65] = 0;
    EXPECT_EQ(rig::escape(receive_cid(line)), rig::escape("\r\nNMBR=" + fields[1].second + "\r\n"));
}

}  // namespace
