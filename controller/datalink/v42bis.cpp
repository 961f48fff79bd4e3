// V.42bis encoder and decoder over the shared dictionary arrays.
#include "controller/datalink/v42bis.h"
#include "controller/core/reset.h"

#include <bit>
#include <cstring>

#include "controller/core/executive.h"
#include "controller/core/regs.h"

namespace modem {

std::uint16_t child[V42BIS_DICT_ENTRIES];
std::uint16_t right[V42BIS_DICT_ENTRIES];
std::uint8_t symbol[V42BIS_DICT_ENTRIES];
std::uint8_t parent[V42BIS_DICT_ENTRIES];

u8 v42bis_P0 = 0;
u16 v42bis_N2 = 2048;
u8 v42bis_N7 = 32;
u8 v42bis_N1 = 11;

u16 v42bis_EnC1;
u16 v42bis_EnC2;
u16 v42bis_EnC3;
u16 v42bis_EnSptr;
u8 v42bis_EnSlen;
u16 v42bis_EnPreC1;
u8 v42bis_EnTransparent;
u8 v42bis_EnEscChar;
u16 v42bis_EnTest_count;
u16 v42bis_EnTest_delay;
u32 v42bis_EnCompBits;
u8 v42bis_EnDictFull;
u8 v42bis_flushed;
u32 v42bis_EnBitbuff;
u8 v42bis_EnBitbuff_count;

u16 v42bis_DeBase;
u16 v42bis_DeC1;
u16 v42bis_DeC2;
u16 v42bis_DeSptr;
u8 v42bis_DeSlen;
u16 v42bis_DeCptr;
u16 v42bis_DePreC1;
u8 v42bis_DeTransparent;
u8 v42bis_DeEscChar;
u8 v42bis_DeEscMode;
u8 v42bis_DeDictFull;
u8 v42bis_DeBuff_full;
u8 v42bis_DeFlushed;
u32 v42bis_DeBitbuff;
u8 v42bis_DeBitbuff_count;
u8 v42bis_DeError;

namespace {

// Control codewords of compressed mode.
constexpr u16 ETM = 0;
constexpr u16 FLUSH = 1;
constexpr u16 STEPUP = 2;
// Commands after the escape character in transparent mode.
constexpr u8 ECM = 0;
constexpr u8 EID = 1;
constexpr u8 RESET = 2;
// The escape character advances by this much each time it occurs in the data.
constexpr u8 ESC_STEP = 51;
// Largest string the decoder's spelling buffer holds.
constexpr u8 MAX_N7 = 32;

inline u16 parent_of(u16 e) { return static_cast<u16>(parent[e] | ((child[e] & 0xF000u) >> 4)); }
inline u16 first_child(u16 e) { return child[e] & 0x0FFFu; }

// The children of an entry are searched in ascending symbol order, stopping at
// the first symbol not below c. Siblings are strictly ascending, so the walk
// ends within 256 steps.
struct Search {
    u16 found;  // the child holding c, 0 = none
    u16 stop;   // the entry at which the search stopped, 0 = end of the list
    u16 left;   // the sibling before `stop`, 0 = none
};

inline Search search_children(u16 e, u8 c) {
    u16 left = 0;
    u16 n = first_child(e);
    while (n != 0 && symbol[n] < c) {
        left = n;
        n = right[n];
    }
    return {static_cast<u16>(n != 0 && symbol[n] == c ? n : 0), n, left};
}

// The sibling before each entry (0 = first child), kept beside the shared
// arrays so that an entry is taken out of its parent's child list at once.
u16 left_sibling[V42BIS_DICT_ENTRIES];

// Where an entry's place in its parent's child list is held: the `right` of
// its left sibling, or the first-child bits of the parent's `child` (its top
// bits kept). Chosen without a branch, which the data would not predict.
inline void set_link(u16 left, u16 p, u16 e) {
    u16 kept = left != 0 ? u16{0} : static_cast<u16>(child[p] & 0xF000u);
    u16* link = left != 0 ? &right[left] : &child[p];
    *link = static_cast<u16>(kept | e);
}

// Takes an entry out of its parent's child list. Entry 0 is never a string:
// its left_sibling takes the write for an entry without a right sibling.
void unlink_entry(u16 e) {
    u16 l = left_sibling[e];
    u16 r = right[e];
    set_link(l, parent_of(e), r);
    left_sibling[r] = l;
}

// The decoder's strings, indexed by entry number from the decoder's base:
// each entry's length and its characters in order (zeros after them), so
// that a codeword is delivered with one copy. A new entry copies its parent's
// string and adds its character.
struct Strings {
    u8 length[V42BIS_DICT_ENTRIES / 2];
    alignas(32) u8 text[V42BIS_DICT_ENTRIES / 2][MAX_N7];

