// The S command: reading and writing the user S-registers.
#pragma once

#include <cstdint>

namespace modem {

// The write rule of register n: clamps, refuses or stores v, with its side
// effects on other registers.
void at_Srange(std::uint16_t n, std::uint16_t v);
// The three digits of a register computed on reading (21 or 24); returns the
// digit count (0 for any other register).
std::uint16_t GetReadOnlySReg(std::uint16_t n, char* digits);

}  // namespace modem
