// Little-endian fields of byte records (resource descriptors, registry
// values).
#pragma once

#include "platform/nt/ntkern.h"

namespace kelmen {

inline void put_le16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

inline void put_le32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

inline ULONG get_le32(const UCHAR* p) {
    return ULONG{p[0]} | ULONG{p[1]} << 8 | ULONG{p[2]} << 16 | ULONG{p[3]} << 24;
}

}  // namespace kelmen
