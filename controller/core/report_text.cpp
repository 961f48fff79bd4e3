/*
 * Builds one line from left to right in the caller's buffer, keeping it terminated after each
 * step. Text that does not fit is dropped without a signal, and end_line uses the space held back
 * for it.
 */
#include "controller/core/report_text.h"

#include "controller/core/executive.h"
#include "controller/core/regs.h"

namespace modem {

// With a size of 80, 77 characters fit before the line end and terminator. A size below 3 would
// wrap the unsigned subtraction to a huge room_.
ReportLine::ReportLine(char* buffer, std::size_t size) : buffer_(buffer), size_(size), room_(size - 3) {
    buffer_[0] = '\0';
}

void ReportLine::add_char(char c) {
    if (length_ >= room_) return;
    buffer_[length_++] = c;
    buffer_[length_] = '\0';
}

void ReportLine::add(const char* text) {
    if (text == nullptr) return;
    while (*text != '\0') add_char(*text++);
}

void ReportLine::add_number(std::uint32_t value, std::uint16_t base) {
    // Holds eleven octal digits, the longest 32-bit value in base 8, and the terminator.
    char digits[12];
    at_dtoa(value, digits, base);
    add(digits);
}

void ReportLine::pad_to(std::size_t width) {
    while (length_ < width && length_ < room_) add_char(' ');
}

void ReportLine::end_line() {
    if (length_ + 3 > size_) return;
    buffer_[length_++] = static_cast<char>(S[3]);
    buffer_[length_++] = static_cast<char>(S[4]);
    buffer_[length_] = '\0';
}

}  // namespace modem
