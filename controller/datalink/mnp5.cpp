// MNP class 5: run-length coding and adaptive frequency coding, both
// directions.
#include "controller/datalink/mnp5.h"
#include "controller/core/reset.h"

#include <array>

#include "controller/core/regs.h"
#include "controller/datalink/rings.h"
#include "controller/datalink/v42bis.h"

namespace modem {

namespace {

constexpr std::array<mnp5_token, 256> make_token_table() {
    std::array<mnp5_token, 256> table{};
    for (int r = 0; r < 256; ++r) {
        int n = 0;
        while ((r >> (n + 1)) != 0) ++n;
        int body = r < 2 ? r << 7 : (r - (1 << n)) << (8 - n);
        table[r] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(body)};
    }
    return table;
}

constexpr std::uint8_t COUNT_HALVED_AT = 255;
constexpr std::uint8_t FLUSH_BODY = 0xFF;     // header 7 and eight ones: the flush mark
constexpr std::uint8_t RANK_255_BODY = 0xFE;  // seven ones: an eighth body bit follows

// A frequency table: {count, character} pairs by rank, in one of the
// dictionary arrays.
std::uint8_t& count_at(std::uint8_t* pairs, int rank) { return pairs[2 * rank]; }
std::uint8_t& char_at(std::uint8_t* pairs, int rank) { return pairs[2 * rank + 1]; }

std::uint8_t* tx_pairs() { return symbol; }
std::uint8_t* rx_pairs() { return parent; }
std::uint16_t* tx_rank_index() { return child; }

// The character at `rank` was coded: its count grows and it climbs past every
// entry with a smaller count. `index` (character -> rank) follows, when the
// table keeps one. At a count of 255 on top every count is halved.
void count_character(std::uint8_t* pairs, std::uint16_t* index, int rank) {
    std::uint8_t c = char_at(pairs, rank);
    std::uint8_t count = ++count_at(pairs, rank);
    while (rank > 0 && count > count_at(pairs, rank - 1)) {
        std::uint8_t displaced = char_at(pairs, rank - 1);
        count_at(pairs, rank) = count_at(pairs, rank - 1);
        char_at(pairs, rank) = displaced;
        if (index != nullptr) index[displaced] = static_cast<std::uint16_t>(rank);
        --rank;
    }
    count_at(pairs, rank) = count;
    char_at(pairs, rank) = c;
    if (index != nullptr) index[c] = static_cast<std::uint16_t>(rank);
    if (count_at(pairs, 0) < COUNT_HALVED_AT) return;
    for (int r = 0; r < 256 && count_at(pairs, r) != 0; ++r) count_at(pairs, r) >>= 1;
}

// ----------------------------------------------------------------- encoder

void put_bits(std::uint8_t bits, int n, std::uint8_t* field, std::uint16_t& length) {
    for (int i = 0; i < n; ++i) {
        if (bits & (0x80 >> i)) mnp5_tx_token_byte |= mnp5_bitpos;
        mnp5_bitpos >>= 1;
        if (mnp5_bitpos == 0) {
            field[length++] = mnp5_tx_token_byte;
            mnp5_tx_token_byte = 0;
            mnp5_bitpos = 0x80;
        }
    }
}

// The token of a rank: header, then body bits.
void put_token(int rank, std::uint8_t* field, std::uint16_t& length) {
    const mnp5_token& t = mnp5_token_table[rank];
    put_bits(static_cast<std::uint8_t>(t.header << 5), 3, field, length);
    int body_bits = t.header == 0 ? 1 : rank == 255 ? 8 : t.header;
    put_bits(t.body, body_bits, field, length);
}

// A character: its current rank, then the table learns it.
void put_char(std::uint8_t c, std::uint8_t* field, std::uint16_t& length) {
    int rank = tx_rank_index()[c] & 0xFF;
    put_token(rank, field, length);
    count_character(tx_pairs(), tx_rank_index(), rank);
}

// ----------------------------------------------------------------- decoder

// The run-length step of both directions for a character sent or received
// as itself.
void run_length_step(std::uint8_t& state, std::uint8_t& match, std::uint8_t c) {
    if (state != MNP5_NO_RUN && c == match) {
        --state;
        return;
    }
    state = 2;
    match = c;
}

void reset_header_reader() {
    mnp5_rx_header = 0;
    mnp5_rx_header_bits = 0;
    mnp5_rx_body = 0;
    mnp5_rx_body_bits = 0;
}

std::uint8_t rx_mask() { return S[19] != 0 && S[13] == 7 ? 0x7F : 0xFF; }

// A complete token: a repeat count after three equal characters, else a
// character by rank. Writes the characters to `out`; returns their number.
int take_token(int rank, std::uint8_t* out) {
    if (mnp5_rx_run_length_count == 0) {
        for (int i = 0; i < rank; ++i) out[i] = mnp5_rx_match_char;
        mnp5_rx_run_length_count = MNP5_NO_RUN;
        return rank;
    }
    std::uint8_t c = char_at(rx_pairs(), rank);
    count_character(rx_pairs(), nullptr, rank);
    run_length_step(mnp5_rx_run_length_count, mnp5_rx_match_char, c);
    out[0] = c;
    return 1;
}

}  // namespace

const std::array<mnp5_token, 256> mnp5_token_table = make_token_table();

