// Pool memory, device-memory mappings and the register accesses through
// them, and the HAL's bus-address translation.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <memory>

#include "platform/nt/hal.h"
#include "platform/nt/ntmm.h"
#include "sim/memory.h"
#include "sim/pci.h"

namespace {

std::map<std::uintptr_t, std::unique_ptr<std::byte[]>>& pool_blocks() {
    static std::map<std::uintptr_t, std::unique_ptr<std::byte[]>> blocks;
    return blocks;
}
ULONG g_failing_tag = 0;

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
    auto it = m.upper_bound(at);
    if (it != m.begin()) {
        --it;
        const std::uintptr_t offset = at - it->first;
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
    if (!physical_of(p, width, &physical)) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    return sim::mem_read(physical, width);
}

void write_register(const void* p, std::uint32_t value, int width) {
    std::uint64_t physical;
    if (physical_of(p, width, &physical)) sim::mem_write(physical, value, width);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE /*PoolType*/, SIZE_T NumberOfBytes, ULONG Tag) {
    if (Tag == g_failing_tag && g_failing_tag != 0) return nullptr;
    auto block = std::make_unique<std::byte[]>(NumberOfBytes == 0 ? 1 : NumberOfBytes);
    PVOID p = block.get();
    pool_blocks()[reinterpret_cast<std::uintptr_t>(p)] = std::move(block);
    return p;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0x656E6F4E);  // "None"
}

void ExFreePool(PVOID P) { pool_blocks().erase(reinterpret_cast<std::uintptr_t>(P)); }

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE /*CacheType*/) {
    if (g_fail_maps || NumberOfBytes == 0) return nullptr;
    const std::size_t page = 4096;
    const std::size_t reserved = (NumberOfBytes + page - 1) / page * page;
    void* p = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mappings()[reinterpret_cast<std::uintptr_t>(p)] =
        Mapping{static_cast<std::uint64_t>(PhysicalAddress.QuadPart), NumberOfBytes, reserved};
    return p;
}

void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T /*NumberOfBytes*/) {
    auto it = mappings().find(reinterpret_cast<std::uintptr_t>(BaseAddress));
    if (it == mappings().end()) return;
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
    if (*AddressSpace == 1 ? address > 0xFFFF : address > 0xFFFFFFFFull) return FALSE;
    *TranslatedAddress = BusAddress;
    return TRUE;
}

namespace ntsim {

void pool_fail_tag(ULONG tag) { g_failing_tag = tag; }
std::size_t pool_outstanding() { return pool_blocks().size(); }
void pool_reset() {
    pool_blocks().clear();
    g_failing_tag = 0;
}

void mm_fail_maps(bool on) { g_fail_maps = on; }
std::size_t mm_mappings() { return mappings().size(); }
std::size_t mm_stray_accesses() { return g_stray; }
void mm_reset() {
    for (auto& [at, m] : mappings()) munmap(reinterpret_cast<void*>(at), m.reserved);
    mappings().clear();
    g_fail_maps = false;
    g_stray = 0;
}

}  // namespace ntsim
