// The card pulled from its socket and put back again and again while a
// program holds the COM port open through tarnsim's bridge and keeps typing
// AT, on the virtual clock: after each insertion the bridge opens the port
// again and AT is answered. Each system's test runs it on its own machine
// (one controller build per test program).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "apps/tarnsim/com_bridge.h"
#include "apps/tarnsim/machine.h"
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

// The whole run: 20 removals and insertions, each ending with AT answered;
// the kernel's pool is the same after the last cycle as after the first.
inline void run_card_cycles(tarnsim::Machine& machine, tarnsim::ComBridge& com, int cycles = 20) {
    CardCycles c(machine, com);
    ASSERT_TRUE(c.answered_after(0, 2000)) << c.read();
    std::size_t pool_after_first = 0;
    long resident_after_first = 0;
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        std::string reason;
        ASSERT_TRUE(machine.remove_card(&reason)) << reason;
        c.type_for(500);
        ASSERT_TRUE(machine.insert_card(&reason)) << reason;
        const std::size_t from = c.read().size();
        ASSERT_TRUE(c.answered_after(from, 5000)) << c.read().substr(from);
        if (i == 0) {
            pool_after_first = ntsim::pool_outstanding();
            resident_after_first = resident_kb();
        }
    }
    EXPECT_EQ(com.reopened(), cycles) << "the bridge opened the port again after each insertion";
    std::printf("card cycles: %d; kernel pool %zu bytes after the first, %zu after the last; "
                "resident memory %ld kB after the first, %ld kB after the last\n",
                cycles, pool_after_first, ntsim::pool_outstanding(), resident_after_first, resident_kb());
    EXPECT_EQ(ntsim::pool_outstanding(), pool_after_first) << "the pool grows with the cycles";
}

}  // namespace tarnsimtest
