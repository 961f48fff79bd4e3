// Building a line of report text in a fixed buffer: every addition is
// bounded by the buffer, which always keeps room for the line end and the
// terminator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace modem {

struct ReportLine {
    // size counts every byte of buffer, terminator included (at least 3).
    ReportLine(char* buffer, std::size_t size);

    void add(const char* text);  // null adds nothing
    void add_char(char c);
    void add_number(std::uint32_t value, std::uint16_t base);  // at_dtoa digits
    // Blanks up to the given length.
    void pad_to(std::size_t width);
    // S3 and S4.
    void end_line();

    std::uint16_t length() const { return static_cast<std::uint16_t>(length_); }
    const char* text() const { return buffer_; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t room_;  // characters that may be added before the line end
    std::size_t length_ = 0;
};

}  // namespace modem
