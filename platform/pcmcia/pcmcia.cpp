// The PC Card manager stand-in: a device of a foreign driver at
// \Device\PCMCIA$ serving the Card Services request block over the CardBus
// bridges of the simulated machine and the cards in their sockets.
#include "platform/pcmcia/pcmcia.h"

#include <algorithm>

#include "platform/nt/ntkern.h"
#include "sim/memory.h"
#include "sim/pci.h"

namespace {

// callback is a 32-bit code address from CardServicesCodeAddress(), not a pointer; routine_at()
// turns it back into the routine.
struct Client {
    ULONG callback;
    USHORT attributes;
    USHORT event_mask;
};

// A CIS tuple: its code and body.
using Tuple = std::pair<UCHAR, std::vector<UCHAR>>;

// State of one socket, kept by index in Manager::sockets. The helpers below find the index from
// the object's address, so they must be given the element in that vector, never a copy. irq,
// irq_owner and configured_by record what clients hold and outlive the card: on a removal poll()
// clears present and tuples but leaves these until the holder releases them.
struct Socket {
    bool wired = false;  // a bridge is attached
    int bus = 0, device = 0, function = 0;  // the bridge
    bool present = false;
    std::vector<Tuple> tuples;  // read from the card's CIS when it came
    bool configurable = true;
    std::optional<UCHAR> irq;
    USHORT irq_owner = 0;
    std::optional<USHORT> configured_by;
    bool switched_off = false;  // by a suspend, with its card
    std::optional<ULONG> config_register;
    std::optional<ULONG> reported;
    USHORT foreign_owner = 0;
};

struct Window {
    USHORT socket;
    ULONG base;
    ULONG size;
    int bar;  // the card's base register (configuration offset)
};

struct Manager {
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT device = nullptr;
    std::vector<Socket> sockets;
    std::map<USHORT, Client> clients;
    std::map<USHORT, Window> windows;
    USHORT next_client = 1;
    USHORT next_window = 0x100;
    USHORT version = 0x0500;
    UCHAR free_irq = 11;
    // Where the next CS_VS_ALLOCATE_IO starts looking, for requests whose lowest port is below
    // 0x1000 and for the others. Ports handed out are not given back before reset().
    USHORT next_io_low = 0, next_io_high = 0;
    std::map<std::pair<ULONG, UCHAR>, ULONG> failures;
    std::vector<pcmcia::Record> records;
    std::vector<std::pair<USHORT, USHORT>> delivered;
    // The test mode of a poll on a thread of its own: the function whose
    // next call takes slow_ms first, and whether the thread ended.
    ULONG slow_function = 0;
    LONG slow_ms = 0;
    bool thread_done = true;
};

Manager& m() {
    static Manager manager;
    return manager;
}

std::vector<PCARD_SERVICES_CALLBACK>& code_addresses() {
    static std::vector<PCARD_SERVICES_CALLBACK> table;
    return table;
}

// Code addresses start at 0x1000, so 0x1002 is the third entry. The lower bound is tested first
// because the unsigned subtraction would wrap; an address that was not handed out gives null,
// which deliver() skips.
PCARD_SERVICES_CALLBACK routine_at(ULONG address) {
    auto& t = code_addresses();
    if (address < 0x1000 || address - 0x1000 >= t.size()) return nullptr;
    return t[address - 0x1000];
}

// Calls and events kept for inspection (the latest ones).
constexpr std::size_t kRecordsKept = 4096;

Socket* socket_at(USHORT socket) { return socket < m().sockets.size() ? &m().sockets[socket] : nullptr; }

// ------------------------------------------------------- the bridge and card
//
// Fixed places the manager gives each socket: the socket registers, a
// memory window to read the card's ROM through, the CardBus bus number.
constexpr ULONG kSocketRegisters = 0xFEB00000;
constexpr ULONG kRomWindow = 0xFE000000;
constexpr int kFirstCardBus = 0x20;
constexpr int kPresentState = 0x08;
constexpr int kSocketControl = 0x10;
constexpr int kExca = 0x800;
constexpr int kBridgeControl = 0x3E;
constexpr ULONG kCardReset = 0x40;
constexpr ULONG kIsaInterrupt = 0x80;
constexpr ULONG kVcc33 = 0x30;
constexpr int kPowerPolls = 100;  // 1 ms each
constexpr ULONG kCisRomSize = 4096;

// The index is the distance from the vector's first element: socket 1 has its registers at
// 0xFEB01000 and its card on bus 0x21.
ULONG socket_base(const Socket& s) { return kSocketRegisters + static_cast<ULONG>(&s - m().sockets.data()) * 0x1000; }
int card_bus(const Socket& s) { return kFirstCardBus + static_cast<int>(&s - m().sockets.data()); }
ULONG bridge_read(const Socket& s, int offset, int width) { return sim::pci_read(s.bus, s.device, s.function, offset, width); }
void bridge_write(const Socket& s, int offset, ULONG value, int width) {
    sim::pci_write(s.bus, s.device, s.function, offset, value, width);
}
ULONG card_read(const Socket& s, int function, int offset) { return sim::pci_read(card_bus(s), 0, function, offset, 4); }
void card_write(const Socket& s, int offset, ULONG value, int width) {
    sim::pci_write(card_bus(s), 0, 0, offset, value, width);
}
ULONG socket_register(const Socket& s, int offset) { return sim::mem_read(socket_base(s) + offset, 4); }
void set_socket_register(const Socket& s, int offset, ULONG value, int width) {
    sim::mem_write(socket_base(s) + offset, value, width);
}
void bridge_control(const Socket& s, ULONG set, ULONG clear) {
    ULONG v = bridge_read(s, kBridgeControl, 2);
    bridge_write(s, kBridgeControl, (v & ~clear) | set, 2);
}

// The card-detect lines both low: a card sits in the socket.
bool card_detected(const Socket& s) { return s.wired && (socket_register(s, kPresentState) & 0x06) == 0; }

// Sets up the bridge: its socket registers in memory, its buses numbered,
// memory and I/O cycles on, both windows shut.
void wire(const Socket& s) {
    bridge_write(s, 0x10, socket_base(s), 4);
    // Primary bus in the low byte, then the card's bus as both secondary and subordinate: a bridge
    // on bus 0 with socket 1 gets 0x00212100.
    bridge_write(s, 0x18, static_cast<ULONG>(s.bus) | static_cast<ULONG>(card_bus(s)) << 8 |
                              static_cast<ULONG>(card_bus(s)) << 16, 4);
    // A window whose base lies above its limit passes nothing, so a base at the top with limit 0
    // shuts it. The command register is written last, so switching the bridge on does not open a
    // range left in these registers.
    bridge_write(s, 0x1C, 0xFFFFF000, 4);
    bridge_write(s, 0x20, 0, 4);
    bridge_write(s, 0x2C, 0xFFFFFFFC, 4);
    bridge_write(s, 0x30, 0, 4);
    bridge_write(s, 0x04, 0x07, 2);
}

// Switches the socket on and waits (bounded) for the card's power to be
// good, then lets the card out of reset.
bool power_up(const Socket& s) {
    set_socket_register(s, kSocketControl, kVcc33, 4);
    for (int i = 0; i < kPowerPolls && !(socket_register(s, kPresentState) & 0x08); ++i) KeStallExecutionProcessor(1000);
    // Read once more after the loop, which ends either on good power or after 100 polls; only this
    // tells which. The reset is lifted only on success, so the card does not start before its
    // power is good.
    if (!(socket_register(s, kPresentState) & 0x08)) return false;
    bridge_control(s, 0, kCardReset);
    return true;
}

void power_down(const Socket& s) {
    // Reset goes on and interrupt routing goes off while the socket still has power; the next
    // power_up() lifts the reset again.
    bridge_control(s, kCardReset, kIsaInterrupt);
    set_socket_register(s, kSocketControl, 0, 4);
}

// The card's CIS, from its expansion ROM mapped for the reading through the
// bridge's first memory window; the tuples up to the end tuple (or a link
// of 0xFF), bounded by the ROM.
std::vector<Tuple> read_cis(const Socket& s) {
    std::vector<Tuple> tuples;
    // The low three bits name the space that holds the CIS, 7 being the expansion ROM, and the
    // rest is the offset: 0x87 means ROM offset 0x80.
    const ULONG pointer = card_read(s, 0, 0x28);
    if ((pointer & 7) != 7) return tuples;  // only a CIS in the expansion ROM is read
    const ULONG rom = kRomWindow + static_cast<ULONG>(&s - m().sockets.data()) * 0x10000;
    card_write(s, 0x30, rom | 1, 4);
    card_write(s, 0x04, 0x02, 2);
    // The limit is inclusive, so a base equal to it opens one 4 KB page, the same size at which
    // the walk below stops. The ROM's enable bit, the card's memory space and this window must all
    // be on before the first byte is read.
    bridge_write(s, 0x1C, rom, 4);
    bridge_write(s, 0x20, rom, 4);
    auto byte = [&](ULONG at) { return static_cast<UCHAR>(sim::mem_read(rom + at, 1)); };
    for (ULONG at = pointer & ~7u; at + 1 < kCisRomSize;) {
        const UCHAR code = byte(at);
        if (code == 0xFF) break;
        if (code == 0x00) {
            ++at;
            continue;
        }
        const UCHAR link = byte(at + 1);
        if (link == 0xFF) break;
        std::vector<UCHAR> body;
        // A body that runs past the ROM's end is cut there, so its stored size can be less than
        // its link.
        for (ULONG i = 0; i < link && at + 2 + i < kCisRomSize; ++i) body.push_back(byte(at + 2 + i));
        tuples.push_back({code, std::move(body)});
        // Code and link take two bytes before the body: a tuple at 0x10 with link 4 is followed by
        // one at 0x16.
        at += 2 + link;
    }
    bridge_write(s, 0x1C, 0xFFFFF000, 4);
    bridge_write(s, 0x20, 0, 4);
    // The card's command register is left at 0, so its I/O space stays off until
    // CS_REQUEST_CONFIGURATION switches it on.
    card_write(s, 0x04, 0, 2);
    card_write(s, 0x30, 0, 4);
    return tuples;
}

// Tuples of the card in the socket, walked by index (the CIS offset field
// carries the index of the tuple found).
ULONG find_tuple(UCHAR* a, bool first) {
    Socket* s = socket_at(cs_get16(a));
    if (s == nullptr) return CS_BAD_SOCKET;
    if (!s->present) return CS_NO_CARD;
    UCHAR desired = a[4];
    // The client hands back the index that the last hit left in byte 12 onwards, so the manager
    // keeps no search position: a stored 2 makes the next search begin at 3. Desired code 0xFF
    // matches any tuple, and a miss leaves the packet as it came.
    ULONG from = first ? 0 : cs_get32(a + 12) + 1;
    const auto& tuples = s->tuples;
    for (ULONG i = from; i < tuples.size(); ++i) {
        if (desired != 0xFF && tuples[i].first != desired) continue;
        cs_put32(a + 12, i);
        a[16] = tuples[i].first;
        a[17] = static_cast<UCHAR>(std::min<std::size_t>(tuples[i].second.size(), 0xFF));
        return CS_SUCCESS;
    }
    return CS_NO_MORE_ITEMS;
}

ULONG tuple_data(UCHAR* a, ULONG length) {
    Socket* s = socket_at(cs_get16(a));
    if (s == nullptr) return CS_BAD_SOCKET;
    if (!s->present) return CS_NO_CARD;
    ULONG index = cs_get32(a + 12);
    // The index comes from the client, and the tuple list may have been replaced since it was
    // found.
    if (index >= s->tuples.size()) return CS_BAD_ARGS;
    const auto& body = s->tuples[index].second;
    std::size_t offset = a[5];
    // The client's buffer size is cut to what the packet holds after its 20 fixed bytes. A body of
    // 30 bytes read from offset 25 with room for 10 gives 5; an offset at or past the end gives 0
    // bytes and still CS_SUCCESS, so the count at byte 18 tells when the body is used up.
    std::size_t room = std::min<std::size_t>(cs_get16(a + 16), length > 20 ? length - 20 : 0);
    std::size_t n = offset < body.size() ? std::min(room, body.size() - offset) : 0;
    if (n > 0) std::memcpy(a + 20, body.data() + offset, n);
    cs_put16(a + 18, static_cast<USHORT>(n));
    return CS_SUCCESS;
}

// Runs the clients' callbacks one after another, in handle order, on the calling thread, or just
// the callback of the client in only. A callback can call the manager again, so the state it may
// ask for has to be right before this is called.
void deliver(USHORT socket, USHORT event, USHORT argument, std::optional<USHORT> only = std::nullopt) {
    // Copy: a callback may deregister.
    auto clients = m().clients;
    for (auto& [handle, client] : clients) {
        if (only && handle != *only) continue;
        PCARD_SERVICES_CALLBACK routine = routine_at(client.callback);
        if (routine == nullptr) continue;
        if (m().delivered.size() >= kRecordsKept) {
            m().delivered.erase(m().delivered.begin(), m().delivered.begin() + kRecordsKept / 2);
        }
        m().delivered.emplace_back(socket, event);
        CardServicesEvent e{static_cast<UCHAR>(socket), 0, event, nullptr, argument};
        routine(&e);
    }
}

ULONG vendor_specific(CardServicesRequest* r) {
    UCHAR* a = r->Arguments;
    // Byte 2 is the sub-function, so d[n] is packet byte n + 3.
    UCHAR* d = a + 3;
    switch (a[2]) {
    case CS_VS_ALLOCATE_IO: {
        USHORT length = cs_get16(d), lowest = cs_get16(d + 2), highest = cs_get16(d + 4);
        USHORT& next = lowest < 0x1000 ? m().next_io_low : m().next_io_high;
        ULONG base = std::max<ULONG>(next, lowest);
        // Rounds up to a multiple of the length, so a range is aligned to its size: length 8 from
        // 0x1001 gives 0x1008, and the next search starts at 0x1010.
        base = (base + length - 1) / length * length;
        if (length == 0 || base + length - 1 > highest) return CS_OUT_OF_RESOURCE;
        next = static_cast<USHORT>(base + length);
        cs_put16(d + 6, static_cast<USHORT>(base));
        return CS_SUCCESS;
    }
    case CS_VS_ALLOCATE_IRQ:
        // Below version 0x0500 only the old sub-function answers; from there on both give the same
        // interrupt.
        if (m().version < 0x0500) return CS_UNSUPPORTED_FUNCTION;
        [[fallthrough]];
    case CS_VS_ALLOCATE_IRQ_OLD:
        d[6] = m().free_irq;
        return CS_SUCCESS;
    case CS_VS_REPORT_CONFIGURATION: {
        Socket* s = socket_at(cs_get16(d));
        if (s == nullptr) return CS_BAD_SOCKET;
        s->reported = cs_get32(d + 2);
        return CS_SUCCESS;
    }
    case CS_VS_CONFIGURED_ELSEWHERE: {
        Socket* s = socket_at(cs_get16(d));
        if (s == nullptr) return CS_BAD_SOCKET;
        d[2] = s->foreign_owner != 0 ? 1 : 0;
        return CS_SUCCESS;
    }
    case CS_VS_READ_PCI_DWORD: {
        Socket* s = socket_at(cs_get16(d));
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->present) return CS_NO_CARD;
        // The client counts the card's functions from 1, hence the - 1 below; the offset must be a
        // multiple of 4 because a whole dword is read.
        if (d[2] < 1 || d[2] > 8 || (d[3] & 3) != 0) return CS_BAD_ARGS;
        cs_put32(d + 4, card_read(*s, d[2] - 1, d[3]));
        return CS_SUCCESS;
    }
    default:
        return CS_UNSUPPORTED_FUNCTION;
    }
}

