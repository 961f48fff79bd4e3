/*
 * Presents a DSP model as a CardBus card, with a tuple image for identification and one I/O
 * register that says where the DSP answers. Writes to the card's registers and changes in the
 * bridge both lead to follow_registers, which works out the port base and interrupt line afresh
 * and moves the DSP there. dsp_ doubles as the mark of being inserted, so the link and the
 * recording flag are kept here and handed to each new DSP.
 */
#include "sim/cardbus_modem.h"

namespace sim {

namespace {

constexpr std::uint8_t kVers1 = 0x15;
constexpr std::uint8_t kManfid = 0x20;
constexpr std::uint8_t kConfigCb = 0x04;
constexpr std::uint8_t kCftableEntryCb = 0x05;
constexpr std::uint8_t kEnd = 0xFF;
constexpr std::uint32_t kCisOffset = kCisPointerInRom & ~7u;
constexpr int kDspRegister = 0x10;
constexpr std::uint32_t kDspPorts = 8;

}  // namespace

std::vector<std::uint8_t> cis_rom(const std::vector<CisTuple>& tuples) {
    std::vector<std::uint8_t> rom(kCisOffset, 0x00);
    for (const auto& [code, body] : tuples) {
        rom.push_back(code);
        // A link byte of 0xFF would end the chain, so a body of 255 bytes or more is cut to 254.
        // The next line copies by this stored length, which keeps link and body in agreement.
        rom.push_back(static_cast<std::uint8_t>(body.size() < 0xFF ? body.size() : 0xFE));
        rom.insert(rom.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(rom.back()));
    }
    rom.push_back(kEnd);
    return rom;
}

std::vector<CisTuple> cardbus_modem_tuples(const CardBusModemIdentity& identity) {
    std::vector<std::uint8_t> vers{0x08, 0x00};
    for (const std::string* s : {&identity.maker, &identity.product}) {
        vers.insert(vers.end(), s->begin(), s->end());
        vers.push_back(0);
    }
    vers.push_back(0xFF);
    return {
        {kVers1, vers},
        // Four address bytes; the configuration registers at 0x100 of the
        // expansion ROM's space; last index 1.
        {kConfigCb, {0x03, 0x01, 0x07, 0x01, 0x00, 0x00}},
        // Index 1, the default entry; one power description (Vcc 3.0 V);
        // the I/O byte names base register 1.
        {kCftableEntryCb, {0x41, 0x09, 0x01, 0x35, 0x02}},
        // The maker's PC Card manufacturer code (0x0105), card 0x81, and the
        // maker's card type in the two bytes after them.
        {kManfid, {0x05, 0x01, 0x81, static_cast<std::uint8_t>(identity.maker_type >> 8),
                   static_cast<std::uint8_t>(identity.maker_type)}},
    };
}

CardBusModem::CardBusModem(CardBusBridge& bridge, DspRom rom, const CardBusModemIdentity& identity)
    : bridge_(bridge), rom_(rom), pci_board_(identity.subsystem_vendor != 0) {
    CardFunction& f = card_.add_function(identity.vendor, identity.device, 0x078000);
    f.set_subsystem(identity.subsystem_vendor, identity.subsystem);
    f.set_revision(0x21);
    f.set_bar(kDspRegister, true, kDspPorts);
    f.set_cis(kCisPointerInRom, cis_rom(cardbus_modem_tuples(identity)));
    f.set_on_write([this] { follow_registers(); });
    bridge_.set_on_change([this] { follow_registers(); });
}

CardBusModem::~CardBusModem() {
    // Both callbacks capture this, so they are detached before the bridge is told of the removal.
    bridge_.set_on_change(nullptr);
    card_.function(0).set_on_write(nullptr);
    if (inserted()) bridge_.remove();
    dsp_.reset();
}

void CardBusModem::insert() {
    if (inserted()) return;
    // The DSP starts with base 0 and no line, hence without ports, until follow_registers places
    // it. It exists before the bridge learns of the card, so changes reported during insertion
    // reach it.
    dsp_ = std::make_unique<DspCard>(0, DspCard::kNoLine, rom_);
    dsp_->set_recording(recording_);
    dsp_->set_pci_board(pci_board_);
    dsp_->attach_line(link_);
    line_ = DspCard::kNoLine;
    bridge_.insert(&card_);
}

void CardBusModem::remove() {
    if (!inserted()) return;
    dsp_->lose_power();
    // With dsp_ already null, a change reported while the bridge removes the card makes
    // follow_registers return at once.
    dsp_.reset();
    line_ = DspCard::kNoLine;
    bridge_.remove();
}

void CardBusModem::attach_line(LineLink* link) {
    link_ = link;
    if (dsp_) dsp_->attach_line(link_);
}

void CardBusModem::set_recording(bool on) {
    recording_ = on;
    if (dsp_) dsp_->set_recording(on);
}

void CardBusModem::set_subsystem(std::uint16_t vendor, std::uint16_t id) {
    card_.function(0).replace_subsystem(vendor, id);
}

void CardBusModem::set_cis_rom(const std::vector<std::uint8_t>& rom) {
    card_.function(0).set_cis(kCisPointerInRom, rom);
}

void CardBusModem::follow_registers() {
    if (!dsp_) return;
    CardFunction& f = card_.function(0);
    // The low two bits are not address: a register value of 0x1001 gives base 0x1000.
    const std::uint32_t base = f.config_read(kDspRegister, 4) & ~3u;
    const bool decoded = base != 0 && base < 0x10000 && f.decodes_io(base) && bridge_.card_decodes_io(base);
    const int routed = bridge_.card_interrupt();
    line_ = decoded && routed >= 0 ? static_cast<unsigned>(routed) : DspCard::kNoLine;
    dsp_->move(decoded ? static_cast<std::uint16_t>(base) : 0, line_);
}

}  // namespace sim
