// The Card Services client of the card-services build.
#include "port/cardsvc/card_services.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "controller/core/board.h"
#include "controller/datalink/rings.h"
#include "port/serial/dudad.h"
#include "port/nt4/nt4_driver.h"
#include "port/serial/serial.h"
#include "port/serial/serial_trace.h"

// Keeps the modem's card configured for as long as it sits in its socket, by acting as a client of
// the Card Services manager. CardServicesStart opens the manager's device and registers
// CardServicesCallback; CardServicesStartDone must follow, because events that arrive during the
// start wait for it. An insertion runs CardInsertion, which identifies the card, has CardConfigure
// claim interrupt, window and configuration, and then starts the modem. CardRemoval undoes
// whatever ResourceFlags records as held, so it also cleans up after a half-finished insertion.
// Requests reach the manager through CardServicesCall, and the state lives in one shared record.
CardState* PtrCardState = nullptr;

namespace {

// The manager is given this record's address as client data at registration, so it has to stay in
// place while the client is registered.
CardState g_card_state{};
// The reference on this file object is what keeps g_device valid; CardServicesStop drops the one
// and clears both.
PFILE_OBJECT g_file = nullptr;
PDEVICE_OBJECT g_device = nullptr;

// Events the manager delivered while the driver was starting (a card already
// in its socket is announced inside RegisterClient, on the thread that runs
// the driver entry): they run once the start is over.
struct PendingEvent {
    // The event's buffer is not kept. Only the client-info event uses one, and that event is
    // answered at once instead of being queued.
    UCHAR socket;
    USHORT code;
    USHORT argument;
};
// Filled by CardServicesCallback while the starting flag is set, emptied by CardServicesStartDone.
std::vector<PendingEvent> g_pending;
// The manager's Card Services level (GetCardServicesInfo).
USHORT g_cs_level = 0;
// A program held the COM port open when its card went: that handle is
// refused until the port is opened again.
bool g_handle_outlived_card = false;

constexpr UCHAR CISTPL_CONFIG_CB = 0x04;
constexpr UCHAR CISTPL_CFTABLE_ENTRY_CB = 0x05;
constexpr UCHAR CISTPL_VERS_1 = 0x15;
// Bounds both the amount asked of the manager and the body buffers of the callers, which are
// declared with this size.
constexpr USHORT kTupleMax = 150;

CardState& cs() { return g_card_state; }

// Frees the request packet in its completion routine. The returned status tells the I/O manager to
// stop processing it, since it would otherwise touch freed memory. The system buffer belongs to
// the caller and is not freed here.
NTSTATUS call_done(PDEVICE_OBJECT, PIRP irp, PVOID) {
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Zeroes the whole request first, so argument bytes that a caller does not set go out as 0. The
// length counts argument bytes only; CardServicesCall adds the header.
void begin(CardServicesRequest* r, ULONG function, USHORT handle, ULONG length) {
    std::memset(r, 0, sizeof *r);
    r->Function = function;
    r->Handle = handle;
    r->Length = length;
}

// The sub-function goes in argument byte 2 and its data starts at byte 3. Callers therefore find a
// reply that follows n data bytes at offset 3 + n. The data must fit in the arguments after those
// three bytes.
ULONG vendor(UCHAR sub, const std::vector<UCHAR>& data, CardServicesRequest* r) {
    begin(r, CS_VENDOR_SPECIFIC, cs().ClientHandle, sizeof r->Arguments);
    r->Arguments[2] = sub;
    std::copy(data.begin(), data.end(), r->Arguments + 3);
    return CardServicesCall(r);
}

// The result of the report is ignored: it tells the manager how an insertion went and changes
// nothing here. Code 0 reports success.
void report(USHORT socket, ULONG code) {
    CardServicesRequest r;
    std::vector<UCHAR> d(6);
    cs_put16(d.data(), socket);
    cs_put32(d.data() + 2, code);
    vendor(CS_VS_REPORT_CONFIGURATION, d, &r);
}

// A tuple's body: GetFirstTuple (or GetNextTuple from the walk in r), then
// GetTupleData of at most kTupleMax bytes. Answers the length read, or -1.
int read_tuple(USHORT socket, UCHAR code, bool first, CardServicesRequest* walk, UCHAR* out) {
    if (first) {
        begin(walk, CS_GET_FIRST_TUPLE, cs().ClientHandle, 18);
        cs_put16(walk->Arguments, socket);
        walk->Arguments[4] = code;
    } else {
        // The previous call left its result in Function, so it has to be set again. The other
        // fields carry the manager's position and must come from the preceding call unchanged.
        walk->Function = CS_GET_NEXT_TUPLE;
    }
    if (CardServicesCall(walk) != CS_SUCCESS) return -1;
    CardServicesRequest data;
    begin(&data, CS_GET_TUPLE_DATA, cs().ClientHandle, 20 + kTupleMax);
    // The first 16 argument bytes identify the tuple just found. Working on a copy leaves the walk
    // intact, so the next tuple can still be asked for.
    std::memcpy(data.Arguments, walk->Arguments, 16);
    cs_put16(data.Arguments + 16, kTupleMax);
    if (CardServicesCall(&data) != CS_SUCCESS) return -1;
    // The length reported by the manager may exceed what was requested; the cap keeps the copy
    // inside the caller's buffer.
    int n = std::min<int>(cs_get16(data.Arguments + 18), kTupleMax);
    std::memcpy(out, data.Arguments + 20, n);
    return n;
}

// A string of VERS_1 from position *pos, up to its terminator and within the
// tuple; it matches when it is not empty and is the start of expected.
bool vers_string_matches(const UCHAR* body, int length, int* pos, const char* expected) {
    int start = *pos;
    while (*pos < length && body[*pos] != 0 && body[*pos] != 0xFF) ++*pos;
    // Reaching the end of the tuple without a 0 or 0xFF means the string was cut off, which counts
    // as no match.
    bool terminated = *pos < length;
    int n = *pos - start;
    // Steps over the terminator even when the string does not match, so that the next call begins
    // at the following string.
    ++*pos;
    // The card's string may be shorter than the expected one but not longer: against "abc", "ab"
    // matches and "abcd" does not.
    if (!terminated || n == 0 || static_cast<std::size_t>(n) > std::strlen(expected)) return false;
    return std::memcmp(body + start, expected, n) == 0;
}

// A CISTPL_CFTABLE_ENTRY_CB body parsed once: index, default bit, feature
// byte (after the interface byte when byte 0 bit 7 says one is there), the
// power descriptions and the I/O byte.
struct CfEntry {
    // Set only when parsing reached its end. After a body that stops short, the other fields may
    // be partly filled and must not be used.
    bool valid = false;
    UCHAR index = 0;
    bool is_default = false;
    UCHAR features = 0;
    int power_count = 0;
    UCHAR power[3] = {0, 0, 0};  // tenths of a volt, by description
    bool power_given[3] = {false, false, false};
    bool has_io = false;
    // Bits 1 to 5 are the bitmap of base address registers from which CardConfigure picks the I/O
    // window.
    UCHAR io = 0;
};

// Mantissas multiplied by ten, so that voltages can be kept as whole tenths of a volt.
constexpr UCHAR kMantissaTenths[16] = {10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80, 90};

CfEntry parse_cftable(const UCHAR* b, int length) {
    CfEntry e;
    int p = 0;
    if (length < 2) return e;
    e.index = b[0] & 0x3F;
    e.is_default = (b[0] & 0x40) != 0;
    // The interface byte is not needed, only stepped over.
    p = (b[0] & 0x80) ? 2 : 1;
    if (p >= length) return e;
    e.features = b[p++];
    // Two bits give 0 to 3 descriptions, which is why the power arrays have three places.
    e.power_count = e.features & 0x03;
    for (int i = 0; i < e.power_count; ++i) {
        if (p >= length) return e;
        UCHAR select = b[p++];
        // Each set bit has a value of its own in the body. Only bit 0, the nominal voltage, is
        // kept, but the others must be read too so that the position stays right.
        for (int bit = 0; bit < 7; ++bit) {
            if (!(select & (1 << bit))) continue;
            if (p >= length) return e;
            UCHAR value = b[p++];
            if (bit == 0) {
                int exponent = value & 0x07;
                // Smaller exponents describe less than one volt; such a voltage is left as not
                // given.
                if (exponent >= 5) {
                    int scale = exponent == 5 ? 1 : exponent == 6 ? 10 : 100;
                    // Example: 0x55 has exponent 5 and mantissa index 10, giving 50 tenths or 5.0
                    // V; 0x0E has exponent 6 and index 1, giving 12 * 10 = 120 or 12.0 V. Exponent
                    // 7 starts at 1000 tenths and is held at 255 to fit the byte.
                    e.power[i] = static_cast<UCHAR>(std::min(kMantissaTenths[(value >> 3) & 0x0F] * scale, 255));
                    e.power_given[i] = true;
                }
            }
            // Bit 7 says that another byte extends this value. Extensions are skipped, so extra
            // decimals are lost: 0xB5 and its extension are recorded as 30, or 3.0 V.
            while (value & 0x80) {
                if (p >= length) return e;
                value = b[p++];
            }
        }
    }
    if (e.features & 0x08) {
        if (p >= length) return e;
        e.has_io = true;
        e.io = b[p++];
    }
    e.valid = true;
    return e;
}

// Gives back the window and the interrupt, each only if its flag says it is held. The flags are
// dropped whatever the manager answers, so a second call does nothing.
void release_held(USHORT socket) {
    CardServicesRequest r;
    if (cs().ResourceFlags & CS_RES_WINDOW) {
        begin(&r, CS_RELEASE_WINDOW, cs().WindowHandle, 0);
        CardServicesCall(&r);
        cs().ResourceFlags &= ~CS_RES_WINDOW;
    }
    if (cs().ResourceFlags & CS_RES_IRQ) {
        begin(&r, CS_RELEASE_IRQ, cs().ClientHandle, 8);
        cs_put16(r.Arguments, socket);
        r.Arguments[4] = cs().Interrupt;
        CardServicesCall(&r);
        cs().ResourceFlags &= ~CS_RES_IRQ;
    }
}

// The card of a port a program holds open went: the modem's lines drop
// (one pass of the tick carries them into the UART and the port's logic, so
// a wait on them ends), every request still waiting ends, and the handle is
// refused from now on.
void end_open_port() {
    // Nothing has to be ended unless the port belongs to the modem and a program has it open.
    SerialPortExtension* x = cs().PortExtension;
    if (x == nullptr || !x->ModemPort || !x->DeviceIsOpened) return;
    g_handle_outlived_card = true;
    KIRQL old;
    // The tick routine is called directly here, so the level it has as a DPC must be set up by
    // hand.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    modem::UART_ri_off();
    modem::UART_cts_off();
    modem::UART_cd_off();
    modem::UART_dsr_off();
    DudadCustomDpcRoutine(nullptr, nullptr, x, nullptr);
    KeLowerIrql(old);  // the wait's completion runs here
    // Ends the requests that the dropped lines did not complete.
    SerialCleanupQueues(x->DeviceObject);
}

void client_information(UCHAR* buffer) {
    static constexpr char kVendorText[] = "Brevon modem Card Services client";
    const USHORT name_length = static_cast<USHORT>(std::strlen(kClientName) + 1);
    const USHORT vendor_length = static_cast<USHORT>(sizeof kVendorText);
    const USHORT info_length = static_cast<USHORT>(name_length + vendor_length + 22);
    // Equals 20 plus the name with its terminator, so the vendor text follows the name directly.
    // With a name of 7 characters the name takes 8 bytes, the vendor text starts at 28 and its 34
    // bytes end at 62, and the reported length is 8 + 34 + 22 = 64.
    const USHORT vendor_offset = static_cast<USHORT>(21 + std::strlen(kClientName));
    // The caller's first word holds the size of its buffer. Each field is written only if it fits,
    // while the length word reports the full size even when the buffer is too short for the texts.
    USHORT max = cs_get16(buffer);
    if (max > 3) cs_put16(buffer + 2, info_length);
    if (max > 5) cs_put16(buffer + 4, 0x001C);
    if (max > 7) cs_put16(buffer + 6, 0x0100);
    if (max > 9) cs_put16(buffer + 8, 0x0500);
    if (max > 11) cs_put16(buffer + 10, 0x235C);
    if (max > 13) cs_put16(buffer + 12, 20);
    if (max > 15) cs_put16(buffer + 14, name_length);
    if (max > 17) cs_put16(buffer + 16, vendor_offset);
    if (max >= 20) cs_put16(buffer + 18, vendor_length);
    if (max >= vendor_offset) std::memcpy(buffer + 20, kClientName, name_length);
    if (max >= info_length) {
        std::memcpy(buffer + vendor_offset, kVendorText, vendor_length);
        // The length reported covers two bytes past the vendor text.
        std::memset(buffer + vendor_offset + vendor_length, 0, info_length - vendor_offset - vendor_length);
    }
}

// The modem's card is bound to the socket.
bool ours(USHORT socket) { return cs().CardPresent && cs().Socket == socket; }

// The value returned becomes the event's answer in CardServicesCallback.
ULONG handle_event(UCHAR socket, USHORT code, USHORT argument, PVOID buffer) {
    switch (code) {
    case CS_EVENT_CARD_REMOVAL:
        // Traced before the removal, because afterwards the socket no longer counts as the
        // modem's.
        SerialTrace(SERIAL_TRACE_PNP, "card removed from socket %u%s", static_cast<unsigned>(socket),
                    ours(socket) ? ": the modem's card, given back" : "");
        return CardRemoval(socket);
    case CS_EVENT_PM_SUSPEND:
        if (argument != 0 && argument != 1) {
            SerialTrace(SERIAL_TRACE_POWER, "suspend %u: every socket's card given back",
                        static_cast<unsigned>(argument));
            // CardRemoval ignores sockets that do not hold the bound card, so at most one pass has
            // any effect.
            for (USHORT s = 0; s < cs().SocketCount; ++s) CardRemoval(s);
        }
        return 0;
    case CS_EVENT_CLIENT_INFO:
        if (buffer != nullptr) client_information(static_cast<UCHAR*>(buffer));
        return 0;
    case CS_EVENT_CARD_INSERTION: {
        SerialTrace(SERIAL_TRACE_PNP, "card inserted in socket %u", static_cast<unsigned>(socket));
        // CardInsertion answers 0 whether or not it took the card, so the trace below judges the
        // outcome from the card record.
        const ULONG result = CardInsertion(socket);
        SerialTrace(SERIAL_TRACE_PNP, "card in socket %u %s", static_cast<unsigned>(socket),
                    ours(socket) && CardIsUsable() ? "configured: the modem started on it" : "not taken");
        return result;
    }
    default:
        return 0;
    }
}

}  // namespace

// Sends one request and answers the manager's result, which comes back in the Function field in
// place of the function number. Without an open device, or when the driver fails the packet, the
// answer is a general failure.
ULONG CardServicesCall(CardServicesRequest* r) {
    if (g_device == nullptr) return CS_GENERAL_FAILURE;
    PIRP irp = IoAllocateIrp(g_device->StackSize, FALSE);
    if (irp == nullptr) return CS_GENERAL_FAILURE;
    ULONG length = kCardServicesHeader + r->Length;
    // The caller's request serves as both input and output, so replies appear directly in its
    // Handle and Arguments.
    irp->AssociatedIrp.SystemBuffer = r;
    // Invoked on success, error and cancellation alike, so the packet is freed in each case. It
    // must not be touched once IoCallDriver has been called.
    IoSetCompletionRoutine(irp, call_done, nullptr, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    s->Parameters.DeviceIoControl.IoControlCode = IOCTL_CARD_SERVICES;
    s->Parameters.DeviceIoControl.InputBufferLength = length;
    s->Parameters.DeviceIoControl.OutputBufferLength = length;
    s->FileObject = g_file;
    NTSTATUS status = IoCallDriver(g_device, irp);
    if (!NT_SUCCESS(status)) return CS_GENERAL_FAILURE;
    return r->Function;
}

BOOLEAN CardServicesStart() {
    PtrCardState = &cs();
    // Set before connecting, since registration may already deliver events. It stays set until
    // CardServicesStartDone. The plain assignment also drops flags left from an earlier start.
    cs().Flags = CS_FLAG_STARTING;
    cs().CardPresent = 0;
    cs().ResourceFlags = 0;
    if (!CardServicesConnect()) {
        // The flags show how far the connection got, so the stop undoes just those steps.
        CardServicesStop();
        return FALSE;
    }
    CardSetFlags(&cs(), CS_FLAG_BOUND);
    return TRUE;
}

BOOLEAN CardServicesConnect() {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return FALSE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kPcmciaDeviceName);
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, 0x0001 /* read data */, &g_file, &g_device))) {
        g_file = nullptr;
        g_device = nullptr;
        return FALSE;
    }
    // Recorded at once, so that a failure further down still releases the file object.
    CardSetFlags(&cs(), CS_FLAG_OPENED);
    CardServicesRequest r;
    begin(&r, CS_GET_CARD_SERVICES_INFO, 0, 14);
    if (CardServicesCall(&r) != CS_SUCCESS) return FALSE;
    cs().SocketCount = cs_get16(r.Arguments + 4);
    g_cs_level = cs_get16(r.Arguments + 8);
    begin(&r, CS_REGISTER_CLIENT, 0, 14);
    r.Callback = CardServicesCodeAddress(CardServicesCallback);
    cs_put16(r.Arguments, 0x000C);
    cs_put16(r.Arguments + 2, 0x0FFF);
    // Both client-data words: the card record's address.
    auto address = reinterpret_cast<std::uintptr_t>(&cs());
    // Fills at most argument bytes 4 to 11, stopping short of the word at 12.
    std::memcpy(r.Arguments + 4, &address, std::min<std::size_t>(sizeof address, 8));
    cs_put16(r.Arguments + 12, 0x0500);
    if (CardServicesCall(&r) != CS_SUCCESS) return FALSE;
    // Known only once the registration returns. An event handled inside that call would send
    // requests without a valid client handle, one more reason to queue events during the start.
    cs().ClientHandle = r.Handle;
    CardSetFlags(&cs(), CS_FLAG_REGISTERED);
    return TRUE;
}

