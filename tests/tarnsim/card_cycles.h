// The card pulled from its socket and put back again and again while a
// program holds the COM port open through tarnsim's bridge and keeps typing
// AT, on the virtual clock: after each insertion the bridge opens the port
// again and AT is answered. Each system's test runs it on its own machine
// (one controller build per test program).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/machine.h"
#include "platform/win32/comm.h"
#include "platform/nt/ntkern.h"
#include "platform/nt/ntmm.h"

namespace tarnsimtest {

// Resident memory of this process, in kilobytes (0 when unknown).
inline long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * 4;
}

class CardCycles {
public:
    CardCycles(tarnsim::Machine& machine, tarnsim::ComBridge& com) : machine_(machine), com_(com) {}

    // Runs the machine 5 ms at a time, the program typing AT every 100 ms
    // and reading, until the answer holds "OK" after `from`, at most
    // limit_ms of machine time.
    bool answered_after(std::size_t from, int limit_ms) {
        for (int ms = 0; ms < limit_ms; ms += 5) {
            turn(ms);
            if (read_.find("OK\r\n", from) != std::string::npos) return true;
        }
        return false;
    }
    // Runs the machine ms milliseconds, the program typing.
    void type_for(int ms) {
        for (int t = 0; t < ms; t += 5) turn(t);
    }
    const std::string& read() const { return read_; }

private:
    void turn(int ms) {
        ntsim::clock_advance_ms(5);
        machine_.step();
        if (ms % 100 == 0 && com_.room() >= 3) com_.write("AT\r");
        com_.pump();
        read_ += com_.read(4096);
    }

    tarnsim::Machine& machine_;
    tarnsim::ComBridge& com_;
    std::string read_;
};

// A program's wait on the modem's lines, as a communications program keeps
// one: armed on the handle, finished (or, still running, cancelled) once.
class LineWait {
public:
    explicit LineWait(HANDLE port) : port_(port) {
        SetCommMask(port_, EV_RLSD | EV_DSR | EV_RING);
        DWORD events = 0;
        if (WaitCommEvent(port_, &events, &wait_)) {
            done_ = true;
        } else {
            armed_ = GetLastError() == ERROR_IO_PENDING;
            done_ = !armed_;
        }
    }
    ~LineWait() {
        if (done_) return;
        CancelIo(port_);
        DWORD n = 0;
        GetOverlappedResult(port_, &wait_, &n, TRUE);
    }
    LineWait(const LineWait&) = delete;
    LineWait& operator=(const LineWait&) = delete;
    // The wait was left running by the driver (it waits for the lines).
    bool armed() const { return armed_; }
    // It has ended (however: the card that went ends it).
    bool ended() {
        if (done_) return true;
        DWORD n = 0;
        if (!GetOverlappedResult(port_, &wait_, &n, FALSE) && GetLastError() == ERROR_IO_INCOMPLETE) return false;
        done_ = true;
        return true;
    }

private:
    HANDLE port_;
    OVERLAPPED wait_{};
    bool armed_ = false;
    bool done_ = false;
};

// How much the process's resident memory may grow from the first cycle to
// the last: what a cycle leaves behind would show as a multiple of the
// cycles; allocator and cache noise stays well below it. Under
// AddressSanitizer freed memory stays in its quarantine, so the resident
// size grows with every allocation: there its leak checker watches instead.
#if defined(__SANITIZE_ADDRESS__)
#define CARD_CYCLES_RESIDENT_CHECKED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CARD_CYCLES_RESIDENT_CHECKED 0
#endif
#endif
#ifndef CARD_CYCLES_RESIDENT_CHECKED
#define CARD_CYCLES_RESIDENT_CHECKED 1
#endif
inline constexpr long kResidentGrowthLimitKb = 512;

// The whole run: 20 removals and insertions, each ending with AT answered.
// Each removal ends at once a wait the program has on the modem's lines
// (the driver ends what waits when its card goes), and then card_gone runs
// the system's own checks of what the removal released. Every other card is
// put back at once, while the program still holds its handle of the last
// one: a wait it arms on that handle meanwhile ends by the time the card is
// back, the handle is refused on the new card, and the bridge opens the
// port again; the others are put back after the program found the port
// gone. The kernel's pool is the same after the last cycle as after the
// first, and the process's memory grows by less than the limit.
inline void run_card_cycles(tarnsim::Machine& machine, tarnsim::ComBridge& com, int cycles = 20,
                            const std::function<void()>& card_gone = {}) {
    CardCycles c(machine, com);
    ASSERT_TRUE(c.answered_after(0, 2000)) << c.read();
    std::size_t pool_after_first = 0;
    long resident_after_first = 0;
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        std::string reason;
        ASSERT_TRUE(com.is_open());
        {
            LineWait before(com.handle());
            ASSERT_TRUE(before.armed()) << "the lines' wait runs while the card is in";
            ASSERT_TRUE(machine.remove_card(&reason)) << reason;
            EXPECT_TRUE(before.ended()) << "the removal ended the program's wait on the lines";
        }
        if (card_gone) card_gone();
        if (i % 2 == 0) {
            // Put back at once: the program still holds the last card's port.
            ASSERT_TRUE(com.is_open());
            LineWait meanwhile(com.handle());
            ASSERT_TRUE(machine.insert_card(&reason)) << reason;
            EXPECT_TRUE(meanwhile.ended()) << "a wait armed while the card was out ended with the new card";
        } else {
            c.type_for(500);
            ASSERT_TRUE(machine.insert_card(&reason)) << reason;
        }
        const std::size_t from = c.read().size();
        ASSERT_TRUE(c.answered_after(from, 5000)) << c.read().substr(from);
        // The ROM's checksum, which the DSP puts in its RAM when the
        // controller's start identifies it.
        EXPECT_NE(machine.card().ram(73), 0u) << "the controller started the new card's DSP";
        if (i == 0) {
            pool_after_first = ntsim::pool_outstanding();
            resident_after_first = resident_kb();
        }
    }
    EXPECT_EQ(com.reopened(), cycles) << "the bridge opened the port again after each insertion";
    const long resident_after_last = resident_kb();
    std::printf("card cycles: %d; kernel pool %zu bytes after the first, %zu after the last; "
                "resident memory %ld kB after the first, %ld kB after the last\n",
                cycles, pool_after_first, ntsim::pool_outstanding(), resident_after_first, resident_after_last);
    EXPECT_EQ(ntsim::pool_outstanding(), pool_after_first) << "the pool grows with the cycles";
    if (CARD_CYCLES_RESIDENT_CHECKED) {
        EXPECT_LT(resident_after_last - resident_after_first, kResidentGrowthLimitKb)
            << "the process's memory grows with the cycles";
    }
}

}  // namespace tarnsimtest
