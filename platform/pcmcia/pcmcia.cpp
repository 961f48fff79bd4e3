// The PC Card manager stand-in: a device of a foreign driver at
// \Device\PCMCIA$ serving the Card Services request block over the cards the
// tests or the simulated machine place in its sockets.
#include "platform/pcmcia/pcmcia.h"

#include <algorithm>

namespace {

struct Client {
    ULONG callback;
    USHORT attributes;
    USHORT event_mask;
};

struct Socket {
    bool present = false;
    pcmcia::Card card;
    std::optional<UCHAR> irq;
    std::optional<USHORT> configured_by;
    std::optional<ULONG> config_register;
    std::optional<ULONG> reported;
    USHORT foreign_owner = 0;
};

struct Window {
    USHORT socket;
    ULONG base;
    ULONG size;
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
    USHORT next_io_low = 0, next_io_high = 0;
    std::map<std::pair<ULONG, UCHAR>, ULONG> failures;
    std::vector<pcmcia::Record> records;
};

Manager& m() {
    static Manager manager;
    return manager;
}

std::vector<PCARD_SERVICES_CALLBACK>& code_addresses() {
    static std::vector<PCARD_SERVICES_CALLBACK> table;
    return table;
}

PCARD_SERVICES_CALLBACK routine_at(ULONG address) {
    auto& t = code_addresses();
    if (address < 0x1000 || address - 0x1000 >= t.size()) return nullptr;
    return t[address - 0x1000];
}

Socket* socket_at(USHORT socket) { return socket < m().sockets.size() ? &m().sockets[socket] : nullptr; }

// Tuples of the card in the socket, walked by index (the CIS offset field
// carries the index of the tuple found).
ULONG find_tuple(UCHAR* a, bool first) {
    Socket* s = socket_at(cs_get16(a));
    if (s == nullptr) return CS_BAD_SOCKET;
    if (!s->present) return CS_NO_CARD;
    UCHAR desired = a[4];
    ULONG from = first ? 0 : cs_get32(a + 12) + 1;
    const auto& tuples = s->card.tuples;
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
    if (index >= s->card.tuples.size()) return CS_BAD_ARGS;
    const auto& body = s->card.tuples[index].second;
    std::size_t offset = a[5];
    std::size_t room = std::min<std::size_t>(cs_get16(a + 16), length > 20 ? length - 20 : 0);
    std::size_t n = offset < body.size() ? std::min(room, body.size() - offset) : 0;
    if (n > 0) std::memcpy(a + 20, body.data() + offset, n);
    cs_put16(a + 18, static_cast<USHORT>(n));
    return CS_SUCCESS;
}

void deliver(USHORT socket, USHORT event, USHORT argument, std::optional<USHORT> only = std::nullopt) {
    // Copy: a callback may deregister.
    auto clients = m().clients;
    for (auto& [handle, client] : clients) {
        if (only && handle != *only) continue;
        PCARD_SERVICES_CALLBACK routine = routine_at(client.callback);
        if (routine == nullptr) continue;
        CardServicesEvent e{static_cast<UCHAR>(socket), 0, event, nullptr, argument};
        routine(&e);
    }
}

ULONG vendor_specific(CardServicesRequest* r) {
    UCHAR* a = r->Arguments;
    UCHAR* d = a + 3;
    switch (a[2]) {
    case CS_VS_ALLOCATE_IO: {
        USHORT length = cs_get16(d), lowest = cs_get16(d + 2), highest = cs_get16(d + 4);
        USHORT& next = lowest < 0x1000 ? m().next_io_low : m().next_io_high;
        ULONG base = std::max<ULONG>(next, lowest);
        base = (base + length - 1) / length * length;
        if (length == 0 || base + length - 1 > highest) return CS_OUT_OF_RESOURCE;
        next = static_cast<USHORT>(base + length);
        cs_put16(d + 6, static_cast<USHORT>(base));
        return CS_SUCCESS;
    }
    case CS_VS_ALLOCATE_IRQ:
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
        auto it = s->card.pci.find({d[2], d[3]});
        if (it == s->card.pci.end()) return CS_BAD_ARGS;
        cs_put32(d + 4, it->second);
        return CS_SUCCESS;
    }
    default:
        return CS_UNSUPPORTED_FUNCTION;
    }
}