void CardServicesStop() {
    // Deregistering comes first because it still needs the open device.
    if (CardFlags(&cs()) & CS_FLAG_REGISTERED) {
        CardServicesRequest r;
        begin(&r, CS_DEREGISTER_CLIENT, cs().ClientHandle, 0);
        CardServicesCall(&r);
        CardClearFlags(&cs(), CS_FLAG_REGISTERED);
    }
    if (CardFlags(&cs()) & CS_FLAG_OPENED) {
        ObDereferenceObject(g_file);
        g_file = nullptr;
        g_device = nullptr;
        CardClearFlags(&cs(), CS_FLAG_OPENED);
    }
    CardClearFlags(&cs(), CS_FLAG_BOUND);
}

void CardServicesStartDone(BOOLEAN Failed) {
    if (Failed)
        CardSetFlags(&cs(), CS_FLAG_START_FAILED);
    else
        CardClearFlags(&cs(), CS_FLAG_START_FAILED);
    // Cleared before the queued events are replayed; otherwise the callback would put them
    // straight back in the queue.
    CardClearFlags(&cs(), CS_FLAG_STARTING);
    std::vector<PendingEvent> pending;
    // Taken out before the failure check, so a failed start also discards its events.
    pending.swap(g_pending);
    if (Failed) return;
    for (const PendingEvent& e : pending) {
        CardServicesEvent event{e.socket, 0, e.code, nullptr, e.argument};
        CardServicesCallback(&event);
    }
}

