// Small helpers shared by the data-pump task's files: the millisecond clock
// in the forms the state machine uses, and mail to the other tasks.
#pragma once

#include <cstdint>

#include "controller/core/executive.h"

namespace modem {

// Low 16 bits of the millisecond clock, and the 16-bit time since a stamp.
inline std::uint16_t dp_now() { return static_cast<std::uint16_t>(x_current_time()); }
inline std::uint16_t dp_since(std::uint16_t stamp) { return static_cast<std::uint16_t>(x_current_time() - stamp); }
// The same in full 32 bits, for waits that may pass 65 535 ms.
inline std::uint32_t dp_since_long(std::uint32_t stamp) { return x_current_time() - stamp; }

inline void dp_to_io(std::uint32_t message) { x_send_mail(message, TASK_IO, 0, 0); }
inline void dp_to_at(std::uint32_t message) { x_send_mail(message, TASK_AT, 0, 0); }
inline void dp_to_self(std::uint32_t message) { x_send_mail(message, TASK_DP, 0, 0); }

// A text for the computer (io message 33).
inline void dp_send_text(const char* text, std::uint16_t length) {
    x_send_mail(33, TASK_IO, reinterpret_cast<std::uintptr_t>(text), length);
}

// The S7 wait of a call: x_elapsed_long_time counts 100 ms units.
bool dp_s7_passed();

// The blacklist record of a call result when the country keeps a blacklist.
void dp_blacklist_record(std::uint32_t result);

}  // namespace modem
