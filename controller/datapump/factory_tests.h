// The factory tests run by the %T command.
#pragma once

#include <cstdint>

namespace modem {

// Host-side copy of host-port register 0x2B.
extern std::uint8_t dp_reg2b;

// Runs test n with the argument block {u16 a, u16 b} (little-endian);
// 0xFFFF when the test gives no reply. The block is only read.
std::uint16_t dp_test_cmd(std::uint16_t n, const std::uint8_t* block);

// The line and the signals of the tests: off hook with nothing to watch, a
// DTMF digit (codes 0-15), a fax modulation (rate words for DSP RAM 2 and
// 12), a data test signal (rate selector, signal number).
void go_offhook();
void test_dtmf(std::uint8_t code);
void fax_test_signals(std::uint16_t mode_word, std::uint16_t v17_word);
void test_signals(std::uint8_t rate, std::uint16_t signal);

}  // namespace modem