// Must not be called from the callback itself, which would then wait for its own end. The sleep
// needs a thread that is allowed to block.
void CardServicesWaitForCallback() {
    // As long as the callback runs: giving up would free the card record's
    // resources, the port and the client under it. The callback's thread
    // runs while this one sleeps.
    LARGE_INTEGER tick;
    tick.QuadPart = -10000;  // 1 ms
    while (CardFlags(&cs()) & CS_FLAG_IN_CALLBACK) KeDelayExecutionThread(KernelMode, FALSE, &tick);
}

void CardServicesCallback(CardServicesEvent* e) {
    // Copied first because Code is also where the answer is written.
    const USHORT code = static_cast<USHORT>(e->Code);
    if (CardFlags(&cs()) & CS_FLAG_STARTING) {
        // The driver entry is still running (on this thread, when the event
        // comes from inside RegisterClient): handle it once it is over.
        if (!(CardFlags(&cs()) & (CS_FLAG_START_FAILED | CS_FLAG_UNLOADING)) && e->NotForClient == 0 &&
            code != CS_EVENT_CLIENT_INFO)
            g_pending.push_back({e->Socket, code, e->Argument});
        else if (code == CS_EVENT_CLIENT_INFO && e->Buffer != nullptr)
            client_information(static_cast<UCHAR*>(e->Buffer));
        e->Code = 0;
        return;
    }
    // Raised before the unloading flag is examined. A thread that sets unloading and then waits
    // for the callback is thus either noticed here or sees this flag and waits.
    CardSetFlags(&cs(), CS_FLAG_IN_CALLBACK);
    if ((CardFlags(&cs()) & (CS_FLAG_START_FAILED | CS_FLAG_UNLOADING)) || e->NotForClient != 0) {
        e->Code = 0;
        CardClearFlags(&cs(), CS_FLAG_IN_CALLBACK);
        return;
    }
    e->Code = handle_event(e->Socket, code, e->Argument, e->Buffer);
    CardClearFlags(&cs(), CS_FLAG_IN_CALLBACK);
}

