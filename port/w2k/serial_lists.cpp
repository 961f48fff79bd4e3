// The event-log writer of the Windows 2000 driver with its message table.
#include <cstddef>
#include <cstring>
#include <iterator>
#include <tuple>

#include "port/w2k/serial_wdm.h"

// ------------------------------------------------------------ event log

namespace {

// The code is held unsigned because values such as 0xC0060007 have the top bit set and would not
// fit a signed NTSTATUS inside a braced initialiser; nt_status converts it where it is compared or
// returned. The text is a string literal, so a pointer to it stays good for as long as the driver
// is loaded.
struct Message {
    ULONG code;
    const char* text;
};

// The driver's message table (language 1033). %2 and %3 are the entry's
// insertion strings.
constexpr Message kMessages[] = {
    {0x40060001, "The kernel debugger is already using %2."},
    {0x40060002, "%2 was found and configured."},
    {0x40060003, "%2 was not started: the system has no port there."},
    {0x40060022, "Disabling %2 as requested by the configuration data."},
    {0x80060004, "Unable to create the symbolic link for %2."},
    {0x80060005, "Unable to create the device map entry for %2."},
    {0x80060006, "Unable to delete the device map entry for %2."},
    {0x8006002A, "The port %2 could not be brought to full power."},
    {0x8006002B, "The port %2 could not arm wake-up; the system will not wake for it."},
    {0x8006002C, "The device interface of %2 could not be registered."},
    {0x8006002D, "The transmitter of %2 did not empty before the power-down; %3 bytes for the modem were left."},
    {0xC0060007,
     "Another driver on the system, which did not report its resources, has already claimed the interrupt used "
     "by %2."},
    {0xC0060008, "Not enough resources were available for the driver."},
    {0xC0060009, "The baud clock rate configuration is not supported on device %2."},
    {0xC006000A,
     "The hardware locations for %2 could not be translated to something the memory management system could "
     "understand."},
    {0xC006000B, "The hardware resources for %2 are already in use by another device."},
    {0xC006000C, "No memory could be allocated for the receive buffer of %2."},
    {0xC006000D, "The interrupt of %2 could not be connected."},
    {0xC006000E, "%2 does not answer as a serial port at its address."},
    {0xC006000F, "The configuration of %2 gives no address for its control registers."},
    {0xC0060010, "The configuration of %2 gives no interrupt."},
    {0xC0060011, "The configuration of %2 names an interrupt mode the bus does not support."},
    {0xC0060012, "The configuration of %2 names a bus that is not on this system."},
    {0xC0060013, "The configuration of %2 could not be read from the registry."},
    {0xC0060014, "On parameter %2 which indicates a multiport card, must have a port index specified greater than 0."},
    {0xC0060015, "On parameter %2 which indicates a multiport card, the port index for the multiport card is too large."},
    {0xC0060016, "The status register of the multiport card of %2 could not be mapped."},
    {0xC0060017, "%2 and %3 name the same port index on one multiport card."},
    {0xC0060018, "The bus specified for %2 does not support the specified method of interrupt."},
    {0xC0060019, "User configuration for parameter %2 must have %3."},
    {0xC006001A, "The user specified port for %2 is way too high in physical memory."},
    {0xC006001B, "The status port for %2 is way too high in physical memory."},
    {0xC006001C, "The status port for %2 overlaps the control registers for the device."},
    {0xC006001D, "The control registers for %2 overlap the %3 control registers."},
    {0xC006001E, "The status register for %2 overlaps the %3 control registers."},
    {0xC006001F, "The status register for %2 overlaps with the %3 status register."},
    {0xC0060020, "The control registers for %2 overlaps the %3 status register."},
    {0xC0060021, "Two ports, %2 and %3, on a single multiport card can't have two different interrupts."},
    {0xC0060023, "The modem on %2 did not start: its controller could not be initialised."},
    {0xC0060024, "The modem's signal processor behind %2 did not answer."},
    {0xC0060025, "The modem's settings for %2 could not be read from the device key."},
    {0xC0060026, "The modem's settings for %2 could not be written to the device key."},
    {0xC0060027, "The modem timer of %2 could not be started."},
    {0xC0060028, "A system thread of the modem on %2 could not be created."},
    {0xC0060029, "The modem on %2 could not be identified from its hardware id."},
};


// DumpData is a member of the packet, so kDumpOffset is smaller than kPacketBytes. Sizing from the
// whole packet but filling from kDumpOffset therefore leaves a few spare bytes at the end of an
// entry and never too few.
constexpr std::size_t kPacketBytes = sizeof(IO_ERROR_LOG_PACKET);
constexpr std::size_t kDumpOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);

}  // namespace

