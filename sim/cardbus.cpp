/*
 * Models a CardBus socket as register bytes plus a visibility state derived from them.
 * Configuration and socket writes change the bytes, then update_card decides from power, reset and
 * bus number whether the card's functions are attached to the PCI bus. No timer announces the end
 * of power-up: the decision is taken again at configuration and socket accesses, so software that
 * polls sees the card appear. Memory and I/O cycles must pass both the bridge's windows and a
 * function's own base registers. The bridge keeps a bare pointer to the card, which must outlive
 * its stay in the socket.
 */
#include "sim/cardbus.h"

#include <algorithm>

#include "sim/clock.h"

namespace sim {

namespace {

// Assembles bytes little-endian: 0x34 then 0x12 read at width 2 give 0x1234. Bytes past the end of
// the configuration space read as zero.
std::uint32_t get(const PciConfig& c, int offset, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width && offset + i < kPciConfigSize; ++i) v |= std::uint32_t{c[offset + i]} << (8 * i);
    return v;
}

void put(PciConfig& c, int offset, std::uint32_t v, int width) {
    for (int i = 0; i < width && offset + i < kPciConfigSize; ++i) c[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes the bytes of value that the mask lets through.
void masked_write(PciConfig& c, const PciConfig& mask, int offset, std::uint32_t value, int width) {
    for (int i = 0; i < width && offset + i < kPciConfigSize; ++i) {
        const std::uint8_t m = mask[offset + i];
        const auto b = static_cast<std::uint8_t>(value >> (8 * i));
        // Bits outside the mask keep their old value: with mask 0x03FF on the command register,
        // writing 0xFFFF to a zero register leaves 0x03FF.
        c[offset + i] = static_cast<std::uint8_t>((c[offset + i] & ~m) | (b & m));
    }
}

void put_ids(PciConfig& c, std::uint16_t vendor, std::uint16_t device, std::uint32_t class_code) {
    put(c, 0x00, vendor, 2);
    put(c, 0x02, device, 2);
    // Three bytes from 0x09 leave the revision at 0x08 alone; 0x060700 is stored as 00, 07, 06.
    put(c, 0x09, class_code, 3);
}


// Present-state and socket-control registers of the socket.
constexpr int kPresentState = 0x08;
constexpr int kSocketControl = 0x10;
constexpr int kExcaBase = 0x800;

}  // namespace

// ------------------------------------------------------------- card function

CardFunction::CardFunction(std::uint16_t vendor, std::uint16_t device, std::uint32_t class_code) {
    put_ids(initial_, vendor, device, class_code);
    initial_[0x3D] = 1;  // INTA
    put(write_mask_, 0x04, 0x03FF, 2);
    write_mask_[0x0C] = 0xFF;
    write_mask_[0x0D] = 0xFF;
    // Address bits 12-31 and the enable bit. Writing all ones reads back 0xFFFFF001, from which
    // software works out the 4 KiB of kRomSize.
    put(write_mask_, 0x30, 0xFFFFF001u, 4);
    write_mask_[0x3C] = 0xFF;
    for (int i = 0x40; i < kPciConfigSize; ++i) write_mask_[i] = 0xFF;
    rom_.assign(kRomSize, 0xFF);
    reset();
}

void CardFunction::set_bar(int offset, bool io, std::uint32_t size) {
    bars_[(offset - 0x10) / 4] = Bar{io, size};
    put(initial_, offset, io ? 1 : 0, 4);
    // The writable bits encode the size: an I/O register of 0x100 bytes gets mask 0xFFFFFF00, so
    // writing all ones reads back 0xFFFFFF01. This relies on size being a power of two.
    put(write_mask_, offset, ~(size - 1) & (io ? ~3u : ~0xFu), 4);
    // The live registers are copied from initial_, so anything programmed earlier is lost; set the
    // card up before software configures it.
    reset();
}

void CardFunction::set_subsystem(std::uint16_t vendor, std::uint16_t id) {
    put(initial_, 0x2C, vendor, 2);
    put(initial_, 0x2E, id, 2);
    reset();
}

void CardFunction::replace_subsystem(std::uint16_t vendor, std::uint16_t id) {
    // Both copies change, so the new identifiers also survive the next reset.
    for (PciConfig* c : {&initial_, &config_}) {
        put(*c, 0x2C, vendor, 2);
        put(*c, 0x2E, id, 2);
    }
}

void CardFunction::set_revision(std::uint8_t revision) {
    initial_[0x08] = revision;
    reset();
}

void CardFunction::set_cis(std::uint32_t cis_pointer, const std::vector<std::uint8_t>& rom) {
    put(initial_, 0x28, cis_pointer, 4);
    rom_.assign(kRomSize, 0xFF);
    std::copy_n(rom.begin(), std::min<std::size_t>(rom.size(), kRomSize), rom_.begin());
    reset();
}

// Does not call on_write_, so whatever follows the registers through that callback is not told of
// a reset.
void CardFunction::reset() { config_ = initial_; }

std::uint32_t CardFunction::config_read(int offset, int width) { return get(config_, offset, width); }

void CardFunction::config_write(int offset, std::uint32_t value, int width) {
    masked_write(config_, write_mask_, offset, value, width);
    if (on_write_) on_write_();
}

bool CardFunction::decodes_memory(std::uint64_t address) const {
    // The memory-space bit of the command register gates the ROM as well as the base registers.
    if (!(config_[0x04] & 0x02)) return false;
    const std::uint32_t rom = get(config_, 0x30, 4);
    if ((rom & 1) && address >= (rom & ~0xFFFu) && address - (rom & ~0xFFFu) < kRomSize) return true;
    for (int offset = 0x10; offset <= 0x24; offset += 4) {
        const Bar& b = bar_at(offset);
        if (b.size == 0 || b.io) continue;
        const std::uint32_t base = get(config_, offset, 4) & ~0xFu;
        // A base of zero counts as unassigned, so a register that was never programmed does not
        // claim low memory.
        if (base != 0 && address >= base && address - base < b.size) return true;
    }
    return false;
}

// Leaves the memory-space bit unchecked; the bridge gets here through card_function_for, which has
// already asked decodes_memory.
std::uint32_t CardFunction::memory_read(std::uint64_t address, int width) const {
    const std::uint32_t rom = get(config_, 0x30, 4);
    if ((rom & 1) && address >= (rom & ~0xFFFu) && address - (rom & ~0xFFFu) < kRomSize) {
        std::uint32_t v = 0;
        const std::uint64_t at = address - (rom & ~0xFFFu);
        for (int i = 0; i < width; ++i) {
            // A read that runs over the end of the ROM is filled with 0xFF, as an erased part
            // would give.
            v |= std::uint32_t{at + i < kRomSize ? rom_[at + i] : std::uint8_t{0xFF}} << (8 * i);
        }
        return v;
    }
    return 0;  // the function's memory registers are not modelled
}

bool CardFunction::decodes_io(std::uint32_t port) const {
    if (!(config_[0x04] & 0x01)) return false;
    for (int offset = 0x10; offset <= 0x24; offset += 4) {
        const Bar& b = bar_at(offset);
        if (b.size == 0 || !b.io) continue;
        // Drops the I/O indicator bits: a register reading 0x1001 with size 8 decodes ports
        // 0x1000-0x1007.
        const std::uint32_t base = get(config_, offset, 4) & ~3u;
        if (base != 0 && port >= base && port - base < b.size) return true;
    }
    return false;
}

CardFunction& CardBusCard::add_function(std::uint16_t vendor, std::uint16_t device, std::uint32_t class_code) {
    functions_.push_back(std::make_unique<CardFunction>(vendor, device, class_code));
    // The reference stays good when more functions are added, since the vector moves the owning
    // pointers and not the functions.
    return *functions_.back();
}

void CardBusCard::reset() {
    for (auto& f : functions_) f->reset();
}

// ------------------------------------------------------------------ bridge

CardBusBridge::CardBusBridge(int bus, int device, int function, std::uint16_t vendor, std::uint16_t device_id)
    : bus_(bus), device_(device), function_(function) {
    put_ids(config_, vendor, device_id, 0x060700);
    config_[0x0E] = 0x02;  // CardBus header
    config_[0x3D] = 1;     // INTA
    put(config_, 0x3E, 0x0340, 2);  // card held in reset, both windows prefetchable
    put(write_mask_, 0x04, 0x03FF, 2);
    write_mask_[0x0C] = 0xFF;
    write_mask_[0x0D] = 0xFF;
    put(write_mask_, 0x10, 0xFFFFF000u, 4);
    put(write_mask_, 0x18, 0xFFFFFFFFu, 4);
    // The low 12 bits stay read-only, which gives the windows their 4 KiB granules; the I/O
    // windows below keep two low bits fixed for 4-byte granules.
    for (int w = 0x1C; w <= 0x28; w += 4) put(write_mask_, w, 0xFFFFF000u, 4);
    for (int w = 0x2C; w <= 0x38; w += 4) put(write_mask_, w, 0xFFFFFFFCu, 4);
    write_mask_[0x3C] = 0xFF;
    put(write_mask_, 0x3E, 0x07FF, 2);
    for (int i = 0x40; i < kPciConfigSize; ++i) write_mask_[i] = 0xFF;
    pci_attach(bus_, device_, function_, this);
    mem_attach(this);
}

CardBusBridge::~CardBusBridge() {
    // Must come first, to take the card's functions off the PCI bus. It also calls on_change_, so
    // whatever that callback uses must still exist when the bridge is destroyed.
    remove();
    pci_detach(this);
    mem_detach(this);
}

void CardBusBridge::insert(CardBusCard* card) {
    // Makes on_change_ run twice per insertion, first with the socket empty and then with the new
    // card. The card is not visible yet even if the socket is powered; the next configuration or
    // socket access attaches it.
    remove();
    card_ = card;
    card_->reset();
    if (on_change_) on_change_();
}

void CardBusBridge::remove() {
    if (card_ != nullptr) {
        // The functions are detached while card_ still leads to them. Socket control and the bus
        // number keep their values.
        for (std::size_t i = 0; i < card_->function_count(); ++i) pci_detach(&card_->function(i));
    }
    card_ = nullptr;
    visible_bus_ = -1;
    if (on_change_) on_change_();
}

void CardBusBridge::preset_powered(std::uint8_t secondary_bus) {
    socket_control_ = 0x30;
    // Dated back by the full power-up time, so the deadline in power_good works out at tick 0 and
    // power is good at once.
    power_on_tick_ = -static_cast<std::int64_t>(kPowerUpMs * kTicksPerMs);
    config_[0x19] = secondary_bus;
    config_[0x1A] = secondary_bus;
    config_[0x3E] = static_cast<std::uint8_t>(config_[0x3E] & ~0x40);
    update_card();
}

std::uint32_t CardBusBridge::reg32(int offset) const { return get(config_, offset, 4); }

bool CardBusBridge::power_good() const {
    // The comparison is signed because preset_powered makes power_on_tick_ negative.
    return card_ != nullptr && !fail_power_ && (socket_control_ & 0x70) != 0 &&
           static_cast<std::int64_t>(sim::clock_ticks()) >=
               power_on_tick_ + static_cast<std::int64_t>(kPowerUpMs * kTicksPerMs);
}

void CardBusBridge::update_card() {
    const int bus = config_[0x19];
    const bool visible = power_good() && bus != 0 && bus != 0xFF && !(config_[0x3E] & 0x40);
    const int wanted = visible ? bus : -1;
    // Nothing is attached again while the bus is unchanged, which keeps this cheap enough to call
    // on each access.
    if (wanted == visible_bus_) return;
    if (card_ != nullptr) {
        for (std::size_t i = 0; i < card_->function_count(); ++i) {
            CardFunction* f = &card_->function(i);
            // Detaching first also covers a renumbered bus, where the function must leave the old
            // number before it takes the new one. A PCI device has at most eight functions, hence
            // the limit below.
            pci_detach(f);
            if (wanted >= 0 && i < 8) pci_attach(wanted, 0, static_cast<int>(i), f);
        }
    }
    visible_bus_ = wanted;
}

std::uint32_t CardBusBridge::config_read(int offset, int width) {
    // Even a read may bring the card up, because the power-up time may have passed since the last
    // access.
    update_card();
    return get(config_, offset, width);
}

void CardBusBridge::config_write(int offset, std::uint32_t value, int width) {
    masked_write(config_, write_mask_, offset, value, width);
    // Runs before the callback, so on_change_ sees the visibility that results from this write.
    update_card();
    if (on_change_) on_change_();
}

bool CardBusBridge::socket_registers_at(std::uint64_t address) const {
    const std::uint32_t base = reg32(0x10) & ~0xFFFu;
    return (config_[0x04] & 0x02) && base != 0 && address >= base && address - base < 0x1000;
}

bool CardBusBridge::in_window_pair(int first_base, std::uint32_t granule, std::uint64_t address) const {
    for (int w = 0; w < 2; ++w) {
        // Base is rounded down and limit filled up to the granule, so equal registers still open
        // one granule: base and limit 0x1000 with granule 3 cover 0x1000-0x1003. A base above its
        // limit closes the window, while a pair left at zero covers the first granule.
        const std::uint32_t base = reg32(first_base + 8 * w) & ~granule;
        const std::uint32_t limit = reg32(first_base + 4 + 8 * w) | granule;
        if (base <= limit && address >= base && address <= limit) return true;
    }
    return false;
}

bool CardBusBridge::in_memory_window(std::uint64_t address) const {
    return (config_[0x04] & 0x02) && in_window_pair(0x1C, 0xFFFu, address);
}

bool CardBusBridge::in_io_window(std::uint32_t port) const {
    return (config_[0x04] & 0x01) && in_window_pair(0x2C, 3u, port);
}

CardFunction* CardBusBridge::card_function_for(std::uint64_t address) const {
    // Visibility is the state of the last update_card; this const path does not evaluate it again.
    if (!card_visible() || !in_memory_window(address)) return nullptr;
    for (std::size_t i = 0; i < card_->function_count(); ++i) {
        CardFunction* f = &card_->function(i);
        if (f->decodes_memory(address)) return f;
    }
    return nullptr;
}

bool CardBusBridge::mem_claims(std::uint64_t address) {
    return socket_registers_at(address) || card_function_for(address) != nullptr;
}

std::uint32_t CardBusBridge::mem_read(std::uint64_t address, int width) {
    // The socket registers take precedence over a memory window laid over the same addresses.
    if (socket_registers_at(address)) {
        return socket_read(static_cast<int>(address - (reg32(0x10) & ~0xFFFu)), width);
    }
    CardFunction* f = card_function_for(address);
    return f != nullptr ? f->memory_read(address, width) : 0xFFFFFFFFu;
}

void CardBusBridge::mem_write(std::uint64_t address, std::uint32_t value, int width) {
    // A write that falls in a memory window is dropped, as the card's memory takes no writes here.
    if (socket_registers_at(address)) socket_write(static_cast<int>(address - (reg32(0x10) & ~0xFFFu)), value, width);
}

std::uint32_t CardBusBridge::socket_read(int offset, int width) {
    update_card();
    std::uint32_t v = 0;
    // Works byte by byte, so an access of any width or alignment may straddle registers; offsets
    // with no register read as zero.
    for (int i = 0; i < width; ++i) {
        const int at = offset + i;
        std::uint8_t b = 0;
        if (at >= kExcaBase) {
            // The 256 ExCA registers repeat through the rest of the page: 0x903 reads the same
            // register as 0x803.
            b = exca_[(at - kExcaBase) & 0xFF];
        } else if (at >= kPresentState && at < kPresentState + 4) {
            // An empty socket reads 0x06, both detect lines high; a CardBus card reads 0x20, and
            // 0x28 once power is good.
            std::uint32_t state = card_ == nullptr ? 0x06 : 0x20;
            if (power_good()) state |= 0x08;
            b = static_cast<std::uint8_t>(state >> (8 * (at - kPresentState)));
        } else if (at >= kSocketControl && at < kSocketControl + 4) {
            b = static_cast<std::uint8_t>(socket_control_ >> (8 * (at - kSocketControl)));
        }
        v |= std::uint32_t{b} << (8 * i);
    }
    return v;
}

void CardBusBridge::socket_write(int offset, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        const int at = offset + i;
        const auto b = static_cast<std::uint8_t>(value >> (8 * i));
        if (at >= kExcaBase) {
            exca_[(at - kExcaBase) & 0xFF] = b;
        } else if (at >= kSocketControl && at < kSocketControl + 4) {
            const int shift = 8 * (at - kSocketControl);
            const bool was_on = (socket_control_ & 0x70) != 0;
            socket_control_ = (socket_control_ & ~(0xFFu << shift)) | (std::uint32_t{b} << shift);
            const bool on = (socket_control_ & 0x70) != 0;
            // Power-up is timed from the change from off to on; going from one Vcc setting to
            // another does not start it again.
            if (on && !was_on) power_on_tick_ = static_cast<std::int64_t>(sim::clock_ticks());
            // Losing Vcc clears what software programmed into the card, so it must be configured
            // afresh after the next power-up.
            if (!on && was_on && card_ != nullptr) card_->reset();
        }
    }
    // Switching Vcc off detaches the card here; after switching on, it attaches at the first
    // access once kPowerUpMs has passed.
    update_card();
    if (on_change_) on_change_();
}

int CardBusBridge::card_interrupt() const {
    if (!card_visible()) return -1;
    if (config_[0x3E] & 0x80) {
        const int line = exca_[3] & 0x0F;
        return line != 0 ? line : -1;
    }
    return pci_interrupt_;
}

bool CardBusBridge::card_decodes_io(std::uint32_t port) const {
    // The bridge must forward the port before a function's own decoding counts; either one alone
    // does not reach the card.
    if (!card_visible() || !in_io_window(port)) return false;
    for (std::size_t i = 0; i < card_->function_count(); ++i) {
        if (card_->function(i).decodes_io(port)) return true;
    }
    return false;
}

}  // namespace sim