// Answers 0 on each path; success shows in the card record and in the report to the manager.
ULONG CardInsertion(USHORT socket) {
    CardServicesRequest r;
    begin(&r, CS_GET_CONFIGURATION_INFO, cs().ClientHandle, 40);
    cs_put16(r.Arguments, socket);
    if (CardServicesCall(&r) != CS_SUCCESS || !(cs_get16(r.Arguments + 2) & 0x0004)) return 0;
    // The reply's handle names the client that holds the configuration. Another client's card is
    // left alone; with no holder, the manager is asked whether the card was configured by other
    // means.
    if (r.Handle != cs().ClientHandle) {
        if (r.Handle != 0) return 0;
        CardServicesRequest q;
        std::vector<UCHAR> d(2);
        cs_put16(d.data(), socket);
        if (vendor(CS_VS_CONFIGURED_ELSEWHERE, d, &q) != CS_SUCCESS || q.Arguments[5] != 0) return 0;
    }
    // A second insertion for the bound socket starts afresh, giving back the old resources before
    // their handles are overwritten.
    if (cs().CardPresent && cs().Socket == socket) CardRemoval(socket);
    // The record holds one card: while one is bound in another socket, this
    // one is left alone (configured, it would decode the same ports and the
    // first card's resources would be lost from the record).
    if (cs().CardPresent) return 0;
    if (!CardIsOurModem(socket)) return 0;
    cs().Socket = socket;
    // Set before configuring, because CardRemoval acts only on a present card and must be able to
    // undo a partial configuration.
    cs().CardPresent = 1;
    if (!CardConfigure(socket)) {
        CardRemoval(socket);
        report(socket, CS_REPORT_CONFIGURATION_FAILED);
        return 0;
    }
    begin(&r, CS_ACCESS_CONFIGURATION_REGISTER, cs().ClientHandle, 9);
    cs_put16(r.Arguments, socket);
    r.Arguments[2] = 1;
    r.Arguments[3] = 0xFF;
    r.Arguments[4] = 8;
    // Writes 1 where CardRemoval later writes 0 with the same request.
    cs_put32(r.Arguments + 5, 1);
    if (CardServicesCall(&r) != CS_SUCCESS) {
        report(socket, CS_REPORT_CONFIGURATION_FAILED);
        CardRemoval(socket);
        return 0;
    }
    cs().ResourceFlags |= CS_RES_CONFIG_REGISTER;
    if (!CardStartModem(socket)) {
        CardRemoval(socket);
        report(socket, CS_REPORT_CONFIGURATION_FAILED);
        return 0;
    }
    // Set last, so a card counts as usable only when its modem has started.
    cs().ResourceFlags |= CS_RES_USABLE;
    report(socket, 0);
    return 0;
}

