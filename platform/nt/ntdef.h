// Kernel stand-in: handles, counted UTF-16 strings and object attributes.
#pragma once

#include <cstdint>

#include "platform/nt/ntkern.h"

using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PULONG = ULONG*;
using ACCESS_MASK = ULONG;

struct UNICODE_STRING {
    USHORT Length;         // bytes in use, without a terminator
    USHORT MaximumLength;  // bytes in Buffer
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

// Points the string at a terminated text (no copy); a null text gives an empty
// string.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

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
