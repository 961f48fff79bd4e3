/*
 * Manages pool-backed counted strings and checks or converts port settings. A string from
 * set_string must go back through free_string, while text_of only views the buffer. The remaining
 * functions are pure calculations without shared state, and rx_trigger and rx_fifo_of undo each
 * other for 1, 4, 8 and 14.
 */
#include "port/serial/serial_utils.h"

#include <cstring>

#include "controller/datalink/uart16550.h"
#include "platform/nt/ntmm.h"

namespace serialutil {

namespace uart = modem::uart;

bool set_string(UNICODE_STRING* s, std::u16string_view text) {
    // Both lengths count bytes: "COM3" takes 10 here, giving Length 8 and MaximumLength 10. They
    // are stored in 16 bits, so text may have at most 32766 characters.
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, bytes));
    if (buffer == nullptr) {
        *s = UNICODE_STRING{};
        return false;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    s->Buffer = buffer;
    s->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s->MaximumLength = static_cast<USHORT>(bytes);
    return true;
}

void free_string(UNICODE_STRING* s) {
    if (s->Buffer != nullptr) ExFreePool(s->Buffer);
    *s = UNICODE_STRING{};
}

std::u16string_view text_of(const UNICODE_STRING& s) {
    return s.Buffer == nullptr ? std::u16string_view{} : std::u16string_view(s.Buffer, s.Length / sizeof(WCHAR));
}

bool reaches_end(PHYSICAL_ADDRESS start, ULONG span) {
    // Subtracting from the maximum avoids the overflow that start + span could have. With span 8,
    // a start of 0xFFFFFFFFFFFFFFF8 is refused and one byte lower is accepted.
    return span == 0 || static_cast<std::uint64_t>(start.QuadPart) > ~std::uint64_t{0} - span;
}

bool overlap(PHYSICAL_ADDRESS a, ULONG a_span, PHYSICAL_ADDRESS b, ULONG b_span) {
    const auto a0 = static_cast<std::uint64_t>(a.QuadPart);
    const auto b0 = static_cast<std::uint64_t>(b.QuadPart);
    // The ends are exclusive, so 0x3F8 and 0x400 with spans of 8 only touch and do not overlap.
    // The sums must not wrap, which holds for ranges where reaches_end is false.
    return a0 < b0 + b_span && b0 < a0 + a_span;
}

bool valid_clock(ULONG clock) {
    return clock == 1843200 || clock == 3072000 || clock == 4233600 || clock == 8000000;
}

UCHAR rx_trigger(ULONG rx_fifo) {
    switch (rx_fifo) {
        case 4: return uart::FCR_TRIGGER_4;
        case 8: return uart::FCR_TRIGGER_8;
        case 14: return uart::FCR_TRIGGER_14;
        default: return uart::FCR_TRIGGER_1;
    }
}

ULONG rx_fifo_of(UCHAR trigger) {
    switch (trigger) {
        case uart::FCR_TRIGGER_4: return 4;
        case uart::FCR_TRIGGER_8: return 8;
        case uart::FCR_TRIGGER_14: return 14;
        default: return 1;
    }
}

// An oversized setting falls back to 1 and is not clamped: 20 gives 1, not 16.
ULONG tx_fifo_amount(ULONG tx_fifo) { return tx_fifo >= 1 && tx_fifo <= 16 ? tx_fifo : 1; }

}  // namespace serialutil