BOOLEAN CardIsOurModem(USHORT socket) {
    CardServicesRequest walk;
    UCHAR body[kTupleMax];
    int n = read_tuple(socket, CISTPL_VERS_1, true, &walk, body);
    if (n < 0) return FALSE;
    // The two version bytes come before the strings.
    int pos = 2;
    if (!vers_string_matches(body, n, &pos, kCardMaker)) return FALSE;
    return vers_string_matches(body, n, &pos, kCardProduct) ? TRUE : FALSE;
}

// On failure the resources already claimed stay recorded in ResourceFlags; the caller has to run
// CardRemoval to release them.
BOOLEAN CardConfigure(USHORT socket) {
    CardServicesRequest walk, r;
    UCHAR body[kTupleMax];
    auto fail = [&](ULONG code) {
        report(socket, code);
        return FALSE;
    };

    int n = read_tuple(socket, CISTPL_CONFIG_CB, true, &walk, body);
    if (n < 2 || walk.Arguments[16] != CISTPL_CONFIG_CB) return fail(CS_REPORT_CONFIGURATION_FAILED);
    // The low two bits hold the number of address bytes less one: a value of 3 means four bytes,
    // so the body needs at least six.
    int address_bytes = (body[0] & 0x03) + 1;
    if (n < 2 + address_bytes) return fail(CS_REPORT_CONFIGURATION_FAILED);
    ULONG base = 0;
    for (int i = 0; i < address_bytes; ++i) base |= static_cast<ULONG>(body[2 + i]) << (8 * i);
    // The low three bits are not part of the offset: 0x1003 becomes 0x1000.
    cs().ConfigurationBase = base & ~7u;

    n = read_tuple(socket, CISTPL_CFTABLE_ENTRY_CB, true, &walk, body);
    CfEntry first = n >= 0 ? parse_cftable(body, n) : CfEntry{};
    if (!first.valid) return fail(CS_REPORT_CONFIGURATION_FAILED);
    // The first entry decides the configuration; the walk further down looks for this index again
    // to find its power.
    cs().ConfigurationIndex = first.index;

    begin(&r, CS_REQUEST_IRQ, cs().ClientHandle, 8);
    cs_put16(r.Arguments, socket);
    r.Arguments[5] = static_cast<UCHAR>((cs().Interrupt & 0x0F) | 0x20 | 0x80);
    if (CardServicesCall(&r) != CS_SUCCESS) return fail(CS_REPORT_IRQ_FAILED);
    cs().ResourceFlags |= CS_RES_IRQ;

    int bars = first.has_io ? (first.io >> 1) & 0x1F : 0;
    // Besides being unusable, an empty bitmap would keep the search below from ending.
    if (bars == 0) return fail(CS_REPORT_WINDOW_FAILED);
    int first_bar = 1;
    while (!(bars & (1 << (first_bar - 1)))) ++first_bar;
    // Example: I/O byte 0x06 gives bitmap 3, so register 1 is used with the COM base. 0x04 gives
    // bitmap 2, a single register, so register 2 is used with the modem base.
    bool single = (bars & (bars - 1)) == 0;
    begin(&r, CS_REQUEST_WINDOW, cs().ClientHandle, 13);
    cs_put16(r.Arguments, socket);
    cs_put16(r.Arguments + 2, static_cast<USHORT>(first_bar << 13 | 0x0005));
    cs_put32(r.Arguments + 4, single ? cs().ModemIoBase : cs().ComIoBase);
    cs_put32(r.Arguments + 8, 8);
    if (CardServicesCall(&r) != CS_SUCCESS) return fail(CS_REPORT_WINDOW_FAILED);
    // The window is released by this handle and not by the client's, so it must be kept.
    cs().WindowHandle = r.Handle;
    cs().ResourceFlags |= CS_RES_WINDOW;

    // Power from the entry of this index, or a default entry before it.
    UCHAR vcc = 30, vpp1 = 0, vpp2 = 0;
    std::optional<CfEntry> defaults;
    for (n = read_tuple(socket, CISTPL_CFTABLE_ENTRY_CB, true, &walk, body); n >= 0;
         n = read_tuple(socket, CISTPL_CFTABLE_ENTRY_CB, false, &walk, body)) {
        CfEntry e = parse_cftable(body, n);
        if (!e.valid) continue;
        if (e.index == cs().ConfigurationIndex) {
            // An entry without power descriptions takes them from the latest default entry before
            // it. If there is none, the starting values above remain.
            const CfEntry& src = e.power_count == 0 && defaults ? *defaults : e;
            if (src.power_count > 0) {
                // Descriptions that lack a nominal supply voltage mean 5.0 V.
                vcc = src.power_given[0] ? src.power[0] : 50;
                vpp1 = src.power_count > 1 && src.power_given[1] ? src.power[1] : 0;
                // With two descriptions the second serves both programming voltages: 50 and 120
                // give 50, 120, 120. A third one sets the last voltage separately.
                vpp2 = src.power_count == 3 ? (src.power_given[2] ? src.power[2] : 0) : vpp1;
            }
            break;
        }
        if (e.is_default) defaults = e;
    }

    begin(&r, CS_REQUEST_CONFIGURATION, cs().ClientHandle, 17);
    cs_put16(r.Arguments, socket);
    cs_put16(r.Arguments + 2, 2);
    r.Arguments[4] = vcc;
    r.Arguments[5] = vpp1;
    r.Arguments[6] = vpp2;
    r.Arguments[7] = 4;
    cs_put32(r.Arguments + 8, cs().ConfigurationBase);
    r.Arguments[15] = cs().ConfigurationIndex;
    if (CardServicesCall(&r) != CS_SUCCESS) return fail(CS_REPORT_CONFIGURATION_FAILED);
    // From here on CardIsConfigured answers TRUE, which the modem's start depends on.
    cs().ResourceFlags |= CS_RES_CONFIGURATION;
    return TRUE;
}

