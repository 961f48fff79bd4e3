// The run-time library's string and memory helpers.
#include <cstring>
#include <string>

#include "platform/nt/ke_internal.h"
#include "platform/nt/ntdef.h"
#include "platform/nt/ntstatus.h"

namespace {

// Appends n units; a terminator follows when the buffer has room for it.
NTSTATUS append(PUNICODE_STRING d, const WCHAR* src, std::size_t n) {
    // The checks run before anything is written, so a refused append leaves the destination as it
    // was.
    const std::size_t bytes = n * sizeof(WCHAR);
    if (d == nullptr || (bytes > 0 && d->Buffer == nullptr)) return STATUS_INVALID_PARAMETER;
    // The sum is made as size_t, so a long source cannot wrap the 16-bit Length; the cast below is
    // exact because the sum is at most MaximumLength.
    if (static_cast<std::size_t>(d->Length) + bytes > d->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    if (bytes > 0) std::memcpy(reinterpret_cast<UCHAR*>(d->Buffer) + d->Length, src, bytes);
    d->Length = static_cast<USHORT>(d->Length + bytes);
    // MaximumLength counts bytes: with 8, three units leave room for the terminator and four fill
    // the buffer without one. Length never includes it.
    if (static_cast<std::size_t>(d->Length) + sizeof(WCHAR) <= d->MaximumLength) {
        d->Buffer[d->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) return STATUS_SUCCESS;
    return append(Destination, Source, std::char_traits<char16_t>::length(Source));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, const UNICODE_STRING* Source) {
    if (Source == nullptr || Source->Length == 0) return STATUS_SUCCESS;
    return append(Destination, Source->Buffer, Source->Length / sizeof(WCHAR));
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    // 32 binary digits are the longest result of a 32-bit ULONG. Digits come out lowest first, 31
    // in base 16 as F then 1, and are reversed into text below; the do loop gives 0 its one digit.
    WCHAR digits[33];
    std::size_t n = 0;
    do {
        ULONG d = Value % Base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
        Value /= Base;
    } while (Value != 0);
    WCHAR text[33];
    for (std::size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    if (String == nullptr || String->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    if (n * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    // append() continues at Length, so the old content has to be dropped first.
    String->Length = 0;
    return append(String, text, n);
}

// Returns how many leading bytes match, not an ordering: a result of Length means equal.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

void RtlCopyMemory(void* Destination, const void* Source, SIZE_T Length) {
    ntsim::detail::preempt_point();
    if (Length != 0) std::memcpy(Destination, Source, Length);
}
