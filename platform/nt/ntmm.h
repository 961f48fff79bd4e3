// Kernel stand-in: pool memory and the mapping of device memory into the
// kernel's address space.
#pragma once

#include "platform/nt/ntdef.h"
#include "platform/nt/ntresource.h"

enum POOL_TYPE : LONG {
    NonPagedPool,
    PagedPool,
};

// New pool blocks hold a pattern, not zeros (the platform leaves them as
// they were). Paged pool at dispatch level, or any pool above it, is a bug
// check; so is a free of a block the pool does not hold (freed twice or
// never given). Null when the block is larger than the pool's limit. The
// stand-in keeps every block until it is freed or the pool is reset.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Charged to the requesting process's pool quota until freed; below
// dispatch level only. Never null: a request past the quota raises
// STATUS_QUOTA_EXCEEDED, one the pool cannot satisfy
// STATUS_INSUFFICIENT_RESOURCES (ExRaiseStatus below).
PVOID ExAllocatePoolWithQuota(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void ExFreePool(PVOID P);

// A status raised as an exception (ExRaiseStatus, ProbeForWrite). The
// platform's structured exception handler is a catch of this record here:
//   try { ProbeForWrite(p, n, 1); } catch (const NT_RAISED_STATUS& e) { ... e.Status ... }
struct NT_RAISED_STATUS {
    NTSTATUS Status;
};
[[noreturn]] void ExRaiseStatus(NTSTATUS Status);
// Checks that a program's buffer may be written: raises
// STATUS_DATATYPE_MISALIGNMENT when Address is not a multiple of Alignment,
// STATUS_ACCESS_VIOLATION when the range wraps, starts in the first 64 KiB
// (never a program's memory) or reaches into the kernel's pool or a device
// mapping. Nothing is checked for a zero length.
void ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment);

enum MEMORY_CACHING_TYPE : LONG {
    MmNonCached = 0,
    MmCached = 1,
};

// Maps NumberOfBytes of physical address space. The address answered is
// reached only through READ_REGISTER_* / WRITE_REGISTER_* (hal.h): the
// stand-in reserves it without access rights, so a plain dereference faults as
// it would on a machine whose device is gone. Null when no mapping can be had.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// Control of the stand-in (not kernel calls).
namespace ntsim {

// Allocations with this tag fail (0: none fails).
void pool_fail_tag(ULONG tag);
// Blocks allocated and not freed.
std::size_t pool_outstanding();
// Frees every block, clears the failure and restores the limits.
void pool_reset();
// The largest block the pool hands out (64 MiB until set).
void pool_set_limit(SIZE_T bytes);
// A process's non-paged pool quota (1 MiB until set), and what is charged.
void pool_set_quota(SIZE_T bytes);
SIZE_T pool_quota_used();

// Every following MmMapIoSpace fails (no system page-table entries left).
void mm_fail_maps(bool on);
// Mappings made and not unmapped.
std::size_t mm_mappings();
// Register accesses that fell outside every mapping (they read all ones and
// write nothing).
std::size_t mm_stray_accesses();
// Removes every mapping and clears the counters and the failure.
void mm_reset();

}  // namespace ntsim