BOOLEAN CardStartModem(USHORT socket) {
    ULONG dwords[2];
    // Offsets in PCI configuration space: the device and vendor IDs, and the subsystem's pair.
    const UCHAR offsets[2] = {0x00, 0x2C};
    for (int i = 0; i < 2; ++i) {
        CardServicesRequest r;
        std::vector<UCHAR> d(4);
        cs_put16(d.data(), socket);
        d[2] = 1;
        d[3] = offsets[i];
        if (vendor(CS_VS_READ_PCI_DWORD, d, &r) != CS_SUCCESS) return FALSE;
        // The reply follows the three leading bytes and the four data bytes sent.
        dwords[i] = cs_get32(r.Arguments + 3 + 4);
    }
    // The upper half of each dword is passed before the lower: 0x56781234 gives 0x5678, then
    // 0x1234.
    if (!DudadStartCard(static_cast<USHORT>(dwords[0] >> 16), static_cast<USHORT>(dwords[0]),
                        static_cast<USHORT>(dwords[1] >> 16), static_cast<USHORT>(dwords[1]))) {
        return FALSE;
    }
    SerialResetCardPort(cs().PortExtension);
    return TRUE;
}

// Remembers the port even when no card is configured yet; the reset itself happens only when both
// are there.
void SerialResetCardPort(SerialPortExtension* x) {
    cs().PortExtension = x;
    if (x == nullptr || !CardIsConfigured()) return;
    SerialPortAtRest(x);
    // What the handle that outlived the last card asked for meanwhile ends.
    if (g_handle_outlived_card) SerialCleanupQueues(x->DeviceObject);
}