    // The one-character strings; the others are made as entries are
    // created. Length 0 marks an entry not in use.
    void init(u16 n2) {
        for (u16 e = V42BIS_N5; e < n2; ++e) length[e] = 0;
        for (u16 c = 0; c < V42BIS_N4; ++c) {
            u8* t = text[V42BIS_N6 + c];
            for (u8 i = 0; i < MAX_N7; ++i) t[i] = 0;
            t[0] = static_cast<u8>(c);
            length[V42BIS_N6 + c] = 1;
        }
    }
    // Entry `e` (from the base) is the string of `p` extended by c; `p` is
    // shorter than N7, which is at most MAX_N7.
    void add(u16 e, u16 p, u8 c) {
        std::memcpy(text[e], text[p], MAX_N7);
        u8 n = length[p];
        text[e][n & (MAX_N7 - 1)] = c;
        length[e] = static_cast<u8>(n + 1);
    }
};
Strings de_strings;

// The first entry from `from` up to `to` (excluded) without children, or
// `to`. Entries are looked at four at a time, their first-child fields side
// by side in one word, a zero field found by the borrow it causes: most
// groups hold one, so the loop seldom goes round.
inline u32 first_leaf(u32 from, u32 to) {
    u32 e = from;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t fields = 0x0FFF0FFF0FFF0FFFu;
        constexpr std::uint64_t ones = 0x0001000100010001u;
        constexpr std::uint64_t highs = 0x8000800080008000u;
        for (; e + 4 <= to; e += 4) {
            std::uint64_t w;
            std::memcpy(&w, &child[e], sizeof w);
            w &= fields;
            std::uint64_t leaves = (w - ones) & ~w & highs;
            if (leaves != 0) return e + static_cast<u32>(std::countr_zero(leaves)) / 16;
        }
    }
    while (e < to && first_child(static_cast<u16>(e)) != 0) ++e;
    return e;
}

// One direction's dictionary while a call into the coder runs.
struct Dict {
    u16 base;
    u16 end;      // base + N2
    u16 next;     // C1: the entry to create next
    u16 created;  // the entry created last, 0 = none
    u8 full;      // the dictionary has been full: entries are reused
    Strings* strings;  // the decoder's strings, kept in step; none for the encoder

