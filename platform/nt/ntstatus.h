// Kernel stand-in: the status codes the drivers meet, with the platform's
// values. The two top bits give the severity class: 0 success, 1
// informational, 2 warning, 3 error.
#pragma once

#include "platform/nt/ntkern.h"

// Builds typed status codes from their unsigned hexadecimal values and sorts them by severity.
// nt_status makes a code with the top bit set negative, so NT_SUCCESS needs only a sign test,
// while the other three tests go back to the unsigned form and compare the two top bits. The
// constants below are built through the same conversion, so they can be returned and compared
// directly as NTSTATUS.
constexpr NTSTATUS nt_status(std::uint32_t code) { return static_cast<NTSTATUS>(code); }

// Accepts informational codes as well as success: STATUS_PENDING (0x103) and
// STATUS_OBJECT_NAME_EXISTS (0x40000000) both pass. Warnings are negative and fail.
inline constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
// The cast to unsigned keeps the shift from dragging the sign along: 0xC0000001 shifted by 30
// gives 3, where a signed shift would give -1 and match no class.
inline constexpr bool NT_INFORMATION(NTSTATUS s) { return (static_cast<std::uint32_t>(s) >> 30) == 1; }
inline constexpr bool NT_WARNING(NTSTATUS s) { return (static_cast<std::uint32_t>(s) >> 30) == 2; }
inline constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<std::uint32_t>(s) >> 30) == 3; }

inline constexpr NTSTATUS STATUS_SUCCESS = nt_status(0x00000000);
// A warning, so NT_SUCCESS is false and NT_ERROR is false too: 0x80000005 >> 30 is 2.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = nt_status(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = nt_status(0x8000001A);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = nt_status(0x80000011);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = nt_status(0x40000000);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = nt_status(0xC000000E);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = nt_status(0xC00000BB);
// Passes NT_SUCCESS although the request is not finished, so a caller that must wait has to
// compare with this code first.
inline constexpr NTSTATUS STATUS_PENDING = nt_status(0x00000103);
inline constexpr NTSTATUS STATUS_CANCELLED = nt_status(0xC0000120);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = nt_status(0xC0000056);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = nt_status(0xC00000F0);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = nt_status(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = nt_status(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = nt_status(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = nt_status(0xC000000D);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = nt_status(0xC0000005);
inline constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = nt_status(0x80000002);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = nt_status(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = nt_status(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = nt_status(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = nt_status(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = nt_status(0xC000003B);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = nt_status(0xC0000121);
inline constexpr NTSTATUS STATUS_KEY_DELETED = nt_status(0xC000017C);
inline constexpr NTSTATUS STATUS_CHILD_MUST_BE_VOLATILE = nt_status(0xC0000181);
inline constexpr NTSTATUS STATUS_CONFLICTING_ADDRESSES = nt_status(0xC0000018);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = nt_status(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = nt_status(0xC0000035);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = nt_status(0xC000009A);
inline constexpr NTSTATUS STATUS_QUOTA_EXCEEDED = nt_status(0xC0000044);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = nt_status(0xC000009D);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = nt_status(0xC0000010);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = nt_status(0xC00000A3);