// Walks the table and returns the template with %2 and %3 still in it, or nullptr for a code the
// table does not hold. Callers have to allow for the null.
const char* SerialMessageText(NTSTATUS code) {
    for (const Message& m : kMessages) {
        if (nt_status(m.code) == code) return m.text;
    }
    return nullptr;
}

std::size_t SerialMessageCount() { return std::size(kMessages); }

// Together with SerialMessageCount this lets a caller walk the table; index must be below that
// count.
NTSTATUS SerialMessageCode(std::size_t index) { return nt_status(kMessages[index].code); }

// The lengths are in bytes and leave out the terminator. The specific status picks the message,
// while final_status only travels along as data. The function returns nothing, so a caller cannot
// tell a written entry from a dropped one.
void SerialLogError(PDRIVER_OBJECT driver, PDEVICE_OBJECT device, PHYSICAL_ADDRESS p1, PHYSICAL_ADDRESS p2,
                    ULONG sequence, UCHAR major, UCHAR retry, ULONG unique, NTSTATUS final_status,
                    NTSTATUS specific, ULONG length1, PCWSTR insert1, ULONG length2, PCWSTR insert2) {
    // A zero address counts as absent and takes no room: with 8-byte addresses the dump is 0, 8 or
    // 16 bytes. The copy loop below must skip by the same test, or the strings would start at the
    // wrong offset.
    const std::size_t dump = (p1.QuadPart != 0 ? sizeof(PHYSICAL_ADDRESS) : 0) +
                             (p2.QuadPart != 0 ? sizeof(PHYSICAL_ADDRESS) : 0);
    // A null pointer or a zero length both mean no string. The size, the string count and the copy
    // loop all rely on these two flags, so they cannot disagree.
    const bool has1 = insert1 != nullptr && length1 != 0;
    const bool has2 = insert2 != nullptr && length2 != 0;
    // Each string goes in with its terminator. The size is counted in full
    // width: an entry that does not fit the log's size field is not written.
    const std::size_t strings = (has1 ? length1 + sizeof(WCHAR) : 0) + (has2 ? length2 + sizeof(WCHAR) : 0);
    const std::size_t size = kPacketBytes + dump + strings;
    if (size > 0xFF) return;
    // The entry is charged to the device when there is one; the driver object serves for events
    // raised before a device exists or without one.
    PVOID owner = device != nullptr ? static_cast<PVOID>(device) : static_cast<PVOID>(driver);
    auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(owner, static_cast<UCHAR>(size)));
    // The allocation can fail when the system is short of log memory or finds the size too large;
    // the event is then dropped.
    if (entry == nullptr) return;
    auto* bytes = reinterpret_cast<UCHAR*>(entry);
    entry->MajorFunctionCode = major;
    entry->RetryCount = retry;
    entry->DumpDataSize = static_cast<USHORT>(dump);
    entry->ErrorCode = specific;
    entry->UniqueErrorValue = unique;
    entry->FinalStatus = final_status;
    entry->SequenceNumber = sequence;
    // From here at is the running write offset from the start of the packet: addresses first, then
    // strings.
    std::size_t at = kDumpOffset;
    for (const PHYSICAL_ADDRESS& p : {p1, p2}) {
        if (p.QuadPart == 0) continue;
        std::memcpy(bytes + at, &p.QuadPart, sizeof p.QuadPart);
        at += sizeof p.QuadPart;
    }
    // Taken after the addresses and before the strings, so it names the first string. With p1
    // alone it is kDumpOffset + 8.
    entry->StringOffset = static_cast<USHORT>(at);
    entry->NumberOfStrings = static_cast<USHORT>((has1 ? 1 : 0) + (has2 ? 1 : 0));
    // Strings are packed without a gap, so insert2 given alone becomes the first string and shows
    // up as %2, not %3.
    for (auto [text, length, present] : {std::tuple{insert1, length1, has1}, std::tuple{insert2, length2, has2}}) {
        if (!present) continue;
        std::memcpy(bytes + at, text, length);
        // The terminator is written here, so the source need not end in one. A 10-byte name takes
        // 12 bytes, as counted in the size.
        std::memset(bytes + at + length, 0, sizeof(WCHAR));
        at += length + sizeof(WCHAR);
    }
    // This hands the entry to the system, which frees it; it must not be touched afterwards.
    IoWriteErrorLogEntry(entry);
}