    // Adds the string of entry p extended by c unless the search found it or
    // p is already N7 long (`fits` false), then finds the next entry: the
    // following one while the dictionary has never been full, else the first
    // entry without children after the one just used (wrapping from the last
    // entry to the first string entry), taken out of the tree. The entry just
    // made has no children, so that search always ends.
    void add(u16 p, u8 c, const Search& at, bool fits) {
        if (at.found != 0 || !fits) {
            created = 0;
            return;
        }
        u16 slot = next;
        symbol[slot] = c;
        parent[slot] = static_cast<u8>(p);
        child[slot] = static_cast<u16>((p & 0x0F00u) << 4);
        right[slot] = at.stop;
        left_sibling[slot] = at.left;
        left_sibling[at.stop] = slot;  // entry 0 when it is the last child
        set_link(at.left, p, slot);
        if (strings != nullptr) strings->add(static_cast<u16>(slot - base), static_cast<u16>(p - base), c);
        created = slot;

        if (!full) {
            if (slot + 1u < end) {
                next = static_cast<u16>(slot + 1);
                return;
            }
            full = 1;
        }
        u32 e = first_leaf(slot + 1u, end);
        if (e == end) e = first_leaf(base + V42BIS_N5, slot + 1u);
        next = static_cast<u16>(e);
        unlink_entry(next);
    }
};

// ------------------------------------------------------------ encoder

// The encoder's last known child of an entry for a character, by a hash of
// the two: most strings the encoder follows are found here without walking
// the child list. An entry is taken only while it still is that child.
u16 en_known[V42BIS_DICT_ENTRIES];

inline u16 known_slot(u16 e, u8 c) {
    return static_cast<u16>((static_cast<u32>(e << 8 | c) * 2654435761u) >> 20);
}

// The encoder's state, held in locals while a call runs.
struct Encoder {
    Dict d;
    u16 c2, c3, sptr, test_count, test_delay;
    u8 slen, transparent, esc, flushed, n1, n7, bit_count;
    u32 comp_bits, bits;
    u8* field;
    u16 length;

    Encoder(u8* f, u16 len)
        : d{0, v42bis_N2, v42bis_EnC1, v42bis_EnPreC1, v42bis_EnDictFull, nullptr},
          c2(v42bis_EnC2), c3(v42bis_EnC3), sptr(v42bis_EnSptr), test_count(v42bis_EnTest_count),
          test_delay(v42bis_EnTest_delay), slen(v42bis_EnSlen), transparent(v42bis_EnTransparent),
          esc(v42bis_EnEscChar), flushed(v42bis_flushed), n1(v42bis_N1), n7(v42bis_N7),
          bit_count(v42bis_EnBitbuff_count), comp_bits(v42bis_EnCompBits), bits(v42bis_EnBitbuff), field(f),
          length(len) {}

    void store() const {
        v42bis_EnC1 = d.next;
        v42bis_EnPreC1 = d.created;
        v42bis_EnDictFull = d.full;
        v42bis_EnC2 = c2;
        v42bis_EnC3 = c3;
        v42bis_EnSptr = sptr;
        v42bis_EnTest_count = test_count;
        v42bis_EnTest_delay = test_delay;
        v42bis_EnSlen = slen;
        v42bis_EnTransparent = transparent;
        v42bis_EnEscChar = esc;
        v42bis_flushed = flushed;
        v42bis_EnBitbuff_count = bit_count;
        v42bis_EnCompBits = comp_bits;
        v42bis_EnBitbuff = bits;
    }

    void put_octet(u8 o) { field[length++] = o; }

    // v42bis_bitpack: appends a codeword of the current size, least
    // significant bit first.
    void bitpack(u16 codeword) {
        bits |= static_cast<u32>(codeword) << bit_count;
        bit_count = static_cast<u8>(bit_count + c2);
        while (bit_count >= 8) {
            put_octet(static_cast<u8>(bits));
            bits >>= 8;
            bit_count = static_cast<u8>(bit_count - 8);
        }
    }

    // v42bis_bitpack_flush: pads the last partial octet with zeros.
    void bitpack_flush() {
        if (bit_count != 0) put_octet(static_cast<u8>(bits));
        bits = 0;
        bit_count = 0;
    }

    // Sends the pending string's entry, stepping the codeword size up first
    // when the entry needs more bits.
    void send_string() {
        while (c2 < n1 && sptr >= c3) {
            bitpack(STEPUP);
            ++c2;
            c3 = static_cast<u16>(c3 * 2);
        }
        bitpack(sptr);
    }