bool client_ok(USHORT handle) { return m().clients.count(handle) != 0; }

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
        m().clients.erase(r->Handle);
        return CS_SUCCESS;
    case CS_GET_CONFIGURATION_INFO: {
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->present) return CS_NO_CARD;
        cs_put16(a + 2, s->card.configurable ? 0x0004 : 0);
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
        a[4] = *s->irq;
        return CS_SUCCESS;
    }
    case CS_RELEASE_IRQ: {
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->irq) return CS_BAD_ARGS;
        s->irq.reset();
        return CS_SUCCESS;
    }
    case CS_REQUEST_WINDOW: {
        if (!client_ok(r->Handle)) return CS_BAD_HANDLE;
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->present) return CS_NO_CARD;
        USHORT handle = m().next_window++;
        m().windows[handle] = {cs_get16(a), cs_get32(a + 4), cs_get32(a + 8)};
        r->Handle = handle;
        return CS_SUCCESS;
    }
    case CS_RELEASE_WINDOW:
        if (m().windows.erase(r->Handle) == 0) return CS_BAD_HANDLE;
        return CS_SUCCESS;
    case CS_REQUEST_CONFIGURATION: {
        if (!client_ok(r->Handle)) return CS_BAD_HANDLE;
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->present) return CS_NO_CARD;
        if (s->configured_by) return CS_IN_USE;
        s->configured_by = r->Handle;
        return CS_SUCCESS;
    }
    case CS_RELEASE_CONFIGURATION: {
        Socket* s = socket_arg();
        if (s == nullptr) return CS_BAD_SOCKET;
        if (!s->configured_by) return CS_BAD_ARGS;
        s->configured_by.reset();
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
        status = STATUS_INVALID_PARAMETER;
    } else {
        ULONG function = r->Function;
        UCHAR sub = function == CS_VENDOR_SPECIFIC && r->Length > 2 ? r->Arguments[2] : 0;
        pcmcia::Record rec{function, sub, r->Handle, std::vector<UCHAR>(r->Arguments, r->Arguments + r->Length), 0};
        auto fail = m().failures.find({function, sub});
        if (fail == m().failures.end()) fail = m().failures.find({function, 0});
        ULONG result = fail != m().failures.end() ? fail->second : serve(r, r->Length);
        r->Function = result;
        rec.status = result;
        m().records.push_back(std::move(rec));
        irp->IoStatus.Information = in;
        // A card present when a client registers is announced to it now.
        if (function == CS_REGISTER_CLIENT && result == CS_SUCCESS) {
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
}

void set_version(USHORT version) { m().version = version; }
void set_free_irq(UCHAR irq) { m().free_irq = irq; }

void place(USHORT socket, const Card& card) {
    if (Socket* s = socket_at(socket)) {
        s->present = true;
        s->card = card;
    }
}

void insert(USHORT socket, const Card& card) {
    place(socket, card);
    deliver(socket, CS_EVENT_CARD_INSERTION, 0);
}

void remove(USHORT socket) {
    Socket* s = socket_at(socket);
    if (s == nullptr || !s->present) return;
    deliver(socket, CS_EVENT_CARD_REMOVAL, 0);
    s->present = false;
}

void suspend(USHORT argument) { deliver(0, CS_EVENT_PM_SUSPEND, argument); }

void fail(ULONG function, ULONG code, UCHAR sub) {
    if (code == 0)
        m().failures.erase({function, sub});
    else
        m().failures[{function, sub}] = code;
}

void set_foreign_owner(USHORT socket, USHORT client) {
    if (Socket* s = socket_at(socket)) s->foreign_owner = client;
}

std::vector<Record>& records() { return m().records; }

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

std::vector<UCHAR> last_arguments(ULONG function, UCHAR sub) {
    for (auto it = m().records.rbegin(); it != m().records.rend(); ++it)
        if (it->function == function && it->sub_function == sub && it->status == CS_SUCCESS) return it->arguments;
    return {};
}

}  // namespace pcmcia
