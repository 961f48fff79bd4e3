// Kernel stand-in: handles, counted UTF-16 strings and object attributes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt/ntkern.h"

using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PULONG = ULONG*;
using ACCESS_MASK = ULONG;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using CCHAR = char;
using PCHAR = char*;

struct UNICODE_STRING {
    USHORT Length;         // bytes in use, without a terminator
    USHORT MaximumLength;  // bytes in Buffer
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

// Points the string at a terminated text (no copy); a null text gives an empty
// string.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

// Copies Length bytes (the ranges do not overlap). A call into the stand-in:
// a pre-emption point of its test mode.
void RtlCopyMemory(void* Destination, const void* Source, SIZE_T Length);

// The string helpers of the run-time library. The appends and the number
// conversion write into the destination's own buffer (MaximumLength bytes),
// add a terminator when there is room for one, and fail without writing when
// the text does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, const UNICODE_STRING* Source);
// Base 2, 8, 10 or 16 (0 means 10); upper-case hexadecimal digits.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// The number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;  // a key handle the name is relative to, or null
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID security) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = security;
    p->SecurityQualityOfService = nullptr;
}