    // Compares the bits sent transparently (8 per character) with what the
    // strings cost compressed, and switches mode when the other wins by more
    // than 16 bits.
    void mode_test() {
        u32 t = 8u * test_count;
        if (transparent) {
            if (t > comp_bits + 16) {
                put_octet(esc);
                put_octet(ECM);
                test_delay = 256;
                transparent = 0;
            }
        } else if (t + 16 < comp_bits) {
            bitpack(ETM);
            bitpack_flush();
            test_delay = 64;
            transparent = 1;
        }
        test_count = 0;
        comp_bits = 0;
    }

    void encode(u8 c) {
        ++test_count;
        if (sptr == 0) {
            sptr = static_cast<u16>(V42BIS_N6 + c);
            slen = 1;
        } else {
            u16 slot = known_slot(sptr, c);
            u16 k = en_known[slot];
            if (k != 0 && symbol[k] == c && parent_of(k) == sptr && k != d.next && k != d.created && !flushed) {
                sptr = k;
                ++slen;
            } else {
                Search s = search_children(sptr, c);
                if (s.found != 0 && s.found != d.created && !flushed) {
                    en_known[slot] = s.found;
                    sptr = s.found;
                    ++slen;
                } else {
                    // The string ends here.
                    if (!flushed) {
                        if (!transparent) send_string();
                        comp_bits += c2;
                    }
                    // The mode is tested when due, unless the search stopped
                    // at the entry created last or the string with c is
                    // longer than N7.
                    bool fits = slen < n7;
                    if (test_count > test_delay && fits && (s.stop == 0 || s.stop != d.created)) mode_test();
                    d.add(sptr, c, s, fits);
                    if (d.created != 0) en_known[slot] = d.created;
                    sptr = static_cast<u16>(V42BIS_N6 + c);
                    slen = 1;
                }
            }
        }
        if (transparent) {
            put_octet(c);
            if (c == esc) put_octet(EID);
        }
        if (c == esc) esc = static_cast<u8>(esc + ESC_STEP);
        flushed = 0;
    }

    void flush() {
        if (transparent || flushed) return;
        if (sptr != 0) {
            send_string();
            comp_bits += c2;
            flushed = 1;
        }
        bitpack(FLUSH);
        bitpack_flush();
    }
};

// ------------------------------------------------------------ decoder

// Whether one of the first `len` characters of a string (MAX_N7 octets) is
// `c`: eight octets at a time, an octet equal to c made zero and found by the
// borrow it causes. A borrow runs only into later octets, so the octets
// before the string's end decide alone.
inline bool holds_escape(const u8* text, u8 len, u8 c) {
    if constexpr (std::endian::native != std::endian::little) {
        for (u8 i = 0; i < len; ++i)
            if (text[i] == c) return true;
        return false;
    } else {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        const std::uint64_t pattern = ones * c;
        std::uint64_t hits = 0;
        unsigned k = 0;
        for (; 8 * k + 8 < len; ++k) {
            std::uint64_t w;
            std::memcpy(&w, text + 8 * k, 8);
            std::uint64_t x = w ^ pattern;
            hits |= (x - ones) & ~x & highs;
        }
        // The last word, 1 to 8 octets of the string.
        std::uint64_t w;
        std::memcpy(&w, text + 8 * k, 8);
        std::uint64_t x = w ^ pattern;
        hits |= (x - ones) & ~x & highs & (~std::uint64_t{0} >> (64 - 8 * (len - 8 * k)));
        return hits != 0;
    }
}

// The decoder's state, held in locals while a call runs.
struct Decoder {
    Dict d;
    u16 c2, sptr, cptr;
    u8 slen, transparent, esc, esc_mode, buff_full, flushed, n1, n7, bit_count;
    u32 bits;
    u8* out;
    u16 delivered;
    u8 mask;

