/*
 * Walks the tuple chain of a card and extracts identity fields from it. CISReadTuple does the
 * walking and keeps it inside the window, find adds a check of the body length, and the readers
 * decode the bytes. Each reader searches from start again, so they can be called in any order, and
 * they write their outputs only on success.
 */
#include "enabler/cis.h"

#include "platform/nt/hal.h"

namespace kelmen {

namespace {

constexpr int kMaxTuples = 256;

// One found tuple: where it starts, its stride and its body length.
struct Tuple {
    const CisWindow* window;
    ULONG offset;
    ULONG stride;
    ULONG link;

    // Skips the code and link bytes: with stride 2 and offset 0x10, body byte 0 is at 0x14. There
    // is no check against link here, so callers must stay below it.
    UCHAR body(ULONG k) const { return READ_REGISTER_UCHAR(window->base + offset + stride * (2 + k)); }
};

UCHAR byte_at(const CisWindow& w, ULONG offset) { return READ_REGISTER_UCHAR(w.base + offset); }

// Finds the tuple and checks that its body holds `needed` bytes.
int find(UCHAR selector, const CisWindow& w, ULONG start, UCHAR code, ULONG needed, Tuple* t) {
    ULONG offset;
    const int r = CISReadTuple(selector, w, start, code, &offset);
    if (r != 1) return r;
    const ULONG stride = selector + 1u;
    *t = Tuple{&w, offset, stride, byte_at(w, offset + stride)};
    // A body that is too short ends the search as malformed; a later tuple with the same code is
    // not tried.
    return t->link >= needed ? 1 : -1;
}

// Skips one version-1 string from body byte *k: -1 when it meets 0xFF or
// the end of the body before its zero.
int skip_string(const Tuple& t, ULONG* k) {
    while (*k < t.link) {
        // The index moves past the byte just read, so after success it stands at the first
        // character of the next string.
        const UCHAR c = t.body((*k)++);
        if (c == 0xFF) return -1;
        if (c == 0) return 1;
    }
    return -1;
}

}  // namespace

int CISReadTuple(UCHAR selector, const CisWindow& window, ULONG start, UCHAR code, ULONG* found) {
    if (selector > 1) return -2;
    const ULONG stride = selector + 1u;
    ULONG offset = start;
    for (int count = 0; count < kMaxTuples; ++count) {
        if (offset >= window.length) return 0;
        const UCHAR c = byte_at(window, offset);
        if (c == CISTPL_END) return 0;
        // Makes sure the link byte itself can be read. The subtraction cannot wrap, because offset
        // is below the length at this point.
        if (window.length - offset <= stride) return 0;
        const ULONG link = byte_at(window, offset + stride);
        // The last body byte must lie in the window.
        const ULONG next = offset + stride * (2 + link);
        // With stride 2, offset 0 and link 3, next is 10 but the last body byte is at 8, so a
        // window of 9 bytes is enough.
        if (next - (stride - 1) > window.length) return 0;
        if (code == CISTPL_END || c == code) {
            *found = offset;
            return 1;
        }
        offset = next;
    }
    return -1;
}

// The manufacturer id is stored low byte first, but the card id is a single byte: 34 12 56 gives
// 0x1234 and 0x56.
int CISReadManfIDRev(UCHAR selector, const CisWindow& window, ULONG start, USHORT* manufacturer_id, USHORT* card_id) {
    Tuple t;
    const int r = find(selector, window, start, CISTPL_MANFID, 3, &t);
    if (r != 1) return r;
    *manufacturer_id = static_cast<USHORT>(t.body(0) | t.body(1) << 8);
    *card_id = t.body(2);
    return 1;
}

// Uses two further bytes of the same tuple, this time high byte first: 01 02 gives 0x0102.
int CISReadBrevonType(UCHAR selector, const CisWindow& window, ULONG start, USHORT* maker_type) {
    Tuple t;
    const int r = find(selector, window, start, CISTPL_MANFID, 5, &t);
    if (r != 1) return r;
    *maker_type = static_cast<USHORT>(t.body(3) << 8 | t.body(4));
    return 1;
}

int CISReadBrevonModel(UCHAR selector, const CisWindow& window, ULONG start, UCHAR model[16]) {
    Tuple t;
    int r = find(selector, window, start, CISTPL_VERS_1, 2, &t);
    if (r != 1) return r;
    ULONG k = 2;  // behind the two version bytes
    if (skip_string(t, &k) != 1 || skip_string(t, &k) != 1) return -1;
    // Collected locally first, so a malformed string leaves the caller's model untouched.
    UCHAR text[16];
    ULONG n = 0;
    // A longer string is cut after 15 characters without looking for its zero; a shorter one must
    // have its zero inside the body.
    while (n < 15) {
        if (k >= t.link) return -1;
        const UCHAR c = t.body(k++);
        if (c == 0xFF) return -1;
        if (c == 0) break;
        text[n++] = c;
    }
    text[n] = 0;
    for (ULONG i = 0; i <= n; ++i) model[i] = text[i];
    return 1;
}

int CISReadSerialNumber(UCHAR selector, const CisWindow& window, ULONG start, UCHAR serial[4]) {
    Tuple t;
    const int r = find(selector, window, start, CISTPL_SERIAL_NUMBER, 4, &t);
    if (r != 1) return r;
    for (ULONG i = 0; i < 4; ++i) serial[i] = t.body(i);
    return 1;
}

int CISReadNodeAddress(UCHAR selector, const CisWindow& window, ULONG start, UCHAR node[6]) {
    Tuple t;
    int r = find(selector, window, start, CISTPL_NODE_ADDRESS, 8, &t);
    // Only a missing tuple leads to the fallback; a malformed one is reported as -1.
    if (r == 0) {
        // A function extension of type 4 (LAN node id) with 6 bytes.
        ULONG from = start;
        for (;;) {
            r = find(selector, window, from, CISTPL_FUNCE, 0, &t);
            if (r != 1) return r;
            if (t.link >= 2 && t.body(0) == 4 && t.body(1) == 6) {
                r = t.link >= 8 ? 1 : -1;
                break;
            }
            if (t.link == 0xFF) return 0;
            // Continues behind this extension, since a card can carry several and only one holds
            // the node id.
            from = t.offset + t.stride * (2 + t.link);
        }
    }
    if (r != 1) return r;
    // Both tuple forms have two leading bytes before the address, so one copy loop serves both.
    for (ULONG i = 0; i < 6; ++i) node[i] = t.body(2 + i);
    return 1;
}

int CISReadManfDate(UCHAR selector, const CisWindow& window, ULONG start, UCHAR date[3], UCHAR time[3]) {
    Tuple t;
    const int r = find(selector, window, start, CISTPL_DATE, 4, &t);
    if (r != 1) return r;
    // Time packs seconds halved in 5 bits, minutes in 6 and hours in 5: 0x644A gives 20, 34 and
    // 12. Date packs day in 5 bits, month in 4 and year in 7: 0x246F gives 15, 3 and 18.
    const unsigned packed_time = t.body(0) | t.body(1) << 8;
    const unsigned packed_date = t.body(2) | t.body(3) << 8;
    time[0] = static_cast<UCHAR>((packed_time & 0x1F) * 2);
    time[1] = static_cast<UCHAR>(packed_time >> 5 & 0x3F);
    time[2] = static_cast<UCHAR>(packed_time >> 11);
    date[0] = static_cast<UCHAR>(packed_date & 0x1F);
    date[1] = static_cast<UCHAR>(packed_date >> 5 & 0x0F);
    date[2] = static_cast<UCHAR>(packed_date >> 9);
    return 1;
}

}  // namespace kelmen
