// What only the standalone NT 4.0 driver tarnnt has: its driver entry and
// its search for the card, on the PCI bus (after the socket enabler powered
// it), in a Plug-and-Play ISA enumeration left in the serial service's
// parameters, or in the firmware tree.
#include <cstring>
#include <string>
#include <vector>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "controller/datapump/dsp.h"
#include "platform/nt/hal.h"
#include "port/nt4/com_port_entries.h"
#include "port/nt4/nt4_driver.h"
#include "port/nt4/resources.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/serial.h"
#include "port/serial/serial_registry.h"

using namespace discovery;

namespace {

using serialreg::PortAndLevel;

// Has no backslash at its end, while kDescription has one: a subkey name needs a separator here
// and is appended directly there.
constexpr std::u16string_view kSerialParameters =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Serial\\Parameters";
constexpr std::u16string_view kDescription = u"\\Registry\\Machine\\Hardware\\Description\\System\\";

// State of the direct port access. translate_config_port sets the two port addresses; a search
// that succeeds leaves BusNum and PCIFunctionNum at the card it found. config_address takes the
// bus from BusNum, so later reads reach that card only while BusNum stays untouched.
ULONG PCIOutAddr = 0;
ULONG PCIInAddr = 0;
ULONG BusNum = 0;
USHORT PCIFunctionNum = 0;

// ---------------------------------------------------------------- PCI

struct PciIds {
    USHORT vendor, device, sub_vendor, sub_device;
};

// Reads the first 64 configuration bytes of function 0. HalGetBusData answers 0 for a bus that
// does not exist, but 2 with the vendor 0xFFFF for an empty slot, so true does not mean that a
// device is there.
bool hal_read(ULONG bus, ULONG device, UCHAR config[64]) {
    PCI_SLOT_NUMBER slot{};
    slot.u.bits.DeviceNumber = device;
    return HalGetBusData(PCIConfiguration, bus, slot.u.AsULONG, config, 64) != 0;
}

USHORT w16(const UCHAR* c, int at) { return static_cast<USHORT>(c[at] | c[at + 1] << 8); }
ULONG w32(const UCHAR* c, int at) { return w16(c, at) | static_cast<ULONG>(w16(c, at + 2)) << 16; }

// Walks bus 1, 2, ... until a bus is missing, devices 0-31, function 0.
template <typename F>
bool hal_scan(F match) {
    for (ULONG bus = 1;; ++bus) {
        UCHAR config[64];
        for (ULONG device = 0; device < 32; ++device) {
            // For an empty slot only the vendor is written; the fill keeps bytes of the device
            // read before from showing in the rest.
            std::memset(config, 0xFF, sizeof config);
            if (!hal_read(bus, device, config)) return false;
            if (w16(config, 0) == PCI_INVALID_VENDORID) continue;
            if (match(config)) return true;
        }
    }
}

// Must succeed before PciRead_dword and PciRead_word, which take their ports from here. Space 1
// asks for I/O space; the data register lies four above the address register, at 0xCFC when the
// HAL leaves 0xCF8 unchanged.
bool translate_config_port() {
    PHYSICAL_ADDRESS bus_address;
    bus_address.QuadPart = 0xCF8;
    PHYSICAL_ADDRESS translated;
    ULONG space = 1;
    if (!HalTranslateBusAddress(PCIBus, 0, bus_address, &space, &translated)) return false;
    PCIOutAddr = translated.u.LowPart;
    PCIInAddr = PCIOutAddr + 4;
    return true;
}

// Selects the register that the next data port access reaches: bit 31 enables the cycle, the bus
// goes to bits 16-23, the device to 11-15, the function to 8-10. Bus 1, device 2, function 1,
// register 0x2C give 0x8001112C.
void config_address(UCHAR device, UCHAR reg, UCHAR function) {
    const ULONG address = 0x80000000u | (BusNum & 0xFF) << 16 |
                          static_cast<ULONG>(((device << 3) | (function & 7)) & 0xFF) << 8 | reg;
    WRITE_PORT_ULONG(port_address<ULONG>(PCIOutAddr), address);
}

ULONG PciRead_dword(UCHAR device, UCHAR reg, UCHAR function) {
    config_address(device, reg, function);
    return READ_PORT_ULONG(port_address<ULONG>(PCIInAddr));
}

// Bit 1 of the register picks the half of the selected dword: 0x2E is read at the data port plus
// 2, 0x2C at the data port itself.
USHORT PciRead_word(UCHAR device, UCHAR reg, UCHAR function) {
    config_address(device, reg, function);
    return READ_PORT_USHORT(port_address<USHORT>(PCIInAddr + (reg & 2)));
}

// Searches through the port pair and needs the subsystem vendor to equal the vendor. The global
// BusNum is the loop counter itself: on success it stays at the card's bus for the reads that
// follow, after a failure it is 255.
bool Finddev(UCHAR* device_out) {
    for (BusNum = 1; BusNum <= 254; ++BusNum) {
        for (UCHAR d = 0; d < 32; ++d) {
            for (UCHAR f = 0; f < 8; ++f) {
                const USHORT vendor = PciRead_word(d, 0, f);
                if (vendor != 0x115D || PciRead_word(d, 2, f) != 0x0104 || PciRead_word(d, 0x2C, f) != vendor) {
                    continue;
                }
                *device_out = d;
                PCIFunctionNum = f;
                PCI_Ostrin = 1;
                return true;
            }
        }
    }
    return false;
}

bool FinddevOther(UCHAR* device_out) {
    for (BusNum = 1; BusNum <= 254; ++BusNum) {
        for (UCHAR d = 0; d < 32; ++d) {
            if (PciRead_word(d, 0, 1) == 0x1274 && PciRead_word(d, 0x2C, 1) == 0x12A3) {
                *device_out = d;
                PCIFunctionNum = 1;
                PCI_Ostrin = 1;
                return true;
            }
        }
    }
    return false;
}

// Tells only whether a card is there; the device number is dropped, and DudadGetPciConfig searches
// again. The port pair is tried only when the HAL scan shows no match.
bool IsBoardPci() {
    const bool hal = hal_scan([](const UCHAR* c) {
        const bool vendor = w16(c, 0) == 0x115D || w16(c, 0x2C) == 0x115D;
        // The mask ignores the low four bits: 0x0457 passes, 0x0460 does not.
        const bool device = (w16(c, 2) & 0xFFF0) == 0x0450 || (w16(c, 0x2E) & 0xFFF0) == 0x0450;
        return vendor && device;
    });
    if (hal) return true;
    if (!translate_config_port()) return false;
    UCHAR device;
    return Finddev(&device) || FinddevOther(&device);
}

// Needs translate_config_port done. Of the card's I/O base registers the first one found gives the
// modem's address and the second the COM port's; a single one serves both. The outputs stay
// untouched when no card is found.
bool GetPCIResources(ULONG* modem_io, ULONG* irq, ULONG* com, PciIds* ids) {
    UCHAR device = 0;
    if (!Finddev(&device) && !FinddevOther(&device)) return false;
    const auto f = static_cast<UCHAR>(PCIFunctionNum);
    ULONG first = 0, second = 0;
    // Goes downwards, so the higher register is the modem's: with 0x2F9 in 0x10 and 0xE001 in
    // 0x14, modem_io becomes 0xE000 and com 0x2F8.
    for (int reg = 0x24; reg >= 0x10; reg -= 4) {
        const ULONG bar = PciRead_dword(device, static_cast<UCHAR>(reg), f);
        // Bit 0 marks an I/O range, and subtracting one clears it. An I/O register without an
        // address reads 1 and leaves first at 0, so the next register can still take its place.
        if (bar == 0xFFFFFFFF || !(bar & 1)) continue;
        if (first == 0) {
            first = bar - 1;
        } else {
            second = bar - 1;
            break;
        }
    }
    *modem_io = first;
    *com = second != 0 ? second : first;
    *irq = PciRead_word(device, 0x3C, f) & 0xFF;
    *ids = PciIds{PciRead_word(device, 0, f), PciRead_word(device, 2, f), PciRead_word(device, 0x2C, f),
                  PciRead_word(device, 0x2E, f)};
    return true;
}

// Takes the card's resources from the HAL, or from the port pair when the HAL does not show the
// card, and publishes them in the controller's globals and OurPort. A late false return leaves
// earlier steps done, such as the subsystem id written to the registry.
bool DudadGetPciConfig(std::u16string_view service) {
    ULONG port = 0x2F8, irq = 3;
    ULONG modem_io = 0, line = 0, com = 0;
    PciIds ids{};
    const bool hal = hal_scan([&](const UCHAR* c) {
        if (w16(c, 0) != 0x115D || w16(c, 2) != 0x0104 || w16(c, 0x2C) != 0x115D) return false;
        modem_io = com = w32(c, 0x10) & ~1u;
        line = c[0x3C];
        ids = PciIds{0x115D, 0x0104, 0x115D, w16(c, 0x2E)};
        return true;
    });
    if (!hal) {
        if (!translate_config_port() || !GetPCIResources(&modem_io, &line, &com, &ids)) return false;
    }
    if (modem_io == 0 || !valid_line(line)) return false;
    if (com == 0) com = modem_io;
    WritePCISubsystemIdRegQvModem(service, ids.sub_vendor);
    modem::Irq = static_cast<std::uint8_t>(line);
    DudadAddress = static_cast<USHORT>(modem_io & ~1u);
    std::u16string attached;
    if (!FindQvWinModem(&attached)) return false;
    set_dos_name(attached);
    if (!com_port_of(service, &port, &irq, modem_io, false)) return false;
    take_port_name_if_asked();
    if (port != com) port = com;  // the card's own register wins
    modem::V16550_IRQ_Number = static_cast<std::uint8_t>(line);
    modem::ComAddress = static_cast<std::uint16_t>(port & ~1u);
    OurPort.InterfaceType = PCIBus;
    // 0 is LevelSensitive, as PCI interrupts are; the ISA paths below set 1, Latched.
    OurPort.InterruptMode = 0;
    OurPort.Level = line;
    OurPort.PortAddress = modem::ComAddress;
    if (DudadKeepPortFlag()) UpdateComPortEntries(OurPort);
    // The device goes before the vendor in both pairs, the reverse of the order in PciIds.
    modem::ll_set_pci_id(ids.device, ids.vendor, ids.sub_device, ids.sub_vendor);
    apply_country_and_vendor();
    return true;
}

// Characters 10-11 and 12-13 of a Plug-and-Play id as a hexadecimal byte;
// 0 when the id is too short.
UCHAR id_byte(std::u16string_view id, std::size_t at) {
    if (id.size() < at + 2) return 0;
    UCHAR v = 0;
    for (std::size_t i = at; i < at + 2; ++i) {
        const char16_t c = id[i];
        // Shifting before the digit test makes a character that is no hexadecimal digit count as
        // 0: 1F gives 0x1F, G5 gives 0x05.
        v = static_cast<UCHAR>(v << 4);
        if (c >= u'0' && c <= u'9') v = static_cast<UCHAR>(v | (c - u'0'));
        else if (c >= u'A' && c <= u'F') v = static_cast<UCHAR>(v | (c - u'A' + 10));
        else if (c >= u'a' && c <= u'f') v = static_cast<UCHAR>(v | (c - u'a' + 10));
    }
    return v;
}

// Uses the first parameters subkey that has AdditionalResources, or, when none has it, the values
// kept under the service. Both sources then pass the same checks before OurPort is completed.
bool DudadPnpResources(std::u16string_view service) {
    std::u16string attached;
    if (!FindQvWinModem(&attached)) return false;
    set_dos_name(attached);
    ULONG port = 0, irq = 0, modem_io = 0, modem_irq = 0;
    std::u16string pnp_id;
    bool found = false;
    for (const std::u16string& sub : serialreg::subkeys(kSerialParameters)) {
        const std::u16string key = std::u16string(kSerialParameters) + u"\\" + sub;
        auto additional = serialreg::value(key, u"AdditionalResources");
        if (!additional) continue;
        SerialSubKey = sub;
        auto p = serialreg::dword(key, u"PortAddress");
        auto i = serialreg::dword(key, u"Interrupt");
        // The subkey is already taken as the card's, so a missing value ends the search: neither
        // later subkeys nor the saved values are tried.
        if (!p || !i) return false;
        port = *p;
        irq = *i;
        set_dos_name(serialreg::text(key, u"DosDevices").value_or(u"None"));
        const PortAndLevel card = serialreg::resource_list(additional->data);
        modem_io = card.port;
        modem_irq = card.level;
        pnp_id = serialreg::text(key, u"PnPDeviceId").value_or(u"None");
        if (pnp_id == u"None") return false;
        UpdateRegWithComInfo(service, port, irq, modem_io, true);
        WritePnpDeviceIdRegQvModem(service, pnp_id);
        if (!DudadKeepPortFlag()) DeleteMatchingComPort();
        found = true;
        break;
    }
    if (!found) {
        if (!ReadComRegQvModem(service, &port, &irq) || !ReadModemRegQvModem(service, &modem_io, &modem_irq) ||
            !ReadPnpDeviceIdRegQvModem(service, &pnp_id)) {
            return false;
        }
    }
    (void)modem_irq;
    take_port_name_if_asked();
    // The bytes follow the first ten characters: ABCDEFGHIJ0FB5 gives vendor 0x0F and country
    // 0xB5.
    const UCHAR vendor = id_byte(pnp_id, 10);
    const UCHAR country = id_byte(pnp_id, 12);
    modem::ComAddress = static_cast<std::uint16_t>(port);
    modem::Irq = modem::V16550_IRQ_Number = static_cast<std::uint8_t>(irq);
    OurPort.Level = irq;
    DudadAddress = static_cast<USHORT>(modem_io);
    // No card base (no "ModemIo" saved, or a resource list without a port):
    // the DSP's registers would be looked for at port 0, the DMA controller.
    if (port == 0 || DudadAddress == 0 || !valid_line(irq)) return false;
    OurPort.InterfaceType = Isa;
    OurPort.InterruptMode = 1;
    OurPort.PortAddress = port;
    if (DudadKeepPortFlag()) UpdateComPortEntries(OurPort);
    modem::S[117] = vendor;
    // With FoundEEProm set, S[137] keeps its value. Otherwise a nonzero DudadCountryId wins, and
    // failing that the id's byte, which is then stored as DudadCountryId too.
    if (DudadCountryId() != 0) {
        if (!FoundEEProm) modem::S[137] = static_cast<std::uint8_t>(DudadCountryId());
    } else if (!FoundEEProm) {
        modem::S[137] = country;
        DudadCountryId() = country;
    }
    if (DudadVendorId() != 0) modem::S[117] = static_cast<std::uint8_t>(DudadVendorId());
    return true;
}

// The firmware tree's serial-controller entries that the socket enabler
// writes: SerialController\k for k = 0-9 (decimal) under the ISA
// multifunction adapter or the EISA adapter; an entry with "Component
// Information" is the system's own detection's.
bool CheckSerialController() {
    std::vector<std::u16string> adapters;
    const std::u16string multi = std::u16string(kDescription) + u"MultifunctionAdapter";
    for (const std::u16string& sub : serialreg::subkeys(multi)) {
        auto id = serialreg::text(multi + u"\\" + sub, u"Identifier");
        if (id && serialreg::equal_nocase(*id, u"ISA")) {
            adapters.push_back(multi + u"\\" + sub);
            break;
        }
    }
    // Added without a test that it exists: where it does not, its entries have no data and are
    // skipped.
    adapters.push_back(std::u16string(kDescription) + u"EisaAdapter\\0");
    for (const std::u16string& adapter : adapters) {
        for (int k = 0; k <= 9; ++k) {
            const std::u16string entry = adapter + u"\\SerialController\\" + std::u16string(1, char16_t(u'0' + k));
            auto data = serialreg::value(entry, u"Configuration Data");
            if (!data) continue;  // a gap: the enabler takes the next free number
            if (serialreg::value(entry, u"Component Information")) continue;
            const PortAndLevel p = serialreg::port_and_level(data->data);
            if (p.port == 0 || p.port > 0xFFFF) continue;
            // dp_regread gets only a register number, so the addresses must be in place before the
            // probe. Port 0x3E8 gives index 0x3E8, data 0x3E9 and BaseAddress2 0x3EA.
            modem::Irq = static_cast<std::uint8_t>(p.level);
            modem::ComAddress = static_cast<std::uint16_t>(p.port);
            modem::BaseAddress = static_cast<std::uint16_t>(p.port);
            modem::BaseAddressIndex = static_cast<std::uint16_t>(p.port);
            modem::BaseAddressData = static_cast<std::uint16_t>(p.port + 1);
            modem::BaseAddress2 = static_cast<std::uint16_t>(p.port + 2);
            const std::uint8_t who = modem::dp_regread(modem::HPR_ID);
            if ((who == 0x30 || who == 0x31) && modem::dp_regread(0xC6) == 1) {
                modem::dp_bamil_rd7 = 0xFF;
                // The entry is used up: a later search finds it only if it is written again.
                serialreg::delete_key(entry);
                return true;
            }
            // A failed probe takes its addresses back, so they do not outlast the entry they came
            // from.
            modem::Irq = 0;
            modem::ComAddress = modem::BaseAddress = modem::BaseAddressData = modem::BaseAddress2 = 0;
            modem::BaseAddressIndex = 0;
        }
    }
    return false;
}

// Takes the recorded place without probing it. Only ComAddress and Irq are set;
// DudadNonPnpResources derives the base address from them.
bool CheckCardWizardLocation() {
    auto v = serialreg::value(std::u16string(kDescription) + u"PCMCIA PCCARDs", u"tarnnt");
    if (!v || v->data.empty()) return false;
    const PortAndLevel p = serialreg::port_and_level(v->data);
    if (p.port == 0 || p.level == 0) return false;
    modem::ComAddress = static_cast<std::uint16_t>(p.port);
    modem::Irq = static_cast<std::uint8_t>(p.level);
    return true;
}

// Needs both a COM port for the driver and the card's own place. What com_port_of answers must be
// valid but is provisional: the card's place then replaces it in the controller's globals and in
// OurPort.
bool DudadNonPnpResources(std::u16string_view service) {
    set_dos_name(u"");
    ULONG port = 0x2F8, irq = 3;
    if (!serialreg::exists(service)) return false;
    const ULONG modem_io = serialreg::dword(service, u"ModemIo").value_or(0);
    std::u16string attached;
    if (!FindQvWinModem(&attached)) return false;
    set_dos_name(attached);
    if (!com_port_of(service, &port, &irq, modem_io, false)) return false;
    take_port_name_if_asked();
    if (port == 0 || !valid_line(irq)) return false;
    modem::ComAddress = static_cast<std::uint16_t>(port);
    modem::Irq = modem::V16550_IRQ_Number = static_cast<std::uint8_t>(irq);
    DudadAddress = static_cast<USHORT>(modem_io);
    OurPort.InterfaceType = Isa;
    OurPort.InterruptMode = 1;
    OurPort.Level = irq;
    OurPort.PortAddress = port;
    // The card itself: its entry in the firmware tree, or CardWizard's.
    if (!CheckSerialController() && !CheckCardWizardLocation()) return false;
    if (modem::ComAddress == 0 || !valid_line(modem::Irq)) return false;
    // One address now serves as COM port and modem base; the ModemIo value read above is replaced.
    DudadAddress = modem::BaseAddress = modem::ComAddress;
    OurPort.PortAddress = modem::ComAddress;
    OurPort.Level = modem::Irq;
    modem::V16550_IRQ_Number = modem::Irq;
    DudadVendorId() = 0x0F;
    if (DudadKeepPortFlag()) UpdateComPortEntries(OurPort);
    modem::S[117] = static_cast<std::uint8_t>(DudadVendorId());
    modem::S[137] = static_cast<std::uint8_t>(DudadCountryId());
    return true;
}

}  // namespace

// A PCI board settles the matter: when its configuration fails, no other search is tried. The PCI
// test is repeated after a failed Plug-and-Play search, and a board seen then ends the search as a
// failure.
bool DudadFindCard(std::u16string_view service) {
    if (IsBoardPci()) return DudadGetPciConfig(service);
    if (DudadPnpResources(service)) return true;
    if (IsBoardPci()) return false;
    return DudadNonPnpResources(service);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    // Built for NT 4.0 only.
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    // Any other major version is refused before SerialStartModemDriver does anything.
    if (major != 4) return STATUS_DEVICE_CONFIGURATION_ERROR;
    bool found = false;
    const NTSTATUS status = SerialStartModemDriver(driver, registry_path, &found);
    // A modem attached to no port leaves the driver loaded without devices.
    if (!found && AttachedToError) return STATUS_SUCCESS;
    return status;
}
