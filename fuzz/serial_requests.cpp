/*
 * Plays one fuzz input as a program's session on the COM port and any other devices, and traps
 * when a request is handled wrongly. Each record read from the input either starts a request,
 * which joins a list of pending ones, or lets time pass. After each record the machine runs for a
 * millisecond and the completed requests are checked and dropped from the list. At the end the
 * rest are cancelled and must complete before the handles are closed, and the count of outstanding
 * IRPs must be back at its value from before the opens.
 */
#include "fuzz/serial_requests.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/nt/ntddser.h"
#include "platform/nt/ntio.h"

namespace fuzz {

namespace {

// The serial device controls 0x1B0004-0x1B009C (COMMCONFIG among them),
// then the drivers' private ones.
ULONG code_by_number(std::uint8_t c) {
    static const ULONG kPrivate[] = {IOCTL_SOFTMODEM_GET_VERSION,         IOCTL_SOFTMODEM_SET_DIAG_EVENT,
                                     IOCTL_SOFTMODEM_CLEAR_DIAG_EVENT,    IOCTL_SOFTMODEM_GET_DIAGNOSTICS,
                                     IOCTL_SOFTMODEM_UNSUPPORTED,         IOCTL_SOFTMODEM_MESSAGE,
                                     IOCTL_SOFTMODEM_SET_MESSAGE_EVENT,   IOCTL_SOFTMODEM_CLEAR_MESSAGE_EVENT};
    constexpr std::uint8_t kSerial = 39;
    // Serial codes lie 4 apart because the low two bits of a control code hold the transfer
    // method: 0 gives 0x1B0004 and 38 gives 0x1B009C.
    if (c < kSerial) return IOCTL_SERIAL_SET_BAUD_RATE + 4u * c;
    c = static_cast<std::uint8_t>(c - kSerial);
    // Numbers 39-46 pick the private codes. Later ones go back over the serial range with method
    // bits added: 49 becomes 10, which gives 0x1B002C | 2 = 0x1B002E.
    if (c < std::size(kPrivate)) return kPrivate[c];
    // The serial codes with the other transfer methods.
    return (IOCTL_SERIAL_SET_BAUD_RATE + 4u * c) | (c & 3u);
}

// A request in flight with the output buffer it was given. The buffer has to live until the
// request ends, and since the entry holds it by pointer, its address stays the same when entries
// move within the list.
struct Pending {
    ntsim::UserRequest* r;
    // Serves only the message in finish: a control code, or the class for a query of file
    // information, else 0.
    ULONG code;
    std::unique_ptr<std::vector<std::uint8_t>> output;
    bool device_control;  // or a query of file information: its output is checked the same way
};

// Call it once for a request that is done, then drop the entry, since the request is ended here.
void finish(Pending& p) {
    const IO_STATUS_BLOCK iosb = ntsim::user_request_end(p.r);
    // The I/O manager copies Information bytes back into the program's output
    // buffer, when it gave one (the serial layer reports the one character
    // of an XOFF counter, which has no output, as a write does).
    if (p.device_control && NT_SUCCESS(iosb.Status) && !p.output->empty() && iosb.Information > p.output->size()) {
        // With a 16-byte buffer, 20 bytes reported with a success status stop here; the same count
        // with an error status passes.
        std::fprintf(stderr,
                     "device control (or file information class) 0x%08X: %zu bytes reported for an output "
                     "buffer of %zu (status 0x%08X)\n",
                     static_cast<unsigned>(p.code), static_cast<std::size_t>(iosb.Information), p.output->size(),
                     static_cast<unsigned>(iosb.Status));
        __builtin_trap();
    }
}

}  // namespace

void serial_requests(const std::u16string& name, const std::vector<OtherDevice>& others, const std::uint8_t* data,
                     std::size_t size, const std::function<void(unsigned ms)>& run,
                     const std::function<void(std::uint8_t)>& event) {
    // FUZZ_KEEP_INPUTS=DIR keeps every session in order (DIR/00000001, ...):
    // a fault that needs the sessions before it is replayed by giving the
    // target those files in that order.
    if (const char* keep = std::getenv("FUZZ_KEEP_INPUTS")) {
        // Counts over the whole process. The file is written and closed before the session starts,
        // so an input that traps is already on disk.
        static unsigned long n = 0;
        char file[64];
        std::snprintf(file, sizeof file, "/%08lu", ++n);
        if (FILE* f = std::fopen((std::string(keep) + file).c_str(), "wb")) {
            std::fwrite(data, 1, size, f);
            std::fclose(f);
        }
    }
    const std::size_t held = ntsim::irps_outstanding();  // the driver's own, such as a power request
    PFILE_OBJECT port = nullptr;
    if (const NTSTATUS s = ntsim::user_open(name, &port); s != STATUS_SUCCESS) {
        std::fprintf(stderr, "the port does not open: 0x%08X\n", static_cast<unsigned>(s));
        __builtin_trap();
    }
    // Same order as others, so device number d in a record means files[d - 1] and others[d - 1].
    std::vector<PFILE_OBJECT> files;
    for (const OtherDevice& d : others) {
        PFILE_OBJECT f = nullptr;
        if (ntsim::user_open(d.name, &f) != STATUS_SUCCESS) __builtin_trap();
        files.push_back(f);
    }

    std::vector<Pending> pending;
    // Requests may complete in any order, so the whole list is scanned; erase returns the next
    // entry, so none is skipped.
    auto take_done = [&pending] {
        for (auto it = pending.begin(); it != pending.end();) {
            if (ntsim::user_request_done(it->r)) {
                finish(*it);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    };
    std::size_t at = 0;
    // Past the end it yields 0, so a record cut short still decodes.
    auto octet = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    // With 64 requests pending the session ends and the remaining input is ignored.
    while (at < size && pending.size() < 64) {
        const std::uint8_t k = octet();
        ntsim::UserRequest* r = nullptr;
        auto output = std::make_unique<std::vector<std::uint8_t>>();
        bool device_control = false;
        ULONG code = 0;
        switch (k % 4) {
            case 0: {
                const std::uint8_t c = octet();
                const std::size_t device = k / 64u;
                const bool other = device >= 1 && device <= files.size();
                // The modulo needs at least one code for every other device, even when c is 64 or
                // more and the result is replaced below.
                code = other ? others[device - 1].codes[c % others[device - 1].codes.size()] : code_by_number(c);
                if (c >= 64) {
                    code = 0;
                    // Octets 04 00 1B 00 give 0x001B0004.
                    for (int i = 0; i < 4; ++i) code |= static_cast<ULONG>(octet()) << (8 * i);
                }
                const std::size_t in_length = octet();
                output->assign(octet(), 0xA5);
                // The program's buffers are exactly as long as it says.
                const std::size_t have = std::min(in_length, size - at);
                std::vector<std::uint8_t> input(data + at, data + at + have);
                // Missing input bytes become zeros: a length of 10 with 4 octets left sends those
                // 4 and 6 zeros.
                input.resize(in_length, 0);
                at += have;
                PFILE_OBJECT file = other ? files[device - 1] : port;
                r = ntsim::user_request(file, IRP_MJ_DEVICE_CONTROL, code, input.empty() ? nullptr : input.data(),
                                        static_cast<ULONG>(input.size()), output->empty() ? nullptr : output->data(),
                                        static_cast<ULONG>(output->size()));
                device_control = true;
                break;
            }
            case 1: {
                const std::size_t n = std::min<std::size_t>(octet(), size - at);
                std::vector<std::uint8_t> bytes(data + at, data + at + n);
                at += n;
                r = ntsim::user_request(port, IRP_MJ_WRITE, 0, bytes.empty() ? nullptr : bytes.data(),
                                        static_cast<ULONG>(bytes.size()), nullptr, 0);
                break;
            }
            case 2:
                // The top two bits choose: 0x02 reads, 0x42 flushes, 0x82 queries and 0xC2 sets.
                switch (k / 64u) {
                    case 0:
                        output->assign(octet(), 0);
                        r = ntsim::user_request(port, IRP_MJ_READ, 0, nullptr, 0,
                                                output->empty() ? nullptr : output->data(),
                                                static_cast<ULONG>(output->size()));
                        break;
                    case 1: r = ntsim::user_request(port, IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0, nullptr, 0); break;
                    case 2: {
                        const ULONG file_class = octet();
                        output->assign(octet(), 0xA5);
                        r = ntsim::user_request(port, IRP_MJ_QUERY_INFORMATION, file_class, nullptr, 0,
                                                output->empty() ? nullptr : output->data(),
                                                static_cast<ULONG>(output->size()));
                        code = file_class;
                        // Makes finish compare the reported length with the buffer; reads are not
                        // compared.
                        device_control = true;
                        break;
                    }
                    default: {
                        const ULONG file_class = octet();
                        const std::size_t n = std::min<std::size_t>(octet(), size - at);
                        std::vector<std::uint8_t> bytes(data + at, data + at + n);
                        at += n;
                        r = ntsim::user_request(port, IRP_MJ_SET_INFORMATION, file_class,
                                                bytes.empty() ? nullptr : bytes.data(),
                                                static_cast<ULONG>(bytes.size()), nullptr, 0);
                        break;
                    }
                }
                break;
            case 3: {
                const std::uint8_t n = octet();
                if (k & 0x80)
                    for (Pending& p : pending) ntsim::user_request_cancel(p.r);
                if ((k & 0x40) && event) event(n);
                // Cancelled requests stay in the list until take_done below finds them completed.
                // A k of 0xC3 with n = 20 cancels, raises event 20, then runs 20 ms.
                run(n);
                break;
            }
        }
        // A time record leaves r null and adds nothing.
        if (r != nullptr) pending.push_back(Pending{r, code, std::move(output), device_control});
        run(1);
        take_done();
    }
    // The program cancels what it waits for and closes the port.
    for (Pending& p : pending) ntsim::user_request_cancel(p.r);
    // Cancelled requests get machine time to complete before the list must be empty.
    run(20);
    take_done();
    if (!pending.empty()) __builtin_trap();  // a request never completed, even cancelled
    for (PFILE_OBJECT f : files) ntsim::user_close(f);
    ntsim::user_close(port);
    run(20);
    if (!ntsim::io_faults().empty()) __builtin_trap();  // a request completed twice
    // A lower count traps as well as a higher one.
    if (ntsim::irps_outstanding() != held) __builtin_trap();
}

}  // namespace fuzz