    Decoder(u8* o, u8 m)
        : d{v42bis_DeBase, static_cast<u16>(v42bis_DeBase + v42bis_N2), v42bis_DeC1, v42bis_DePreC1,
            v42bis_DeDictFull, &de_strings},
          c2(v42bis_DeC2), sptr(v42bis_DeSptr), cptr(v42bis_DeCptr), slen(v42bis_DeSlen),
          transparent(v42bis_DeTransparent), esc(v42bis_DeEscChar), esc_mode(v42bis_DeEscMode),
          buff_full(v42bis_DeBuff_full), flushed(v42bis_DeFlushed), n1(v42bis_N1), n7(v42bis_N7),
          bit_count(v42bis_DeBitbuff_count), bits(v42bis_DeBitbuff), out(o), delivered(0), mask(m) {}

    void store() const {
        v42bis_DeC1 = d.next;
        v42bis_DePreC1 = d.created;
        v42bis_DeDictFull = d.full;
        v42bis_DeC2 = c2;
        v42bis_DeSptr = sptr;
        v42bis_DeCptr = cptr;
        v42bis_DeSlen = slen;
        v42bis_DeTransparent = transparent;
        v42bis_DeEscChar = esc;
        v42bis_DeEscMode = esc_mode;
        v42bis_DeBuff_full = buff_full;
        v42bis_DeFlushed = flushed;
        v42bis_DeBitbuff_count = bit_count;
        v42bis_DeBitbuff = bits;
    }

    // Reloads the state after v42bis_init_decode (RESET), keeping the output.
    void reload() {
        u16 kept = delivered;
        *this = Decoder(out, mask);
        delivered = kept;
    }

    // The dictionary update of both modes. The entry about to be reused has
    // been taken out of the tree; only a damaged stream makes it the parent.
    bool add(u16 p, u8 c, const Search& s, bool fits) {
        if (s.found == 0 && fits && d.next == p) return false;
        d.add(p, c, s, fits);
        return true;
    }

    // Transparent mode: every delivered character runs the encoder's string
    // matching and dictionary update, so that both dictionaries stay equal.
    bool match(u8 c) {
        if (sptr != 0) {
            Search s = search_children(sptr, c);
            if (s.found != 0 && s.found != d.created && !flushed) {
                sptr = s.found;
                ++slen;
                return true;
            }
            if (!add(sptr, c, s, slen < n7)) return false;
        }
        sptr = static_cast<u16>(d.base + V42BIS_N6 + c);
        slen = 1;
        flushed = 0;
        return true;
    }

    // Compressed mode: the string of one codeword is delivered, then the
    // previous string is extended by its first character.
    bool string(u16 codeword) {
        u16 base = d.base;
        // A codeword names an entry below N2; a string entry must be in use,
        // and the entry about to be created is not yet known to the encoder.
        if (codeword >= d.end - base) return false;
        u16 e = static_cast<u16>(base + codeword);
        // A string is at most N7 long. It is copied whole: the room left
        // is more than MAX_N7.
        u8 len = de_strings.length[codeword];
        if (len == 0 || len > n7 || e == d.next) return false;
        const u8* text = de_strings.text[codeword];
        u8 first = text[0];
        u8* o = out + delivered;
        std::memcpy(o, text, MAX_N7);
        if (holds_escape(text, len, esc)) {
            u8 escape = esc;
            for (u8 i = 0; i < len; ++i)
                if (text[i] == escape) escape = static_cast<u8>(escape + ESC_STEP);
            esc = escape;
        }
        if (mask != 0xFF)
            for (u8 i = 0; i < len; ++i) o[i] &= mask;
        delivered = static_cast<u16>(delivered + len);

        if (cptr != 0) {
            if (!add(cptr, first, search_children(cptr, first), !buff_full)) return false;
        } else {
            d.created = 0;
        }
        cptr = e;
        slen = len;
        buff_full = len >= n7;
        flushed = 0;
        return true;
    }

    // v42bis_unpack_flush: drops the bits up to the next octet boundary.
    void unpack_flush() {
        bits = 0;
        bit_count = 0;
    }

