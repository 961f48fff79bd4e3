// tarnsim's console on the Windows 2000 machine, where every command
// applies: the machine boots once, and every input is what standard input
// brings (read through a pipe, as the console reads it: lines of any
// length, any bytes, an end without a newline). An odd first byte holds the
// COM port open while the commands run, as a program would. After each
// input the machine runs on, and is woken, started and given its card again.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/tarnsim/console.h"
#include "apps/tarnsim/machine.h"
#include "fuzz/machine_fuzz.h"
#include "platform/nt/ntio.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntpnp.h"
#include "platform/nt/registry_store.h"
#include "sim/line.h"

namespace {

// Kept to the end of the process (see machine_fuzz.h).
tarnsim::Machine* w2k = nullptr;

void run(unsigned ms) {
    for (unsigned i = 0; i < ms; i += 2) {
        ntsim::clock_advance_ms(2);
        w2k->step();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_virtual_clock();
    std::string error;
    auto fail = [&error] { fuzz::boot_failed("console_fuzz", error); };
    if (!ntsim::registry().import_text(tarnsim::W2kBoot::installed_registry(), &error)) fail();
    int line[2] = {-1, -1};
    if (!sim::make_line_sockets(line)) fail();
    w2k = tarnsim::Machine::on_socket(line[0]).release();
    std::vector<std::string> notes;
    if (!w2k->boot({"Serial", "tarnwdm"}, &notes, &error) || w2k->com_name() != "COM3") fail();
    run(100);
    fuzz::end_process_at_exit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;  // more than a pipe holds unread
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    if (size != 0 && ::write(pipe_fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(pipe_fds[1]);
    PFILE_OBJECT port = nullptr;
    if (size != 0 && (data[0] & 1) != 0 && ntsim::user_open(u"\\\\.\\COM3", &port) == STATUS_SUCCESS)
        w2k->follow_port(true);
    {
        tarnsim::Console console(pipe_fds[0], *w2k);
        console.poll();
        if (console.wait_fd() != -1) __builtin_trap();  // the whole input was read
        run(200);
        if (port != nullptr) {
            ntsim::user_close(port);
            w2k->follow_port(false);
        }
        for (const char* again : {"wake", "start", "insert"}) console.run(again);
    }
    ::close(pipe_fds[0]);
    run(100);
    // The kernel's records of what happened (the requests the bus saw, the
    // drivers' error-log entries) grow with every card cycle, power change
    // and failed start: kept for a test to look at, they are dropped here,
    // so that what an input leaves behind is a leak.
    ntsim::bus_requests().clear();
    ntsim::error_log().clear();
    return 0;
}
