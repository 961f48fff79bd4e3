// A program's requests on a modem driver's COM port, from the input, through
// the I/O manager: device controls of any code with input and output buffers
// of any length and contents, reads, writes, cancels and time. Shared by the
// targets of the NT 4.0 and Windows 2000 drivers; each boots its machine once
// and hands the port's name here for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/nt/ntdef.h"

namespace fuzz {

// A device besides the COM port that the session opens and sends device
// controls to, with its own codes (a code octet c < 64 picks codes[c %
// size]).
struct OtherDevice {
    std::u16string name;
    std::vector<ULONG> codes;
};

// Opens name (\\.\COM3), runs the requests, cancels what is still pending,
// lets time pass and closes the port; run(ms) lets ms of virtual time pass
// on the machine. Traps when a request completes twice or is never
// completed, when a device control reports more bytes than its output
// buffer holds, or when the port cannot be opened again.
//
// Records: an octet k, then by k % 4
//   0  device control: a code octet c (c < 64: the serial and private codes
//      by number; else the next four octets, low first), the input and
//      output lengths (one octet each), then the input bytes; k / 64 picks
//      the device: 0 the port, 1-3 the other devices (the port when there
//      are fewer)
//   1  a write of n bytes (an octet n, then the bytes)
//   2  by k / 64: 0 a read of n bytes (an octet n); 1 a flush; 2 a query
//      of file information (a class octet, then the output length octet);
//      3 a setting of file information (a class octet, a length octet n,
//      then the n bytes)
//   3  n ms of time (an octet n); k & 0x80 cancels every pending request
//      first; k & 0x40 hands n to event first (the machine's own events)
void serial_requests(const std::u16string& name, const std::vector<OtherDevice>& others, const std::uint8_t* data,
                     std::size_t size, const std::function<void(unsigned ms)>& run,
                     const std::function<void(std::uint8_t)>& event = nullptr);

}  // namespace fuzz
