// The NT 4.0 driver's COM port on a simulated machine: the card with its DSP
// on the bus, the port created as driver entry creates it after resource
// discovery, and a program's requests on it through the I/O manager, all on
// the virtual clock. Every test ends with the checks that no request was
// completed twice or left pending and that unload leaves nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/nt/ntio.h"
#include "port/serial/serial.h"
#include "sim/dsp_card.h"

namespace serial_test {

inline constexpr std::uint16_t kDspBase = 0x300;
inline constexpr unsigned kDspLine = 10;
inline constexpr std::uint16_t kComBase = 0x2F8;

class ComPort : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Creates the port (driver entry after discovery); true on success.
    bool start();
    bool open();
    // The open port at 115200 baud, 8 data bits, no parity, one stop bit,
    // with what the modem said at its start read away.
    void settle();
    void close();
    void unload();

    // A request on the open port; the caller ends it with end().
    ntsim::UserRequest* request(UCHAR major, ULONG code, const void* in, ULONG in_len, void* out, ULONG out_len);
    IO_STATUS_BLOCK end(ntsim::UserRequest* r) { return ntsim::user_request_end(r); }
    // A device control that completes at once; its status.
    NTSTATUS ioctl(ULONG code, const void* in = nullptr, ULONG in_len = 0, void* out = nullptr, ULONG out_len = 0);
    template <typename T>
    NTSTATUS set(ULONG code, const T& value) {
        return ioctl(code, &value, sizeof value);
    }
    NTSTATUS set_timeouts(ULONG ri, ULONG rm, ULONG rc, ULONG wm = 0, ULONG wc = 0);
    // Writes and waits for the write to complete (at most 2 s).
    NTSTATUS write(const std::string& bytes);
    ntsim::UserRequest* start_read(ULONG length);
    std::string data(const ntsim::UserRequest* r) const;
    // Lets ms of virtual time pass (the modem tick runs every 10 ms), the
    // card taking what its line brought and raising its interrupt each ms.
    void run(std::uint64_t ms);
    // Runs until the request completes, at most ms; the time it took.
    std::uint64_t run_until_done(ntsim::UserRequest* r, std::uint64_t ms);
    // Reads what arrives within ms.
    std::string read_for(std::uint64_t ms);
    SerialPortExtension* port() const;
    std::uint64_t now_ms() const;

    // The diagnostics program asks for its report while an AT#UD typed on
    // the port waits for the next tick, `seeds` times with pre-emption by
    // each seed (`preempt`, then `calm`; `before` runs ahead of each round):
    // each gets its own report, whole, and at least one seed runs the typed
    // command during the program's request. The modem is on line, so the
    // report reads the DSP.
    void expect_report_and_typed_at_ud_each_whole(std::uint32_t seeds,
                                                   const std::function<void(std::uint32_t)>& preempt,
                                                   const std::function<void()>& calm,
                                                   const std::function<void()>& before = [] {});

    DRIVER_OBJECT driver{};
    PFILE_OBJECT file = nullptr;
    std::unique_ptr<sim::DspCard> card;
    bool started = false;
    std::size_t pool_before = 0;
    std::vector<std::unique_ptr<std::string>> buffers;
};

}  // namespace serial_test