std::uint8_t mnp5_run_length_count = MNP5_NO_RUN;
std::uint8_t mnp5_run_length_match_char;
std::uint8_t mnp5_run_length_repeat_count;
std::uint8_t mnp5_tx_token_byte;
std::uint8_t mnp5_bitpos = 0x80;
std::uint8_t mnp5_rx_run_length_count = MNP5_NO_RUN;
std::uint8_t mnp5_rx_match_char;
std::uint8_t mnp5_rx_header;
std::uint8_t mnp5_rx_header_bits;
std::uint8_t mnp5_rx_body;
std::uint8_t mnp5_rx_body_bits;

void mnp5_ad_frq_init() {
    for (int r = 0; r < 256; ++r) {
        count_at(tx_pairs(), r) = 0;
        char_at(tx_pairs(), r) = static_cast<std::uint8_t>(r);
        count_at(rx_pairs(), r) = 0;
        char_at(rx_pairs(), r) = static_cast<std::uint8_t>(r);
        tx_rank_index()[r] = static_cast<std::uint16_t>(r);
    }
    mnp5_run_length_count = MNP5_NO_RUN;
    mnp5_run_length_match_char = 0;
    mnp5_run_length_repeat_count = 0;
    mnp5_tx_token_byte = 0;
    mnp5_bitpos = 0x80;
    mnp5_rx_run_length_count = MNP5_NO_RUN;
    mnp5_rx_match_char = 0;
    reset_header_reader();
}

void mnp5_encode(std::uint8_t c, std::uint8_t* field, std::uint16_t& length) {
    if (mnp5_run_length_count == 0 && c == mnp5_run_length_match_char) {
        if (++mnp5_run_length_repeat_count == MNP5_MAX_REPEAT) {
            put_token(mnp5_run_length_repeat_count, field, length);
            mnp5_run_length_count = MNP5_NO_RUN;
        }
        return;
    }
    if (mnp5_run_length_count == 0) put_token(mnp5_run_length_repeat_count, field, length);
    put_char(c, field, length);
    run_length_step(mnp5_run_length_count, mnp5_run_length_match_char, c);
    mnp5_run_length_repeat_count = 0;
}

void mnp5_encode_flush(std::uint8_t* field, std::uint16_t& length) {
    if (mnp5_run_length_count == 0) put_token(mnp5_run_length_repeat_count, field, length);
    mnp5_run_length_count = MNP5_NO_RUN;
    mnp5_run_length_repeat_count = 0;
    if (mnp5_bitpos == 0x80) return;
    put_bits(0xFF, 8, field, length);
    put_bits(0xE0, 3, field, length);
    while (mnp5_bitpos != 0x80) put_bits(0x80, 1, field, length);
}

std::uint16_t mnp5_decode(std::uint8_t octet) {
    // One octet completes at most a repeat count and one more token.
    std::uint8_t out[2 * 256];
    int n = 0;
    for (std::uint8_t bit = 0x80; bit != 0; bit >>= 1) {
        int b = (octet & bit) ? 1 : 0;
        if (mnp5_rx_header_bits < 3) {
            mnp5_rx_header = static_cast<std::uint8_t>(mnp5_rx_header << 1 | b);
            ++mnp5_rx_header_bits;
            continue;
        }
        if (b) mnp5_rx_body |= static_cast<std::uint8_t>(0x80 >> mnp5_rx_body_bits);
        ++mnp5_rx_body_bits;
        int h = mnp5_rx_header;
        int rank;
        if (h == 0) {
            rank = mnp5_rx_body >> 7;
        } else if (h < 7) {
            if (mnp5_rx_body_bits < h) continue;
            rank = (1 << h) + (mnp5_rx_body >> (8 - h));
        } else if (mnp5_rx_body_bits < 7) {
            continue;
        } else if (mnp5_rx_body_bits == 7) {
            if (mnp5_rx_body == RANK_255_BODY) continue;
            rank = 128 + (mnp5_rx_body >> 1);
        } else if (mnp5_rx_body != FLUSH_BODY) {
            rank = 255;
        } else {
            // The flush mark: the rest of the octet is padding.
            reset_header_reader();
            mnp5_rx_run_length_count = MNP5_NO_RUN;
            break;
        }
        reset_header_reader();
        n += take_token(rank, out + n);
    }
    std::uint8_t mask = rx_mask();
    for (int i = 0; i < n; ++i) out[i] &= mask;
    io_dte_tx_write(out, static_cast<std::uint32_t>(n));
    return static_cast<std::uint16_t>(n);
}

void mnp5_decode_frame_end() {
    reset_header_reader();
    mnp5_rx_run_length_count = MNP5_NO_RUN;
}

// Every global of this file back to its value at program start.
void mnp5_reset_globals() {
    mnp5_run_length_count = MNP5_NO_RUN;
    reset_value(mnp5_run_length_match_char);
    reset_value(mnp5_run_length_repeat_count);
    reset_value(mnp5_tx_token_byte);
    mnp5_bitpos = 0x80;
    mnp5_rx_run_length_count = MNP5_NO_RUN;
    reset_value(mnp5_rx_match_char);
    reset_value(mnp5_rx_header);
    reset_value(mnp5_rx_header_bits);
    reset_value(mnp5_rx_body);
    reset_value(mnp5_rx_body_bits);
}

}  // namespace modem
