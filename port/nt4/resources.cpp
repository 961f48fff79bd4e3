// Resource discovery of the two NT 4.0 builds: the service key's values, the
// modem's class key and the COM port found with the card, and the globals
// the COM port is built from. Each build finds the card its own way
// (DudadFindCard): tarnnt on the PCI bus, in a Plug-and-Play ISA list or in
// the firmware tree (card_search.cpp), tarncs through Card Services.
#include "port/nt4/resources.h"

#include <algorithm>
#include <cstring>

#include "controller/core/board.h"
#include "controller/core/outside.h"
#include "controller/core/regs.h"
#include "controller/datalink/io_task.h"
#include "port/nt4/com_port_entries.h"
#include "port/nt4/laptop_power.h"
#include "port/serial/eeprom_image.h"
#include "port/serial/serial_registry.h"

OurPortConfig OurPort{};
USHORT DudadAddress = 0;
UCHAR AttachedToError = 0;
UCHAR QvSerialFoundPort = 0;

namespace {

UCHAR KeepPortFlag = 0;
USHORT countryId = 25;
USHORT vendorId = 0;

}  // namespace

namespace discovery {

void set_dos_name(std::u16string_view name) {
    std::fill(std::begin(OurPort.DosName), std::end(OurPort.DosName), u'\0');
    const std::size_t n = std::min(name.size(), std::size(OurPort.DosName) - 1);  // bounded, terminated
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), OurPort.DosName);
}

void apply_country_and_vendor() {
    if (countryId != 0) {
        if (!FoundEEProm) modem::S[137] = static_cast<std::uint8_t>(countryId);
    } else {
        UCHAR country = 0;
        const bool handed_over = ReadCountryIDFromRegistry(&country, FALSE);
        if (handed_over) {
            CountryHandOverPending = 1;
            CountryHandOver = country;
        }
        if (handed_over || !FoundEEProm) modem::S[137] = country;
    }
    if (vendorId != 0) modem::S[117] = static_cast<std::uint8_t>(vendorId);
}

bool valid_line(ULONG irq) { return irq != 0 && irq <= 15; }

// The port of the COM-port entry that names the modem's port, or the copy
// kept in the service key.
bool com_port_of(std::u16string_view service, ULONG* port, ULONG* irq, ULONG modem_io, bool write_modem_io) {
    if (FindMatchingComPort(OurPort.DosName, port, irq)) {
        UpdateRegWithComInfo(service, *port, *irq, modem_io, write_modem_io);
        if (!KeepPortFlag) DeleteMatchingComPort();
        return true;
    }
    return ReadComRegQvModem(service, port, irq);
}

void take_port_name_if_asked() {
    if (!UpdateAttachedTo) return;
    set_dos_name(QvPortName);
    UpdateAttachedToInRegistry();
}

}  // namespace discovery

void DudadResourcesReset() {
    LaptopPowerReset();
    OurPort = OurPortConfig{};
    DudadAddress = 0;
    AttachedToError = 0;
    QvSerialFoundPort = 0;
    PCI_Ostrin = 0;
    KeepPortFlag = 0;
    countryId = 25;
    vendorId = 0;
    ComPortEntriesReset();
}

USHORT& DudadCountryId() { return countryId; }
USHORT& DudadVendorId() { return vendorId; }
UCHAR& DudadKeepPortFlag() { return KeepPortFlag; }

BOOLEAN DudadGetResources(PUNICODE_STRING registry_path, ULONG /*unused*/) {
    const std::u16string service(registry_path->Buffer, registry_path->Length / 2);
    KeepPortFlag = serialreg::dword(service, u"ModemPort").value_or(0) != 0 ? 1 : 0;
    countryId = 25;
    vendorId = 0;
    QvDriverName = serialreg::text(service, u"ModemName").value_or(u"RU Riv Oduza");
    QvPortName = serialreg::text(service, u"PortName").value_or(u"DUMMY");
    return DudadFindCard(service) ? TRUE : FALSE;
}
