// Pool memory, device-memory mappings and the register accesses through
// them, and the HAL's bus-address translation.
#include <sys/mman.h>

#include <cstring>
#include <new>
#include <string>
#include <map>
#include <memory>

#include "platform/nt/hal.h"
#include "platform/nt/ke_internal.h"
#include "platform/nt/ntke.h"
#include "platform/nt/ntmm.h"
#include "sim/memory.h"
#include "sim/pci.h"

namespace {

// Backs pool blocks and device mappings with host memory and records them in ordered maps keyed by
// start address. Freeing, unmapping and register access look addresses up there, and ProbeForWrite
// uses both maps to refuse a program buffer that reaches into kernel memory. A register access is
// turned from a mapped address into a physical one and passed to the simulated memory; the mapped
// pages themselves hold no register values. Limits, the quota total and the failure switches are
// shared globals that the ntsim functions set and reset.
struct PoolBlock {
    std::unique_ptr<std::byte[]> bytes;
    SIZE_T quota;  // charged to the process, 0 when none
    SIZE_T size;
};

std::map<std::uintptr_t, PoolBlock>& pool_blocks() {
    static std::map<std::uintptr_t, PoolBlock> blocks;
    return blocks;
}
// Zero means no tag fails, so requests with tag 0 cannot be made to fail through it.
ULONG g_failing_tag = 0;
// The largest block the pool hands out, and the non-paged pool quota of a
// process (what its requests may have charged at once).
constexpr SIZE_T kDefaultPoolLimit = 64u << 20;
constexpr SIZE_T kDefaultQuota = 1u << 20;
SIZE_T g_pool_limit = kDefaultPoolLimit;
SIZE_T g_quota_limit = kDefaultQuota;
// Equals the sum of the quota fields of the blocks in the map; allocate, ExFreePool and pool_reset
// must change both together.
SIZE_T g_quota_used = 0;
// New pool holds what it held before, not zeros: a pattern shows a read of
// what was never written.
constexpr unsigned char kPoolPattern = 0xA5;

PVOID allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, SIZE_T quota) {
    const KIRQL irql = KeGetCurrentIrql();
    // Non-paged pool may be had at DISPATCH_LEVEL itself, paged pool only below it, since a page
    // fault cannot be served there.
    if (irql > DISPATCH_LEVEL || (type == PagedPool && irql >= DISPATCH_LEVEL)) {
        ntsim::bug_check(std::string("IRQL_NOT_LESS_OR_EQUAL: ") + (type == PagedPool ? "paged" : "non-paged") +
                         " pool allocated at IRQL " + std::to_string(irql));
        return nullptr;
    }
    // Other driver code may run here and allocate or free, so the limit and quota checks come
    // after it and see the totals as they then stand.
    ntsim::detail::preempt_point();
    if (tag == g_failing_tag && g_failing_tag != 0) return nullptr;
    if (bytes > g_pool_limit) return nullptr;
    // Testing quota against the limit first keeps the unsigned subtraction from wrapping. With a
    // limit of 1048576 and 1048000 in use, a request of 600 is refused because 1048000 is above
    // 1047976.
    if (quota != 0 && (quota > g_quota_limit || g_quota_used > g_quota_limit - quota)) return nullptr;
    std::unique_ptr<std::byte[]> block(new (std::nothrow) std::byte[bytes == 0 ? 1 : bytes]);
    if (!block) return nullptr;
    std::memset(block.get(), kPoolPattern, bytes == 0 ? 1 : bytes);
    // The address is read before the block moves into the map, which leaves the local pointer
    // null.
    PVOID p = block.get();
    g_quota_used += quota;
    pool_blocks()[reinterpret_cast<std::uintptr_t>(p)] = PoolBlock{std::move(block), quota, bytes == 0 ? 1 : bytes};
    return p;
}

struct Mapping {
    std::uint64_t physical;
    std::size_t length;  // as asked
    std::size_t reserved;
};

// Keyed by the address answered.
std::map<std::uintptr_t, Mapping>& mappings() {
    static std::map<std::uintptr_t, Mapping> m;
    return m;
}
bool g_fail_maps = false;
std::size_t g_stray = 0;

