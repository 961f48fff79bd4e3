// The factory tests run by the %T command.
#pragma once

#include <cstdint>

namespace modem {

// Runs test n with the argument block {u16 a, u16 b} (little-endian);
// 0xFFFF when the test gives no reply.
std::uint16_t dp_test_cmd(std::uint16_t n, const std::uint8_t* block);

}  // namespace modem