    bool octet(u8 o) {
        if (transparent) {
            if (esc_mode) {
                esc_mode = 0;
                switch (o) {
                    case ECM:
                        // The string matched so far becomes the previous string.
                        transparent = 0;
                        cptr = sptr;
                        buff_full = slen >= n7;
                        unpack_flush();
                        return true;
                    case EID: {
                        u8 c = esc;
                        out[delivered++] = c & mask;
                        esc = static_cast<u8>(c + ESC_STEP);
                        return match(c);
                    }
                    case RESET:
                        v42bis_init_decode();
                        reload();
                        return true;
                    default:
                        return false;
                }
            }
            if (o == esc) {
                esc_mode = 1;
                return true;
            }
            out[delivered++] = o & mask;
            return match(o);
        }

        // v42bis_unpack: a codeword of the current size, least significant
        // bit first; one octet completes at most one.
        bits |= static_cast<u32>(o) << bit_count;
        bit_count = static_cast<u8>(bit_count + 8);
        if (bit_count < c2) return true;
        u16 codeword = static_cast<u16>(bits & ((1u << c2) - 1));
        bits >>= c2;
        bit_count = static_cast<u8>(bit_count - c2);
        switch (codeword) {
            case ETM:
                // Matching goes on from the previous codeword's string.
                unpack_flush();
                transparent = 1;
                sptr = cptr;
                return true;
            case FLUSH:
                unpack_flush();
                flushed = 1;
                return true;
            case STEPUP:
                if (c2 >= n1) return false;
                ++c2;
                return true;
            default:
                return string(codeword);
        }
    }
};

// With parity and 7 data bits characters carry 7 bits.
inline bool seven_bit_parity() { return S[19] != 0 && S[13] == 7; }

}  // namespace

void v42bis_init_dict(u16 base) {
    for (u16 i = 0; i < v42bis_N2; ++i) {
        child[base + i] = 0;
        parent[base + i] = 0;
    }
    for (u16 c = 0; c < V42BIS_N4; ++c) {
        u16 e = static_cast<u16>(base + V42BIS_N6 + c);
        child[e] = 0;
        right[e] = 0;
        symbol[e] = 0;
    }
}

void v42bis_init_encode() {
    v42bis_EnC1 = V42BIS_N5;
    v42bis_EnC2 = V42BIS_N3 + 1;
    v42bis_EnC3 = 2 * V42BIS_N4;
    v42bis_EnSptr = 0;
    v42bis_EnSlen = 0;
    v42bis_EnPreC1 = 0;
    v42bis_EnTransparent = 1;
    v42bis_EnEscChar = 0;
    v42bis_EnTest_count = 0;
    v42bis_EnTest_delay = 64;
    v42bis_EnCompBits = 0;
    v42bis_EnDictFull = 0;
    v42bis_flushed = 0;
    v42bis_EnBitbuff = 0;
    v42bis_EnBitbuff_count = 0;
    v42bis_init_dict(0);
    for (u16& k : en_known) k = 0;
}

void v42bis_init_decode() {
    v42bis_DeBase = v42bis_P0 == 3 ? v42bis_N2 : 0;
    v42bis_DeC1 = static_cast<u16>(v42bis_DeBase + V42BIS_N5);
    v42bis_DeC2 = V42BIS_N3 + 1;
    v42bis_DeSptr = 0;
    v42bis_DeSlen = 0;
    v42bis_DeCptr = 0;
    v42bis_DePreC1 = 0;
    v42bis_DeTransparent = 1;
    v42bis_DeEscChar = 0;
    v42bis_DeEscMode = 0;
    v42bis_DeDictFull = 0;
    v42bis_DeBuff_full = 0;
    v42bis_DeFlushed = 0;
    v42bis_DeBitbuff = 0;
    v42bis_DeBitbuff_count = 0;
    v42bis_DeError = 0;
    v42bis_init_dict(v42bis_DeBase);
    de_strings.init(v42bis_N2);
}

