// The PC Card manager's interface as its clients see it: the device
// \Device\PCMCIA$ takes one device control whose input and output buffer is
// a request block; the block carries a Card Services function, its handle and
// the function's argument packet, laid out as the PC Card Standard's packets,
// and comes back with the status and results in place. Clients hear of card
// insertion, card removal and power events through their event callback.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "platform/nt/ntio.h"

inline constexpr const WCHAR* kPcmciaDeviceName = u"\\Device\\PCMCIA$";
inline constexpr ULONG IOCTL_CARD_SERVICES = 0xC3532000;

// Card Services functions.
inline constexpr ULONG CS_DEREGISTER_CLIENT = 0x02;
inline constexpr ULONG CS_GET_CONFIGURATION_INFO = 0x04;
inline constexpr ULONG CS_GET_FIRST_TUPLE = 0x07;
inline constexpr ULONG CS_GET_NEXT_TUPLE = 0x0A;
inline constexpr ULONG CS_GET_CARD_SERVICES_INFO = 0x0B;
inline constexpr ULONG CS_GET_TUPLE_DATA = 0x0D;
inline constexpr ULONG CS_REGISTER_CLIENT = 0x10;
inline constexpr ULONG CS_RELEASE_IRQ = 0x1C;
inline constexpr ULONG CS_RELEASE_WINDOW = 0x1D;
inline constexpr ULONG CS_RELEASE_CONFIGURATION = 0x1E;
inline constexpr ULONG CS_REQUEST_IRQ = 0x20;
inline constexpr ULONG CS_REQUEST_WINDOW = 0x21;
inline constexpr ULONG CS_REQUEST_CONFIGURATION = 0x30;
inline constexpr ULONG CS_VENDOR_SPECIFIC = 0x34;
inline constexpr ULONG CS_ACCESS_CONFIGURATION_REGISTER = 0x36;

// Vendor-specific sub-functions.
inline constexpr UCHAR CS_VS_ALLOCATE_IO = 4;
inline constexpr UCHAR CS_VS_ALLOCATE_IRQ_OLD = 3;
inline constexpr UCHAR CS_VS_REPORT_CONFIGURATION = 7;
inline constexpr UCHAR CS_VS_CONFIGURED_ELSEWHERE = 9;
inline constexpr UCHAR CS_VS_ALLOCATE_IRQ = 25;
inline constexpr UCHAR CS_VS_READ_PCI_DWORD = 17;

// Return codes.
inline constexpr ULONG CS_SUCCESS = 0x00;
inline constexpr ULONG CS_BAD_IRQ = 0x06;
inline constexpr ULONG CS_BAD_SOCKET = 0x0B;
inline constexpr ULONG CS_NO_CARD = 0x14;
inline constexpr ULONG CS_GENERAL_FAILURE = 0x19;
inline constexpr ULONG CS_UNSUPPORTED_FUNCTION = 0x15;
inline constexpr ULONG CS_BAD_ARGS = 0x1C;
inline constexpr ULONG CS_IN_USE = 0x1E;
inline constexpr ULONG CS_NO_MORE_ITEMS = 0x1F;
inline constexpr ULONG CS_OUT_OF_RESOURCE = 0x20;
inline constexpr ULONG CS_BAD_HANDLE = 0x21;

// Events.
inline constexpr USHORT CS_EVENT_CARD_REMOVAL = 0x05;
inline constexpr USHORT CS_EVENT_PM_RESUME = 0x0B;
inline constexpr USHORT CS_EVENT_PM_SUSPEND = 0x0C;
inline constexpr USHORT CS_EVENT_CLIENT_INFO = 0x14;
inline constexpr USHORT CS_EVENT_CARD_INSERTION = 0x40;

#pragma pack(push, 1)
// The request block: 14 bytes of header, then the argument packet. The
// largest block (VendorSpecific) is 311 bytes.
struct CardServicesRequest {
    ULONG Function;  // request: the function; reply: the status
    USHORT Handle;
    ULONG Callback;  // RegisterClient: the callback's code address
    ULONG Length;    // of the argument packet
    UCHAR Arguments[297];
};
#pragma pack(pop)
static_assert(sizeof(CardServicesRequest) == 311);
inline constexpr ULONG kCardServicesHeader = 14;

// What the callback gets: the socket, a byte that is non-zero when the event
// is not for this client, the event code (on return the place of the u32
// result), the caller's buffer for the client-information event and the
// argument of the power event.
struct CardServicesEvent {
    UCHAR Socket;
    UCHAR NotForClient;
    ULONG Code;  // low 16 bits: the event; on return: the result
    PVOID Buffer;
    USHORT Argument;
};
using PCARD_SERVICES_CALLBACK = void (*)(CardServicesEvent* Event);