// Stricter than CardIsConfigured: this becomes true only after the modem's start and is withdrawn
// first on removal.
BOOLEAN CardIsUsable() { return cs().CardPresent && (cs().ResourceFlags & CS_RES_USABLE) ? TRUE : FALSE; }

BOOLEAN CardIsConfigured() {
    return cs().CardPresent && (cs().ResourceFlags & CS_RES_CONFIGURATION) ? TRUE : FALSE;
}

// Does nothing for a socket without the bound card, so repeated calls have no effect. The
// configuration is released before the window and interrupt it uses, and failed releases do not
// stop the rest.
ULONG CardRemoval(USHORT socket) {
    if (!cs().CardPresent || cs().Socket != socket) return 0;
    cs().ResourceFlags &= ~CS_RES_USABLE;
    CardServicesRequest r;
    if (cs().ResourceFlags & CS_RES_CONFIGURATION) {
        begin(&r, CS_RELEASE_CONFIGURATION, cs().ClientHandle, 2);
        cs_put16(r.Arguments, socket);
        CardServicesCall(&r);
        cs().ResourceFlags &= ~CS_RES_CONFIGURATION;
    }
    release_held(socket);
    if (cs().ResourceFlags & CS_RES_CONFIG_REGISTER) {
        begin(&r, CS_ACCESS_CONFIGURATION_REGISTER, cs().ClientHandle, 9);
        cs_put16(r.Arguments, socket);
        r.Arguments[2] = 1;
        r.Arguments[3] = 0xFF;
        // The value bytes stay 0 from begin, undoing the 1 written at insertion.
        r.Arguments[4] = 8;
        CardServicesCall(&r);
        cs().ResourceFlags &= ~CS_RES_CONFIG_REGISTER;
    }
    // Cleared before the open port is ended, so code that runs as its requests complete already
    // finds no card.
    cs().CardPresent = 0;
    end_open_port();
    return 0;
}

