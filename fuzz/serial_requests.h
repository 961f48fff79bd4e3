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

namespace fuzz {

// Opens name (\\.\COM3), runs the requests, cancels what is still pending,
// lets time pass and closes the port; run(ms) lets ms of virtual time pass
// on the machine. Traps when a request completes twice or is never
// completed, when a device control reports more bytes than its output
// buffer holds, or when the port cannot be opened again.
//
// Records: an octet k, then by k % 4
//   0  device control: a code octet c (c < 64: the serial and private codes
//      by number; else the next four octets, low first), the input and
//      output lengths (one octet each), then the input bytes; k & 0x80
//      sends it to the diagnostics device instead (when there is one)
//   1  a write of n bytes (an octet n, then the bytes)
//   2  a read of n bytes (an octet n)
//   3  n ms of time (an octet n); k & 0x80 cancels every pending request
//      first
void serial_requests(const std::u16string& name, const std::u16string& debug_name, const std::uint8_t* data,
                     std::size_t size, const std::function<void(unsigned ms)>& run);

}  // namespace fuzz