void v42bis_init_variables() {
    // The two dictionaries must fit the arrays and a string the spelling
    // buffer, whatever was negotiated.
    if (v42bis_N2 < 512) v42bis_N2 = 512;
    if (v42bis_N2 > V42BIS_DICT_ENTRIES / 2) v42bis_N2 = static_cast<u16>(V42BIS_DICT_ENTRIES / 2);
    if (v42bis_N7 < 6) v42bis_N7 = 6;
    if (v42bis_N7 > MAX_N7) v42bis_N7 = MAX_N7;
    v42bis_N1 = 9;
    for (u32 size = 512; size < v42bis_N2; size *= 2) ++v42bis_N1;
    v42bis_init_encode();
    v42bis_init_decode();
}

u16 v42bis_encode(const u8* chars, u16 count, u8* field, u16& length, u16 room) {
    bool parity = seven_bit_parity();
    Encoder en(field, length);
    u16 taken = 0;
    while (taken < count && en.length + V42BIS_MAX_CHAR_OCTETS <= room) {
        u8 c = chars[taken++];
        en.encode(parity ? x_parity(c) : c);
    }
    en.store();
    length = en.length;
    return taken;
}

void v42bis_flush(u8* field, u16& length) {
    Encoder en(field, length);
    en.flush();
    en.store();
    length = en.length;
}

u16 v42bis_decode(const u8* octets, u16 free, u16 count, u8* out, u16& delivered) {
    delivered = 0;
    if (v42bis_DeError) return 0;
    Decoder de(out, seven_bit_parity() ? 0x7F : 0xFF);
    while (count != 0 && free - de.delivered > 32) {
        --count;
        if (!de.octet(*octets++)) {
            v42bis_DeError = 1;
            count = 0;
            break;
        }
    }
    de.store();
    delivered = de.delivered;
    return count;
}

// Every global of this file back to its value at program start.
void v42bis_reset_globals() {
    reset_value(child);
    reset_value(right);
    reset_value(symbol);
    reset_value(parent);
    v42bis_P0 = 0;
    v42bis_N2 = 2048;
    v42bis_N7 = 32;
    v42bis_N1 = 11;
    reset_value(v42bis_EnC1);
    reset_value(v42bis_EnC2);
    reset_value(v42bis_EnC3);
    reset_value(v42bis_EnSptr);
    reset_value(v42bis_EnSlen);
    reset_value(v42bis_EnPreC1);
    reset_value(v42bis_EnTransparent);
    reset_value(v42bis_EnEscChar);
    reset_value(v42bis_EnTest_count);
    reset_value(v42bis_EnTest_delay);
    reset_value(v42bis_EnCompBits);
    reset_value(v42bis_EnDictFull);
    reset_value(v42bis_flushed);
    reset_value(v42bis_EnBitbuff);
    reset_value(v42bis_EnBitbuff_count);
    reset_value(v42bis_DeBase);
    reset_value(v42bis_DeC1);
    reset_value(v42bis_DeC2);
    reset_value(v42bis_DeSptr);
    reset_value(v42bis_DeSlen);
    reset_value(v42bis_DeCptr);
    reset_value(v42bis_DePreC1);
    reset_value(v42bis_DeTransparent);
    reset_value(v42bis_DeEscChar);
    reset_value(v42bis_DeEscMode);
    reset_value(v42bis_DeDictFull);
    reset_value(v42bis_DeBuff_full);
    reset_value(v42bis_DeFlushed);
    reset_value(v42bis_DeBitbuff);
    reset_value(v42bis_DeBitbuff_count);
    reset_value(v42bis_DeError);
    reset_value(left_sibling);
    reset_value(en_known);
    reset_value(de_strings.length);
    reset_value(de_strings.text);
}

}  // namespace modem
