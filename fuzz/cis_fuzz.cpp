// CIS tuples read through the memory window: the input is a ROM of at most
// 4096 bytes mapped as the card's window (the rest of the window reads 0xFF,
// as an erased ROM does), and every reader runs on it with both selectors.
// A read outside the window does not fault here (the stand-in counts it and
// reads all ones), so it is checked after each input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "enabler/cis.h"
#include "platform/nt/ntmm.h"
#include "sim/memory.h"
#include "testkit/rom_device.h"

namespace {

constexpr std::uint64_t kPhysical = 0x80000000;
constexpr ULONG kLength = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static testkit::RomDevice rom(kPhysical, kLength);
    size = std::min<std::size_t>(size, kLength);
    std::fill(rom.bytes.begin(), rom.bytes.end(), 0xFF);
    std::copy_n(data, size, rom.bytes.begin());

    ntsim::mm_reset();
    sim::mem_detach_all();
    sim::mem_attach(&rom);
    PHYSICAL_ADDRESS p;
    p.QuadPart = kPhysical;
    UCHAR* base = static_cast<UCHAR*>(MmMapIoSpace(p, kLength, MmNonCached));
    if (base == nullptr) __builtin_trap();
    const kelmen::CisWindow w{base, kLength};
    for (UCHAR selector = 0; selector <= 2; ++selector) {
        for (ULONG start : {ULONG{0}, ULONG{1}, ULONG{7}, kLength - 3}) {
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
    if (ntsim::mm_stray_accesses() != 0) __builtin_trap();  // a read past the window
    MmUnmapIoSpace(base, kLength);
    sim::mem_detach_all();
    return 0;
}