bool client_ok(USHORT handle) { return m().clients.count(handle) != 0; }

// The length of a function's argument packet: every field the manager reads
// or fills in lies within it (a vendor-specific request's sub-function in
// byte 2 and its own fields after). A shorter packet is refused: the
// manager never reads or writes past the block the client gave.
ULONG packet_length(ULONG function, const UCHAR* a, ULONG length) {
    switch (function) {
    case CS_GET_CARD_SERVICES_INFO: return 10;
    case CS_REGISTER_CLIENT: return 4;
    case CS_GET_CONFIGURATION_INFO: return 4;
    case CS_GET_FIRST_TUPLE:
    case CS_GET_NEXT_TUPLE: return 18;
    case CS_GET_TUPLE_DATA: return 20;
    case CS_REQUEST_IRQ: return 6;
    case CS_RELEASE_IRQ: return 5;
    case CS_REQUEST_WINDOW: return 12;
    case CS_REQUEST_CONFIGURATION:
    case CS_RELEASE_CONFIGURATION: return 2;
    case CS_ACCESS_CONFIGURATION_REGISTER: return 9;
    case CS_VENDOR_SPECIFIC:
        // Byte 2 may be read only once the packet is known to have it; returning 3 makes
        // dispatch() refuse the shorter packet.
        if (length < 3) return 3;
        switch (a[2]) {
        case CS_VS_ALLOCATE_IO: return 3 + 8;
        case CS_VS_ALLOCATE_IRQ:
        case CS_VS_ALLOCATE_IRQ_OLD: return 3 + 7;
        case CS_VS_REPORT_CONFIGURATION: return 3 + 6;
        case CS_VS_CONFIGURED_ELSEWHERE: return 3 + 3;
        case CS_VS_READ_PCI_DWORD: return 3 + 8;
        default: return 3;
        }
    // Functions that use only the header's handle need no packet, and unknown ones pass on to
    // serve(), which answers CS_UNSUPPORTED_FUNCTION.
    default: return 0;
    }
}

