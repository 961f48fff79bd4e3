// Small helpers the modem drivers share when they set up a COM port: counted
// strings that own a pool buffer, bus-address ranges, the UART's clock and
// FIFO settings.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/nt/ntresource.h"

namespace serialutil {

// ----------------------------------------------------------------- strings

// Makes s own a pool copy of text, terminated; false (s empty) when the pool
// has none. s holds no buffer before.
bool set_string(UNICODE_STRING* s, std::u16string_view text);
// Frees the buffer s owns; s is empty after.
void free_string(UNICODE_STRING* s);
// The text of a counted string (empty when it has no buffer).
std::u16string_view text_of(const UNICODE_STRING& s);

// ------------------------------------------------------------------ ranges

// The range of span bytes at start reaches the end of the 64-bit address
// space (an empty range counts as reaching it).
bool reaches_end(PHYSICAL_ADDRESS start, ULONG span);
// The two ranges share an address.
bool overlap(PHYSICAL_ADDRESS a, ULONG a_span, PHYSICAL_ADDRESS b, ULONG b_span);

// -------------------------------------------------------------------- UART

// A baud clock the serial layer knows: 1843200, 3072000, 4233600 or 8000000.
bool valid_clock(ULONG clock);
// The receive trigger (FCR bits 6-7) of an "RxFIFO" setting: 4, 8 and 14
// bytes have theirs, anything else is one byte.
UCHAR rx_trigger(ULONG rx_fifo);
// The "RxFIFO" setting a receive trigger stands for (1 for one byte).
ULONG rx_fifo_of(UCHAR trigger);
// The transmit FIFO amount of a "TxFIFO" setting: 1-16 kept, else 1.
ULONG tx_fifo_amount(ULONG tx_fifo);

}  // namespace serialutil
