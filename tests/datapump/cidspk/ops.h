// The DSP's view of a sequence: the commands it took as text, RAM writes as
// "ram[ADDR]=VALUE" in hexadecimal, RAM reads and download chunks left out,
// download headers as "block ADDR".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/dsp_card.h"

namespace cidspk {

using Strings = std::vector<std::string>;

inline Strings dsp_ops(const sim::DspCard& card, std::size_t first = 0) {
    Strings out;
    const auto& commands = card.commands();
    for (std::size_t i = first; i < commands.size(); ++i) {
        const auto& c = commands[i];
        char line[64];
        if (c.code == 0x04 || c.code == 0x06 || (c.code >= 0xC0 && c.code <= 0xCF)) continue;
        if (c.code == 0x01) {
            unsigned address = c.params[4] | (c.params[5] << 8);
            unsigned value = c.params[2] | (c.params[3] << 8);
            std::snprintf(line, sizeof line, "ram[%X]=%X", address, value);
        } else if (c.code == 0x1A) {
            std::snprintf(line, sizeof line, "block %04X", c.params[1] | (c.params[2] << 8));
        } else if (c.code == 0x20) {
            std::snprintf(line, sizeof line, "cmd 20 %X %X %X %X %X %X %X", c.p(1), c.p(2), c.p(3), c.p(4), c.p(5),
                          c.p(6), c.p(7));
        } else if (c.code == 0x03) {
            std::snprintf(line, sizeof line, "cmd 03 %X %X %X", c.p(1), c.p(2), c.p(3));
        } else {
            // The other parameter latches hold whatever an earlier command left.
            std::snprintf(line, sizeof line, "cmd %02X %X %X", c.code, c.p(1), c.p(2));
        }
        out.push_back(line);
    }
    return out;
}

// Only the RAM writes of a sequence, in order.
inline Strings ram_writes(const Strings& ops) {
    Strings out;
    for (const auto& s : ops) {
        if (s.rfind("ram[", 0) == 0) out.push_back(s);
    }
    return out;
}

inline Strings concat(std::initializer_list<Strings> parts) {
    Strings out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace cidspk