// Carries out one request whose packet dispatch() has already measured with packet_length(), so
// the cases read and write fixed offsets without testing again. Handles go back in r->Handle,
// other answers in the packet.
ULONG serve(CardServicesRequest* r, ULONG length) {
    UCHAR* a = r->Arguments;
    auto socket_arg = [&]() { return socket_at(cs_get16(a)); };
    switch (r->Function) {
    case CS_GET_CARD_SERVICES_INFO:
        cs_put16(a, 14);
        a[2] = 'C';
        a[3] = 'S';
        cs_put16(a + 4, static_cast<USHORT>(m().sockets.size()));
        cs_put16(a + 6, 0x0100);
        cs_put16(a + 8, m().version);
        return CS_SUCCESS;
    case CS_REGISTER_CLIENT: {
        USHORT handle = m().next_client++;
        m().clients[handle] = {r->Callback, cs_get16(a), cs_get16(a + 2)};
        r->Handle = handle;
        return CS_SUCCESS;
    }
    case CS_DEREGISTER_CLIENT:
        if (!client_ok(r->Handle)) return CS_BAD_HANDLE;
        // Removes only the client's entry. Its interrupt and configuration stay with the socket,
        // and releasing them demands a registered handle, so a client has to release them before
        // this call.
        m().clients.erase(r->Handle);
        return CS_SUCCESS;
    case CS_GET_CONFIGURATION_INFO: {
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->present) return CS_NO_CARD;
        cs_put16(a + 2, s->configurable ? 0x0004 : 0);
        // Names who has the card: the configuring client, else the foreign owner, or 0 for nobody.
        r->Handle = s->configured_by ? *s->configured_by : s->foreign_owner;
        return CS_SUCCESS;
    }
    case CS_GET_FIRST_TUPLE:
        return find_tuple(a, true);
    case CS_GET_NEXT_TUPLE:
        return find_tuple(a, false);
    case CS_GET_TUPLE_DATA:
        return tuple_data(a, length);
    case CS_REQUEST_IRQ: {
        if (!client_ok(r->Handle)) return CS_BAD_HANDLE;
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->present) return CS_NO_CARD;
        if (s->irq) return CS_IN_USE;
        s->irq = static_cast<UCHAR>(a[5] & 0x0F);
        s->irq_owner = r->Handle;
        a[4] = *s->irq;
        // The interrupt number goes in before the bridge's routing bit is set; CS_RELEASE_IRQ
        // undoes the two in reverse order.
        set_socket_register(*s, kExca + 3, *s->irq, 1);
        bridge_control(*s, kIsaInterrupt, 0);
        return CS_SUCCESS;
    }
    case CS_RELEASE_IRQ: {
        // Only the client that holds the socket's interrupt gives it back,
        // and only the interrupt it holds.
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->irq) return CS_BAD_ARGS;
        if (!client_ok(r->Handle) || s->irq_owner != r->Handle) return CS_BAD_HANDLE;
        if (a[4] != *s->irq) return CS_BAD_IRQ;
        s->irq.reset();
        if (s->present) {
            bridge_control(*s, 0, kIsaInterrupt);
            set_socket_register(*s, kExca + 3, 0, 1);
        }
        return CS_SUCCESS;
    }
    case CS_REQUEST_WINDOW: {
        if (!client_ok(r->Handle)) return CS_BAD_HANDLE;
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->present) return CS_NO_CARD;
        // The top three bits of this word pick the card's base register, 1 to 6: 0x2000 gives 1,
        // which is configuration offset 0x10.
        const int bar = cs_get16(a + 2) >> 13;
        const ULONG base = cs_get32(a + 4), size = cs_get32(a + 8);
        // size is bounded first so that 0x10000 - size cannot wrap; the last test then keeps the
        // whole window within the 64 KB of I/O ports.
        if (bar < 1 || bar > 6 || size == 0 || size > 0x10000 || base > 0x10000 - size) return CS_BAD_ARGS;
        USHORT handle = m().next_window++;
        m().windows[handle] = {cs_get16(a), base, size, 0x10 + 4 * (bar - 1)};
        card_write(*s, 0x10 + 4 * (bar - 1), base, 4);
        bridge_write(*s, 0x2C, base, 4);
        // The limit is inclusive: base 0x300 with size 0x20 gives 0x31F.
        bridge_write(*s, 0x30, base + size - 1, 4);
        r->Handle = handle;
        return CS_SUCCESS;
    }
    case CS_RELEASE_WINDOW: {
        auto it = m().windows.find(r->Handle);
        if (it == m().windows.end()) return CS_BAD_HANDLE;
        // The entry can outlive its card; with the socket empty only the entry goes.
        if (Socket* s = socket_at(it->second.socket); s != nullptr && s->present) {
            card_write(*s, it->second.bar, 0, 4);
            bridge_write(*s, 0x2C, 0xFFFFFFFC, 4);
            bridge_write(*s, 0x30, 0, 4);
        }
        m().windows.erase(it);
        return CS_SUCCESS;
    }
    case CS_REQUEST_CONFIGURATION: {
        if (!client_ok(r->Handle)) return CS_BAD_HANDLE;
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->present) return CS_NO_CARD;
        // A second request is refused even when it comes from the client that already holds the
        // configuration.
        if (s->configured_by) return CS_IN_USE;
        s->configured_by = r->Handle;
        card_write(*s, 0x04, 0x01, 2);  // the card's I/O space on
        return CS_SUCCESS;
    }
    case CS_RELEASE_CONFIGURATION: {
        // Only the client that configured the socket releases it.
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->configured_by) return CS_BAD_ARGS;
        if (!client_ok(r->Handle) || *s->configured_by != r->Handle) return CS_BAD_HANDLE;
        s->configured_by.reset();
        if (s->present) card_write(*s, 0x04, 0, 2);
        return CS_SUCCESS;
    }
    case CS_ACCESS_CONFIGURATION_REGISTER: {
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->present) return CS_NO_CARD;
        if (a[2] == 1) s->config_register = cs_get32(a + 5);
        return CS_SUCCESS;
    }
    case CS_VENDOR_SPECIFIC:
        return vendor_specific(r);
    default:
        return CS_UNSUPPORTED_FUNCTION;
    }
}

