// A PCI-to-CardBus bridge with one socket, and the CardBus card that can sit
// in it.
//
// The bridge is a PCI function (class 0x060700, header type 2) on the primary
// bus. Its socket registers and ExCA registers (at 0x800) are reached in
// memory at the socket base address (configuration 0x10) while the bridge's
// memory space is on. Socket registers: 0x08 present state (bits 1-2 the
// card-detect lines, low when a card sits in the socket; bit 3 power cycle
// complete; bit 5 a CardBus card), 0x10 socket control (bits 4-6 Vcc, bits
// 0-2 Vpp). ExCA register 3 holds the ISA interrupt (bits 0-3).
//
// A card comes up some milliseconds after Vcc is switched on; its functions
// answer configuration cycles as device 0 of the CardBus bus (configuration
// 0x19) once power is good, the bus number is assigned and the bridge no
// longer holds the card in reset (bridge control bit 6). Switching Vcc off
// takes the card's registers back to their reset values. Memory cycles in the
// bridge's two memory windows (0x1C-0x28: base and limit, 4 KiB granules) go
// to the card; its I/O windows (0x2C-0x38) and the interrupt routing (bridge
// control bit 7: ISA interrupt from ExCA register 3; otherwise the bridge's
// PCI interrupt) are reported to tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/memory.h"
#include "sim/pci.h"

namespace sim {

// One function of a CardBus card: a type 0 configuration header with
// base-address registers, the CIS pointer (0x28) and an expansion ROM that
// holds the CIS.
class CardFunction : public PciFunctionModel {
public:
    static constexpr std::uint32_t kRomSize = 4096;

    CardFunction(std::uint16_t vendor, std::uint16_t device, std::uint32_t class_code);

    // A base-address register at offset 0x10-0x24 decoding size bytes (a
    // power of two) of I/O or memory space.
    void set_bar(int offset, bool io, std::uint32_t size);
    void set_subsystem(std::uint16_t vendor, std::uint16_t id);
    // Other subsystem identifiers in place, with no reset: they are
    // read-only registers, and what was programmed stays.
    void replace_subsystem(std::uint16_t vendor, std::uint16_t id);
    void set_revision(std::uint8_t revision);
    // The CIS pointer and the expansion ROM image (up to kRomSize bytes; the
    // rest reads 0xFF).
    void set_cis(std::uint32_t cis_pointer, const std::vector<std::uint8_t>& rom);
    // The registers as after a reset of the card.
    void reset();

    std::uint32_t config_read(int offset, int width) override;
    void config_write(int offset, std::uint32_t value, int width) override;
    const PciConfig& config() const { return config_; }
    // Called after every configuration write (what sits behind the
    // function's registers follows them).
    void set_on_write(std::function<void()> on_write) { on_write_ = std::move(on_write); }

    // Decoding of memory and I/O cycles by the function's own registers.
    bool decodes_memory(std::uint64_t address) const;
    std::uint32_t memory_read(std::uint64_t address, int width) const;
    bool decodes_io(std::uint32_t port) const;

private:
    struct Bar {
        bool io = false;
        std::uint32_t size = 0;  // 0: no register
    };
    const Bar& bar_at(int offset) const { return bars_[(offset - 0x10) / 4]; }

    PciConfig initial_{};
    PciConfig config_{};
    PciConfig write_mask_{};
    std::array<Bar, 6> bars_{};
    std::vector<std::uint8_t> rom_;
    std::function<void()> on_write_;
};

class CardBusCard {
public:
    CardFunction& add_function(std::uint16_t vendor, std::uint16_t device, std::uint32_t class_code);
    std::size_t function_count() const { return functions_.size(); }
    CardFunction& function(std::size_t i) { return *functions_[i]; }
    void reset();

private:
    std::vector<std::unique_ptr<CardFunction>> functions_;
};

class CardBusBridge : public PciFunctionModel, public MemDevice {
public:
    static constexpr std::uint32_t kPowerUpMs = 20;

    // Places the bridge at bus/device/function and on the memory bus.
    CardBusBridge(int bus, int device, int function, std::uint16_t vendor, std::uint16_t device_id);
    ~CardBusBridge() override;
    CardBusBridge(const CardBusBridge&) = delete;
    CardBusBridge& operator=(const CardBusBridge&) = delete;

    void insert(CardBusCard* card);
    void remove();
    bool card_inserted() const { return card_ != nullptr; }
    // Called after every change of the bridge's registers, its socket
    // registers and its card (what sits behind the windows follows them).
    void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }
    // Faults: power never reports good.
    void fail_power(bool on) { fail_power_ = on; }
    // The interrupt the machine routes the bridge's PCI interrupt pin to (-1
    // none).
    void set_pci_interrupt(int line) { pci_interrupt_ = line; }
    // The state a firmware left: the socket powered, the card out of reset,
    // the bus numbers assigned.
    void preset_powered(std::uint8_t secondary_bus);

    std::uint32_t config_read(int offset, int width) override;
    void config_write(int offset, std::uint32_t value, int width) override;
    bool mem_claims(std::uint64_t address) override;
    std::uint32_t mem_read(std::uint64_t address, int width) override;
    void mem_write(std::uint64_t address, std::uint32_t value, int width) override;

    // Inspection.
    const PciConfig& config() const { return config_; }
    PciConfig& config_for_setup() { return config_; }
    std::uint32_t socket_control() const { return socket_control_; }
    std::uint8_t exca(int reg) const { return exca_[reg & 0xFF]; }
    bool power_good() const;
    bool card_visible() const { return visible_bus_ >= 0; }
    // The interrupt the card's interrupt reaches, or -1.
    int card_interrupt() const;
    // Whether an I/O cycle at port reaches a card function through the
    // bridge's I/O windows.
    bool card_decodes_io(std::uint32_t port) const;

private:
    std::uint32_t reg32(int offset) const;
    // Whether the address lies in one of the two windows whose base
    // registers start at first_base (limits 4 bytes further).
    bool in_window_pair(int first_base, std::uint32_t granule, std::uint64_t address) const;
    bool in_memory_window(std::uint64_t address) const;
    bool in_io_window(std::uint32_t port) const;
    bool socket_registers_at(std::uint64_t address) const;
    CardFunction* card_function_for(std::uint64_t address) const;
    void socket_write(int offset, std::uint32_t value, int width);
    std::uint32_t socket_read(int offset, int width);
    void update_card();

    int bus_;
    int device_;
    int function_;
    PciConfig config_{};
    PciConfig write_mask_{};
    CardBusCard* card_ = nullptr;
    std::uint32_t socket_control_ = 0;
    std::int64_t power_on_tick_ = 0;
    std::array<std::uint8_t, 256> exca_{};
    bool fail_power_ = false;
    int pci_interrupt_ = -1;
    int visible_bus_ = -1;
    std::function<void()> on_change_;
};

}  // namespace sim