// A callback's code address as the 32-bit field of the request block holds
// it (the manager's code addresses are 32 bits wide).
ULONG CardServicesCodeAddress(PCARD_SERVICES_CALLBACK Routine);

// Little-endian fields of an argument packet.
inline USHORT cs_get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
inline ULONG cs_get32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}
inline void cs_put16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
inline void cs_put32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// Control and inspection of the stand-in (not calls of the manager's).
//
// Each socket is a CardBus bridge of the simulated machine, reached as the
// manager reaches it: through PCI configuration cycles and its socket
// registers in memory. The manager numbers the bridge's CardBus bus, powers
// a card it finds, reads the card's CIS through the expansion ROM, and
// programs the bridge and the card for the clients' requests: RequestIRQ
// routes the card's interrupt to the ISA line asked for (ExCA register 3),
// RequestWindow sets the card's base register and the bridge's first I/O
// window, RequestConfiguration turns the card's I/O space on. VendorSpecific
// 17 reads the card's configuration space, its functions counted from 1.
namespace pcmcia {

struct Record {
    ULONG function;
    UCHAR sub_function;  // VendorSpecific only
    USHORT handle;
    std::vector<UCHAR> arguments;
    ULONG status;
};

// What a client holds now.
struct Held {
    std::vector<UCHAR> irqs;           // by socket, with the interrupt
    std::vector<USHORT> windows;       // window handles
    std::vector<USHORT> configurations;  // sockets
    int clients = 0;
    bool empty() const { return irqs.empty() && windows.empty() && configurations.empty() && clients == 0; }
};

// Installs the manager's device with sockets sockets, none of them wired
// yet (call after io_reset).
void install(USHORT sockets = 1);
void reset();
// The socket is the CardBus bridge at this PCI address; a card already in
// it is found at once (and announced to clients that register later).
void attach_bridge(USHORT socket, int bus, int device, int function);
// The sockets' status change: a card that came is powered, its CIS read and
// its insertion delivered to every registered client; a card that went has
// its removal delivered, then its socket is switched off.
void poll();
// Test mode: the sockets' status change (poll) handled on a system thread
// of the manager's own, and the first call of slow_function after it taking
// ms of time first, so that other code runs while a client's callback is in
// the middle of that call. False when no thread could be made.
bool poll_on_thread(ULONG slow_function, LONG ms);
// The thread of poll_on_thread has ended (true when none was started).
bool thread_done();
// The insertion of the card present in the socket announced again.
void announce(USHORT socket);
// The manager's own version: below 0x0500 sub-function 25 is unknown.
void set_version(USHORT version);
// The interrupt the manager hands out for sub-function 25/3.
void set_free_irq(UCHAR irq);
// The system suspends: every registered client hears PM_SUSPEND with the
// argument for every socket; an argument other than 0 or 1 then switches
// the sockets off (their cards lose power).
void suspend(USHORT argument);
// The system resumes: PM_RESUME for every socket; a socket switched off at
// the suspend is powered again and its card, reset by the power loss,
// announced as an insertion.
void resume();
// The events delivered to clients, as (socket, event), in order (the latest
// few thousand).
std::vector<std::pair<USHORT, USHORT>>& delivered();
// Every call of function (and VendorSpecific sub-function sub, 0 for any)
// fails with the code given, from now on; 0 clears it.
void fail(ULONG function, ULONG code, UCHAR sub = 0);
// Another client owns the socket's configuration (GetConfigurationInfo shows
// its handle; sub-function 9 answers 1).
void set_foreign_owner(USHORT socket, USHORT client);
// Whether Card Services reports the socket's card configurable
// (GetConfigurationInfo's attribute 0x0004; true after install).
void set_configurable(USHORT socket, bool configurable);

// The calls made, in order (the latest few thousand).
std::vector<Record>& records();
Held held();
// Whether the manager sees a card in the socket.
bool card_present(USHORT socket);
// The configuration register the client last wrote, per socket.
std::optional<ULONG> configuration_register(USHORT socket);
// The last configuration result reported with sub-function 7, per socket.
std::optional<ULONG> reported_result(USHORT socket);
// Packets of the last successful call of the function.
std::vector<UCHAR> last_arguments(ULONG function, UCHAR sub = 0);

}  // namespace pcmcia
