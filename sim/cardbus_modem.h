// The maker's modem as a CardBus card in a bridge's socket: one function
// whose first base-address register decodes the DSP host port (8 ports of
// I/O), whose card information structure sits in its expansion ROM (the
// version strings with the maker and the product, the manufacturer
// identification with the maker's card type, the CardBus configuration
// tuple, one configuration-table entry at 3.0 V naming that register), and
// the DSP behind it. The DSP answers where the card's register and the
// bridge's I/O window place it while the card's I/O space is on, and
// interrupts on the line the bridge routes the card's interrupt to. Pulled
// from the socket, the card loses its supply: the DSP drops the line and is
// gone; inserted again it comes up as after power-on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/cardbus.h"
#include "sim/dsp_card.h"
#include "sim/line.h"

namespace sim {

// A tuple of a card information structure: its code and body.
using CisTuple = std::pair<std::uint8_t, std::vector<std::uint8_t>>;

// The ROM image of a card information structure at offset 0x100 (the tuples
// each with their link byte, then the end tuple), for a CIS pointer of 0x107
// (the expansion ROM, offset 0x100).
inline constexpr std::uint32_t kCisPointerInRom = 0x107;
std::vector<std::uint8_t> cis_rom(const std::vector<CisTuple>& tuples);

struct CardBusModemIdentity {
    std::uint16_t vendor = 0x115D;
    std::uint16_t device = 0x0104;
    std::uint16_t subsystem_vendor = 0x115D;
    std::uint16_t subsystem = 0x0052;
    std::string maker = "Brevon";
    std::string product = "Nimbrel2 CardBus Modem 56 Vantuo";
    std::uint16_t maker_type = 0x1082;  // in the manufacturer identification tuple
};

// The tuples of the maker's card.
std::vector<CisTuple> cardbus_modem_tuples(const CardBusModemIdentity& identity);

class CardBusModem {
public:
    CardBusModem(CardBusBridge& bridge, DspRom rom, const CardBusModemIdentity& identity = {});
    ~CardBusModem();
    CardBusModem(const CardBusModem&) = delete;
    CardBusModem& operator=(const CardBusModem&) = delete;

    // Into the socket: a fresh DSP, on the line given to attach_line.
    void insert();
    // Out of the socket.
    void remove();
    bool inserted() const { return dsp_ != nullptr; }
    // The DSP while the card is in the socket, else null.
    DspCard* dsp() { return dsp_.get(); }
    // The interrupt line the DSP drives now (DspCard::kNoLine when none).
    unsigned interrupt_line() const { return line_; }

    // The telephone line the card is plugged into (not owned; kept across
    // removal and insertion).
    void attach_line(LineLink* link);
    // Whether the DSP keeps its records (see DspCard::set_recording).
    void set_recording(bool on);

    // Another board of the family: its subsystem identifiers, changed in
    // place (what the system programmed stays).
    void set_subsystem(std::uint16_t vendor, std::uint16_t id);
    // Another expansion ROM, the CIS at its offset 0x100 (see cis_rom). The
    // card's registers are reset: change it while the card is out.
    void set_cis_rom(const std::vector<std::uint8_t>& rom);

private:
    void follow_registers();

    CardBusBridge& bridge_;
    DspRom rom_;
    bool pci_board_;
    CardBusCard card_;
    std::unique_ptr<DspCard> dsp_;
    LineLink* link_ = nullptr;
    bool recording_ = true;
    unsigned line_ = DspCard::kNoLine;
};

}  // namespace sim