// The physical address behind a register access of width bytes, or false.
bool physical_of(const void* p, int width, std::uint64_t* physical) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    auto& m = mappings();
    // Finds the first mapping that starts above the address; the one before it is the only one
    // that can contain it, as mappings do not overlap.
    auto it = m.upper_bound(at);
    if (it != m.begin()) {
        --it;
        const std::uintptr_t offset = at - it->first;
        // The whole access must lie in the length asked for, not in the page-rounded one. In a
        // mapping of 0x100 bytes, a 4-byte access at 0xFC passes, while one at 0xFE has 2 bytes
        // left and counts as stray.
        if (offset < it->second.length && it->second.length - offset >= static_cast<std::size_t>(width)) {
            *physical = it->second.physical + offset;
            return true;
        }
    }
    ++g_stray;
    return false;
}

std::uint32_t read_register(const void* p, int width) {
    std::uint64_t physical;
    // A stray read answers all ones in its width, 0xFF or 0xFFFF, as a bus with no device does.
    // Width 4 is separate because shifting a 32-bit value by 32 is undefined.
    if (!physical_of(p, width, &physical)) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    return sim::mem_read(physical, width);
}

// Whether [at, at + length) reaches into a block of the map (keyed by start).
template <typename Map, typename SizeOf>
bool overlaps(const Map& m, std::uintptr_t at, std::size_t length, SizeOf size_of) {
    // Only the last block starting below the end of the range is examined. Blocks are disjoint, so
    // if that one ends at or before the start, the earlier ones do too. The caller must rule out a
    // wrapped end first.
    auto it = m.lower_bound(at + length);
    if (it == m.begin()) return false;
    --it;
    return it->first + size_of(it->second) > at;
}

void write_register(const void* p, std::uint32_t value, int width) {
    std::uint64_t physical;
    if (physical_of(p, width, &physical)) sim::mem_write(physical, value, width);
}

}  // namespace

void ExRaiseStatus(NTSTATUS Status) { throw NT_RAISED_STATUS{Status}; }

void ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment) {
    // An empty range passes whatever its address, null and misaligned ones included.
    if (Length == 0) return;
    const auto at = reinterpret_cast<std::uintptr_t>(Address);
    if (Alignment > 1 && at % Alignment != 0) ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    constexpr std::uintptr_t kFirstProgramAddress = 0x10000;
    // The wrap test must precede the overlap tests, which add the length to the address. Mappings
    // count with their full reserved pages here, not just the length asked for.
    if (at < kFirstProgramAddress || at + Length < at ||
        overlaps(pool_blocks(), at, Length, [](const PoolBlock& b) { return b.size; }) ||
        overlaps(mappings(), at, Length, [](const Mapping& m) { return m.reserved; })) {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return allocate(PoolType, NumberOfBytes, Tag, 0);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0x656E6F4E);  // "None"
}

PVOID ExAllocatePoolWithQuota(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        ntsim::bug_check("IRQL_NOT_LESS_OR_EQUAL: ExAllocatePoolWithQuota at IRQL " +
                         std::to_string(KeGetCurrentIrql()));
        return nullptr;
    }
    const SIZE_T quota = NumberOfBytes == 0 ? 1 : NumberOfBytes;
    // The quota is the process's: a request past it raises, as one the pool
    // cannot satisfy does; neither answers null.
    if (quota > g_quota_limit || g_quota_used > g_quota_limit - quota) ExRaiseStatus(STATUS_QUOTA_EXCEEDED);
    // The quota is checked again inside, since code run at the pre-emption point may have charged
    // some after the check above.
    PVOID p = allocate(PoolType, NumberOfBytes, 0x656E6F4E, quota);
    if (p == nullptr) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return p;
}

