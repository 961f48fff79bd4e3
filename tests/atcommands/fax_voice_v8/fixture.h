// A started controller with the echo off, AT lines typed as transcripts, and
// the parameter blocks the data-pump task receives copied as they arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controller/core/at_task.h"
#include "controller/core/executive.h"
#include "controller/core/regs.h"
#include "controller/core/results.h"
#include "tests/rig/rig.h"

namespace fvtest {

using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<std::uint32_t>;

class CommandTest : public rig::ControllerTest {
protected:
    void SetUp() override {
        rig::ControllerTest::SetUp();
        modem::S[87] = 0;  // no echo: the output is the answer alone
        blocks.clear();
    }

    // Types "AT" line CR and returns the escaped answer.
    std::string at(const std::string& line) { return transcript("AT" + line + "\r"); }

    // Runs a handler on the rest of a command line, as its dispatcher would.
    std::string call(void (*handler)(), const char* rest) {
        modem::x_strcpy(modem::at_cmd_buf, rest);
        modem::at_cmd_len = modem::x_strlen(rest);
        modem::at_cmd_ptr = modem::at_cmd_buf;
        modem::at_result_code = modem::RESULT_NONE;
        handler();
        return rig::escape(output());
    }

    // Copies `size` bytes at p1 of every `message` to the data pump into
    // blocks; reply may then write the task's answer into the block.
    void record_block(std::uint32_t message, std::size_t size, std::function<void(std::uint8_t*)> reply = {}) {
        dp->script(message, [this, size, reply](const rig::Mail& m) {
            auto* block = reinterpret_cast<std::uint8_t*>(m.p1);
            blocks.emplace_back(block, block + size);
            if (reply) reply(block);
            return 0u;
        });
    }

    std::vector<Bytes> blocks;
};

inline std::string ok() { return rig::escape("\r\nOK\r\n"); }
inline std::string error() { return rig::escape("\r\nERROR\r\n"); }
// An information text followed by OK.
inline std::string answer(const std::string& text) { return rig::escape("\r\n" + text + "\r\n\r\nOK\r\n"); }

}  // namespace fvtest
