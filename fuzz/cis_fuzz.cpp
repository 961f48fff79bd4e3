// CIS tuples read through the memory window: the input is the window (at
// most 4096 bytes) and every reader runs on it with both selectors.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "enabler/cis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) size = 4096;
    std::vector<UCHAR> window(data, data + size);
    const kelmen::CisWindow w{window.data(), static_cast<ULONG>(window.size())};
    for (UCHAR selector = 0; selector <= 2; ++selector) {
        for (ULONG start : {0ul, 1ul, 7ul}) {
            ULONG found = 0;
            USHORT a = 0, b = 0;
            UCHAR model[16], serial[4], node[6], date[3], time[3];
            kelmen::CISReadTuple(selector, w, start, kelmen::CISTPL_END, &found);
            kelmen::CISReadManfIDRev(selector, w, start, &a, &b);
            kelmen::CISReadBrevonType(selector, w, start, &a);
            kelmen::CISReadBrevonModel(selector, w, start, model);
            kelmen::CISReadSerialNumber(selector, w, start, serial);
            kelmen::CISReadNodeAddress(selector, w, start, node);
            kelmen::CISReadManfDate(selector, w, start, date, time);
        }
    }
    return 0;
}
