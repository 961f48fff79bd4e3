// The profile view (&V) and the "!" maintenance commands, run through the
// extended-command framework.
#pragma once

#include <cstdint>

#include "controller/core/at_extended.h"

namespace modem {

void at_bang_XPAR(at_msg_buf* msg);
void at_bang_XBOARD(at_msg_buf* msg);
void at_bang_XMA(at_msg_buf* msg);
void at_bang_XPME(at_msg_buf* msg);
void at_bang_XROFF(at_msg_buf* msg);
void at_bang_XMSES(at_msg_buf* msg);
void at_bang_XDLP(at_msg_buf* msg);

// Sends count bytes as lines of sixteen: S3 S4, the address in four
// hexadecimal digits and each byte as a blank and two digits; the address
// counts from first_address. A title, when given, goes first on a line of
// its own. Every line is sent as it is.
void at_hexDump(at_msg_buf* msg, const char* title, const std::uint8_t* data, std::uint16_t count,
                std::uint16_t first_address);

// The pieces of the &V lines: the letter, the value in decimal and a blank;
// the same behind a lead character (&, %, \, -); "Snn:vvv ".
void putParm(at_msg_buf* msg, char letter, std::uint16_t value);
void putLeadParm(at_msg_buf* msg, char lead, char letter, std::uint16_t value);
void putRegVal(at_msg_buf* msg, std::uint8_t reg, std::uint8_t value);

// The digit of X, &K, &P, &Q and \N that gives the current option bytes; 99
// when none does.
std::uint8_t x_value();
std::uint8_t and_k_value();
std::uint8_t and_p_value();
std::uint8_t and_q_value();
std::uint8_t sl_n_value();

// The three parts of &V: active options, main S-registers, stored numbers.
void viewParameters();
void viewRegisters();
void viewNumbers();

}  // namespace modem