BOOLEAN CardHandleOutlivedCard() { return g_handle_outlived_card ? TRUE : FALSE; }

// Apart from the full reset, this is the only place that lifts the refusal, so opening the port
// has to call it.
void CardPortOpenedAgain() { g_handle_outlived_card = false; }

// Needs a connected manager. The base is written only on success and is read just after the six
// data bytes sent.
BOOLEAN CardServicesAllocateIo(USHORT length, USHORT lowest, USHORT highest, USHORT* base) {
    CardServicesRequest r;
    std::vector<UCHAR> d(6);
    cs_put16(d.data(), length);
    cs_put16(d.data() + 2, lowest);
    cs_put16(d.data() + 4, highest);
    if (vendor(CS_VS_ALLOCATE_IO, d, &r) != CS_SUCCESS) return FALSE;
    *base = cs_get16(r.Arguments + 3 + 6);
    return TRUE;
}

// Works like CardServicesAllocateIo, but the answer is a single byte. The manager's level read by
// CardServicesConnect selects the sub-function.
BOOLEAN CardServicesAllocateIrq(UCHAR* irq) {
    CardServicesRequest r;
    std::vector<UCHAR> d(6);
    cs_put16(d.data(), 1);
    cs_put16(d.data() + 2, 0);
    cs_put16(d.data() + 4, 0xFFFF);
    // Sub-function 25 came with Card Services level 5.00.
    UCHAR sub = g_cs_level >= 0x0500 ? CS_VS_ALLOCATE_IRQ : CS_VS_ALLOCATE_IRQ_OLD;
    if (vendor(sub, d, &r) != CS_SUCCESS) return FALSE;
    *irq = r.Arguments[3 + 6];
    return TRUE;
}

namespace cardsvc {
// Only forgets the state: nothing is deregistered or dereferenced, so CardServicesStop has to run
// first if a connection is open.
void card_state_reset() {
    g_card_state = CardState{};
    PtrCardState = nullptr;
    g_file = nullptr;
    g_device = nullptr;
    g_pending.clear();
    g_cs_level = 0;
    g_handle_outlived_card = false;
}
}  // namespace cardsvc
