// Shared set-up of the fuzz targets that drive the controller: a started
// controller on the virtual clock with the real io and at tasks, the data
// pump replaced by a stub, a computer that reads everything sent to it and a
// line that takes everything queued for it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The controller from its start, factory defaults in S.
void start_controller();
// 10 ms of the clock and one controller pass; the computer reads (unless
// told it reads for itself), the line takes.
void tick(int n = 1);
void computer_reads_itself(bool on);

// Feeds a sequence of records to the running controller, one pass after
// each. A record is a kind octet k, a length octet n and n octets:
//   k % 4 == 0  an HDLC frame from the line (start and end flags; bit 4 of k
//               marks it bad at its end)
//   k % 4 == 1  octets from the line without flags (start-stop or
//               transparent data)
//   k % 4 == 2  bytes the computer writes
//   k % 4 == 3  n passes of time, nothing else (n octets are not taken)
void feed_records(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