void ExFreePool(PVOID P) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) ntsim::bug_check("ExFreePool above dispatch level");
    // With a second processor the free is a pre-emption point, as the
    // allocation is on any machine.
    ntsim::register_access_point();
    auto it = pool_blocks().find(reinterpret_cast<std::uintptr_t>(P));
    if (it == pool_blocks().end()) {
        ntsim::bug_check("BAD_POOL_CALLER: ExFreePool of a block the pool does not hold (freed twice, or never "
                         "allocated)");
        return;
    }
    // The charge is read from the record before the erase destroys it and frees the memory.
    g_quota_used -= it->second.quota;
    pool_blocks().erase(it);
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE /*CacheType*/) {
    if (g_fail_maps || NumberOfBytes == 0) return nullptr;
    const std::size_t page = 4096;
    const std::size_t reserved = (NumberOfBytes + page - 1) / page * page;
    // PROT_NONE reserves addresses without access, so a driver that dereferences the pointer
    // directly faults instead of bypassing the register calls.
    void* p = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mappings()[reinterpret_cast<std::uintptr_t>(p)] =
        Mapping{static_cast<std::uint64_t>(PhysicalAddress.QuadPart), NumberOfBytes, reserved};
    return p;
}

void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T /*NumberOfBytes*/) {
    auto it = mappings().find(reinterpret_cast<std::uintptr_t>(BaseAddress));
    if (it == mappings().end()) return;
    // Unmaps the size recorded at mapping time; the caller's byte count is ignored, and an unknown
    // address does nothing.
    munmap(BaseAddress, it->second.reserved);
    mappings().erase(it);
}

UCHAR READ_REGISTER_UCHAR(PUCHAR Register) { return static_cast<UCHAR>(read_register(Register, 1)); }
USHORT READ_REGISTER_USHORT(PUSHORT Register) { return static_cast<USHORT>(read_register(Register, 2)); }
ULONG READ_REGISTER_ULONG(PULONG Register) { return read_register(Register, 4); }
void WRITE_REGISTER_UCHAR(PUCHAR Register, UCHAR Value) { write_register(Register, Value, 1); }
void WRITE_REGISTER_USHORT(PUSHORT Register, USHORT Value) { write_register(Register, Value, 2); }
void WRITE_REGISTER_ULONG(PULONG Register, ULONG Value) { write_register(Register, Value, 4); }

BOOLEAN HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber, PHYSICAL_ADDRESS BusAddress,
                               PULONG AddressSpace, PPHYSICAL_ADDRESS TranslatedAddress) {
    if (AddressSpace == nullptr || TranslatedAddress == nullptr) return FALSE;
    bool bus_ok = false;
    switch (InterfaceType) {
        case Internal:
        case Isa:
        case Eisa:
            bus_ok = BusNumber == 0;
            break;
        case PCIBus:
            bus_ok = BusNumber <= 0xFF && sim::pci_bus_exists(static_cast<int>(BusNumber));
            break;
        default:
            break;
    }
    if (!bus_ok || BusAddress.QuadPart < 0) return FALSE;
    const auto address = static_cast<std::uint64_t>(BusAddress.QuadPart);
    // Address space 1 is port space, limited to 16 bits, and any other value is held to 32 bits.
    // Port 0x2F8 passes, 0x10000 fails as a port but passes as memory. On success the address
    // comes back unchanged, and so does the address space.
    if (*AddressSpace == 1 ? address > 0xFFFF : address > 0xFFFFFFFFull) return FALSE;
    *TranslatedAddress = BusAddress;
    return TRUE;
}

namespace ntsim {

void pool_fail_tag(ULONG tag) { g_failing_tag = tag; }
std::size_t pool_outstanding() { return pool_blocks().size(); }
// Frees blocks still outstanding, so pointers a driver kept into them are dead afterwards.
void pool_reset() {
    pool_blocks().clear();
    g_failing_tag = 0;
    g_pool_limit = kDefaultPoolLimit;
    g_quota_limit = kDefaultQuota;
    g_quota_used = 0;
}
void pool_set_limit(SIZE_T bytes) { g_pool_limit = bytes; }
void pool_set_quota(SIZE_T bytes) { g_quota_limit = bytes; }
SIZE_T pool_quota_used() { return g_quota_used; }

void mm_fail_maps(bool on) { g_fail_maps = on; }
std::size_t mm_mappings() { return mappings().size(); }
std::size_t mm_stray_accesses() { return g_stray; }
void mm_reset() {
    // The pages are released while the map still holds their addresses and sizes; clearing it
    // first would leak them.
    for (auto& [at, m] : mappings()) munmap(reinterpret_cast<void*>(at), m.reserved);
    mappings().clear();
    g_fail_maps = false;
    g_stray = 0;
}

}  // namespace ntsim