// Completes every request before returning. The NT status tells only whether the block was well
// formed; the Card Services result replaces the function number in the block, so a refused call
// still ends with STATUS_SUCCESS.
NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    auto* r = static_cast<CardServicesRequest*>(irp->AssociatedIrp.SystemBuffer);
    if (s->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        // Opens and closes of the device.
    } else if (s->Parameters.DeviceIoControl.IoControlCode != IOCTL_CARD_SERVICES || r == nullptr ||
               in < kCardServicesHeader || out < in || r->Length > in - kCardServicesHeader) {
        // The header size is tested before it is subtracted from the input length, so the unsigned
        // difference cannot wrap. The output buffer must be at least as large as the input because
        // the answer is the same block, changed in place.
        status = STATUS_INVALID_PARAMETER;
    } else {
        // Saved now because the result overwrites r->Function. The record likewise takes the
        // handle and arguments before serve() changes them.
        ULONG function = r->Function;
        UCHAR sub = function == CS_VENDOR_SPECIFIC && r->Length > 2 ? r->Arguments[2] : 0;
        pcmcia::Record rec{function, sub, r->Handle, std::vector<UCHAR>(r->Arguments, r->Arguments + r->Length), 0};
        if (m().slow_ms > 0 && function == m().slow_function) {
            // The manager at work: other code runs meanwhile.
            LARGE_INTEGER d;
            // A relative time is negative and counts 100 ns units: 5 ms is -50000. slow_ms is
            // cleared before the wait, so calls that arrive meanwhile are not delayed as well.
            d.QuadPart = -static_cast<LONGLONG>(m().slow_ms) * 10000;
            m().slow_ms = 0;
            KeDelayExecutionThread(KernelMode, FALSE, &d);
        }
        auto fail = m().failures.find({function, sub});
        if (fail == m().failures.end()) fail = m().failures.find({function, 0});
        // A failure set with fail() comes before the length check and before serve(), so such a
        // call leaves sockets, clients and windows unchanged.
        ULONG result = fail != m().failures.end()                                    ? fail->second
                       : r->Length < packet_length(function, r->Arguments, r->Length) ? CS_BAD_ARGS
                                                                                      : serve(r, r->Length);
        r->Function = result;
        rec.status = result;
        // The record is for looking back a while, not for ever: a machine
        // that runs for days keeps the latest calls only.
        if (m().records.size() >= kRecordsKept) {
            m().records.erase(m().records.begin(), m().records.begin() + kRecordsKept / 2);
        }
        m().records.push_back(std::move(rec));
        irp->IoStatus.Information = in;
        // A card present when a client registers is announced to it now.
        if (function == CS_REGISTER_CLIENT && result == CS_SUCCESS) {
            // The callbacks run before this request completes, so a client can be called before it
            // has seen its handle.
            USHORT handle = r->Handle;
            for (USHORT i = 0; i < m().sockets.size(); ++i)
                if (m().sockets[i].present) deliver(i, CS_EVENT_CARD_INSERTION, 0, handle);
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// A routine keeps the same address however often it is asked for. reset() does not empty the
// table, so addresses stay valid across it.
ULONG CardServicesCodeAddress(PCARD_SERVICES_CALLBACK Routine) {
    auto& t = code_addresses();
    auto it = std::find(t.begin(), t.end(), Routine);
    if (it == t.end()) it = t.insert(t.end(), Routine);
    return static_cast<ULONG>(0x1000 + (it - t.begin()));
}

namespace pcmcia {

void install(USHORT sockets) {
    reset();
    m().sockets.assign(sockets, Socket{});
    for (auto& f : m().driver.MajorFunction) f = dispatch;
    m().device = ntsim::add_foreign_device(kPcmciaDeviceName, &m().driver);
}

void reset() {
    Manager& x = m();
    x.device = nullptr;
    x.sockets.clear();
    x.clients.clear();
    x.windows.clear();
    x.next_client = 1;
    x.next_window = 0x100;
    x.version = 0x0500;
    x.free_irq = 11;
    x.next_io_low = x.next_io_high = 0;
    x.failures.clear();
    x.records.clear();
    x.delivered.clear();
    x.slow_function = 0;
    x.slow_ms = 0;
    x.thread_done = true;
}

void set_version(USHORT version) { m().version = version; }
void set_free_irq(UCHAR irq) { m().free_irq = irq; }

void attach_bridge(USHORT socket, int bus, int device, int function) {
    Socket* s = socket_at(socket);
    if (s == nullptr) return;
    *s = Socket{};
    s->wired = true;
    s->bus = bus;
    s->device = device;
    s->function = function;
    // The socket registers have no place in memory before wire(), so poll() must come after it; it
    // also announces a card that is already in.
    wire(*s);
    poll();
}

// Compares the card-detect lines with the remembered present flag and acts only on a difference,
// so a card that stays in its socket is announced once.
void poll() {
    for (USHORT i = 0; i < m().sockets.size(); ++i) {
        Socket& s = m().sockets[i];
        const bool detected = card_detected(s);
        if (detected && !s.present) {
            if (!power_up(s)) continue;  // tried again at the next change
            s.tuples = read_cis(s);
            // Set before the event because a callback may ask about the card, and requests for an
            // absent card get CS_NO_CARD.
            s.present = true;
            deliver(i, CS_EVENT_CARD_INSERTION, 0);
        } else if (!detected && s.present) {
            // What the clients still hold after the event stays on record
            // (held() shows it) until they release it.
            deliver(i, CS_EVENT_CARD_REMOVAL, 0);
            // Cleared only after the event, so a client that releases from its callback still
            // takes the path that resets the bridge registers.
            s.present = false;
            s.tuples.clear();
            power_down(s);
        }
    }
}

namespace {

// thread_done is set before PsTerminateSystemThread because that call does not return; the flag
// tells that the poll has finished, not that the thread is gone.
void poll_thread(PVOID) {
    poll();
    m().thread_done = true;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

bool poll_on_thread(ULONG slow_function, LONG ms) {
    m().slow_function = slow_function;
    m().slow_ms = ms;
    // Cleared before the thread exists, since it may finish before the create call returns;
    // clearing the flag afterwards would hide its end.
    m().thread_done = false;
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, poll_thread, nullptr))) {
        m().thread_done = true;
        return false;
    }
    ZwClose(thread);
    return true;
}

bool thread_done() { return m().thread_done; }

void announce(USHORT socket) {
    Socket* s = socket_at(socket);
    if (s != nullptr && s->present) deliver(socket, CS_EVENT_CARD_INSERTION, 0);
}

void suspend(USHORT argument) {
    // Clients hear of the suspend while the cards still have power. With argument 0 or 1 nothing
    // more happens and the cards stay on.
    for (USHORT i = 0; i < m().sockets.size(); ++i) deliver(i, CS_EVENT_PM_SUSPEND, argument);
    if (argument == 0 || argument == 1) return;
    for (Socket& s : m().sockets) {
        if (!s.present) continue;
        power_down(s);
        // present stays true through the suspend, so this flag is what tells resume() which
        // sockets to power again.
        s.switched_off = true;
    }
}

void resume() {
    // All resume events go out before the switched-off cards have power again; the insertion event
    // that follows tells a client its card is back.
    for (USHORT i = 0; i < m().sockets.size(); ++i) deliver(i, CS_EVENT_PM_RESUME, 0);
    for (USHORT i = 0; i < m().sockets.size(); ++i) {
        Socket& s = m().sockets[i];
        if (!s.switched_off) continue;
        s.switched_off = false;
        if (!card_detected(s) || !power_up(s)) {
            // Pulled while the system slept.
            s.present = false;
            s.tuples.clear();
            deliver(i, CS_EVENT_CARD_REMOVAL, 0);
            continue;
        }
        // Read again, since another card may have been put in meanwhile; the insertion event
        // follows even when it is the same card.
        s.tuples = read_cis(s);
        deliver(i, CS_EVENT_CARD_INSERTION, 0);
    }
}

std::vector<std::pair<USHORT, USHORT>>& delivered() { return m().delivered; }

// Code 0 takes a planned failure away. An entry with sub 0 covers each sub-function that has no
// entry of its own.
void fail(ULONG function, ULONG code, UCHAR sub) {
    if (code == 0)
        m().failures.erase({function, sub});
    else
        m().failures[{function, sub}] = code;
}

void set_foreign_owner(USHORT socket, USHORT client) {
    if (Socket* s = socket_at(socket)) s->foreign_owner = client;
}

void set_configurable(USHORT socket, bool configurable) {
    if (Socket* s = socket_at(socket)) s->configurable = configurable;
}

bool card_present(USHORT socket) {
    Socket* s = socket_at(socket);
    return s != nullptr && s->present;
}

std::vector<Record>& records() { return m().records; }

// Collected from the manager's own records, not from the hardware, so it includes sockets whose
// card is gone. configurations holds socket numbers, windows holds handles.
Held held() {
    Held h;
    for (auto& s : m().sockets) {
        if (s.irq) h.irqs.push_back(*s.irq);
        if (s.configured_by) h.configurations.push_back(static_cast<USHORT>(&s - m().sockets.data()));
    }
    for (auto& [handle, w] : m().windows) h.windows.push_back(handle);
    h.clients = static_cast<int>(m().clients.size());
    return h;
}

std::optional<ULONG> configuration_register(USHORT socket) {
    Socket* s = socket_at(socket);
    return s ? s->config_register : std::nullopt;
}

std::optional<ULONG> reported_result(USHORT socket) {
    Socket* s = socket_at(socket);
    return s ? s->reported : std::nullopt;
}

// Searches from the newest record back and gives the arguments as the client sent them, before the
// manager filled in its answers. With no successful call among the records kept, the result is
// empty.
std::vector<UCHAR> last_arguments(ULONG function, UCHAR sub) {
    for (auto it = m().records.rbegin(); it != m().records.rend(); ++it)
        if (it->function == function && it->sub_function == sub && it->status == CS_SUCCESS) return it->arguments;
    return {};
}

}  // namespace pcmcia
